// The resume by operation ID on real volumes of the world: a migration or a
// restore killed after its copy was verified is finished by the resume, the
// data whole at the folder, a power cut of the drive in between included; a
// restore first finishes the interrupted migration of its folder; a resume
// whose checks refuse marks the transfer for recovery and touches nothing.
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/plist/PropertyList.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using Phase = DataTransferRecord::Phase;
using Direction = DataTransferRecord::Direction;

namespace {

// The content as the original had it (owners as the volume shows them).
void expectData(const std::string& at, const TreeCopySnapshot& before, const std::string& what) {
    // The comparison reports a difference by throwing, so the absence of an exception is the whole
    // check.
    EXPECT_NO_THROW(SnapshotComparison::verifyCopy(at, before, TreeCopyProfile::strictData,
                                                   DataTransferVerification::copyResult))
        << what;
}

// On a volume that ignores ownership, the owners are compared as the
// migration's journaled baseline projected them; that baseline was proven
// against the original when the copy was verified.
void expectMigratedData(const std::string& at, const DataTransferRecord& migration, const std::string& what) {
    // A fatal assertion leaves this helper only, not the test that called it. It is here to keep
    // the empty baseline from being dereferenced below; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(migration.baseline) << what;
    expectData(at,
               baseline_file::decode(*migration.baseline),
               what);
}

// Each test has a disk, a home folder and a journal of its own. A test kills a transfer at a named
// fault, reads the journal again through `store`, then resumes, mostly on a fresh migrator, so
// that nothing held in the memory of the earlier one can help.
class ResumeOnVolumes : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in the set-up also skips the test body, and it comes before a disk is attached.
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Resume Disk", "256M");
        // The helper's own fatal assertions would end only the helper; this wrapper ends the
        // set-up as well.
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
        migrator = makeMigrator();
    }

    // A second migrator over the same disk client and journal stands for the next run of the
    // program: it has to learn the state of a transfer from the journal and the disk.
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
    // The folder must not exist yet, since mkdir fails on an existing one, so each case in a loop
    // needs its own name. The snapshot is taken after the last write. The checks are EXPECT
    // because a fatal assertion cannot be used in a function that returns a value.
    TreeCopySnapshot smallTree(const std::string& path) {
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'd'));
        EXPECT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
        writeFile(path + "/nested/deep.txt", "deep", 0600);
        return scan(path);
    }
    std::optional<DataTransferRecord> transferOf(const std::string& path, Direction direction) {
        std::optional<DataTransferRecord> found;
        // The loop does not stop at the first match: with several transfers of the same folder and
        // direction, the last one in the store's order is returned.
        for (const auto& t : store.transfers())
            if (t.originalPath == path && t.direction == direction) found = t;
        return found;
    }
    // A migration of the folder killed at `fault`; its journaled transfer.
    DataTransferRecord migrationKilledAt(const std::string& path, const std::string& app, const char* fault) {
        EXPECT_TRUE(killedAt(fault, [&] {
            migrator->migrate(itemAt(path), externalRoot(), app, "com.example." + app, {}, std::nullopt);
        }));
        const auto transfer = transferOf(path, Direction::migrate);
        EXPECT_TRUE(transfer);
        // A missing transfer gives a default record instead of a dereferenced empty optional; the
        // expectation above has already failed the test by then.
        return transfer.value_or(DataTransferRecord{});
    }

    // Members are destroyed in reverse order, so the migrator goes before the store and the disk
    // client it was configured with, and the directory holding the journal goes last.
    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::unique_ptr<Migrator> migrator;
    std::string diskName;
};

}  // namespace

TEST_F(ResumeOnVolumes, AMigrationKilledDuringItsSwitchIsFinishedByItsID) {
    struct Case {
        const char* fault;
        bool powerCut;
    };
    int n = 0;
    // The last two cases share a kill point and differ only in the power cut, so a failure of the
    // third alone points at something the drive had not yet kept.
    for (const auto& c : std::vector<Case>{{"volume-migrate.switching", false},
                                           {"volume-migrate.movedAside", false},
                                           {"volume-migrate.movedAside", true}}) {
        SCOPED_TRACE(std::string(c.fault) + (c.powerCut ? " with a power cut" : ""));
        // The number is raised here and reused for the app name: the first case has the folder
        // "Switching-1" and the app "Switching1".
        const std::string path = folder("Switching-" + std::to_string(++n));
        smallTree(path);
        const DataTransferRecord killed = migrationKilledAt(path, "Switching" + std::to_string(n), c.fault);
        // Guards the premise: the kill must leave a record that counts as a verified switch, or
        // the resume below would be tested on something else.
        ASSERT_TRUE(killed.isVerifiedSwitchRecoverable()) << DataTransferRecord::rawValue(killed.phase);
        if (c.powerCut) host({"disk", "power-cut", diskName});

        const auto message = makeMigrator()->resumeVerifiedTransfer(killed.operationID, {});

        ASSERT_TRUE(isMountPoint(path)) << message.value_or("");
        // A mount at the folder could be another volume, so its UUID is compared with the
        // journaled one. The two fallbacks differ, so two missing values cannot pass as equal.
        EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), killed.createdVolumeUUID.value_or("?"));
        expectMigratedData(path, killed, "the volume at the folder");
        // Two endings are accepted: the record is gone, or it is still there and reports its data
        // switch as complete.
        const auto after = store.transfer(killed.operationID);
        EXPECT_TRUE(!after || after->isDataSwitchComplete()) << "the switch is done";
        EXPECT_TRUE(store.record(path)) << "the volume is recorded for remounting";
    }
}

TEST_F(ResumeOnVolumes, ARestoreKilledDuringItsSwitchIsFinishedByItsID) {
    int n = 0;
    for (const char* fault : {"volume-restore.switching", "volume-restore.unmounted"}) {
        SCOPED_TRACE(fault);
        const std::string path = folder("Restoring-" + std::to_string(++n));
        const TreeCopySnapshot before = smallTree(path);
        // This migration runs to its end without a kill; the mount record it returns is what the
        // restore starts from.
        const auto moved =
            migrator->migrate(itemAt(path), externalRoot(), "Restoring", "com.example.restoring" + std::to_string(n),
                              {}, std::nullopt);
        ASSERT_TRUE(killedAt(fault, [&] { migrator->restoreRetainingOriginal(moved.record, 0, {}, std::nullopt); }));
        const auto killed = transferOf(path, Direction::restore);
        ASSERT_TRUE(killed);
        ASSERT_TRUE(killed->isVerifiedSwitchRecoverable()) << DataTransferRecord::rawValue(killed->phase);

        const auto message = makeMigrator()->resumeVerifiedTransfer(killed->operationID, {});

        EXPECT_FALSE(isMountPoint(path)) << message.value_or("");
        // The data is back in a local folder, so it is compared with the scan of the original and
        // not with a journaled baseline.
        expectData(path, before, "the local folder");
        const auto after = store.transfer(killed->operationID);
        EXPECT_TRUE(!after || after->isDataSwitchComplete());
        EXPECT_FALSE(store.record(path)) << "the volume no longer mounts over the folder";
    }
}

TEST_F(ResumeOnVolumes, ARestoreFirstFinishesTheFoldersInterruptedMigration) {
    const std::string path = folder("Interrupted");
    smallTree(path);
    const DataTransferRecord killed = migrationKilledAt(path, "Interrupted", "volume-migrate.movedAside");
    ASSERT_TRUE(killed.recoveryMountRecord);

    // This calls the step a restore runs first, directly and with the mount record the killed
    // transfer carries, not with an operation ID.
    ContainerVolumeMigrator::VerifiedResume(migrator->volumes())
        .completeInterruptedMigrationBeforeRestore(*killed.recoveryMountRecord, {});

    ASSERT_TRUE(isMountPoint(path));
    expectMigratedData(path, killed, "the migration finished first");
    const auto after = store.transfer(killed.operationID);
    EXPECT_TRUE(!after || after->isDataSwitchComplete());
}

TEST_F(ResumeOnVolumes, ARefusedVerifiedResumeIsMarkedForRecoveryAndTouchesNothing) {
    const std::string path = folder("Refused");
    const TreeCopySnapshot before = smallTree(path);
    const DataTransferRecord killed = migrationKilledAt(path, "Refused", "volume-migrate.verified");
    ASSERT_TRUE(killed.isVerifiedSwitchRecoverable());
    // A folder now stands where the migration keeps its original: the resume
    // cannot set the original aside there, and says so on the record.
    ASSERT_EQ(::mkdir(killed.backupPath->c_str(), 0755), 0);

    // The mkdir above succeeding shows the backup path was still free, so the original had not
    // been set aside when the kill came. The obstacle is therefore met by the resume itself.
    EXPECT_ANY_THROW(
        ContainerVolumeMigrator::VerifiedResume(makeMigrator()->volumes()).resumeMountTransfer(killed, {}));

    const auto after = store.transfer(killed.operationID);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->phase, Phase::needsRecovery);
    EXPECT_TRUE(after->recoverableReason && !after->recoverableReason->empty());
    // The baseline has to survive the marking, because without it a later resume would have
    // nothing to compare the copy with.
    EXPECT_TRUE(after->baseline) << "taken again as a verified switch next time";
    EXPECT_FALSE(isMountPoint(path));
    expectData(path, before, "the original where it was");
}

TEST_F(ResumeOnVolumes, AJournalChangedWhileTheSwitchIsAnnouncedStopsTheResumeUnmarked) {
    const std::string path = folder("Changed");
    const TreeCopySnapshot before = smallTree(path);
    const DataTransferRecord killed = migrationKilledAt(path, "Changed", "volume-migrate.verified");
    ASSERT_TRUE(killed.isVerifiedSwitchRecoverable());
    // Another process writes the record after the checks passed and while
    // the switch is announced: the second ledger check stops the resume.
    DataTransferRecord changed = killed;
    // Only the reason text differs from the killed record. Phase and baseline stay equal, so a
    // ledger check that looked at the phase alone would let this change through.
    changed.recoverableReason = "changed elsewhere";
    bool written = false;
    std::string caught;
    try {
        ContainerVolumeMigrator::VerifiedResume(makeMigrator()->volumes())
            .resumeMountTransfer(killed, [&](const FileCopyProgress& p) {
                // Progress can be reported more than once in a stage; the flag keeps the foreign
                // write to a single one.
                if (p.stage == DataTransferStage::switching && !written) {
                    store.updateTransfer(changed);
                    written = true;
                }
            });
    } catch (const RecoveryJournalChanged&) {
        // The expected exception has its own handler, and the others keep their text, so a wrong
        // failure shows in the comparison below what was thrown instead.
        caught = "journal changed";
    } catch (const ContainerMountStoreError& e) {
        caught = std::to_string(static_cast<int>(e.storeCase())) + " " + e.message();
    } catch (const std::exception& e) {
        caught = e.what();
    }
    // Without this, a resume that was refused before announcing the switch could be mistaken for
    // one stopped by the second check.
    EXPECT_TRUE(written) << "the switch was announced after the checks";
    EXPECT_EQ(caught, "journal changed");
    // The whole record is compared: the resume must neither overwrite the other process's write
    // nor add a recovery mark to it.
    EXPECT_EQ(store.transfer(killed.operationID), changed) << "not marked for recovery";
    EXPECT_FALSE(isMountPoint(path));
    expectData(path, before, "the original where it was");
}
