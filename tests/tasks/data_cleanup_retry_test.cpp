// A person's retry of a link migration whose old copy could not be removed
// because a folder inside it belongs to root: the retry runs as a task-center
// job through the data stage, asks for the administrator once, and ends with
// the copy gone and the record closed; nothing a program says to itself
// reaches the job's message.
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "privileged/PrivilegedDataCleanup.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/DataTransferMaintenance.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/data/links/RootOwnedRetainedCopy.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/tasks/OwnTaskCenter.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;

TEST(DataCleanupRetry, ARootOwnedFolderInTheOldCopyIsRemovedByTheRetryJob) {
    if (!worldAdministratorApproves()) GTEST_SKIP() << "needs the world's root and administrator prompt";
    AsTheProgram asTheProgram;
    RootOwnedRetainedCopy f("Cache");
    ASSERT_NO_THROW(WriterAdmission::prepareForWrite(f.journalFolder));
    TempDir dir;

    DataTransferMaintenance::Services services;
    services.store = &f.store;
    services.operationLockFile = dir / "operation.lock";
    services.writerAdmissionCheck = [] {};
    services.collectVolumeStates = [](ContainerMountStore&) {};
    services.makeMover = [&f](bool allowsAdministratorPrompt) { return f.mover(allowsAdministratorPrompt); };

    // The automatic pass may not ask: the removal fails and says whose folder it is.
    const int launches = dataCleanupHelperLaunches();
    const auto automatic = DataTransferMaintenance::finishDataOperations(services, false, std::nullopt);
    ASSERT_EQ(automatic.size(), 1u);
    EXPECT_TRUE(f.copyLeft());
    ASSERT_TRUE(f.store.transfer(f.operationID));
    EXPECT_EQ(f.store.transfer(f.operationID)->phase, R::Phase::cleanupRequested);
    EXPECT_EQ(dataCleanupHelperLaunches(), launches);

    DataTransferMaintenance::install(services);
    OwnTaskCenter own(dir.path(), *services.operationLockFile);
    MigrationTaskCenter& center = own.center;
    DataTransferMaintenance::submitRetry(center, localized("继续处理"), f.operationID);
    center.waitForWorkers();
    OperationMaintenance::installStages({});
    const auto jobs = center.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->status(), MigrationJob::Status::completed) << jobs[0]->message();
    EXPECT_EQ(dataCleanupHelperLaunches(), launches + 1) << "the administrator was asked once";
    f.expectClosedWithTheLiveDataWhole();
}

// The same for a folder moved onto a volume of its own: its original, kept
// until the volume is proven, holds a folder of root's. The pass without a
// person says whose folder it is (no Full Disk Access advice, which no grant
// would mend); the person's retry asks for the administrator once, and root
// removes the kept original, nothing being left for the next move to add to.
TEST(DataCleanupRetry, ARootOwnedFolderInAVolumeMovesKeptOriginalIsRemovedByTheRetry) {
    if (!worldAdministratorApproves() || !worldCanAttachDisks())
        GTEST_SKIP() << "needs the world's root, its administrator prompt and its disks";
    AsTheProgram asTheProgram;
    const std::string drive = attachWorldDisk("Cleanup Volume", "128M");
    const std::string name = "Moorwick Root Volume " + uuid_text::random().substr(0, 8);
    const std::string original = user_paths::library() + "/Application Support/" + name;
    std::filesystem::create_directories(original + "/Cache");
    writeFile(original + "/Cache/state.db", "data");
    writeFile(original + "/settings.plist", "x");
    asRoot({"/bin/chown", "-R", "0:0", original + "/Cache"});
    const std::string journalFolder = path_components::parent(ContainerMountStore::defaultFilePath());
    std::filesystem::create_directories(journalFolder);
    ::chmod(journalFolder.c_str(), 0700);
    ASSERT_NO_THROW(WriterAdmission::prepareForWrite(journalFolder));
    ContainerMountStore store(ContainerMountStore::defaultFilePath());
    TempDir dir;
    const auto migrator = [&](bool interactive) {
        ContainerVolumeMigrator::Configuration c;
        c.store = &store;
        c.stagingMountRootPath = dir / "mounts";
        c.allowsAdministratorPrompt = interactive;
        return std::make_unique<ContainerVolumeMigrator>(c);
    };
    DataDirItem item;
    item.name = name;
    item.path = original;
    item.type = DataDirType::applicationSupport;
    item.associatedAppName = "Notes";
    item.isMigratable = true;
    const auto moved = migrator(false)->migrate(item, drive, "Notes", std::string("com.example.notes"), {}, std::nullopt);
    const auto kept = store.transfer(moved.operationID);
    ASSERT_TRUE(kept && kept->backupPath && kept->isDataSwitchComplete());
    const std::string backup = *kept->backupPath;
    struct Leftovers {
        std::string backup, deleting;
        ~Leftovers() {
            for (const auto& copy : {backup, deleting})
                if (std::filesystem::exists(std::filesystem::symlink_status(copy))) asRoot({"/bin/rm", "-rf", copy});
        }
    } leftovers{backup, path_components::parent(backup) + "/" + R::deletingName(moved.operationID)};

    const int launches = dataCleanupHelperLaunches();
    try {
        migrator(false)->cleanupRetainedTransfer(moved.operationID);
        ADD_FAILURE() << "root's folder went without root";
    } catch (const Error& e) {
        const std::string text = localizedDescription(e);
        EXPECT_NE(text.find(localized("旧副本由管理员（root）拥有，需要授权后才能清理。当前数据未受影响。")), std::string::npos)
            << text;
        EXPECT_EQ(text.find("完全磁盘访问权限"), std::string::npos) << text;
    }
    EXPECT_EQ(dataCleanupHelperLaunches(), launches) << "a pass without a person asked for the administrator";

    DataTransferMaintenance::Services services;
    services.store = &store;
    services.operationLockFile = dir / "operation.lock";
    services.writerAdmissionCheck = [] {};
    services.collectVolumeStates = [](ContainerMountStore&) {};
    services.makeMigrator = migrator;
    const auto warnings = DataTransferMaintenance::finishDataOperations(services, true, moved.operationID);
    EXPECT_TRUE(warnings.empty()) << (warnings.empty() ? "" : warnings.front());
    EXPECT_EQ(dataCleanupHelperLaunches(), launches + 1) << "the administrator was asked once";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(leftovers.backup)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(leftovers.deleting)));
    const auto closed = store.transfer(moved.operationID);
    EXPECT_TRUE(!closed || closed->retainedCopyRemovedAt) << "the record is closed";
    EXPECT_EQ(readFile(original + "/Cache/state.db"), "data") << "the folder on its volume lost its data";
    DiskUtility(std::make_shared<ProcessCommandRunner>(), 60).unmount(original, true);
    detachWorldDisk("Cleanup Volume");
}

// The administrator mode starts this very executable again as root.
int main(int argc, char** argv) {
    if (PrivilegedDataCleanup::runIfRequested(processArguments())) return 0;
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result != 0) return result;
    const auto* unit = ::testing::UnitTest::GetInstance();
    constexpr int skipped = 77;  // a case skipped, or none ran: reported as skipped
    return unit->skipped_test_count() > 0 || unit->test_to_run_count() == 0 ? skipped : 0;
}
