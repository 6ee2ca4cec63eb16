// The data movers as the program puts them together: a folder moved by link
// leaves the external category folder's read-me behind, and the program
// installs the maintenance pass's data and signature stages.
#include "app/ProgramServices.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "integration/layout/ExternalDirectoryReadmeService.hpp"
#include "platform/system/UserPaths.hpp"
#include "signing/CodeSigner.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TreeCopyFixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

TEST(ProgramDataServices, AFolderMovedByLinkGetsItsExternalReadme) {
    TempDir external;
    const std::string local = user_paths::home() + "/Library/Application Support/Sample";
    std::filesystem::create_directories(local);
    TreeCopyFixture::build(local + "/tree");
    const std::string category = external / "Application Support";
    std::filesystem::create_directories(category);

    DataDirItem item;
    item.name = "Sample";
    item.path = local;
    item.type = DataDirType::applicationSupport;
    item.associatedAppName = "Sample";
    item.managesExternalSlotDirectory = true;
    // A journal of the test's own: tests never write the user's.
    ContainerMountStore store(external / "Moorwick/container-mounts.plist");
    std::filesystem::create_directories(external / "Moorwick");
    const auto mover = program_services::dataFolderMover(false, &store);
    mover->migrateRetainingOriginal(item, category, std::nullopt, {}, std::nullopt);

    EXPECT_TRUE(std::filesystem::is_symlink(local));
    EXPECT_TRUE(ExternalDirectoryReadmeService::isManagedReadme(category + "/" + ExternalDirectoryReadmeService::fileName));
    EXPECT_EQ(store.transfers().size(), 1u);
}

TEST(ProgramDataServices, TheMaintenancePassHasTheProgramsDataAndSignatureStages) {
    OperationMaintenance::installStages({});
    program_services::installInterfaceHooks();
    EXPECT_TRUE(OperationMaintenance::installedStages().dataOperations);
    EXPECT_TRUE(OperationMaintenance::installedStages().signatureBackups);
    OperationMaintenance::installStages({});
}

TEST(ProgramDataServices, TheProgramsSignerUsesTheDefaultBackupFolderAndTheUsersHome) {
    const auto signer = program_services::codeSigner();
    EXPECT_EQ(signer->backupDirectoryURL, moorwick::CodeSigner::defaultBackupDirectoryURL());
    EXPECT_EQ(signer->homeDirectory, user_paths::home());
}
