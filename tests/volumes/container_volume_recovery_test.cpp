// The automatic recovery's decisions that stand on the journal alone: which
// pending operation a folder has, what the user finally sees after a failed
// operation, how one recovery runs apart from the job that asked for it (its
// own worker, the application's launch lock, a budget). On real volumes
// of the world: the recovery after a restart of a restore killed at each of
// its journaled steps, then cut off by a power cut of the drive.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/CleanupRetryBackoff.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/AutomaticRecoveryError.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using MigrationError = Migrator::MigrationError;
using Phase = DataTransferRecord::Phase;
using Direction = DataTransferRecord::Direction;
using Disposition = DataTransferRecord::CleanupDisposition;
using RecoveryCase = AutomaticRecoveryError::Case;

namespace {

// Counts blank-line separators and adds one: "a\n\nb" gives 2, and text without a separator, even
// empty text, gives 1. The search resumes two characters on, so one separator is not counted
// twice.
int paragraphs(const std::string& text) {
    int n = 1;
    for (size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++n;
    return n;
}

// The fixture shares its name with the migrator's nested Recovery, which is why the tests spell
// out ContainerVolumeMigrator::Recovery; the bare name means this class here.
class Recovery : public ::testing::Test {
protected:
    // Replaces the whole journal file, so tests can call it again for each case of a table.
    void journal(const std::vector<DataTransferRecord>& transfers) {
        Document document;
        document.schemaVersion = 13;
        document.transfers = transfers;
        ::mkdir((dir / "support").c_str(), 0700);
        writeFile(store.filePath(), document.encoded().serialize(plist::Format::binary), 0600);
        // Compares what the store decodes with what was meant, so that a record altered by
        // encoding fails here and not as a puzzling recovery result.
        try {
            ASSERT_EQ(store.transfers(), transfers);
        } catch (const ContainerMountStoreError& e) {
            FAIL() << e.message();
        }
    }
    DataTransferRecord interrupted(const std::string& id, const std::string& name = "Notes") {
        DataTransferRecord t = mountMigration(dir / name, id);
        t.phase = Phase::needsRecovery;
        t.recoverableReason = "interrupted";
        return t;
    }
    // Turns the interrupted record into one past its switch: the reason is cleared, and baseline,
    // destination and backup identities are filled in. The recovery accepts this form as already
    // completed.
    DataTransferRecord switched(const std::string& id) {
        DataTransferRecord t = interrupted(id);
        t.phase = Phase::awaitingUserVerification;
        t.recoverableReason.reset();
        t.baseline = snapshotBytes();
        t.destinationIdentity = identity(300, std::string(volumeX));
        t.backupIdentity = t.sourceIdentity;
        return t;
    }
    // Without an argument the configured mount test stays an empty function. Tests pass one as a
    // probe into the running recovery; whatever it captures by reference must outlive the
    // migrator.
    std::unique_ptr<Migrator> makeMigrator(std::function<bool(const std::string&)> isMountPoint = {}) {
        Migrator::Configuration c;
        c.store = &store;
        c.stagingMountRootPath = dir / "support/mounts";
        c.homeDirectory = dir.path();
        c.isMountPoint = std::move(isMountPoint);
        return std::make_unique<Migrator>(c);
    }
    // The configuration above never names this folder. The launch lock test relies on the recovery
    // taking its lock here, beside the journal.
    std::string lockDirectory() const { return dir / "support/launch-locks"; }

    // The store's path is built from dir, so dir has to be declared first.
    TempDir dir;
    ContainerMountStore store{dir / "support/container-mounts.plist"};
};

}  // namespace

TEST_F(Recovery, FindsTheOnePendingVolumeOperationAtTheExactPath) {
    const std::string path = dir / "Notes";
    const DataTransferRecord pending = interrupted(opA);
    DataTransferRecord link = symlinkMigration(path, dir / "External/Notes", opB);
    link.phase = Phase::copying;
    DataTransferRecord restore = interrupted(opB);
    restore.direction = Direction::restore;
    DataTransferRecord awaiting = switched(opB);
    DataTransferRecord requested = switched(opB);
    requested.phase = Phase::cleanupRequested;
    // Still in the phase needsRecovery; the completion time alone takes it out of the pending
    // operations.
    DataTransferRecord rolledBack = interrupted(opB);
    rolledBack.rollbackCompletedAt = at(30);

    struct Case {
        const char* what;
        std::vector<DataTransferRecord> journal;
        std::string path;
        Direction direction;
        std::string expected;  // the found operation or "none"
    };
    // Paths are matched as exact text, so "Notes/" and "notes" find nothing. The restore row
    // expects opB, which shows that the direction selects the record and does not merely exclude
    // the migration.
    const std::vector<Case> cases = {
        {"the pending migration", {pending}, path, Direction::migrate, opA},
        {"the other direction", {pending}, path, Direction::restore, "none"},
        {"a trailing slash", {pending}, path + "/", Direction::migrate, "none"},
        {"another letter case", {pending}, dir / "notes", Direction::migrate, "none"},
        {"a link-mode transfer", {link}, path, Direction::migrate, "none"},
        {"a restore at the path", {restore}, path, Direction::restore, opB},
        {"a switch waiting for the user", {awaiting}, path, Direction::migrate, "none"},
        {"a switch whose cleanup was asked for", {requested}, path, Direction::migrate, "none"},
        {"a rollback already done", {rolledBack}, path, Direction::migrate, "none"},
    };
    auto migrator = makeMigrator();
    for (const auto& c : cases) {
        journal(c.journal);
        const auto record =
            ContainerVolumeMigrator::Recovery(migrator->volumes()).pendingMountTransfer(c.path, c.direction);
        const std::string found = record ? record->operationID : "none";
        EXPECT_EQ(found, c.expected) << c.what;
    }
}

// Covers both ends of the failure path: with nothing pending the operation's error comes out as it
// was, and with a pending record it is wrapped together with the reason the recovery stopped.
TEST_F(Recovery, AFailedOperationReachesTheUserAsOneRecoveryError) {
    const std::string path = dir / "Notes";
    const MigrationError failure = MigrationError::mountPointNotEmpty(path);
    auto migrator = makeMigrator();

    // No pending record: the operation's own error, its own type.
    journal({});
    try {
        try {
            throw failure;
        } catch (const Error& handled) {
            // Called inside the handler with a reference of the base type. The outer handler still
            // has to see a MigrationError, so the error must not be copied into a plain Error on
            // its way out.
            ContainerVolumeMigrator::Recovery(migrator->volumes())
                .recoverFailedMountOperation(path, Direction::migrate, handled);
        }
        ADD_FAILURE() << "a failed operation never returns without a completed switch";
    } catch (const MigrationError& e) {
        EXPECT_EQ(e.errorCase(), MigrationError::Case::mountPointNotEmpty);
    }

    // A paused record: the recovery refuses and the operation stays pending.
    DataTransferRecord paused = interrupted(opA);
    // The pause makes the recovery refuse before it touches a volume, which gives a failed
    // recovery without needing a disk.
    paused.cleanupDisposition = Disposition::deferred;
    journal({paused});
    try {
        ContainerVolumeMigrator::Recovery(migrator->volumes())
            .recoverFailedMountOperation(path, Direction::migrate, failure);
        ADD_FAILURE() << "a paused record is not recovered";
    } catch (const AutomaticRecoveryError& e) {
        EXPECT_EQ(e.recoveryCase(), RecoveryCase::incomplete);
        EXPECT_EQ(e.code(), 2);
        // The qualified call is needed because the class has a static member named domain, which
        // hides the function of the base class.
        EXPECT_EQ(e.Error::domain(), std::string(AutomaticRecoveryError::domain));
        ASSERT_TRUE(e.recovery());
        EXPECT_EQ(e.recovery()->domain(), std::string(RecoveryPaused::domain));
        // Three paragraphs in a fixed order: what it means for the user, why the operation failed,
        // why the recovery stopped.
        EXPECT_EQ(localizedDescription(e),
                  localized("本次操作未完成，数据已保留。Moorwick 会在条件恢复后继续处理，也可以重试。") + "\n\n" +
                      localizedDescription(failure) + "\n\n" + localizedDescription(RecoveryPaused()));
    }
    // The refusal leaves the record as it was, still deferred, so a later retry finds it.
    EXPECT_EQ(store.transfers(), std::vector<DataTransferRecord>{paused});

}

TEST_F(Recovery, TheRecoveryErrorKeepsTheWrappedErrorsOwnTexts) {
    const std::string path = dir / "Notes";
    // An error that itself wraps two others is the hard case for the texts below: its description
    // must be carried over whole, with nothing added or dropped.
    const MigrationError ownership =
        MigrationError::ownershipRollbackFailed(path, CancellationError(), DataOperationSafetyFailure::conflict(path));
    const RecoveryJournalChanged changed(DataOperationSafetyFailure::conflict(path));
    const std::string restoredSentence = localized("本次操作未完成，已撤回本次变更，原数据已保留，可以直接重试。");

    const auto clean = AutomaticRecoveryError::restored(ownership, std::nullopt);
    // The count is checked apart from the text: if the wrapped description contained a blank line
    // of its own, the comparison below would still hold, but the message would have more than two
    // paragraphs.
    EXPECT_EQ(paragraphs(localizedDescription(clean)), 2);
    EXPECT_EQ(localizedDescription(clean), restoredSentence + "\n\n" + localizedDescription(ownership));
    EXPECT_TRUE(clean.isCleanRollback());
    // Something left behind adds a third paragraph after the error's text; with no value there is
    // neither the paragraph nor a trailing separator.
    const auto kept = AutomaticRecoveryError::restored(ownership, std::string("left over"));
    EXPECT_EQ(localizedDescription(kept), restoredSentence + "\n\n" + localizedDescription(ownership) + "\n\nleft over");
    EXPECT_EQ(kept.code(), 1);

    const auto incomplete = AutomaticRecoveryError::incomplete(ownership, changed);
    EXPECT_EQ(localizedDescription(incomplete),
              localized("本次操作未完成，数据已保留。Moorwick 会在条件恢复后继续处理，也可以重试。") + "\n\n" +
                  localizedDescription(ownership) + "\n\n" + localizedDescription(changed));
    EXPECT_TRUE(RecoveryJournalChanged::isContained(*incomplete.recovery())) << "the kept error keeps its type";

    // A timeout wraps no other error, so its description is the one sentence alone.
    const auto timedOut = AutomaticRecoveryError::timedOut();
    EXPECT_EQ(timedOut.code(), 3);
    EXPECT_EQ(localizedDescription(timedOut),
              localized("自动恢复暂未完成，已保留恢复记录；再次操作时会继续检查实际数据位置。"));
}

// The job is cancelled before it asks for recovery, and the recovery must run all the same.
// Progress, retry flag and clock have to cross over to it while the cancellation stays behind.
TEST_F(Recovery, RunsApartFromTheCancelledJobUnderTheLaunchLockWithTheJobsProgressAndRetryContext) {
    // A migration whose folder already shows a mount point goes to the
    // completion, which refuses a record that is not verified: the probe sees
    // the recovery from inside.
    const std::string bundle = "com.example.notes";
    std::atomic<int> probes{0};
    // The starting values are the opposite of what is expected, so a probe that never ran cannot
    // satisfy the checks below.
    bool lockHeld = false, cancelledInside = true, automaticInside = false;
    std::optional<plist::Date> clockInside;
    const plist::Date fixed = at(500);
    std::optional<DataTransferStage> stage;
    std::shared_ptr<DataTransferProgress> progress = std::make_shared<DataTransferProgress>();
    auto migrator = makeMigrator([&](const std::string& path) {
        // Other paths answer false and are not counted, so the single probe expected below is the
        // one for the record's own folder.
        if (path != dir / "Notes") return false;
        ++probes;
        // The lookup is by bundle identifier, so bundle has to equal the one in the fixture's
        // record; otherwise the lock would be held and still not be found.
        lockHeld = ApplicationLaunchProtection::contains(bundle, lockDirectory());
        cancelledInside = TaskContext::isTaskCancelled();
        automaticInside = CleanupRetryContext::automatic();
        clockInside = CleanupRetryContext::now();
        // The pointer may be empty; stage then stays unset and the comparison with recovering
        // fails instead of the probe crashing.
        if (auto p = DataTransferSession::progress()) stage = p->snapshot().stage;
        return true;
    });
    const DataTransferRecord pending = interrupted(opA);
    journal({pending});

    TaskContext job = TaskContext::child(TaskContext::current());
    job.progress = progress;
    job.cleanupRetryAutomatic = true;
    // A fixed clock makes the handover visible: the recovery must read exactly this time, where a
    // real clock would give some other value.
    job.cleanupRetryNow = [fixed] { return fixed; };
    // Cancelled before the scope is entered, so a recovery that inherited the token would stop at
    // its first check and never reach the probe.
    job.cancellation->cancel();
    TaskContextScope scope(std::move(job));
    std::string outcome;
    try {
        // With 0 as the last argument the call ends by the completion's refusal and not by a
        // timeout.
        ContainerVolumeMigrator::Recovery(migrator->volumes()).recoverWithIndependentBudget(pending, true, 0);
    } catch (const DataOperationSafetyFailure& e) {
        outcome = localizedDescription(e);
    }
    EXPECT_EQ(outcome, localizedDescription(DataOperationSafetyFailure::inspection(pending.originalPath)))
        << "the completion's own refusal, not the job's cancellation";
    EXPECT_EQ(probes.load(), 1);
    EXPECT_TRUE(lockHeld) << "the application's launch lock is held during the recovery";
    EXPECT_FALSE(cancelledInside) << "the job's cancellation does not reach the recovery";
    EXPECT_TRUE(automaticInside) << "the retry context goes along";
    EXPECT_EQ(clockInside, fixed);
    EXPECT_EQ(stage, DataTransferStage::recovering);
    EXPECT_EQ(progress->snapshot().directoryPath, pending.originalPath);
    // The same lookup that succeeded inside the probe has to fail now, although the recovery ended
    // by throwing: the lock must be given up on the error path too.
    EXPECT_FALSE(ApplicationLaunchProtection::contains(bundle, lockDirectory())) << "and released after it";
    EXPECT_EQ(store.transfers(), std::vector<DataTransferRecord>{pending}) << "nothing changed";
}

// The recovery is held inside its mount test until the budget runs out. The timeout must both
// cancel it and wait for its end, or it could go on changing volumes after the caller was told it
// had stopped.
TEST_F(Recovery, ABudgetStopsTheRecoveryAndWaitsForIt) {
    std::atomic<bool> stopped{false};
    auto migrator = makeMigrator([&](const std::string& path) {
        if (path != dir / "Notes") return false;
        // A step that lasts until it is asked to stop.
        EXPECT_TRUE(eventually([] { return TaskContext::isTaskCancelled(); }));
        // Set only after the wait for the cancellation. Had the call returned as soon as the time
        // was up, the flag could still be false, and this function would be using locals of a
        // finished test.
        stopped = true;
        return true;
    });
    const DataTransferRecord pending = interrupted(opA);
    journal({pending});
    try {
        ContainerVolumeMigrator::Recovery(migrator->volumes()).recoverWithIndependentBudget(pending, true, 20'000'000);
        ADD_FAILURE() << "the budget ran out";
    } catch (const AutomaticRecoveryError& e) {
        // The caller gets the timeout as such, and not the cancellation that was used to stop the
        // recovery.
        EXPECT_EQ(e.recoveryCase(), RecoveryCase::timedOut);
    }
    EXPECT_TRUE(stopped) << "the call returned only after the recovery stopped";
    EXPECT_EQ(store.transfers(), std::vector<DataTransferRecord>{pending});
}

// Shows that the record is judged before the disk: each case has to be settled from the journal
// alone.
TEST_F(Recovery, TheRecoveryDecidesNothingOnAPausedChangedOrFinishedRecord) {
    std::atomic<int> probes{0};
    // Unlike the probes above, this one counts each path it is asked about, so a lookup of a
    // staging or destination path would show as well.
    auto migrator = makeMigrator([&](const std::string&) {
        ++probes;
        return false;
    });
    const DataTransferRecord pending = interrupted(opA);
    const DataTransferRecord done = switched(opA);
    // A completed switch that is also paused: it must come out as "paused", so the user's decision
    // is checked before completion.
    DataTransferRecord kept = done;
    kept.cleanupDisposition = Disposition::keep;
    DataTransferRecord later = pending;
    later.phase = Phase::copying;

    struct Case {
        const char* what;
        std::vector<DataTransferRecord> journal;
        DataTransferRecord held;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a switch already complete", {done}, done, "completed"},
        {"a paused switch", {kept}, kept, "paused"},
        {"a record the journal holds in a later form", {later}, pending, "changed"},
    };
    for (const auto& c : cases) {
        journal(c.journal);
        std::string outcome;
        try {
            const auto result =
                ContainerVolumeMigrator::Recovery(migrator->volumes()).recoverMountOperation(c.held, true);
            // Tells the two normal endings apart, so an unexpected rollback shows as a wrong word
            // and does not pass for a completed switch.
            outcome = result.kind == Migrator::AutomaticRecoveryResult::Kind::completed ? "completed" : "rolled back";
        } catch (const RecoveryPaused&) {
            outcome = "paused";
        } catch (const RecoveryJournalChanged&) {
            outcome = "changed";
        }
        EXPECT_EQ(outcome, c.expected) << c.what;
        // Compared after each case with the journal written for it, because the next round
        // replaces the file.
        EXPECT_EQ(store.transfers(), c.journal) << c.what;
    }
    EXPECT_EQ(probes.load(), 0) << "no path was looked at";
}

// A volume restore killed at each of its journaled steps, then a power cut
// of the drive: the record and the disk are in the state the recovery
// expects, and the recovery after the restart loses nothing.
namespace {

enum class Local { none, staging, folder };
// Names the point where the restore is killed and what must be true of journal and disk at that
// moment.
struct KillStep {
    const char* fault;
    Phase phase;
    // Whether the mount's own record is still in the store; it is gone from the switching phase
    // on, when the restored folder takes over the path.
    bool mountJournaled;
    // Whether the transfer already carries its source baseline, which must be journaled before the
    // first copied file can exist.
    bool copyIntent;
    Local local;  // where a complete local copy is
};
// The rows follow the order of the restore. At volume-restore.copied the row still says none: a
// copy counts as complete only from the verified step on, and at moved it changes from the staging
// folder to the final one.
const KillStep killSteps[] = {
    {"volume-restore.begun", Phase::preparing, true, false, Local::none},
    {"volume-restore.recoveryMountMade", Phase::preparing, true, false, Local::none},
    {"volume-restore.sourceRecorded", Phase::preparing, true, false, Local::none},
    {"volume-restore.copying", Phase::copying, true, false, Local::none},
    {"volume-restore.copyPrepared", Phase::copying, true, true, Local::none},
    {"treecopy.root-created", Phase::copying, true, true, Local::none},
    {"volume-restore.destinationClaimed", Phase::copying, true, true, Local::none},
    {"volume-restore.copied", Phase::copying, true, true, Local::none},
    {"volume-restore.sourceUnmounted", Phase::copying, true, true, Local::none},
    {"volume-restore.sourceReadOnly", Phase::copying, true, true, Local::none},
    {"volume-restore.verified", Phase::verified, true, true, Local::staging},
    {"volume-restore.switching", Phase::switching, false, true, Local::staging},
    {"volume-restore.unmounted", Phase::switching, false, true, Local::staging},
    {"volume-restore.placeCleared", Phase::switching, false, true, Local::staging},
    {"volume-restore.moved", Phase::switching, false, true, Local::folder},
    {"volume-restore.finalized", Phase::awaitingUserVerification, false, true, Local::folder},
};

// One step per case, each in a world of its own: a migration, a restore and
// a power cut of the drive per step do not all fit in one test's time.
class VolumeRestoreKilled : public ::testing::TestWithParam<KillStep> {
protected:
    // Without a usable disk the case is skipped and not failed. A skip or a fatal failure in SetUp
    // also keeps the test body from running.
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        // The returned name is the one to use later, both for the path under /Volumes and for the
        // power cut.
        diskName = attachNumberedWorldDisk("Restore Disk", "512M");
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
    }

    // Called a second time to play the restart: the new migrator shares the store and the disk
    // tool but has nothing the first one kept in memory.
    std::unique_ptr<Migrator> makeMigrator() {
        return std::make_unique<Migrator>(worldMigratorConfiguration(disk, store, dir.path()));
    }
    std::string folder(const std::string& name) { return dir / ("home/Library/Application Support/" + name); }

    // A folder moved onto a volume of its own by the forward migration.
    Migrator::MigrationResult onItsOwnVolume(const std::string& path, Migrator& migrator, const std::string& app) {
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        return migrator.migrate(item, "/Volumes/" + diskName, app, "com.example." + app, {}, std::nullopt);
    }
    void smallTree(const std::string& path) {
        // mkdir makes one level only, so the parent folder must already exist.
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'd'));
        ASSERT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
        writeFile(path + "/nested/deep.txt", "deep", 0600);
    }
    std::optional<DataTransferRecord> restoreOf(const std::string& path) {
        // The migration that moved the folder is journaled under the same path, so the direction
        // is needed to tell the two apart. The store is read on each call, so the result is the
        // state at that moment.
        for (const auto& t : store.transfers())
            if (t.direction == Direction::restore && t.originalPath == path) return t;
        return std::nullopt;
    }

    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::string diskName;
};

}  // namespace

TEST_P(VolumeRestoreKilled, ThenAPowerCutLeaveTheRecordedStateAndLoseNothing) {
    const KillStep& step = GetParam();
    auto migrator = makeMigrator();
    const std::string path = folder("App");
    smallTree(path);
    const auto moved = onItsOwnVolume(path, *migrator, "App");
    // The migration's baseline is taken before anything is killed and serves as the measure for
    // all later comparisons, on the volume as well as in the local copy.
    const TreeCopySnapshot onVolume = baselineOf(*store.transfer(moved.operationID));
    const std::string uuid = moved.record.volumeUUID;

    // The volume is unmounted first, so the restore has to mount it at a private place, whose
    // removal is checked at the end.
    disk->unmount(path, false);
    // An exception ends the body with _exit(3), so a restore that fails by itself is not mistaken
    // for one killed at the step. _exit would end the whole test run, so the body has to run in a
    // process of its own.
    ASSERT_TRUE(killedAt(step.fault, [&] {
        try {
            migrator->restoreRetainingOriginal(moved.record, 0, {}, std::nullopt);
        } catch (...) {
            ::_exit(3);
        }
    }));
    const auto transfer = restoreOf(path);
    ASSERT_TRUE(transfer) << "journaled from its first step";
    EXPECT_EQ(transfer->phase, step.phase);
    EXPECT_EQ(store.record(path).has_value(), step.mountJournaled);
    EXPECT_EQ(transfer->recoveryMountRecord, moved.record) << "the recovery can put the mount back";
    // Of the three preparing rows only sourceRecorded expects an inode; begun and
    // recoveryMountMade come before the source is recorded. From copying on it is required.
    if (step.phase != Phase::preparing || std::string(step.fault) == "volume-restore.sourceRecorded") {
        EXPECT_TRUE(transfer->sourceIdentity.inode) << "the source is named before it is read";
    }
    EXPECT_EQ(transfer->sourceBaseline.has_value(), step.copyIntent) << "the copy's intent precedes its folder";

    // The cut comes after the journal has been checked, and the disk checks follow it, so they see
    // what really reached the drive.
    host({"disk", "power-cut", diskName});
    // The volume is whole wherever the drive brought it back.
    const auto info = disk->volumeInfo(uuid);
    // An empty mount point means the same as none: the volume is known but not mounted.
    ASSERT_TRUE(info.mountPoint && !info.mountPoint->empty()) << "the drive's volumes come back after the cut";
    expectCopyOf(*info.mountPoint, onVolume, "the volume");
    if (step.local != Local::none) {
        ASSERT_TRUE(transfer->baseline);
        // Up to the move the complete copy lies at the journaled staging path, after it at the
        // folder itself.
        const std::string at = step.local == Local::folder ? path : *transfer->stagingPath;
        // Two comparisons are made: the restore's own baseline shows that the journal describes
        // this copy, the migration's shows that the data is still the original.
        expectCopyOf(at, baselineOf(*transfer), "the verified local copy");
        expectCopyOf(at, onVolume, "the local copy against the original");
    }
    if (step.local == Local::folder) {
        EXPECT_FALSE(exists(*transfer->stagingPath));
    }

    // The program starts again and recovers: the restore is either carried
    // to its end, the data whole at the folder, or undone, the data whole on
    // its journaled volume.
    auto restarted = makeMigrator();
    // The record is read from the journal again, since the recovery refuses one that differs from
    // what the journal holds.
    const auto recovered =
        ContainerVolumeMigrator::Recovery(restarted->volumes()).recoverMountOperation(*restoreOf(path), true);
    // Either ending is allowed at each step; what matters is that data and journal agree with the
    // ending reported.
    if (recovered.kind == Migrator::AutomaticRecoveryResult::Kind::completed) {
        EXPECT_FALSE(isMountPoint(path));
        expectCopyOf(path, onVolume, "the restored folder");
        const auto done = restoreOf(path);
        ASSERT_TRUE(done);
        EXPECT_TRUE(done->isDataSwitchComplete());
        EXPECT_FALSE(store.record(path)) << "the mount leaves the journal";
    } else {
        // Undone: the mount as it was before the restore (the volume was
        // unmounted then; wherever it is now, it is whole, checked below).
        if (isMountPoint(path)) {
            // A mounted path alone is not enough: it must be this volume. When no UUID can be
            // read, the empty text fails the comparison.
            EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), uuid);
            expectCopyOf(path, onVolume, "the data on its volume, at the folder");
        }
        EXPECT_TRUE(store.record(path)) << "the mount stays journaled";
        EXPECT_FALSE(restoreOf(path)) << "the undone restore leaves no record to settle";
    }
    EXPECT_TRUE(listedNamesStartingWith(path_components::parent(path), ".moorwick-restore-staging-").empty());
    // The restore read the unmounted volume at a private mount point of its
    // own: neither that mount nor its folder outlives the recovery.
    EXPECT_FALSE(exists(dir / ("support/mounts/recovery-" + transfer->operationID))) << "the private mount point goes";
    // A missing mounts folder also counts as nothing left over. Where it exists, no private mount
    // point of any operation may remain in it.
    EXPECT_TRUE(!exists(dir / "support/mounts") || listedNamesStartingWith(dir / "support/mounts", "recovery-").empty());
    // The volume stays: the retained copy after a completed restore (kept
    // unmounted), the live data after an undone one.
    const auto volume = disk->volumeInfo(uuid);
    // Where the volume is mounted, its content is checked. Where it is not, that is accepted only
    // after a completed restore, since after an undone one the volume holds the live data.
    if (volume.mountPoint && !volume.mountPoint->empty())
        expectCopyOf(*volume.mountPoint, onVolume, "the volume after the recovery");
    else
        EXPECT_EQ(recovered.kind, Migrator::AutomaticRecoveryResult::Kind::completed) << "an undone restore's volume";
}

INSTANTIATE_TEST_SUITE_P(AKillAtEachJournaledStep, VolumeRestoreKilled, ::testing::ValuesIn(killSteps),
                         [](const ::testing::TestParamInfo<KillStep>& info) {
                             const std::string fault = info.param.fault;
                             // Keeps what follows the last dot: "treecopy.root-created" becomes
                             // "root-created". Without a dot, npos + 1 wraps to 0 and the whole
                             // text is kept. These endings have to differ between rows, as test
                             // names must be unique.
                             std::string name = fault.substr(fault.rfind('.') + 1);
                             // GoogleTest takes only letters, digits and underscores in parameter
                             // names, so "root-created" becomes "root_created".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
