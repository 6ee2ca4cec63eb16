// What a finished volume transfer retained goes once the live data is proven,
// on real volumes of the world: the kept original after a migration, the old
// volume after a restore. A kill at each step of the removal, or a power cut
// of the drive after it, loses nothing of the live data, and the next run
// (the user's retry of the pending cleanup) finishes the removal and closes
// the record.
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;

namespace {

class VolumeCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Cleanup Disk", "256M");
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
        migrator = makeMigrator();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        host({"policy", "volume-deletion", "delete"});
    }

    std::unique_ptr<Migrator> makeMigrator() {
        Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
        return std::make_unique<Migrator>(c);
    }
    std::string folder(const std::string& name) { return dir / ("home/Library/Application Support/" + name); }
    DataDirItem itemAt(const std::string& path) {
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        return item;
    }
    std::string externalRoot() const { return "/Volumes/" + diskName; }
    void fill(const std::string& path) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'd'));
        ASSERT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
        writeFile(path + "/nested/deep.txt", "deep", 0600);
    }
    void expectLiveData(const std::string& path) {
        EXPECT_EQ(readFile(path + "/data.txt"), std::string(4096, 'd'));
        EXPECT_EQ(readFile(path + "/nested/deep.txt"), "deep");
    }
    // The pending cleanup the screens keep for a transfer, as the user retries it.
    Migrator::CleanupWarning pending(const std::string& operationID, const ContainerMountRecord& record,
                                     ContainerCleanupRecord::Kind kind) {
        Migrator::CleanupWarning w;
        w.cleanup.id = uuid_text::random();
        w.cleanup.kind = kind;
        w.cleanup.mountRecord = record;
        w.cleanup.localPath = record.mountPointPath;
        w.transferOperationID = operationID;
        return w;
    }
    bool volumeExists(const std::string& uuid) {
        try {
            disk->volumeInfo(uuid);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::string diskName;
    std::unique_ptr<Migrator> migrator;
};

}  // namespace

// Every kill happens before this process cleans anything itself: a child
// forked after the parent's own cleanup would inherit its size-cache queue
// without the queue's thread.
TEST_F(VolumeCleanup, AKillDuringEitherRemovalThenAPowerCutIsFinishedByTheNextRun) {
    struct Trial {
        std::string fault;
        bool restore;
        std::string path;
        std::optional<DataTransferRecord> transfer;  // the one whose retained copy was being removed
        ContainerMountRecord record;
    };
    std::vector<Trial> trials;
    for (const char* fault : {"volume-cleanup.folderRequested", "volume-cleanup.folderDeletionBegun",
                              "volume-cleanup.folderRemoved", "volume-cleanup.recordClosed"})
        trials.push_back({fault, false, {}, {}, {}});
    for (const char* fault : {"volume-cleanup.volumeRequested", "volume-cleanup.volumeDeletionBegun",
                              "volume-cleanup.volumeUnmounted", "volume-cleanup.volumeDeleted",
                              "volume-cleanup.recordClosed"})
        trials.push_back({fault, true, {}, {}, {}});

    int n = 0;
    for (auto& trial : trials) {
        SCOPED_TRACE(trial.fault);
        trial.path = folder("App-" + std::to_string(++n));
        fill(trial.path);
        const std::string bundle = "com.example.app" + std::to_string(n);
        if (trial.restore) {
            // Migrated (and its kept original removed) in a child of its own.
            EXPECT_FALSE(killedAt("volume-cleanup.none", [&] {
                migrator->migrateAndComplete(itemAt(trial.path), externalRoot(), "App", bundle, {});
            }));
            const auto record = store.record(trial.path);
            ASSERT_TRUE(record);
            trial.record = *record;
            ASSERT_TRUE(killedAt(trial.fault, [&] { migrator->restoreAndComplete(trial.record, 0, {}); }));
            EXPECT_FALSE(isMountPoint(trial.path)) << "the data is back on the local disk";
        } else {
            ASSERT_TRUE(killedAt(trial.fault, [&] {
                migrator->migrateAndComplete(itemAt(trial.path), externalRoot(), "App", bundle, {});
            }));
            ASSERT_TRUE(isMountPoint(trial.path));
            const auto record = store.record(trial.path);
            ASSERT_TRUE(record);
            trial.record = *record;
        }
        expectLiveData(trial.path);
        for (const auto& t : store.transfers())
            if (t.originalPath == trial.path && (t.direction == DataTransferRecord::Direction::restore) == trial.restore)
                trial.transfer = t;
        // Killed after the record was closed: nothing is left to finish.
        if (trial.fault != "volume-cleanup.recordClosed")
            ASSERT_TRUE(trial.transfer) << "the record stays until the removal is finished";
    }

    // The drive loses power after those durable steps. While its volumes are
    // gone, no kept original may go: the live data is not in place.
    host({"disk", "power-cut", diskName});
    for (const auto& trial : trials) {
        if (trial.restore || !trial.transfer || trial.transfer->retainedCopyRemovedAt) continue;
        SCOPED_TRACE(trial.fault);
        EXPECT_FALSE(isMountPoint(trial.path));
        const auto refused = ContainerVolumeMigrator::RetainedCleanup(migrator->volumes())
                                 .retryCleanup(pending(trial.transfer->operationID, trial.record,
                                                       ContainerCleanupRecord::Kind::migrationBackup));
        EXPECT_TRUE(refused) << "nothing is removed while the live data is not in place";
        if (trial.fault != "volume-cleanup.folderRemoved")
            EXPECT_TRUE(exists(*trial.transfer->backupPath) ||
                        exists(dir / ("home/Library/Application Support/" +
                                      DataTransferRecord::deletingName(trial.transfer->operationID))));
    }
    migrator->remountAvailableRecords();

    for (const auto& trial : trials) {
        SCOPED_TRACE(trial.fault);
        const auto kind = trial.restore ? ContainerCleanupRecord::Kind::restoredVolume
                                        : ContainerCleanupRecord::Kind::migrationBackup;
        EXPECT_EQ(isMountPoint(trial.path), !trial.restore);
        if (!trial.transfer) {
            expectLiveData(trial.path);
            continue;
        }
        const auto warning = ContainerVolumeMigrator::RetainedCleanup(migrator->volumes())
                                 .retryCleanup(pending(trial.transfer->operationID, trial.record, kind));
        EXPECT_FALSE(warning) << warning->message();
        expectLiveData(trial.path);
        if (trial.restore) {
            EXPECT_FALSE(volumeExists(trial.record.volumeUUID));
        } else {
            EXPECT_FALSE(exists(*trial.transfer->backupPath));
            EXPECT_FALSE(exists(dir / ("home/Library/Application Support/" +
                                       DataTransferRecord::deletingName(trial.transfer->operationID))));
        }
        const auto closed = store.transfer(trial.transfer->operationID);
        EXPECT_TRUE(!closed || closed->retainedCopyRemovedAt);
    }
    for (const auto& name : listedNames(dir / "home/Library/Application Support"))
        EXPECT_NE(name.rfind(".moorwick-", 0), 0u) << name << " was left behind";
    for (const auto& t : store.transfers()) EXPECT_TRUE(t.retainedCopyRemovedAt) << t.originalPath;
}

// Runs after the kills (declaration order): it cleans in this process.
TEST_F(VolumeCleanup, TheKeptFolderGoesAfterTheMigrationAndTheOldVolumeAfterTheRestore) {
    const std::string path = folder("Notes");
    fill(path);
    const auto migrated = migrator->migrateAndComplete(itemAt(path), externalRoot(), "Notes", "com.example.notes", {});
    EXPECT_FALSE(migrated.cleanupWarning) << migrated.cleanupWarning->message();
    EXPECT_TRUE(isMountPoint(path));
    expectLiveData(path);
    for (const auto& t : store.transfers()) EXPECT_TRUE(t.retainedCopyRemovedAt) << "nothing retained is left";
    const std::string uuid = migrated.record.volumeUUID;

    const auto restored = migrator->restoreAndComplete(migrated.record, 0, {});
    EXPECT_FALSE(restored) << restored->message();
    EXPECT_FALSE(isMountPoint(path));
    expectLiveData(path);
    EXPECT_FALSE(volumeExists(uuid)) << "the volume the data came back from is deleted";
    EXPECT_FALSE(store.record(path)) << "no volume is recorded for the folder any more";
    for (const auto& t : store.transfers()) EXPECT_TRUE(t.retainedCopyRemovedAt) << "nothing retained is left";
}

