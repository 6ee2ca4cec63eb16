// The scheduled maintenance of data volumes over journals written directly:
// which records reach which operation and in what order (pauses, retry
// times, cleanup decisions, one targeted operation), what comes back as
// warnings, what the retry bookkeeping stores, and that nothing escapes as
// an exception. The recovery and cleanup operations are stand-ins that
// record their calls; the journal, the pause file and the clock are real.
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "data/journal/CleanupRetryBackoff.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "volumes/ContainerVolumeMigratorMaintenance.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;
using Phase = DataTransferRecord::Phase;

namespace {

// Transfer ids and legacy cleanup ids share one pendingCleanups set in the double below, so no id
// may stand for both kinds.
const std::string opD = "DDDDDDDD-0000-4000-8000-00000000000D";
const std::string opE = "EEEEEEEE-0000-4000-8000-00000000000E";
const std::string opF = "FFFFFFFF-0000-4000-8000-00000000000F";
const std::string opG = "99999999-0000-4000-8000-000000000009";
const std::string legacyDue = "A0000000-0000-4000-8000-000000000001";
const std::string legacyWaiting = "A0000000-0000-4000-8000-000000000002";
const std::string legacyStaging = "A0000000-0000-4000-8000-000000000003";

// Records every call; answers as the test says.
class WatchedMaintenance : public Migrator::ScheduledMaintenance {
public:
    using ScheduledMaintenance::ScheduledMaintenance;

    // One log for the overrides and the fixture's shortcut callback alike, so a test that compares
    // it also checks the order between the two.
    std::vector<std::string> calls;
    // An operation with no entry gets a default result, which the tests treat as a recovery that
    // has nothing to report.
    std::map<std::string, std::function<Migrator::AutomaticRecoveryResult()>> recoveries;
    std::set<std::string> readableSources;  // by operation; others fail
    std::set<std::string> pendingCleanups;  // by operation or legacy id
    std::vector<std::string> materialTexts;
    ExternalDiskInventory inventory;
    // Counted apart from calls, so that a test can show that a pass stopped before it asked for
    // the disks.
    int inventories = 0;

protected:
    ExternalDiskInventory ejectionInventory() override {
        ++inventories;
        return inventory;
    }
    // A throw here tells the pass that the data is not where it should be. In the first test
    // Foxtrot's source is readable and its back-off holds, while Golf's throws and Golf is
    // recovered before its retry time.
    std::string currentRollbackSource(const DataTransferRecord& t) override {
        calls.push_back("source " + t.appName);
        if (!readableSources.count(t.operationID)) throw Error("Test", 1, "no source");
        return "/";
    }
    // The stored function may throw instead of returning, and the exception goes on to the pass
    // under test, which must turn it into a warning.
    Migrator::AutomaticRecoveryResult recover(const DataTransferRecord& t) override {
        calls.push_back("recover " + t.appName);
        auto found = recoveries.find(t.operationID);
        if (found == recoveries.end()) return {};
        return found->second();
    }
    std::optional<Migrator::CleanupWarning> completeTransferCleanup(const DataTransferRecord& t) override {
        calls.push_back("complete " + t.appName);
        if (!pendingCleanups.count(t.operationID)) return std::nullopt;
        Migrator::CleanupWarning w;
        // Dereferenced unchecked: an operation put in pendingCleanups needs a recovery mount
        // record, which switched() gives it.
        w.cleanup.mountRecord = *t.recoveryMountRecord;
        w.details = "busy " + t.appName;
        w.transferOperationID = t.operationID;
        return w;
    }
    std::optional<Migrator::CleanupWarning> retryCleanup(const Migrator::CleanupWarning& request) override {
        calls.push_back("legacy " + request.cleanup.id);
        // The pass must build the request afresh from the journal's cleanup record: no details, no
        // transfer id and no update-only flag. The same request comes back as the warning when the
        // cleanup is still pending.
        EXPECT_TRUE(request.details.empty() && !request.needsRecordUpdateOnly && !request.transferOperationID);
        if (!pendingCleanups.count(request.cleanup.id)) return std::nullopt;
        return request;
    }
    std::vector<std::string> cleanupPreservedRestoreMaterials(bool ignoresRetryBackoff) override {
        // The flag goes into the logged text, so the expected calls also show that the pass handed
        // its retry mode on.
        calls.push_back(std::string("materials ") + (ignoresRetryBackoff ? "now" : "when due"));
        return materialTexts;
    }
};

class ScheduledMaintenanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((f.dir / "Moorwick").c_str(), 0700), 0);
        Migrator::Configuration c;
        c.store = &f.store;
        c.stagingMountRootPath = f.dir / "Moorwick/mounts";
        c.homeDirectory = f.dir.path();
        // The callback looks up the pass's log when it is called, not when it is set. The migrator
        // can therefore be made before the pass, as long as no shortcut is updated in between.
        c.updateDataShortcut = [this](const ContainerMountRecord& r, bool removing) {
            calls().push_back(std::string("shortcut ") + r.appName + (removing ? " removed" : " kept"));
        };
        migrator = std::make_unique<Migrator>(c);
        // The pass is built on the migrator by reference, so a test that replaces the migrator
        // must make a new pass too.
        pass = std::make_unique<WatchedMaintenance>(*migrator);
    }
    std::vector<std::string>& calls() { return pass->calls; }

    // An unfinished volume migration, and one whose data switch is done.
    DataTransferRecord unfinished(const std::string& op, const std::string& app, double created) {
        auto t = mountMigration(f.dir / ("Library/" + app), op);
        t.appName = app;
        t.phase = Phase::copying;
        // One number sets both the creation time and the volume, so records in one journal need
        // different numbers to stay on volumes of their own.
        t.createdAt = at(created);
        t.createdVolumeUUID = volumeFor(created);
        return t;
    }
    DataTransferRecord switched(const std::string& op, const std::string& app, double created) {
        auto t = unfinished(op, app, created);
        t.phase = Phase::awaitingUserVerification;
        // The offset keeps the identities distinct for each record: a record created at 4 gets
        // identity 304 on volume 00000004.
        t.destinationIdentity = identity(300 + static_cast<uint64_t>(created), t.createdVolumeUUID);
        t.baseline = snapshotBytes();
        // The mount record has an app name of its own, and that is the one the shortcut callback
        // logs. It is set to match the transfer's.
        auto m = mountRecord(t.originalPath, *t.createdVolumeUUID);
        m.appName = app;
        t.recoveryMountRecord = m;
        return t;
    }
    static std::string volumeFor(double created) {
        char text[40];
        // Pads the whole seconds to eight digits: 4 gives 00000004-0000-4000-8000-000000000000.
        // That is 36 characters and the terminator, which fits the buffer; a fraction is dropped,
        // so 1.2 and 1.7 would name the same volume.
        std::snprintf(text, sizeof text, "%08d-0000-4000-8000-000000000000", static_cast<int>(created));
        return text;
    }
    ContainerCleanupRecord legacy(const std::string& id, double created) {
        ContainerCleanupRecord c;
        c.id = id;
        // Adding 900 keeps legacy volumes apart from those of transfers: a legacy record created
        // at 1 is on volume 00000901, a transfer created at 1 on 00000001.
        c.mountRecord = mountRecord(f.dir / ("Library/Legacy" + std::to_string(static_cast<int>(created))),
                                    volumeFor(900 + created));
        c.localPath = c.mountRecord.mountPointPath;
        return c;
    }
    void journal(const Document& d) {
        f.writeDocument(d);
        try {
            // Reading the journal back shows that the store accepts the document and keeps the
            // transfers in order. Without this, a rejected fixture would look like a pass that
            // found nothing to do. ASSERT_EQ and FAIL return from the function, so the helper has
            // to be void.
            ASSERT_EQ(f.store.transfers(), d.transfers);
        } catch (const ContainerMountStoreError& e) {
            FAIL() << static_cast<int>(e.storeCase()) << " " << e.message();
        }
    }
    void pauses(const std::string& plistText) { writeFile(f.dir / "Moorwick/disk-ejection-pauses.plist", plistText, 0600); }

    std::vector<std::string> run(const std::optional<std::string>& only = std::nullopt, bool ignoresRetryBackoff = false) {
        // Both bindings last as long as these variables, so they must stay named and in scope
        // until the pass returns. The clock reads the member at each call, which lets a test move
        // time between runs by assigning now.
        auto automatic = CleanupRetryContext::bindAutomatic(!ignoresRetryBackoff);
        auto clock = CleanupRetryContext::bindNow([this] { return now; });
        return pass->run(only, ignoresRetryBackoff);
    }

    // Members are destroyed in reverse order: the pass goes before the migrator it refers to, and
    // the migrator before the fixture whose store it points to. Keep this order of declaration.
    JournalFixture f;
    plist::Date now = at(1000);
    std::unique_ptr<Migrator> migrator;
    std::unique_ptr<WatchedMaintenance> pass;
};

// Builds a pause of one volume, tied to the connection under which the drive was ejected. The
// tests vary just these two values, since a changed connection is what ends a pause.
std::string pauseFile(const std::string& volume, const std::string& connection) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>schemaVersion</key><integer>2</integer>
<key>pauses</key><array><dict>
<key>id</key><string>0A0A0A0A-0000-4000-8000-000000000000</string>
<key>displayName</key><string>External</string>
<key>connectionID</key><string>)" + connection + R"(</string>
<key>volumeUUIDs</key><array><string>)" + volume + R"(</string></array>
<key>containerUUIDs</key><array/>
<key>mountPaths</key><array><string>/Volumes/External</string></array>
</dict></array>
<key>images</key><array/>
</dict></plist>)";
}

}  // namespace

TEST_F(ScheduledMaintenanceTest, EachRecordGoesToItsOperationInJournalOrder) {
    Document d;
    d.schemaVersion = 13;  // retry schedules, manual pauses
    auto failing = unfinished(opA, "Alpha", 1);
    auto kept = unfinished(opB, "Beta", 2);
    // A deferred cleanup means the record is left alone: Beta appears in no call below, and its
    // stored record stays equal to this one.
    kept.cleanupDisposition = DataTransferRecord::CleanupDisposition::deferred;
    // An unfinished symlink migration in the same journal: no call for it is expected, so this
    // pass must not hand it to the volume recovery.
    auto link = symlinkMigration(f.dir / "Library/Link", f.dir / "External/Link", opC);
    link.createdAt = at(3);
    link.phase = Phase::copying;
    auto cleaned = switched(opD, "Delta", 4);
    // Foxtrot and Golf both have a retry time 30 seconds ahead. They differ in whether their
    // rollback source can be read, and that decides which of them is tried early.
    auto waitingInPlace = unfinished(opF, "Foxtrot", 6);
    waitingInPlace.retryFailureCount = 1;
    waitingInPlace.nextAutomaticRetryAt = now + std::chrono::seconds(30);
    auto waitingLost = unfinished(opG, "Golf", 7);
    waitingLost.retryFailureCount = 2;
    waitingLost.nextAutomaticRetryAt = now + std::chrono::seconds(30);
    d.transfers = {failing, kept, link, cleaned, waitingInPlace, waitingLost};
    auto due = legacy(legacyDue, 1);
    auto waiting = legacy(legacyWaiting, 2);
    waiting.retryFailureCount = 1;
    waiting.nextAutomaticRetryAt = now + std::chrono::seconds(1);
    auto staging = legacy(legacyStaging, 3);
    staging.retryFailureCount = 1;
    staging.nextAutomaticRetryAt = now + std::chrono::seconds(1);
    // A staging path overrides the wait: this record has the same retry time as the one above, one
    // second ahead, yet it is retried now while the other is skipped.
    staging.restoreStagingPath = f.dir / "Library/.staging";
    d.cleanups = {due, waiting, staging};
    journal(d);

    // The thrown text has to turn up twice: after the app name in the warnings, and as the
    // recoverable reason stored with the record.
    pass->recoveries[opA] = []() -> Migrator::AutomaticRecoveryResult { throw Error("Test", 2, "卷无法卸载"); };
    pass->recoveries[opG] = [] {
        return Migrator::AutomaticRecoveryResult{Migrator::AutomaticRecoveryResult::Kind::rolledBack, "副本保留在 X"};
    };
    pass->readableSources = {opF};
    pass->pendingCleanups = {opD, legacyDue};
    pass->materialTexts = {"材料未清理"};

    const auto warnings = run();
    // Recoveries come first, then the switched transfer's cleanup, the legacy cleanups and last
    // the preserved materials. Alpha has no retry time, so its source is not asked for. Delta's
    // shortcut is updated even though its cleanup is still pending.
    EXPECT_EQ(calls(), (std::vector<std::string>{"recover Alpha", "source Foxtrot", "source Golf", "recover Golf",
                                                 "complete Delta", "shortcut Delta kept", "legacy " + legacyDue,
                                                 "legacy " + legacyStaging, "materials when due"}));
    // Only the details and the operation id are filled in, so the comparison holds as long as the
    // message of a transfer's warning does not depend on the mount record.
    Migrator::CleanupWarning deltaWarning;
    deltaWarning.details = "busy Delta";
    deltaWarning.transferOperationID = opD;
    Migrator::CleanupWarning dueWarning;
    dueWarning.cleanup = due;
    EXPECT_EQ(warnings, (std::vector<std::string>{"Alpha: 卷无法卸载", "Golf: 副本保留在 X", deltaWarning.message(),
                                                  dueWarning.message(), "材料未清理"}));

    // Every failed attempt moved its record's retry time; the failed
    // recovery left its reason with the record.
    const auto stored = [&](const std::string& op) { return *f.store.transfer(op); };
    EXPECT_EQ(stored(opA).recoverableReason, std::optional<std::string>("卷无法卸载"));
    EXPECT_EQ(stored(opA).retryFailureCount, 1);
    // Golf's recovery returned a result instead of throwing, but a rollback with a message still
    // counts as a failed attempt: 2 becomes 3.
    EXPECT_EQ(stored(opG).retryFailureCount, 3);
    EXPECT_EQ(stored(opD).retryFailureCount, 1);
    EXPECT_EQ(stored(opF), waitingInPlace) << "the back-off holds while the data is in place";
    EXPECT_EQ(stored(opB), kept);
    const auto cleanups = f.store.legacyCleanups();
    ASSERT_EQ(cleanups.size(), 3u);
    EXPECT_EQ(cleanups[0].retryFailureCount, 1);
    EXPECT_EQ(cleanups[0].nextAutomaticRetryAt, now + std::chrono::seconds(60));
    EXPECT_EQ(cleanups[1], waiting);
    EXPECT_FALSE(cleanups[2].nextAutomaticRetryAt) << "a finished retry clears the back-off";

    // The same failure again leaves the reason alone and keeps counting.
    calls().clear();
    // A thousand seconds later Alpha is due again, and its count going from 1 to 2 shows that it
    // was tried.
    now = at(2000);
    run();
    EXPECT_EQ(stored(opA).recoverableReason, std::optional<std::string>("卷无法卸载"));
    EXPECT_EQ(stored(opA).retryFailureCount, 2);
}

TEST_F(ScheduledMaintenanceTest, ARetryOfOneOperationTouchesNothingElse) {
    Document d;
    d.schemaVersion = 13;  // retry schedules, manual pauses
    auto alpha = unfinished(opA, "Alpha", 1);
    auto waiting = unfinished(opF, "Foxtrot", 2);
    waiting.retryFailureCount = 2;
    waiting.nextAutomaticRetryAt = now + std::chrono::seconds(300);
    d.transfers = {alpha, waiting, switched(opD, "Delta", 3)};
    // This legacy cleanup is due, yet no case below expects a call for it: a run for one operation
    // must skip the legacy and material steps.
    d.cleanups = {legacy(legacyDue, 1)};
    d.mounts = {mountRecord(alpha.originalPath, *alpha.createdVolumeUUID)};
    // Pauses are keyed by the uppercased volume UUID and hold the mount path. Alpha's UUID is all
    // digits, so uppercasing changes nothing here, but a UUID with letters would need it.
    d.manualMountPauses[ascii_case::uppercased(*alpha.createdVolumeUUID)] = alpha.originalPath;
    journal(d);

    struct Case {
        const char* what;
        std::optional<std::string> only;
        bool ignoresRetryBackoff;
        std::vector<std::string> calls;
        std::vector<std::string> warnings;
    };
    const std::string pausedText = localizedDescription(ManualMountPauseError::retryPaused());
    const std::vector<Case> cases{
        {"a person's retry of a paused volume is refused", opA, true, {}, {pausedText}},
        {"an automatic run passes a paused volume by", opA, false, {}, {}},
        {"a person's retry ignores the retry time", opF, true, {"recover Foxtrot"}, {}},
        {"an operation the journal does not hold", opE, true, {}, {}},
        {"a switched operation is cleaned alone", opD, false, {"complete Delta", "shortcut Delta kept"}, {}},
    };
    // The cases share one journal and run in order, so what one run stores is there for the next.
    // The paused volume gives a warning only when the back-off is ignored; an automatic run passes
    // it by silently.
    for (const auto& c : cases) {
        calls().clear();
        EXPECT_EQ(run(c.only, c.ignoresRetryBackoff), c.warnings) << c.what;
        EXPECT_EQ(calls(), c.calls) << c.what;
    }
}

TEST_F(ScheduledMaintenanceTest, AMigratorWithoutAShortcutUpdaterOfItsOwnUsesTheInstalledOne) {
    // As the disk maintenance agent makes its migrator: every setting at its default.
    Document d;
    d.schemaVersion = 13;  // retry schedules, manual pauses
    d.transfers = {switched(opD, "Delta", 3)};
    journal(d);
    // The shortcut updater is left unset on purpose, which is what sends the migrator to the
    // installed default. The pass is then rebuilt, because the one from SetUp belongs to the
    // replaced migrator.
    Migrator::Configuration c;
    c.store = &f.store;
    c.stagingMountRootPath = f.dir / "Moorwick/mounts";
    c.homeDirectory = f.dir.path();
    migrator = std::make_unique<Migrator>(c);
    pass = std::make_unique<WatchedMaintenance>(*migrator);

    EXPECT_TRUE(run(opD, false).empty());
    EXPECT_EQ(calls(), (std::vector<std::string>{"complete Delta"})) << "nothing installed: no shortcut touched";

    // The default belongs to the class, not to this migrator, and the callback captures the
    // fixture. It must be cleared before the test ends, or a later test could call into a
    // destroyed object.
    Migrator::setDefaultDataShortcutUpdate([this](const ContainerMountRecord& r, bool removing) {
        calls().push_back(std::string("installed shortcut ") + r.appName + (removing ? " removed" : " kept"));
    });
    calls().clear();
    // EXPECT rather than ASSERT, so that a failure still reaches the line that clears the
    // installed callback.
    EXPECT_TRUE(run(opD, false).empty());
    Migrator::setDefaultDataShortcutUpdate({});
    EXPECT_EQ(calls(), (std::vector<std::string>{"complete Delta", "installed shortcut Delta kept"}))
        << "installed after the migrator was made, still followed";
}

TEST_F(ScheduledMaintenanceTest, EjectionPausesHoldRecordsBackAndEndWhenTheDriveReturns) {
    Document d;
    d.schemaVersion = 13;  // retry schedules, manual pauses
    auto alpha = unfinished(opA, "Alpha", 1);
    d.transfers = {alpha, unfinished(opB, "Beta", 2)};
    journal(d);
    const std::string pauseFilePath = f.dir / "Moorwick/disk-ejection-pauses.plist";

    // The drive is still in the same connection (or away): Alpha waits.
    pauses(pauseFile(*alpha.createdVolumeUUID, "C1"));
    ExternalDiskInventory::Disk disk;
    disk.connectionID = "C1";
    disk.volumeUUIDs = {*alpha.createdVolumeUUID};
    pass->inventory.disks = {disk};
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(calls(), (std::vector<std::string>{"recover Beta", "materials when due"}));
    const std::string before = readFile(pauseFilePath);

    // Attached again under a new connection: the pause ends, and is gone from the file.
    pass->inventory.disks[0].connectionID = "C2";
    calls().clear();
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(calls(), (std::vector<std::string>{"recover Alpha", "recover Beta", "materials when due"}));
    EXPECT_NE(readFile(pauseFilePath), before);
    // A new store reads the file again, so this checks what was saved and not what the pass held
    // in memory.
    EXPECT_TRUE(DiskEjectionPauseStore(pauseFilePath).snapshot().pauses.empty());

    // A pause file that cannot be read stops the whole pass with one warning.
    pauses("not a property list");
    calls().clear();
    const int asked = pass->inventories;
    const auto warnings = run();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(localizedDescription(DiskEjectionError::invalidState())), std::string::npos);
    EXPECT_TRUE(calls().empty());
    // The count has not moved: the pass gave up on the pause file before it asked for the disks.
    EXPECT_EQ(pass->inventories, asked);
}

TEST_F(ScheduledMaintenanceTest, ACancelledJobStopsBetweenRecordsWithWhatItGathered) {
    Document d;
    d.schemaVersion = 13;  // retry schedules, manual pauses
    d.transfers = {unfinished(opA, "Alpha", 1), unfinished(opB, "Beta", 2), switched(opD, "Delta", 3)};
    journal(d);
    TaskContext context;
    context.cancellation = TaskCancellation::make();
    // The scope must be in place before the run, since the pass takes its cancellation from the
    // current task context and not from an argument.
    TaskContextScope scope{context};
    pass->recoveries[opA] = [&]() -> Migrator::AutomaticRecoveryResult {
        // Cancels in the middle of Alpha's recovery and then fails it. The failure must still be
        // reported, while Beta, Delta's cleanup and the materials are not reached.
        context.cancellation->cancel();
        throw Error("Test", 3, "中断");
    };
    EXPECT_EQ(run(), (std::vector<std::string>{"Alpha: 中断"}));
    EXPECT_EQ(calls(), (std::vector<std::string>{"recover Alpha"})) << "no later record or pass";
}

TEST_F(ScheduledMaintenanceTest, AnUnreadableJournalIsOneWarningNeverAnException) {
    writeFile(f.journal, "damaged", 0600);
    const auto warnings = run();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(calls().empty());
}

TEST_F(ScheduledMaintenanceTest, CleanupRetryTimesGrowToADayAndAFinishedAttemptClearsThem) {
    Document d;
    d.schemaVersion = 13;  // retry schedules, manual pauses
    d.cleanups = {legacy(legacyDue, 1)};
    journal(d);
    const auto target = CleanupRetryTarget::legacy(legacyDue);
    // Pairs of failure count and wait in seconds. The fifth failure reaches a day, and the sixth
    // changes neither number: the count stops at 5 with the wait.
    const std::vector<std::pair<int64_t, int64_t>> expected{{1, 60}, {2, 300}, {3, 1800}, {4, 7200}, {5, 86400},
                                                            {5, 86400}};
    for (size_t i = 0; i < expected.size(); ++i) {
        // Attempts are 100000 seconds apart, longer than the longest wait of 86400, so each falls
        // after the retry time before it. The second is at 100000 and sets the next retry for
        // 100300.
        const plist::Date attempt = at(100000.0 * static_cast<double>(i));
        ContainerVolumeMigrator::Recovery(migrator->volumes()).recordCleanupRetry(target, true, attempt);
        const auto stored = f.store.legacyCleanups()[0];
        EXPECT_EQ(stored.retryFailureCount, expected[i].first) << "failure " << i + 1;
        EXPECT_EQ(stored.nextAutomaticRetryAt, attempt + std::chrono::seconds(expected[i].second)) << "failure " << i + 1;
    }
    // False reports a finished attempt, which removes both fields instead of setting the count to
    // zero.
    ContainerVolumeMigrator::Recovery(migrator->volumes()).recordCleanupRetry(target, false, at(0));
    EXPECT_FALSE(f.store.legacyCleanups()[0].retryFailureCount);
    EXPECT_FALSE(f.store.legacyCleanups()[0].nextAutomaticRetryAt);

    // An entry that is gone and a journal that cannot be written change
    // nothing and throw nothing.
    const std::string before = f.bytes();
    // The id exists, but as a legacy cleanup and not as a material, so the target matches no entry
    // and the journal must stay the same byte for byte.
    ContainerVolumeMigrator::Recovery(migrator->volumes())
        .recordCleanupRetry(CleanupRetryTarget::material(legacyDue), true, at(0));
    EXPECT_EQ(f.bytes(), before);
    // Without write permission on the folder no file can be created or replaced in it, so saving
    // the journal fails. The mode is put back afterwards so that the folder can be used and
    // removed again.
    ASSERT_EQ(::chmod((f.dir / "Moorwick").c_str(), 0500), 0);
    EXPECT_NO_THROW(ContainerVolumeMigrator::Recovery(migrator->volumes()).recordCleanupRetry(target, true, at(0)));
    ASSERT_EQ(::chmod((f.dir / "Moorwick").c_str(), 0700), 0);
    EXPECT_EQ(f.bytes(), before);
}
