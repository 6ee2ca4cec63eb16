// The upkeep pass of the code signer, over actions a test scripts: which
// record gets which action and in which order, what is skipped for a paused
// drive, which failures end the run and which only add a warning, that the
// locks are always released, and the failure entry every problem writes.
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationBlockage.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "signing/SignatureMaintenancePass.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace moorwick;
using namespace moorwick::signing;
using Pass = SignatureMaintenancePass;
using SigningError = moorwick::CodeSigningQueries::SigningError;

namespace {

// A plain error with no diagnostic code, so a run that fails with it is logged under the general
// code OPERATION-FAILED.
Error failure(const std::string& text) { return Error("Test.Maintenance", 7, text); }

// Device and inode are the same for every identity made here. Two of them differ only in the
// volume UUID, which is what a pause is matched against.
DataPathIdentity on(const std::string& volume) {
    DataPathIdentity identity;
    identity.device = 1;
    identity.inode = 2;
    identity.volumeUUID = volume;
    return identity;
}

// By default the record lies wholly on a drive that is not paused; tests override single fields to
// move one part of it. For id X and /Applications/A.app the folder is
// /Applications/.Moorwick-signature-X, beside the application. The phase is what the log later
// shows as record_phase.
SignatureOperationRecord operation(const std::string& id, const std::string& app) {
    SignatureOperationRecord record;
    record.id = id;
    record.applicationPath = app;
    record.applicationIdentity = on("11111111-1111-1111-1111-111111111111");
    record.applicationParentIdentity = on("11111111-1111-1111-1111-111111111111");
    record.directoryPath = path_components::parent(app) + "/.Moorwick-signature-" + id;
    record.phase = SignatureOperationRecord::Phase::switching;
    return record;
}

// The schema version is the only thing that varies, since it decides whether a kept original is
// moved out. All records made here share one bundle identifier, so a World cannot give two of them
// different answers to snapshotIsMissing.
SignatureBackup backupOf(std::optional<int64_t> schema) {
    SignatureBackup backup;
    backup.bundleIdentifier = "com.example.sample";
    backup.originalPath = "/Volumes/Internal/Applications/Sample.app";
    backup.schemaVersion = schema;
    return backup;
}

// The id is passed through as given, including its letter case, which the deletion test relies on.
SignatureMaterialDeletion deletionOf(const std::string& id, const std::string& target) {
    SignatureMaterialDeletion deletion;
    deletion.id = id;
    deletion.targetPath = target;
    return deletion;
}

// A pause of the drive whose volume UUID or mount point is given.
DiskEjectionPauseStore::Snapshot pausing(const std::string& volume, const std::string& mount = "/Volumes/Paused") {
    // The one pause names its drive in two ways. A test can hit it by volume UUID alone or by a
    // path under the mount point alone.
    DiskEjectionPauseStore::Pause pause;
    pause.id = "pause";
    pause.volumeUUIDs = {volume};
    pause.mountPaths = {mount};
    DiskEjectionPauseStore::Snapshot snapshot;
    snapshot.pauses.push_back(pause);
    return snapshot;
}
// Differs from the volume that operation() uses, so a record is affected by the pause only where a
// test says so.
const std::string pausedVolume = "99999999-9999-9999-9999-999999999999";

// Scripted actions; every call is noted in order as "<action> <name>".
struct World {
    // Each step notes its call before it can throw. The last entry is therefore the step that
    // failed, which several tests use to show where a run stopped.
    std::vector<std::string> calls;
    // An empty optional lets its step succeed; a set one makes it throw. What leaves the step is
    // an Error by static type, whatever more specific error was scripted, so the pass has to tell
    // errors apart by their contents.
    std::optional<Error> prepareFailure, lockFailure, operationInventoryFailure, pauseFailure, recordInventoryFailure,
        deletionInventoryFailure;
    SignatureOperationStore::Inventory operations;
    DiskEjectionPauseStore::Snapshot pauses;
    // Keyed by record id. A record without an entry gets a default result, which carries no
    // warning.
    std::map<std::string, SignatureOperationResult> reconciled;
    std::map<std::string, Error> reconcileFailures;
    std::vector<std::string> recordFiles;
    std::map<std::string, SignatureBackup> records;  // a file without one cannot be read
    std::map<std::string, Error> readFailures;
    // The names in the first two sets are file names, but missingSnapshot holds bundle
    // identifiers.
    std::set<std::string> unrecoverable, unneeded, missingSnapshot;
    std::map<std::string, Error> actionFailures;  // by "<action> <file>"
    SignatureHistoryStore::DeletionInventory deletions;
    std::map<std::string, Error> deletionFailures;
    test::TempDir folder;
    std::vector<std::string> locks;  // the files of the locks handed out
    // Set when a lock could be taken from outside while a journal record was being settled.
    bool unlockedDuringWork = false;

    // The whole call is the key of a scripted failure: "relocate moving.plist" fails the move of
    // that file but not its other actions. The lookup comes after the call is recorded, so failed
    // calls are in the list too.
    void note(const std::string& call) {
        calls.push_back(call);
        if (auto it = actionFailures.find(call); it != actionFailures.end()) throw it->second;
    }
    // Files are keyed by their last component, so /b/retired/healthy.plist is found as
    // healthy.plist.
    static std::string name(const std::string& file) { return path_components::lastComponent(file); }

    // The closures keep a pointer to this World, so it must outlive the run that uses them.
    Pass::Steps steps() {
        Pass::Steps s;
        s.prepareServices = [this] {
            calls.push_back("prepare");
            if (prepareFailure) throw *prepareFailure;
        };
        s.acquireLocks = [this](double timeout) -> signing::CodeSigner::Locks {
            // The cast drops the fraction, so a timeout of 15.0 is noted as "locks 15".
            calls.push_back("locks " + std::to_string(static_cast<int>(timeout)));
            if (lockFailure) throw *lockFailure;
            signing::CodeSigner::Locks held;
            for (const char* file : {"signature-operation.lock", "operation.lock"}) {
                held.push_back(std::make_unique<OperationLock>(folder / file, [] {}));
                EXPECT_TRUE(held.back()->tryAcquire());
                // Ownership of the locks moves to the run on return. Only the paths stay here, for
                // the probes in reconcile and in expectReleased.
                locks.push_back(held.back()->filePath());
            }
            return held;
        };
        s.operationInventory = [this] {
            calls.push_back("operation inventory");
            if (operationInventoryFailure) throw *operationInventoryFailure;
            return operations;
        };
        s.pauses = [this] {
            calls.push_back("pauses");
            if (pauseFailure) throw *pauseFailure;
            return pauses;
        };
        s.reconcile = [this](const SignatureOperationRecord& record) {
            calls.push_back("reconcile " + record.id);
            // A second lock object on each file tries to take it. Success means the pass no longer
            // holds it while it works, so the flag stays set for the rest of the run.
            for (const auto& file : locks) {
                OperationLock other(file, [] {});
                if (other.tryAcquire()) unlockedDuringWork = true;
            }
            if (auto it = reconcileFailures.find(record.id); it != reconcileFailures.end()) throw it->second;
            // operator[] creates a default result for a record with none scripted.
            return reconciled[record.id];
        };
        s.recordFiles = [this] {
            calls.push_back("record inventory");
            if (recordInventoryFailure) throw *recordInventoryFailure;
            return recordFiles;
        };
        s.readRecord = [this](const std::string& file) {
            calls.push_back("read " + name(file));
            // A scripted failure wins over a stored record. With neither, at() throws
            // std::out_of_range.
            if (auto it = readFailures.find(name(file)); it != readFailures.end()) throw it->second;
            return records.at(name(file));
        };
        s.retireUnrecoverable = [this](const SignatureBackup&, const std::string& file) {
            note("unrecoverable " + name(file));
            // True tells the pass that the record is gone, and no further action follows for it.
            return unrecoverable.count(name(file)) > 0;
        };
        // Has no result to report: a move either returns or throws.
        s.relocate = [this](const SignatureBackup&, const std::string& file) { note("relocate " + name(file)); };
        s.snapshotIsMissing = [this](const SignatureBackup& backup) {
            // The fake keys the answer by the record's identifier.
            note("missing? " + backup.bundleIdentifier);
            return missingSnapshot.count(backup.bundleIdentifier) > 0;
        };
        s.retireUnneeded = [this](const SignatureBackup&, const std::string& file) {
            note("unneeded " + name(file));
            return unneeded.count(name(file)) > 0;
        };
        s.deletionInventory = [this] {
            calls.push_back("deletion inventory");
            if (deletionInventoryFailure) throw *deletionInventoryFailure;
            return deletions;
        };
        s.finishDeletion = [this](const SignatureMaterialDeletion& deletion) {
            // The id is noted as the pass handed it over, so a change of its letter case would be
            // visible here.
            calls.push_back("delete " + deletion.id);
            if (auto it = deletionFailures.find(deletion.id); it != deletionFailures.end()) throw it->second;
        };
        return s;
    }

    // Keeps the order of the calls. Prefixes have to be chosen so that they do not overlap:
    // "delete" does not match "deletion inventory", because the sixth letter differs.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& call : calls)
            if (call.rfind(prefix, 0) == 0) found.push_back(call);
        return found;
    }
    bool called(const std::string& prefix) const { return !callsStartingWith(prefix).empty(); }
};

// The failure entries of the runs since the test began.
class MaintenanceLog {
public:
    // The logger is shared by the whole process, so entries of earlier tests are still there.
    // Their ids are remembered now, and an instance must exist before the run it is meant to
    // observe.
    MaintenanceLog() {
        for (const auto& s : all()) before_.insert(s.operationID);
    }
    std::vector<OperationSummaryRecord> summaries() {
        std::vector<OperationSummaryRecord> found;
        // Two conditions are needed: the category keeps out other kinds of operation, the
        // remembered ids keep out earlier maintenance runs.
        for (auto& s : all())
            if (s.category == Pass::logCategory && !before_.count(s.operationID)) found.push_back(s);
        return found;
    }
    // How many "操作执行失败" ERROR entries the log holds for a run.
    static int entries(const std::string& operationID) {
        // Entries may still be queued; without draining, a count right after the run could be too
        // low.
        AppLogger::shared().drain();
        std::string text;
        try {
            text = test::readFile(AppLogger::shared().logFilePath());
        } catch (...) {
            // No log file means that nothing was written, so the count is zero.
            return 0;
        }
        int count = 0;
        // Tells whether the detail lines now being read belong to a failure entry. Each unindented
        // message starts a new entry and sets it again.
        bool inFailure = false;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // The last line may lack a newline. It then ends with the text, and the next start
            // lies past the end and stops the loop.
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            // "[time] [LEVEL] [session:...] [pid:...] [parts:...] message": a detail's message is indented.
            const size_t message = line.find("] ", line.find("[parts:"));
            if (message == std::string::npos) continue;
            // Skips the bracket and the space but keeps any indentation, which is what separates a
            // detail from a heading.
            const std::string body = line.substr(message + 2);
            if (body.rfind("  ", 0) != 0) {
                // The message must match completely and the level must be ERROR, so an entry that
                // only mentions the failure text is not counted.
                inFailure = body == "操作执行失败" && line.find("[ERROR]") != std::string::npos;
            } else if (inFailure && body == "  operation_id: " + operationID) {
                ++count;
            }
        }
        return count;
    }

private:
    static std::vector<OperationSummaryRecord> all() {
        // Drained here as well, so that the summaries of a run that has just ended are in the
        // snapshot.
        AppLogger::shared().drain();
        return AppLogger::shared().summaries().recentOperationSummariesSnapshot();
    }
    std::set<std::string> before_;
};

std::string detail(const OperationSummaryRecord& s, const std::string& key) {
    // The marker keeps a key that was left out apart from one logged with an empty value.
    auto it = s.details.find(key);
    return it == s.details.end() ? "<absent>" : it->second;
}

// Whether another holder could take every lock the run was handed now.
void expectReleased(const World& world) {
    // A run that never got its locks has none listed and fails here, so this is only for runs that
    // went past the lock step. The ASSERT leaves this function alone; the calling test continues.
    ASSERT_EQ(world.locks.size(), 2u);
    for (const auto& file : world.locks) {
        OperationLock again(file, [] {});
        EXPECT_TRUE(again.tryAcquire()) << file << " is still held";
    }
}

// gtest builds a new fixture for each test, so the log takes its snapshot of old ids before the
// test body starts its run.
class SignatureMaintenancePassTest : public ::testing::Test {
protected:
    std::vector<std::string> run(double timeout = 15) { return Pass::run(world.steps(), timeout); }
    void expectLocksReleased() { expectReleased(world); }
    World world;
    MaintenanceLog log;
};

}  // namespace

TEST_F(SignatureMaintenancePassTest, NothingToDoWritesNothing) {
    EXPECT_TRUE(run(15).empty());
    // The full order matters: the locks are taken before any store is read, and the pauses are
    // known before anything is settled.
    EXPECT_EQ(world.calls, (std::vector<std::string>{"prepare", "locks 15", "operation inventory", "pauses",
                                                     "record inventory", "deletion inventory"}));
    expectLocksReleased();
    EXPECT_TRUE(log.summaries().empty()) << "a run that ends normally logs nothing of its own";
}

TEST_F(SignatureMaintenancePassTest, AFailedPreparationEndsTheRunBeforeAnyLock) {
    world.prepareFailure = failure("准备失败");
    // A failure of the run as a whole is worded without a name in front, unlike the failure of a
    // single item.
    EXPECT_EQ(run(), (std::vector<std::string>{localizedDescription(*world.prepareFailure)}));
    EXPECT_EQ(world.calls, (std::vector<std::string>{"prepare"}));
    auto summaries = log.summaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(detail(summaries[0], "failure_stage"), "preparing_services");
    EXPECT_EQ(summaries[0].result, "failed");
    EXPECT_EQ(summaries[0].errorCode, "OPERATION-FAILED");
    EXPECT_EQ(summaries[0].operationID.rfind("signature-maintenance-", 0), 0u);
    // The run id is the fixed prefix followed by eight characters.
    EXPECT_EQ(summaries[0].operationID.size(), std::string("signature-maintenance-").size() + 8);
    // The failure has to be in the text log as well as in the summaries, and exactly once.
    EXPECT_EQ(MaintenanceLog::entries(summaries[0].operationID), 1);
}

TEST_F(SignatureMaintenancePassTest, BusyLocksEndTheRunWithTheBlockageAndReadNoStore) {
    OperationBlockage::Fields fields;
    fields.reason = OperationBlockage::Reason::globalLockBusy;
    fields.lockPath = world.folder / "operation.lock";
    const OperationBlockage busy(fields);
    // The preparation has already run at this point, but no inventory may be read without the
    // locks, as the list of calls confirms.
    world.lockFailure = busy;
    EXPECT_EQ(run(15), (std::vector<std::string>{busy.errorDescription()}));
    EXPECT_EQ(world.calls, (std::vector<std::string>{"prepare", "locks 15"}));
    auto summaries = log.summaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(detail(summaries[0], "failure_stage"), "waiting");
    // The code comes from the reason of the blockage, not from the general fallback seen after a
    // failed preparation.
    EXPECT_EQ(summaries[0].errorCode, "OPERATION-GLOBAL-LOCK-BUSY");
}

TEST_F(SignatureMaintenancePassTest, UnreadableJournalFilesComeFirstAndAreLeftAlone) {
    // The first file still reveals its application, the second does not. This covers both forms of
    // the log entry.
    SignatureOperationStore::UnreadableRecord first{"/j/A.plist", "/Applications/First.app", {}, {}, "damaged"};
    SignatureOperationStore::UnreadableRecord second{"/j/B.plist", std::nullopt, {}, {}, "FIFO"};
    world.operations.unreadable = {first, second};
    // A readable record beside the two unreadable ones shows that they do not keep it from being
    // settled.
    world.operations.records = {operation("C0FFEE00-0000-0000-0000-000000000001", "/Applications/Third.app")};
    const auto warnings = run();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("/j/A.plist"), std::string::npos) << "the text ends with the record file";
    EXPECT_NE(warnings[1].find("/j/B.plist"), std::string::npos);
    EXPECT_EQ(world.callsStartingWith("reconcile"),
              (std::vector<std::string>{"reconcile C0FFEE00-0000-0000-0000-000000000001"}));
    auto summaries = log.summaries();
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].errorCode, "SIGNATURE-RECORD-UNREADABLE");
    EXPECT_EQ(detail(summaries[0], "failure_stage"), "inventory");
    EXPECT_EQ(detail(summaries[0], "record_read_error"), "damaged");
    EXPECT_EQ(detail(summaries[0], "recorded_application_path"), "/Applications/First.app");
    EXPECT_EQ(detail(summaries[1], "recorded_application_path"), "<absent>") << "an absent path is left out";
    // Both entries carry the id of the one run, so counting by the first summary's id finds two.
    EXPECT_EQ(MaintenanceLog::entries(summaries[0].operationID), 2);
    expectLocksReleased();
}

TEST_F(SignatureMaintenancePassTest, EachJournalRecordIsSettledWhateverTheOneBeforeDid) {
    const std::string failing = "A0000000-0000-0000-0000-000000000001";
    const std::string warned = "A0000000-0000-0000-0000-000000000002";
    const std::string clean = "A0000000-0000-0000-0000-000000000003";
    world.operations.records = {operation(failing, "/Applications/Broken.app"), operation(warned, "/Applications/W.app"),
                                operation(clean, "/Applications/C.app")};
    // The first record throws, the second succeeds with a warning and the third is clean, so each
    // later record runs after a different outcome.
    world.reconcileFailures.emplace(failing, SigningError::applicationChanged());
    world.reconciled[warned].cleanupWarning = "清理尚未完成";
    const auto warnings = run();
    // A thrown error is prefixed with the application's file name; a cleanup warning is passed on
    // word for word.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Broken.app: " + localizedDescription(SigningError::applicationChanged()), "清理尚未完成"}));
    EXPECT_EQ(world.callsStartingWith("reconcile").size(), 3u);
    auto summaries = log.summaries();
    ASSERT_EQ(summaries.size(), 1u) << "a cleanup warning is no failure entry";
    EXPECT_EQ(detail(summaries[0], "failure_stage"), "signature_recovery");
    // One run settles many records, so the entry has to name the record, its phase and its
    // application.
    EXPECT_EQ(detail(summaries[0], "record_id"), failing);
    EXPECT_EQ(detail(summaries[0], "record_phase"), "switching");
    EXPECT_EQ(detail(summaries[0], "application_path"), "/Applications/Broken.app");
    EXPECT_TRUE(world.called("record inventory")) << "the pass goes on to the backups";
    EXPECT_FALSE(world.unlockedDuringWork) << "both locks stay held across a failure";
    expectLocksReleased();
}

TEST_F(SignatureMaintenancePassTest, JournalRecordsOnAPausedDriveWaitSilently) {
    world.pauses = pausing(pausedVolume, "/Volumes/Paused");
    // Each of the next four records touches the paused drive through one different field, so
    // dropping any single check would let a record through. Here it is only the volume of the
    // application's parent folder; the path itself is not under the paused mount point.
    auto onPausedVolume = operation("B0000000-0000-0000-0000-000000000001", "/Volumes/Ext/A.app");
    onPausedVolume.applicationParentIdentity = on(pausedVolume);
    auto pausedDirectory = operation("B0000000-0000-0000-0000-000000000002", "/Volumes/Ext/B.app");
    pausedDirectory.directoryIdentity = on(pausedVolume);
    auto pausedSource = operation("B0000000-0000-0000-0000-000000000003", "/Applications/C.app");
    // Only the path of the source gives this one away; its recorded identities are on the other
    // drive.
    pausedSource.originalSourcePath = "/Volumes/Paused/Originals/C.app";
    auto pausedBackup = operation("B0000000-0000-0000-0000-000000000004", "/Applications/D.app");
    // The original kept for this record lies under the paused mount point, though the application
    // does not.
    pausedBackup.originalBackup.emplace();
    pausedBackup.originalBackup->backup = backupOf(3);
    pausedBackup.originalBackup->backup.snapshotLocation.emplace();
    pausedBackup.originalBackup->backup.snapshotLocation->path = "/Volumes/Paused/Moorwick Backups";
    auto free = operation("B0000000-0000-0000-0000-000000000005", "/Applications/E.app");
    // This record has a kept original as well, but without a location. Having a backup is no
    // reason to wait by itself.
    free.originalBackup.emplace();
    free.originalBackup->backup = backupOf(2);
    world.operations.records = {onPausedVolume, pausedDirectory, pausedSource, pausedBackup, free};
    // Waiting is neither a warning nor a failure entry.
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(world.callsStartingWith("reconcile"),
              (std::vector<std::string>{"reconcile B0000000-0000-0000-0000-000000000005"}));
    EXPECT_TRUE(log.summaries().empty());
}

TEST_F(SignatureMaintenancePassTest, AnUnreadableInventoryOrPauseFileEndsTheRunWithTheLocksReleased) {
    struct Case {
        const char* name;
        // A pointer to member picks which scripted failure the round sets, so one loop body serves
        // all four inventories.
        std::optional<Error> World::*failure;
        const char* lastCall;
    };
    for (const Case& c : {Case{"journal", &World::operationInventoryFailure, "operation inventory"},
                          Case{"pauses", &World::pauseFailure, "pauses"},
                          Case{"records", &World::recordInventoryFailure, "record inventory"},
                          Case{"deletions", &World::deletionInventoryFailure, "deletion inventory"}}) {
        SCOPED_TRACE(c.name);
        World fresh;
        // Every store holds some work, so a run that continued after the failed read would leave
        // further calls behind.
        fresh.operations.records = {operation("D0000000-0000-0000-0000-000000000001", "/Applications/Broken.app")};
        fresh.reconcileFailures.emplace("D0000000-0000-0000-0000-000000000001", failure("先前的问题"));
        fresh.recordFiles = {"/b/com.example.sample.plist"};
        fresh.records["com.example.sample.plist"] = backupOf(3);
        fresh.deletions.deletions = {deletionOf("D0000000-0000-0000-0000-0000000000DE", "/b/x")};
        fresh.*(c.failure) = failure("清单无法读取");
        // Made anew in each round; the fixture's log would also return the entries of the rounds
        // before.
        MaintenanceLog fromHere;
        const auto warnings = Pass::run(fresh.steps(), 15);
        ASSERT_FALSE(warnings.empty());
        // Only the last warning is compared. In the rounds for records and deletions, the journal
        // record has already failed and put its own warning first.
        EXPECT_EQ(warnings.back(), localizedDescription(failure("清单无法读取")));
        // For a failed pause read this also shows that no journal record is settled while it is
        // unknown which drives are paused.
        EXPECT_EQ(fresh.calls.back(), c.lastCall) << "nothing after the failed read";
        expectReleased(fresh);
        auto summaries = fromHere.summaries();
        ASSERT_FALSE(summaries.empty());
        EXPECT_EQ(detail(summaries.back(), "failure_stage"), "inventory");
    }
}

// A cancellation of the pass's task is no problem of the item it reached:
// it ends the run there, with the locks released, and reaches the caller as
// the cancellation it is rather than as a warning about the item.
TEST_F(SignatureMaintenancePassTest, ACancellationEndsTheRunAsACancellation) {
    const std::string id = "F0000000-0000-0000-0000-000000000001";
    const std::string deletion = "F0000000-0000-0000-0000-0000000000DE";
    const struct {
        const char* name;
        // Scripts the cancellation into one step of a fresh World; the rest of the setup is shared
        // by all cases.
        std::function<void(World&)> cancelled;
        const char* lastCall;
    } cases[] = {
        {"settling a journal record", [&](World& w) { w.reconcileFailures.emplace(id, CancellationError()); },
         "reconcile F0000000-0000-0000-0000-000000000001"},
        {"listing the backup records", [](World& w) { w.recordInventoryFailure = CancellationError(); },
         "record inventory"},
        {"moving a kept original", [](World& w) { w.actionFailures.emplace("relocate a.plist", CancellationError()); },
         "relocate a.plist"},
        {"finishing a deletion", [&](World& w) { w.deletionFailures.emplace(deletion, CancellationError()); },
         "delete F0000000-0000-0000-0000-0000000000DE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World fresh;
        fresh.operations.records = {operation(id, "/Applications/A.app")};
        // Two backup records and two deletions are listed, so there is always something left that
        // a run going on would reach.
        fresh.recordFiles = {"/b/a.plist", "/b/b.plist"};
        // Schema 2 with nothing pending takes the record through all checks up to the move, which
        // is where the third case cancels.
        fresh.records["a.plist"] = backupOf(2);
        fresh.records["b.plist"] = backupOf(2);
        fresh.deletions.deletions = {deletionOf(deletion, "/b/x"), deletionOf("F0000000-0000-0000-0000-0000000000DF", "/b/y")};
        c.cancelled(fresh);
        MaintenanceLog fromHere;
        try {
            Pass::run(fresh.steps(), 15);
            // Returning warnings is wrong here even if the cancellation is among them: the caller
            // could not tell it from a finished run.
            ADD_FAILURE() << "the cancelled run ended as if it had finished";
        } catch (const Error& e) {
            EXPECT_TRUE(CancellationError::matches(e)) << e.what();
        }
        EXPECT_EQ(fresh.calls.back(), c.lastCall) << "the run went on after the cancellation";
        expectReleased(fresh);
        // This is what separates a cancellation from a failed inventory read, which does leave an
        // entry.
        EXPECT_TRUE(fromHere.summaries().empty()) << "the cancellation was logged as a failure";
    }
}

TEST_F(SignatureMaintenancePassTest, EarlierWarningsStayWhenTheRecordInventoryFails) {
    world.operations.records = {operation("E0000000-0000-0000-0000-000000000001", "/Applications/X.app")};
    world.reconcileFailures.emplace("E0000000-0000-0000-0000-000000000001", failure("一"));
    world.recordInventoryFailure = failure("二");
    // The warning about an item keeps its name in front and the one about the inventory has none.
    // Order follows the run.
    EXPECT_EQ(run(), (std::vector<std::string>{"X.app: " + localizedDescription(failure("一")),
                                               localizedDescription(failure("二"))}));
}

TEST_F(SignatureMaintenancePassTest, EachBackupRecordGetsTheActionsItsStateCallsFor) {
    struct Row {
        const char* name;
        std::optional<int64_t> schema;
        // The first two flags are the state stored in the record; the other three are the answers
        // the scripted steps give.
        bool relocation, cleanup, unrecoverable, missing, unneeded;
        std::vector<std::string> actions;
    };
    // The rows walk down one chain of decisions. Retirement as unrecoverable ends it; a pending
    // relocation is resumed next and wins over a cleanup; a pending cleanup goes straight to the
    // unneeded check. Otherwise a missing original ends the chain, then retirement as unneeded,
    // and only schema 2 is moved out. The row "cleanup kept" sets missing to show that the
    // question is not asked.
    const std::vector<Row> rows{
        {"retired as unrecoverable", 2, true, true, true, false, false, {"unrecoverable"}},
        {"pending relocation, even with a cleanup", 2, true, true, false, false, false, {"unrecoverable", "relocate"}},
        {"cleanup kept", 2, false, true, false, true, false, {"unrecoverable", "unneeded"}},
        {"cleanup retired", 3, false, true, false, false, true, {"unrecoverable", "unneeded"}},
        {"kept original missing", 2, false, false, false, true, false, {"unrecoverable", "missing?"}},
        {"retired as unneeded", 2, false, false, false, false, true, {"unrecoverable", "missing?", "unneeded"}},
        {"local original moves out", 2, false, false, false, false, false,
         {"unrecoverable", "missing?", "unneeded", "relocate"}},
        {"external original stays", 3, false, false, false, false, false, {"unrecoverable", "missing?", "unneeded"}},
        {"legacy record stays", 1, false, false, false, false, false, {"unrecoverable", "missing?", "unneeded"}},
        {"unversioned record stays", std::nullopt, false, false, false, false, false,
         {"unrecoverable", "missing?", "unneeded"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new World per row, so neither calls nor scripted answers carry over.
        World fresh;
        const std::string file = "/b/com.example.sample.plist";
        fresh.recordFiles = {file};
        auto backup = backupOf(row.schema);
        // An empty value is enough: its presence alone marks the relocation as pending, and
        // likewise the cleanup below.
        if (row.relocation) backup.relocation.emplace();
        if (row.cleanup) backup.cleanup.emplace();
        fresh.records["com.example.sample.plist"] = backup;
        if (row.unrecoverable) fresh.unrecoverable.insert("com.example.sample.plist");
        if (row.missing) fresh.missingSnapshot.insert("com.example.sample");
        if (row.unneeded) fresh.unneeded.insert("com.example.sample.plist");
        EXPECT_TRUE(Pass::run(fresh.steps(), 15).empty());
        std::vector<std::string> actions;
        for (const auto& call : fresh.calls) {
            // Cuts at the first space, so "relocate x.plist" becomes "relocate". A call without a
            // space, such as "prepare", stays whole and is dropped by the filter, as are the reads
            // and inventories.
            const std::string verb = call.substr(0, call.find(' '));
            if (verb == "unrecoverable" || verb == "relocate" || verb == "missing?" || verb == "unneeded")
                actions.push_back(verb);
        }
        EXPECT_EQ(actions, row.actions);
    }
}

TEST_F(SignatureMaintenancePassTest, AFailingRecordCostsOneEntryAndOneWarningAndTheNextStillRuns) {
    // In order: damaged, a folder named like a record, one whose retirement
    // fails after the unrecoverable check, a pending relocation that fails,
    // and a healthy schema-2 record that moves out.
    world.recordFiles = {"/b/damaged.plist", "/b/folder.plist", "/b/needed.plist", "/b/moving.plist",
                         "/b/retired/healthy.plist"};
    // Two kinds of read failure, one from the Cocoa domain and one a signing error. Both must end
    // up as a warning with the file name.
    world.readFailures.emplace("damaged.plist", Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "损坏"));
    world.readFailures.emplace("folder.plist", SigningError::snapshotInvalid());
    world.records["needed.plist"] = backupOf(2);
    auto moving = backupOf(3);
    // The pending move makes relocate the next action after the unrecoverable check, even though
    // schema 3 records are otherwise not moved.
    moving.relocation.emplace();
    world.records["moving.plist"] = moving;
    world.records["healthy.plist"] = backupOf(2);
    // Fails at the third check, so needed.plist has passed two steps and must not go on to the
    // move that schema 2 would bring.
    world.actionFailures.emplace("unneeded needed.plist", SigningError::applicationChanged());
    world.actionFailures.emplace("relocate moving.plist", SigningError::backupStorageUnavailable());
    const auto warnings = run();
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "damaged.plist: " + localizedDescription(Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "损坏")),
                  "folder.plist: " + localizedDescription(SigningError::snapshotInvalid()),
                  "needed.plist: " + localizedDescription(SigningError::applicationChanged()),
                  "moving.plist: " + localizedDescription(SigningError::backupStorageUnavailable())}));
    // needed.plist is absent, as its failure ended its own chain. healthy.plist comes last and
    // still runs to the end.
    EXPECT_EQ(world.callsStartingWith("relocate"),
              (std::vector<std::string>{"relocate moving.plist", "relocate healthy.plist"}));
    EXPECT_EQ(world.callsStartingWith("unneeded"),
              (std::vector<std::string>{"unneeded needed.plist", "unneeded healthy.plist"}))
        << "a failed record is not tried again in the same run";
    auto summaries = log.summaries();
    // Four failures give four entries, in the order of the files, so the first and the last can be
    // matched to their paths.
    ASSERT_EQ(summaries.size(), 4u);
    for (const auto& s : summaries) EXPECT_EQ(detail(s, "failure_stage"), "backup_maintenance");
    EXPECT_EQ(detail(summaries[0], "related_record_path"), "/b/damaged.plist");
    EXPECT_EQ(detail(summaries[3], "related_record_path"), "/b/moving.plist");
    EXPECT_TRUE(world.called("deletion inventory"));
}

TEST_F(SignatureMaintenancePassTest, BackupRecordsOnAPausedDriveAreNotTouched) {
    world.pauses = pausing(pausedVolume, "/Volumes/Paused");
    // The three records lie on the paused drive in different ways: by the path of the kept
    // original, by the volume a move is headed for, and by the application's own volume.
    auto external = backupOf(3);
    external.snapshotLocation.emplace();
    external.snapshotLocation->path = "/Volumes/Paused/Moorwick Backups";
    auto movingThere = backupOf(2);
    movingThere.relocation.emplace();
    // The original itself is not on the paused drive, but finishing the move would write there.
    movingThere.relocation->destination.volumeUUID = pausedVolume;
    auto applicationThere = backupOf(2);
    applicationThere.applicationIdentity = on(pausedVolume);
    auto local = backupOf(2);
    world.recordFiles = {"/b/external.plist", "/b/moving.plist", "/b/application.plist", "/b/local.plist"};
    world.records = {{"external.plist", external},
                     {"moving.plist", movingThere},
                     {"application.plist", applicationThere},
                     {"local.plist", local}};
    EXPECT_TRUE(run().empty());
    // The unrecoverable check is the first action for a record, so its absence shows that the
    // others were left alone entirely.
    EXPECT_EQ(world.callsStartingWith("unrecoverable"), (std::vector<std::string>{"unrecoverable local.plist"}));
    EXPECT_TRUE(log.summaries().empty());
}

TEST_F(SignatureMaintenancePassTest, PendingDeletionsAreFinishedOneByOne) {
    world.pauses = pausing(pausedVolume, "/Volumes/Paused");
    // Skipped because the target lies under the paused mount point; a deletion made here has no
    // volume to compare.
    auto paused = deletionOf("F0000000-0000-0000-0000-000000000001", "/Volumes/Paused/Moorwick Backups/original-A.app");
    // The id is in lower case on purpose, for the two comparisons at the end.
    auto changed = deletionOf("f0000000-0000-0000-0000-000000000002", "/b/original-B.app");
    auto trashed = deletionOf("F0000000-0000-0000-0000-000000000003", "/b/original-C.app");
    world.deletions.deletions = {paused, changed, trashed};
    world.deletionFailures.emplace(changed.id, SigningError::applicationChanged());
    EXPECT_EQ(run(), (std::vector<std::string>{localizedDescription(SigningError::applicationChanged())}))
        << "no name before a deletion's warning";
    // The failed deletion does not stop the one after it, and the step receives the id in its
    // stored spelling.
    EXPECT_EQ(world.callsStartingWith("delete"),
              (std::vector<std::string>{"delete f0000000-0000-0000-0000-000000000002",
                                        "delete F0000000-0000-0000-0000-000000000003"}));
    auto summaries = log.summaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(detail(summaries[0], "failure_stage"), "material_deletion");
    // The log writes the id in capitals, unlike the value handed to the step.
    EXPECT_EQ(detail(summaries[0], "record_id"), "F0000000-0000-0000-0000-000000000002");
}

TEST_F(SignatureMaintenancePassTest, AnUnusableCleanupFolderFinishesNoDeletion) {
    // A deletion is listed although the folder is unusable, so an empty inventory cannot be why
    // none is finished.
    world.deletions.deletions = {deletionOf("F1000000-0000-0000-0000-000000000001", "/b/original-A.app")};
    world.deletions.unavailableDirectory.emplace();
    // The unusable folder counts as a failed inventory: one warning without a name and one entry.
    EXPECT_EQ(run(), (std::vector<std::string>{localizedDescription(SigningError::snapshotInvalid())}));
    EXPECT_FALSE(world.called("delete"));
    auto summaries = log.summaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(detail(summaries[0], "failure_stage"), "inventory");
    expectLocksReleased();
}

TEST_F(SignatureMaintenancePassTest, TheDiagnosticCodeIsLookedForSixErrorsDeep) {
    // error -> 1 -> 2 -> 3 (code at the fourth error) is found; a code at the
    // seventh is not.
    auto chain = [](int depthOfCode) {
        // chain(n) wraps the error that holds the code in n outer ones, so the code sits at error
        // n + 1: chain(3) has it at the fourth, chain(6) at the seventh.
        Error innermost("Test.Chain", 9, "最里层");
        innermost.withDiagnosticField("diagnostic_code", "TEST-DEEP");
        Error current = innermost;
        for (int i = 0; i < depthOfCode; ++i) {
            // The outer errors carry no code of their own, so the one found can only be the
            // innermost.
            Error outer("Test.Chain", i, "外层");
            outer.withUnderlying(current);
            current = outer;
        }
        return current;
    };
    world.operations.records = {operation("C1000000-0000-0000-0000-000000000001", "/Applications/A.app"),
                                operation("C1000000-0000-0000-0000-000000000002", "/Applications/B.app")};
    world.reconcileFailures.emplace("C1000000-0000-0000-0000-000000000001", chain(3));
    world.reconcileFailures.emplace("C1000000-0000-0000-0000-000000000002", chain(6));
    // Both failures still give a warning; the depth affects only the code in the log.
    EXPECT_EQ(run().size(), 2u);
    auto summaries = log.summaries();
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].errorCode, "TEST-DEEP");
    // A code that lies too deep is treated as absent, and the general one is used.
    EXPECT_EQ(summaries[1].errorCode, "OPERATION-FAILED");
    EXPECT_NE(detail(summaries[0], "cause_domain"), "<absent>") << "the error's details are in the summary";
}

TEST(SignatureMaintenancePauseFile, LiesBesideTheLockOfTheBackupFolder) {
    // The trailing slash must not count as a further level. Otherwise the file would be looked for
    // inside the backup folder.
    EXPECT_EQ(Pass::pauseFilePath(moorwick::CodeSigningQueries::defaultBackupDirectoryPath() + "/"),
              user_paths::applicationSupport() + "/disk-ejection-pauses.plist");
    // The location follows the folder that is passed in: the last component is replaced, so
    // another backup folder has its own pause file.
    EXPECT_EQ(Pass::pauseFilePath("/tmp/elsewhere/backups"), "/tmp/elsewhere/disk-ejection-pauses.plist");
}
