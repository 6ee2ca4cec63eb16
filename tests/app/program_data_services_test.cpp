// The data movers as the program puts them together: a folder moved by link
// leaves the external category folder's read-me behind, the program installs
// the maintenance pass's data and signature stages, and each role of the
// program gets the services its lower layers reach through hooks.
#include "app/MoorwickEntryPoint.hpp"
#include "app/ProgramServices.hpp"
#include "apps/relocation/PortalImageLaunchMetadata.hpp"
#include "apps/relocation/RelocationIntegration.hpp"
#include "core/shared/AppInstallationLocationFailure.hpp"
#include "core/volumes/LibraryImageRecord.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "integration/layout/ExternalDirectoryReadmeService.hpp"
#include "platform/system/UserPaths.hpp"
#include "signing/CodeSigner.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TreeCopyFixture.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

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
    EXPECT_EQ(signer->backupDirectoryPath, moorwick::CodeSigningQueries::defaultBackupDirectoryPath());
    EXPECT_EQ(signer->homeDirectory, user_paths::home());
}

TEST(ProgramDataServices, TheUpdateGuardianRefreshesPortalsWithTheProgramsIntegration) {
    // A stub whose target lies in the library image it names: a refresh must
    // work its launch data out again, never drop it for want of the program's
    // computation (the launcher would then start the application without
    // bringing the image back).
    const LibraryImageRecord image = LibraryImageRecord::forImage("/Volumes/Drive/Library/Apps.sparsebundle");
    const std::string encoded = image.encoded();
    plist::Value previous{plist::Dictionary{}};
    previous.set(PortalImageLaunchMetadata::imageRecordKey, plist::Value(plist::Data(encoded.begin(), encoded.end())));
    const std::string target = image.mountPath + "/Sample.app";

    struct Case {
        ProcessRole role;
        bool integration;
    } cases[] = {
        {ProcessRole::updateAgent, true},
        {ProcessRole::inspectLibraryImage, false},
        {ProcessRole::prepareImageLaunch, false},
    };
    for (const auto& c : cases) {
        RelocationIntegration::install({});
        PortalImageLaunchMetadata::install({});
        entry_point::installServicesFor(c.role);
        EXPECT_EQ(RelocationIntegration::current().homebrewRouting != nullptr, c.integration) << static_cast<int>(c.role);
        if (c.integration)
            // Worked out, and refused only because this test does not run from
            // an Applications folder: the refresh then keeps the portal it has.
            EXPECT_THROW(PortalImageLaunchMetadata::metadata(target, "com.example.sample", previous),
                         AppInstallationLocationFailure);
        else
            EXPECT_EQ(PortalImageLaunchMetadata::metadata(target, "com.example.sample", previous),
                      PortalImageLaunchMetadata::Metadata{});
    }
    RelocationIntegration::install({});
    PortalImageLaunchMetadata::install({});
    ContainerVolumeMigrator::setDefaultDataShortcutUpdate({});
}
