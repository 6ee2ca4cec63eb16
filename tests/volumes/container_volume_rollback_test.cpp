// The rollbacks and recoveries of unfinished volume transfers on real volumes
// of the world: a migration interrupted after it moved the original aside
// gets the original back at its path and its candidate volume removed; a
// restore interrupted at its switch gets its volume mounted back at the folder
// with its mount options and its local copy removed. A kill inside either
// rollback (and a power cut of the drive after it) is finished by the next
// recovery, a journal changed by another process stops a rollback with
// nothing removed, a failed migration reaches the user as its recovery's
// outcome, and an interrupted restore is completed or rolled back as its
// switch allows without leaving its empty private mount point behind.
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/plist/PropertyList.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/AutomaticRecoveryError.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using Result = Migrator::AutomaticRecoveryResult;
using Flag = Migrator::Volumes::MountFlag;
using MigrationError = Migrator::MigrationError;
using Phase = DataTransferRecord::Phase;
using Direction = DataTransferRecord::Direction;

namespace {

std::string cleaning() { return localized("Moorwick 正在自动清理本次操作的临时数据。"); }

class VolumeRollback : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Rollback Disk", "512M");
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
    }

    std::unique_ptr<Migrator> makeMigrator(
        std::function<bool(const std::string&)> isMountPointProbe = {},
        std::function<std::optional<uint32_t>(const std::string&)> mountFlagsProbe = {}) {
        Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
        c.isMountPoint = std::move(isMountPointProbe);
        c.mountFlags = std::move(mountFlagsProbe);
        return std::make_unique<Migrator>(c);
    }
    std::string folder(const std::string& name) { return dir / ("home/Library/Application Support/" + name); }
    std::string externalRoot() const { return "/Volumes/" + diskName; }
    void smallTree(const std::string& path) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'd'));
        ASSERT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
        writeFile(path + "/nested/deep.txt", "deep", 0600);
    }
    DataDirItem itemAt(const std::string& path) {
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        return item;
    }
    std::optional<DataTransferRecord> transferOf(const std::string& path, Direction direction) {
        for (const auto& t : store.transfers())
            if (t.direction == direction && t.originalPath == path) return t;
        return std::nullopt;
    }
    bool volumeExists(const std::string& uuid) {
        try {
            return disk->volumeInfo(uuid).volumeUUID.has_value();
        } catch (const std::exception&) {
            return false;
        }
    }
    // What another process writing the journal does.
    void rewriteJournal(const std::function<void(ContainerMountStore::Document&)>& change) {
        auto document = ContainerMountStore::Document::decode(*plist::Value::tryReadFile(store.filePath()));
        change(document);
        writeFile(store.filePath(), document.encoded().serialize(plist::Format::xml), 0600);
    }

    // A migration killed right after it moved the original aside: the
    // original at its backup name, the candidate volume mounted at staging.
    DataTransferRecord migrationKilledAfterMovingAside(const std::string& path, Migrator& migrator) {
        const bool killed = killedAt("volume-migrate.movedAside", [&] {
            migrator.migrate(itemAt(path), externalRoot(), "App", "com.example.app", {}, std::nullopt);
        });
        EXPECT_TRUE(killed);
        auto transfer = transferOf(path, Direction::migrate);
        EXPECT_TRUE(transfer && transfer->backupPath && exists(*transfer->backupPath) && !exists(path));
        return *transfer;
    }
    // A volume migration of the folder, then a restore of the unmounted
    // volume (through its private mount point) killed at or before its
    // switch: the staged local copy there, the volume still whole.
    DataTransferRecord restoreKilledAtTheSwitch(const std::string& path, Migrator& migrator, std::string& uuid,
                                                uint32_t& flags, const char* at = "volume-restore.switching") {
        const auto moved = migrator.migrate(itemAt(path), externalRoot(), "App", "com.example.app", {}, std::nullopt);
        uuid = moved.record.volumeUUID;
        flags = DiskUtility::mountFlags(path).value_or(0);
        disk->unmount(path, false);
        const bool killed = killedAt(at, [&] {
            try {
                migrator.restoreRetainingOriginal(moved.record, 0, {}, std::nullopt);
            } catch (...) {
                ::_exit(3);
            }
        });
        EXPECT_TRUE(killed);
        auto transfer = transferOf(path, Direction::restore);
        EXPECT_TRUE(transfer && transfer->stagingPath);
        // Only a prepared copy has not made its staging folder yet.
        if (std::string(at) != "volume-restore.copyPrepared") EXPECT_TRUE(exists(*transfer->stagingPath));
        return *transfer;
    }

    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::string diskName;
};

}  // namespace

TEST_F(VolumeRollback, AnUnfinishedMigrationGetsItsOriginalBackAndItsCandidateRemovedEvenAfterAKill) {
    struct Case {
        const char* kill;  // inside the first rollback; none: it runs whole
        bool powerCut;     // of the external disk, after the kill
    };
    const std::vector<Case> cases = {{nullptr, false},
                                     {"volume-rollback.migrate.moved", false},
                                     {"volume-rollback.migrate.marked", false},
                                     {"volume-rollback.migrate.moved", true},
                                     {"volume-rollback.migrate.marked", true}};
    auto migrator = makeMigrator();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kill ? c.kill : "whole") + (c.powerCut ? " and a power cut" : ""));
        const std::string path = folder("Migrated-" + std::to_string(++n));
        smallTree(path);
        const TreeCopySnapshot before = scan(path);
        const DataTransferRecord transfer = migrationKilledAfterMovingAside(path, *migrator);
        ASSERT_TRUE(transfer.createdVolumeUUID);
        const std::string candidate = *transfer.createdVolumeUUID;
        ASSERT_TRUE(volumeExists(candidate));

        if (c.kill) {
            ASSERT_TRUE(killedAt(c.kill, [&] {
                ContainerVolumeMigrator::Rollback(migrator->volumes()).rollBackMountMigration(transfer);
            }));
            expectSameTree(path, before, "the original is back before the kill");
            if (c.powerCut) host({"disk", "power-cut", diskName});
            const auto stored = store.transfer(transfer.operationID);
            ASSERT_TRUE(stored);
            // Before the mark the next recovery decides again; after it, it
            // only finishes the removal.
            if (std::string(c.kill) == "volume-rollback.migrate.marked") {
                EXPECT_TRUE(stored->rollbackCompletedAt);
                EXPECT_EQ(stored->recoverableReason.value_or(""), cleaning());
                // The resume entry finishes a marked rollback; nothing is
                // kept, and the checks below show it rolled back.
                EXPECT_EQ(migrator->resumeVerifiedTransfer(stored->operationID, {}), std::nullopt);
            } else {
                EXPECT_FALSE(stored->rollbackCompletedAt);
                const Result result =
                    ContainerVolumeMigrator::Rollback(migrator->volumes()).rollBackMountMigration(*stored);
                EXPECT_EQ(result.kind, Result::Kind::rolledBack);
                EXPECT_EQ(result.retainedDetails, std::nullopt);
            }
        } else {
            const Result result =
                ContainerVolumeMigrator::Rollback(migrator->volumes()).rollBackMountMigration(transfer);
            EXPECT_EQ(result.kind, Result::Kind::rolledBack);
            EXPECT_EQ(result.retainedDetails, std::nullopt);
        }

        expectSameTree(path, before, "the original at its path");
        EXPECT_FALSE(isMountPoint(path));
        EXPECT_FALSE(exists(*transfer.backupPath)) << "nothing left at the backup name";
        EXPECT_FALSE(store.transfer(transfer.operationID)) << "the record is retired";
        EXPECT_FALSE(volumeExists(candidate)) << "the candidate volume is removed";
        EXPECT_TRUE(listedNames(dir / "support/mounts").empty()) << "no staging mount point is left";
    }
}

namespace {

struct RestoreRollbackCase {
    const char* kill;
    bool powerCut;  // of the external disk, after the kill
    const char* restoreKill = "volume-restore.switching";
    bool foreignFile = false;  // something not the restore's own in its private mount point
};

const RestoreRollbackCase restoreRollbackCases[] = {{nullptr, false},
                                                    {"volume-rollback.restore.remounted", false},
                                                    {"volume-rollback.restore.marked", false},
                                                    {"volume-rollback.restore.remounted", true},
                                                    {"volume-rollback.restore.marked", true},
                                                    {nullptr, false, "volume-restore.copyPrepared"},
                                                    {nullptr, false, "volume-restore.verified"},
                                                    {nullptr, false, "volume-restore.unmounted"},
                                                    {"volume-rollback.restore.marked", false, "volume-restore.unmounted"},
                                                    {nullptr, false, "volume-restore.unmounted", true}};

// One case per test, each in a world of its own: a migration, a restore, a
// rollback and its kill per case do not all fit in one test's time on a
// loaded machine.
class RestoreRolledBack : public VolumeRollback, public ::testing::WithParamInterface<RestoreRollbackCase> {};

}  // namespace

// An unfinished restore mounts its volume back with its options and removes
// the copy, even after a kill.
TEST_P(RestoreRolledBack, MountsItsVolumeBackWithItsOptionsAndRemovesTheCopy) {
    const RestoreRollbackCase& c = GetParam();
    auto migrator = makeMigrator();
    const std::string path = folder("Restored");
    smallTree(path);
    std::string uuid;
    uint32_t flags = 0;
    const DataTransferRecord transfer = restoreKilledAtTheSwitch(path, *migrator, uuid, flags, c.restoreKill);
    ASSERT_TRUE(transfer.baseline || transfer.sourceBaseline);
    const TreeCopySnapshot onVolume = transfer.baseline ? baselineOf(transfer)
                                                        : baseline_file::decode(*transfer.sourceBaseline);
    const std::string staging = *transfer.stagingPath;
    const std::string recovery = dir / ("support/mounts/recovery-" + transfer.operationID);
    ASSERT_EQ(transfer.backupPath.value_or(""), recovery);
    ASSERT_TRUE(exists(recovery));
    if (c.foreignFile) {
        ASSERT_FALSE(isMountPoint(recovery));
        ASSERT_EQ(::chmod(recovery.c_str(), 0700), 0);
        writeFile(recovery + "/kept.txt", "not the restore's");
    }

    if (c.kill) {
        ASSERT_TRUE(killedAt(
            c.kill, [&] { ContainerVolumeMigrator::Rollback(migrator->volumes()).rollBackMountRestore(transfer); }));
        EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), uuid) << "mounted back before the kill";
        if (c.powerCut) {
            host({"disk", "power-cut", diskName});
            // The next start remounts the recorded volumes before its
            // recovery; the marked rollback recorded the volume again.
            if (std::string(c.kill) == "volume-rollback.restore.marked") (void)migrator->remountAvailableRecords();
        }
        const auto stored = store.transfer(transfer.operationID);
        ASSERT_TRUE(stored);
        if (std::string(c.kill) == "volume-rollback.restore.marked") {
            // The recovery pass finishes a marked rollback with nothing to
            // report; the checks below show the volume is back.
            EXPECT_EQ(migrator->performAutomaticMaintenance(stored->operationID, true),
                      std::vector<std::string>{});
        } else {
            const Result result = ContainerVolumeMigrator::Rollback(migrator->volumes()).rollBackMountRestore(*stored);
            EXPECT_EQ(result.kind, Result::Kind::rolledBack);
            EXPECT_EQ(result.retainedDetails, std::nullopt);
        }
    } else {
        const Result result = ContainerVolumeMigrator::Rollback(migrator->volumes()).rollBackMountRestore(transfer);
        EXPECT_EQ(result.kind, Result::Kind::rolledBack);
        EXPECT_EQ(result.retainedDetails, std::nullopt);
    }

    EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), uuid) << "the volume is at the folder";
    EXPECT_EQ(DiskUtility::mountFlags(path).value_or(0) & Flag::compared, flags & Flag::compared)
        << "with the mount options it had";
    // The volume ignores ownership again, so its tree is compared by content.
    EXPECT_EQ(readFile(path + "/data.txt"), std::string(4096, 'd'));
    EXPECT_EQ(readFile(path + "/nested/deep.txt"), "deep");
    EXPECT_EQ(onVolume.entries.size(), scan(path).entries.size()) << "nothing more, nothing less";
    EXPECT_FALSE(exists(staging)) << "the local copy is removed";
    for (const char* hidden : {".moorwick-restore-staging-", ".moorwick-deleting-"})
        EXPECT_TRUE(listedNamesStartingWith(path.substr(0, path.rfind('/')), hidden).empty())
            << "no hidden copy or removal item is left beside the folder: " << hidden;
    EXPECT_FALSE(store.transfer(transfer.operationID)) << "the record is retired";
    EXPECT_TRUE(store.record(path)) << "the volume is recorded for remounting";
    if (c.foreignFile) {
        EXPECT_EQ(readFile(recovery + "/kept.txt"), "not the restore's") << "a mount point holding a file stays";
        std::filesystem::remove_all(recovery);
    }
    EXPECT_TRUE(listedNames(dir / "support/mounts").empty()) << "no private mount point is left";
}

INSTANTIATE_TEST_SUITE_P(AnUnfinishedRestore, RestoreRolledBack, ::testing::ValuesIn(restoreRollbackCases),
                         [](const ::testing::TestParamInfo<RestoreRollbackCase>& info) {
                             const auto last = [](const std::string& fault) { return fault.substr(fault.rfind('.') + 1); };
                             const RestoreRollbackCase& c = info.param;
                             return last(c.restoreKill) + "_" + (c.kill ? last(c.kill) : std::string("whole")) +
                                    (c.powerCut ? "_power_cut" : "") + (c.foreignFile ? "_foreign_file" : "");
                         });

TEST_F(VolumeRollback, AVerifiedRestoreTakingItsVolumeFromItsAutomaticPlaceLeavesNoPrivateMountPoint) {
    auto migrator = makeMigrator();
    const std::string path = folder("Resumed");
    smallTree(path);
    std::string uuid;
    uint32_t flags = 0;
    const DataTransferRecord transfer = restoreKilledAtTheSwitch(path, *migrator, uuid, flags, "volume-restore.verified");
    const std::string recovery = dir / ("support/mounts/recovery-" + transfer.operationID);
    ASSERT_TRUE(isMountPoint(recovery));
    // As after a power cut: the drive comes back with the volume where the
    // system puts it by itself.
    disk->unmount(recovery, false);
    disk->run({"mount", uuid});
    ASSERT_TRUE(transfer.recoveryMountRecord);
    ASSERT_TRUE(DiskUtility::mountedVolumeUUID("/Volumes/" + transfer.recoveryMountRecord->volumeName));

    EXPECT_EQ(migrator->resumeVerifiedTransfer(transfer.operationID, {}), std::nullopt);
    EXPECT_EQ(readFile(path + "/data.txt"), std::string(4096, 'd'));
    EXPECT_FALSE(isMountPoint(path));
    EXPECT_TRUE(listedNames(dir / "support/mounts").empty()) << "no private mount point is left";
}

TEST_F(VolumeRollback, AJournalChangedByAnotherProcessStopsTheRollbackWithNothingMovedOrRemoved) {
    const std::string path = folder("Changed");
    smallTree(path);
    const TreeCopySnapshot before = scan(path);
    std::string backup;
    bool changed = false;
    // Once the rollback has looked at the backup, another process touches the record.
    auto migrator = makeMigrator([&](const std::string& p) {
        if (!backup.empty() && p == backup && !changed) {
            changed = true;
            rewriteJournal([](auto& d) { d.transfers.front().recoverableReason = "changed elsewhere"; });
        }
        return DataOperationSafety::isMountPoint(p);
    });
    const DataTransferRecord transfer = migrationKilledAfterMovingAside(path, *migrator);
    backup = *transfer.backupPath;
    const std::string candidate = *transfer.createdVolumeUUID;

    bool stopped = false;
    try {
        ContainerVolumeMigrator::Rollback(migrator->volumes()).rollBackMountMigration(transfer);
    } catch (const std::exception& e) {
        stopped = RecoveryJournalChanged::isContained(e);
    }
    EXPECT_TRUE(changed);
    EXPECT_TRUE(stopped) << "the change stops the rollback";
    expectSameTree(backup, before, "the original stays at its backup name");
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(volumeExists(candidate)) << "the candidate stays";
    const auto stored = store.transfer(transfer.operationID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->recoverableReason.value_or(""), "changed elsewhere") << "the other process's record stays";
    EXPECT_FALSE(stored->rollbackCompletedAt);
}

