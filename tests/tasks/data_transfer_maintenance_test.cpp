// The maintenance pass hands an interrupted link-mode transfer to the resume
// and ends with it finished; a record whose retained copy the user decided on
// is left to the cleanup, and a retry of one operation touches no other.
#include "tasks/DataTransferMaintenance.hpp"

#include "tests/data/links/DataTransferFixture.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/log/AppLogger.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "integration/shortcuts/AppDataShortcutService.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/InterruptedDataJobs.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

using namespace moorwick;
using namespace moorwick::test;
using Warnings = DataTransferMaintenance::Warnings;

namespace {

// Names the gtest case just below as suite dot test. killedAt receives this string to know which
// test the child process runs, so renaming the test means changing the string with it.
constexpr const char* kChild = "DataTransferMaintenance.DISABLED_Child";

// The factory holds the transfer by reference, so it must not outlive it. The configuration is
// read at the moment a mover is asked for, and a call yields a fresh mover over the same journal.
DataTransferMaintenance::MoverFactory moversOver(Transfer& t) {
    return [&t] { return std::make_unique<EngineMover>(t.configuration()); };
}

}  // namespace

// The DISABLED_ prefix keeps gtest from running this in an ordinary pass. It is the body of the
// child process that gets killed, and checks nothing itself.
TEST(DataTransferMaintenance, DISABLED_Child) { runChildTransfer(); }

namespace {

// Must match the name of the second child test below, in the same way as kChild. The difference is
// that this child runs its transfer inside a task center's job, so a history entry is left behind
// as well as a journal record.
constexpr const char* kChildJob = "DataTransferMaintenance.DISABLED_ChildJob";

// A task center of its own beside the transfer's journal, whose history
// outlives the process.
struct JobsBeside {
    // The order of these members matters: C++ initialises them as declared, and the state takes a
    // reference to the notifications while the center takes the addresses of the state and the
    // defaults. The center comes last so that it is also destroyed first, before what it points
    // to.
    NotificationCenter notifications;
    AppOperationState state{notifications};
    UserDefaults defaults;
    MigrationTaskCenter center;
    // Everything is derived from the one folder, so a second object over the same folder reads the
    // history the first one saved. That is how the tests below play a later start. The lock path
    // is copied into the lambda, because the factory may be called after the parameter is gone.
    explicit JobsBeside(const std::string& folder)
        : defaults(folder + "/defaults.plist"),
          center(MigrationTaskHistoryStore(folder + "/history.json"), &state,
                 [lock = folder + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); },
                 nullptr, &defaults) {}
};

}  // namespace

// The transfer of the child above, run as the body of a job of the task
// center, whose list is on disk once the job runs.
TEST(DataTransferMaintenance, DISABLED_ChildJob) {
    // Without an order there is no layout to work on, as when somebody runs the disabled tests by
    // hand, so the test skips instead of failing.
    const auto order = childTransferOrder();
    if (!order) GTEST_SKIP() << "run by the kill tests only";
    Transfer t(order->first);
    JobsBeside jobs(order->first.journalFolder);
    // A direction other than "migrate" is taken as a restore, so a misspelt one in a case table
    // would silently run the restore.
    const bool migrating = order->second == "migrate";
    // The job claims the local folder and the key shared by file operations. Its body captures the
    // locals of this test by reference, which is sound because waitForWorkers below keeps them
    // alive until the job has ended.
    jobs.center.submit(DisplayText(migrating ? "迁移 Sample" : "还原 Sample"), MigrationCategory::appData,
                       MigrationResources({t.local}, {MigrationResources::allFileOperationsKey}), false, std::nullopt, {},
                       [&](DataTransferProgress&) -> std::optional<std::string> {
                           // Has to come before the mover is called: the kill strikes inside the
                           // mover, and nothing after it runs. Without this write the parent might
                           // find no entry of the job in the history file.
                           jobs.center.persistHistory();
                           if (migrating) t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
                           else t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt);
                           return std::nullopt;
                       });
    // Blocks until the job's body is through. In the kill tests the process dies before this
    // returns; without it the transfer and the center would be destroyed under a running worker.
    jobs.center.waitForWorkers();
}

// A job cut short by a kill comes back needing attention; once the next
// start's pass has settled what it left in the journal, its entry says what
// became of its work, and while the journal still holds it open it keeps
// asking for attention.
TEST(DataTransferMaintenance, AJobCutShortFollowsWhatThePassMadeOfItsWork) {
    // The first and third cases are cut at the same fault and differ only in whether the pass can
    // get a mover. The different outcome, completed against attention, therefore comes from the
    // pass and not from the state the kill left.
    const struct {
        const char* fault;
        const char* direction;
        bool passFails;
        MigrationJob::Status status;
        const char* message;  // none: the note of the interruption stays
    } cases[] = {
        {"datamover.migrate.movedAside", "migrate", false, MigrationJob::Status::completed, "上次中断的操作已自动完成。"},
        {"datamover.restore.switched", "restore", false, MigrationJob::Status::completed, "上次中断的操作已自动完成。"},
        {"datamover.migrate.movedAside", "migrate", true, MigrationJob::Status::attention, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.passFails ? ", the pass fails" : ""));
        // A folder for each case keeps the journal and history of one kill out of the next, which
        // is why exactly one job can be expected below.
        TempDir dir;
        const auto layout = TransferLayout::under(dir / "cut");
        ASSERT_TRUE(killedAt(layout, c.fault, c.direction, kChildJob)) << "the child was not killed there";
        Transfer t(layout);

        // Plays the next start: the center is built over the history file that the killed child
        // wrote, in the journal's folder.
        JobsBeside next(layout.journalFolder);
        auto listed = next.center.jobs();
        ASSERT_EQ(listed.size(), 1u);
        // Kept across the pass. The later checks ask this same job again, so they see the change
        // made to the live entry and not a list fetched anew.
        const auto job = listed[0];
        ASSERT_EQ(job->status(), MigrationJob::Status::attention) << "a job cut short asks for attention at the start";
        // Taken before the pass, since the case in which the pass fails expects exactly this text
        // to be there still.
        const std::string note = job->message();

        // The pass works on the journal the child left, under a lock file of its own (pass.lock)
        // rather than the operation.lock of the task centers.
        DataTransferMaintenance::Services services;
        services.store = &t.store;
        services.operationLockFile = layout.journalFolder + "/pass.lock";
        services.writerAdmissionCheck = [] {};
        services.collectVolumeStates = [](ContainerMountStore&) {};
        services.makeMigrator = [&](bool) {
            ContainerVolumeMigrator::Configuration configuration;
            configuration.store = &t.store;
            configuration.stagingMountRootPath = dir / "mounts";
            configuration.homeDirectory = t.home;
            return std::make_unique<ContainerVolumeMigrator>(configuration);
        };
        // The flag is copied into the lambda. Throwing here makes the resume fail before a mover
        // exists, so the record in the journal stays as the kill left it and the job must go on
        // asking for attention.
        services.makeMover = [&t, fails = c.passFails](bool) -> std::unique_ptr<DataDirMover> {
            if (fails) throw Error("Test", 1, "外部存储未连接");
            return std::make_unique<EngineMover>(t.configuration());
        };
        // Connects the pass to the list of jobs. The entry checked below belongs to this center,
        // so its status can follow what becomes of the journal.
        services.taskCenter = &next.center;
        // The warnings are deliberately not looked at: the failing case is expected to have some,
        // and the subject here is what the job's entry says afterwards.
        DataTransferMaintenance::finishDataOperations(services, false, std::nullopt);

        EXPECT_EQ(job->status(), c.status) << job->message();
        EXPECT_EQ(job->message(), c.message ? localized(c.message) : note);
        // What it says now is what the next start reads.
        next.center.persistHistory();
        // A third center over the same folder proves that the settled status was written out and
        // is read back, not just held in memory by the second one.
        JobsBeside later(layout.journalFolder);
        ASSERT_EQ(later.center.jobs().size(), 1u);
        EXPECT_EQ(later.center.jobs()[0]->status(), c.status);
    }
}

TEST(DataTransferMaintenance, AnInterruptedMigrationIsFinishedByThePass) {
    TempDir dir;
    const auto layout = TransferLayout::under(dir / "pass");
    ASSERT_TRUE(killedAt(layout, "datamover.migrate.movedAside", "migrate", kChild));
    Transfer t(layout);
    // A copy by value of the single record, so that the comparison below covers the whole record
    // and not just its phase.
    const auto interrupted = *t.only();
    // Confirms the starting point: a kill at movedAside leaves the record in the middle of the
    // switch. If the fault point moved, the test would otherwise pass without resuming anything.
    ASSERT_EQ(interrupted.phase, Phase::switching);

    // A retry of an operation the journal no longer holds leaves this one alone.
    {
        ContainerVolumeMigrator::Configuration c;
        c.store = &t.store;
        ContainerVolumeMigrator migrator(c);
        // The identifier belongs to no record. The retry must come back without a warning and, as
        // the comparison after this block shows, without touching the one record that is there,
        // although that record could be resumed.
        EXPECT_TRUE(DataTransferMaintenance::retryDataTransfer("00000000-0000-4000-8000-000000000000", t.store,
                                                               migrator, moversOver(t))
                        .empty());
    }
    EXPECT_EQ(*t.only(), interrupted);

    // Calls the resume of link transfers directly, without the lock and the other steps of the
    // stage. An empty list means that no record failed; that the work was really done is shown by
    // the phase and by the symbolic link at the local path.
    EXPECT_TRUE(DataTransferMaintenance::resumeLinkTransfers(t.store, moversOver(t), false, {}).empty());
    const auto finished = *t.only();
    EXPECT_EQ(finished.phase, Phase::awaitingUserVerification);
    EXPECT_TRUE(fs::is_symlink(t.local));

    // The user keeps the old copy: the pass does not resume it again.
    t.store.setCleanupDisposition(DataTransferRecord::CleanupDisposition::keep, finished);
    // Read again after the decision is stored, because storing it changes the record; comparing
    // with the earlier copy would fail for that reason alone.
    const auto kept = *t.only();
    EXPECT_TRUE(DataTransferMaintenance::resumeLinkTransfers(t.store, moversOver(t), true, {}).empty());
    EXPECT_EQ(*t.only(), kept);
}

// ---- The data stage around the movers ------------------------------------

namespace {

using Stage = DataTransferMaintenance;

constexpr const char* opA = "AAAAAAAA-0000-4000-8000-00000000000A";
constexpr const char* opB = "BBBBBBBB-0000-4000-8000-00000000000B";
constexpr const char* opC = "CCCCCCCC-0000-4000-8000-00000000000C";
using Journal = ContainerMountStore::Document;

// Drains the logger first, so that entries still queued are in the file before it is read. A log
// that cannot be read counts as empty, which lets the callers take the length before an action and
// search only the text added after it.
std::string logText() {
    AppLogger::shared().drain();
    try {
        return readFile(AppLogger::shared().logFilePath());
    } catch (...) {
        return {};
    }
}

// Describes a migration stopped while copying; it only names paths and creates nothing on disk.
// The last argument serves twice: with 4 the source identity becomes 42 and 104, and the creation
// time 1700000004 seconds. Different numbers thus give records distinct identities and an order in
// time.
DataTransferRecord linkRecord(const std::string& root, const std::string& op, const std::string& app, int created) {
    DataTransferRecord t;
    t.operationID = op;
    t.mode = DataTransferRecord::Mode::symlink;
    t.direction = DataTransferRecord::Direction::migrate;
    t.appName = app;
    t.bundleIdentifier = "com.example." + app;
    t.dataDirType = "container";
    t.originalPath = t.activePath = root + "/Library/" + app;
    t.destinationPath = root + "/External/" + app;
    // The last field is the volume's UUID. It is left empty here, and a test that wants the record
    // tied to a paused drive fills it in.
    t.sourceIdentity = DataPathIdentity{uint64_t{42}, uint64_t(100 + created), std::nullopt};
    t.createdAt = plist::dateFromSeconds(1700000000 + created);
    t.phase = Phase::copying;
    return t;
}

// A stage over a journal in a temporary folder, with the lock, the pause
// file and the volume states of its own; every run counts its movers.
struct StageFixture {
    // Declared before the store, whose path is built from it, so the folder exists first and is
    // removed last.
    TempDir dir;
    ContainerMountStore store{dir / "Moorwick/container-mounts.plist"};
    Stage::Services services;
    int migrators = 0;
    int volumeStates = 0;
    // One entry for each request for a mover, holding whether it was allowed to ask the person for
    // rights. Its length tells how many records were taken up, its values on whose behalf.
    std::vector<bool> moverRights;

    // The services keep the address of the store and lambdas over this object, so a fixture must
    // stay where it was built and outlive whatever uses its services.
    StageFixture() {
        ::mkdir((dir / "Moorwick").c_str(), 0700);
        services.store = &store;
        services.operationLockFile = dir / "Moorwick/operation.lock";
        services.writerAdmissionCheck = [] {};
        // Short, so that the test with a busy lock gives up after about a third of a second.
        services.lockWaitSeconds = 0.3;
        services.collectVolumeStates = [this](ContainerMountStore&) { ++volumeStates; };
        services.makeMigrator = [this](bool) {
            ++migrators;
            ContainerVolumeMigrator::Configuration c;
            c.store = &store;
            c.stagingMountRootPath = dir / "Moorwick/mounts";
            c.homeDirectory = dir.path();
            return std::make_unique<ContainerVolumeMigrator>(c);
        };
        // Every resume is refused at once, so the warnings name the records visited.
        services.makeMover = [this](bool allowsPrompt) -> std::unique_ptr<DataDirMover> {
            // Noted before the throw, otherwise a refused request would leave no trace.
            moverRights.push_back(allowsPrompt);
            // The message is what the warnings are checked against: a record of app One that was
            // taken up shows as "One: resumed", and one that was passed over does not show.
            throw Error("Test", 1, "resumed");
        };
    }
    // Writes the file directly instead of going through the store's own changes, so a test can set
    // up a state in one step. Reading it back through the store catches a document the store
    // refuses here, not later as a puzzling result. The ASSERT leaves only this helper; the
    // calling test runs on.
    void journal(const Journal& d) {
        writeFile(store.filePath(), d.encoded().serialize(plist::Format::binary), 0600);
        try {
            ASSERT_EQ(store.transfers(), d.transfers);
        } catch (const ContainerMountStoreError& e) {
            FAIL() << e.message();
        }
    }
    std::string pauseFile() const { return dir / "Moorwick/disk-ejection-pauses.plist"; }
};

}  // namespace

TEST(DataStage, ABusyOperationLockIsOneWarningAndOneLoggedFailure) {
    StageFixture f;
    // A second lock object over the stage's own lock file stands for another operation that is
    // running.
    OperationLock other(*f.services.operationLockFile, [] {});
    ASSERT_TRUE(other.tryAcquire());
    // The log is shared by the tests of the process, so its length marks where this run's entries
    // start.
    const auto before = logText().size();
    const auto warnings = Stage::finishDataOperations(f.services, false, std::nullopt);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("磁盘操作锁正被占用"), std::string::npos) << warnings[0];
    EXPECT_EQ(f.migrators, 0) << "nothing of the stage runs without the lock";
    EXPECT_EQ(f.volumeStates, 1) << "the volume states are collected all the same";
    const std::string log = logText().substr(before);
    EXPECT_NE(log.find("操作执行失败"), std::string::npos);
    EXPECT_NE(log.find("data_maintenance"), std::string::npos);
    EXPECT_NE(log.find("OPERATION-GLOBAL-LOCK-BUSY"), std::string::npos);

    // Released, the lock is the stage's again.
    other.release();
    // The same services work once the lock is free: the journal is empty, hence no warnings, and
    // the count of migrators going from 0 to 1 shows that the stage ran this time.
    EXPECT_TRUE(Stage::finishDataOperations(f.services, false, std::nullopt).empty());
    EXPECT_EQ(f.migrators, 1);
}

TEST(DataStage, AnUnreadablePauseFileStopsTheStageWithOneWarning) {
    StageFixture f;
    Journal d;
    d.schemaVersion = 13;
    // A record that would be resumed if the stage went on. With an empty journal, the absence of
    // movers below would prove nothing.
    d.transfers = {linkRecord(f.dir.path(), opA, "One", 1)};
    f.journal(d);
    writeFile(f.pauseFile(), "damaged", 0600);
    // Run as a person's retry, the more permissive kind, and still stopped: while it is unknown
    // which drives are paused, no record may be taken up. The volume states are collected
    // regardless.
    const auto warnings = Stage::finishDataOperations(f.services, true, std::nullopt);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(f.moverRights.empty());
    EXPECT_EQ(f.migrators, 0);
    EXPECT_EQ(f.volumeStates, 1);
}

TEST(DataStage, LinkTransfersAreResumedUnlessDecidedPausedOrWaiting) {
    StageFixture f;
    const std::string root = f.dir.path();
    // The plain record, with nothing to hold it back. Each of the three after it adds one reason
    // to be passed over, so the warnings tell which rule applied.
    auto one = linkRecord(root, opA, "One", 1);
    auto deferred = linkRecord(root, opB, "Two", 2);
    deferred.cleanupDisposition = DataTransferRecord::CleanupDisposition::deferred;
    auto paused = linkRecord(root, opC, "Seven", 3);
    // The same UUID stands in the pause file written below, under the image's volumes. This match
    // alone ties the record to the paused drive.
    paused.sourceIdentity.volumeUUID = "0A0A0A0A-0000-4000-8000-0000000000AA";
    auto waiting = linkRecord(root, "DDDDDDDD-0000-4000-8000-00000000000D", "Five", 4);
    waiting.phase = Phase::awaitingUserVerification;
    waiting.destinationIdentity = DataPathIdentity{uint64_t{43}, uint64_t{500}, std::nullopt};
    {
        // The waiting record gets a baseline of one folder entry. Its identity, 42 and 104, equals
        // the source identity linkRecord made from the number 4, so the two have to be changed
        // together.
        TreeCopySnapshot baseline;
        TreeCopySnapshot::Entry folder;
        folder.kind = TreeCopySnapshot::Entry::Kind::directory;
        folder.identity = {42, 104};
        folder.uid = 501;
        folder.gid = 20;
        baseline.entries.push_back(folder);
        const std::string bytes = baseline.binaryPropertyList();
        waiting.baseline = plist::Data(bytes.begin(), bytes.end());
    }
    waiting.retryFailureCount = 1;
    // An hour ahead, so the time cannot come while the test runs. The automatic run must leave the
    // record alone; a person's retry must not wait for it.
    waiting.nextAutomaticRetryAt = plist::now() + std::chrono::hours(1);
    Journal d;
    d.schemaVersion = 13;
    d.transfers = {one, deferred, paused, waiting};
    f.journal(d);
    // The list of manual pauses is empty and the one pause belongs to a disk image. That
    // difference is what the count of inventories below depends on.
    writeFile(f.pauseFile(), R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>schemaVersion</key><integer>2</integer><key>pauses</key><array/>
<key>images</key><array><dict><key>imagePath</key><string>/Volumes/Images/Library.sparsebundle</string>
<key>volumeUUIDs</key><array><string>0A0A0A0A-0000-4000-8000-0000000000AA</string></array>
<key>mountPaths</key><array><string>/Volumes/Library</string></array></dict></array></dict></plist>)",
              0600);
    int inventories = 0;
    f.services.ejectionInventory = [&] {
        ++inventories;
        return ExternalDiskInventory{};
    };

    // Of the four records only One is taken up: Two was put off by the user, Seven lies on the
    // paused image and Five is not due yet.
    EXPECT_EQ(Stage::finishDataOperations(f.services, false, std::nullopt), (Warnings{"One: resumed"}));
    EXPECT_EQ(f.moverRights, std::vector<bool>{false}) << "an automatic run never asks for rights";
    EXPECT_EQ(inventories, 0) << "image pauses alone are not reconciled against the drives";
    // The automatic run must leave the user's decision standing, not merely skip the record.
    EXPECT_EQ(f.store.transfer(opB)->cleanupDisposition, DataTransferRecord::CleanupDisposition::deferred);

    // A person's retry of everything takes up the deferred cleanup and
    // ignores the retry time; a paused drive still holds its record back.
    f.moverRights.clear();
    // The warnings come in the order of the journal. Seven is still missing, since a person's
    // retry overrides a decision and a waiting time but not a paused drive.
    EXPECT_EQ(Stage::finishDataOperations(f.services, true, std::nullopt),
              (Warnings{"One: resumed", "Two: resumed", "Five: resumed"}));
    EXPECT_EQ(f.moverRights, (std::vector<bool>{true, true, true}));
    // Taking the record up cleared the decision, although the resume itself then failed.
    EXPECT_FALSE(f.store.transfer(opB)->cleanupDisposition);
}

TEST(DataStage, ARetryOfOneOperationFollowsItsModeAndPauses) {
    StageFixture f;
    const std::string root = f.dir.path();
    auto mount = linkRecord(root, opA, "Volume", 1);
    mount.mode = DataTransferRecord::Mode::mount;
    // The volume record below repeats this UUID and the original path. The transfer, the mount and
    // the pause describe the same volume only as long as these agree.
    mount.createdVolumeUUID = "0B0B0B0B-0000-4000-8000-0000000000BB";
    auto link = linkRecord(root, opB, "Link", 2);
    link.cleanupDisposition = DataTransferRecord::CleanupDisposition::deferred;
    ContainerMountRecord m;
    m.appName = "Volume";
    m.bundleIdentifier = "com.example.Volume";
    m.dataDirType = "container";
    m.mountPointPath = mount.originalPath;
    m.volumeUUID = *mount.createdVolumeUUID;
    m.volumeName = "Moorwick-Volume";
    m.externalRootPath = "/Volumes/External";
    m.createdAt = mount.createdAt;
    Journal d;
    d.schemaVersion = 13;
    d.transfers = {mount, link};
    d.mounts = {m};
    // The pause is keyed by the volume's UUID and holds the mount point, so the retry has to get
    // from the operation to its volume to notice it.
    d.manualMountPauses[m.volumeUUID] = m.mountPointPath;
    f.journal(d);
    // The raw bytes of the file, so that even a rewrite with another layout or a changed field
    // outside the transfer would be noticed.
    const std::string before = readFile(f.store.filePath());

    const std::string pausedText = localizedDescription(ManualMountPauseError::retryPaused());
    // A retry of one operation returns the bare text. The "App: " prefix seen in the other tests
    // belongs to a run over the whole journal, where the reader has to tell records apart.
    EXPECT_EQ(Stage::finishDataOperations(f.services, true, opA), (Warnings{pausedText}));
    EXPECT_EQ(readFile(f.store.filePath()), before) << "a paused volume's retry changes nothing";
    // An operation the journal does not hold is no failure: nothing is done and no warning is
    // given.
    EXPECT_TRUE(Stage::finishDataOperations(f.services, true, "00000000-0000-4000-8000-000000000000").empty());

    // The link's retry clears the user's decision and resumes it, with rights.
    EXPECT_EQ(Stage::finishDataOperations(f.services, true, opB), (Warnings{"resumed"}));
    EXPECT_FALSE(f.store.transfer(opB)->cleanupDisposition);
    // One request for a mover in total, from the link. The paused volume and the unknown operation
    // did not get that far.
    EXPECT_EQ(f.moverRights, std::vector<bool>{true});
}


// A failure that is no error of the program's (an empty std::function
// called deep in a mover) is never what the person reads: the warning names
// the folder and what to do, and the log keeps the cause.
TEST(DataStage, AProgrammersMessageNeverBecomesAWarning) {
    StageFixture f;
    const std::string root = f.dir.path();
    const auto link = linkRecord(root, opA, "Link", 1);
    Journal d;
    d.schemaVersion = 13;
    d.transfers = {link};
    f.journal(d);
    // Stands in for a slip deep in a mover. It is an exception of the standard library and not the
    // program's Error, whose message may be shown as it is.
    f.services.makeMover = [](bool) -> std::unique_ptr<DataDirMover> { throw std::bad_function_call(); };
    const std::string before = logText();
    // Built by the same formatting as the warning, with the original path in place of the marker,
    // so the check holds in whatever language the test runs.
    const std::string expected = localizedFormat(
        "处理「%@」时程序内部出错，操作已停止，数据未受影响。请重试；如仍失败，请导出诊断信息并反馈。", {link.originalPath});

    // Both ways into the stage are tried because they word the warning differently: bare for a
    // single operation, with the app's name in front for the whole pass.
    EXPECT_EQ(Stage::finishDataOperations(f.services, true, opA), (Warnings{expected})) << "a person's retry";
    EXPECT_EQ(Stage::finishDataOperations(f.services, false, std::nullopt), (Warnings{"Link: " + expected}))
        << "the automatic pass";
    const std::string added = logText().substr(before.size());
    EXPECT_NE(added.find("bad_function_call"), std::string::npos) << "the cause is in the log\n" << added;
}
TEST(DataStage, TheDataScreensRetryRunsInAJobAndShowsTheWarnings) {
    StageFixture f;
    const std::string root = f.dir.path();
    Journal d;
    d.schemaVersion = 13;
    d.transfers = {linkRecord(root, opA, "One", 1), linkRecord(root, opB, "Two", 2)};
    f.journal(d);
    // Registers the stage for the program's use, with services that point into this fixture. The
    // registration has to be emptied before the fixture goes, which the last line of the test
    // does.
    DataTransferMaintenance::install(f.services);

    NotificationCenter notifications;
    AppOperationState state{notifications};
    UserDefaults defaults{f.dir / "defaults.plist"};
    // The same file as the stage's own lock, so the job and the stage inside it really meet on one
    // lock. With two different files the case described below would not arise.
    const std::string lockFile = *f.services.operationLockFile;
    MigrationTaskCenter center(MigrationTaskHistoryStore(f.dir / "history.json"), &state,
                               [lockFile] { return std::make_unique<OperationLock>(lockFile, [] {}); }, nullptr,
                               &defaults);
    // The job holds its share of the operation lock; the stage inside it
    // shares the same lease instead of waiting for itself.
    DataTransferMaintenance::submitRetry(center, "重试", std::nullopt);
    center.waitForWorkers();
    const auto jobs = center.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    // A job has a single message, so the warnings of the records are joined with an empty line
    // between them.
    EXPECT_EQ(jobs[0]->message(), "One: resumed\n\nTwo: resumed");
    EXPECT_EQ(f.moverRights, (std::vector<bool>{true, true})) << "a person's retry may ask for rights";
    // Leaves no stage behind that would reach into the destroyed store when another test of this
    // process runs maintenance.
    OperationMaintenance::installStages({});
}

// ---- The program's shortcuts of volumes that are gone -------------------------

namespace {

// Unlike linkRecord this also creates the folder at the mount point, so the shortcut has something
// real to point to. The volume itself does not exist; it is only a UUID that the test may or may
// not report as present.
ContainerMountRecord shortcutVolume(const std::string& root, const std::string& app, const std::string& uuid) {
    ContainerMountRecord m;
    m.appName = app;
    m.bundleIdentifier = "com.example." + app;
    m.dataDirType = "container";
    m.mountPointPath = root + "/Home/" + app + "/Data";
    m.volumeUUID = uuid;
    m.volumeName = "Moorwick-" + app;
    m.externalRootPath = root + "/External";
    m.createdAt = plist::dateFromSeconds(1700000000);
    fs::create_directories(m.mountPointPath);
    return m;
}

}  // namespace

// A restore killed at its last journal write, a pulled drive, or a power cut
// that took back the removal, leaves the shortcut of a volume that no longer
// exists. The pass removes the program's own (known by its marker): never
// one of a volume the journal knows or a drive still holds, never one
// somebody changed, never anything without a marker.
TEST(DataStage, TheShortcutsOfVolumesThatAreGoneGoAndNothingElse) {
    StageFixture f;
    const std::string root = f.dir.path();
    const std::string shortcuts = root + "/External/Moorwick_Shortcuts";
    fs::create_directories(root + "/External");
    // The expected places are worked out with the service's own naming, one folder for each app
    // holding the alias and its marker.
    const auto alias = [&](const ContainerMountRecord& m) {
        return shortcuts + "/" + m.appName + "/" + AppDataShortcutService::aliasName(m);
    };
    const auto marker = [&](const ContainerMountRecord& m) {
        return shortcuts + "/" + m.appName + "/" + AppDataShortcutService::markerName(m);
    };
    // Five volumes, each for one outcome: two are gone, one is in the journal, one is reported by
    // a drive, and one is gone too but has had its alias altered.
    const auto gone = shortcutVolume(root, "Chat", "1111AAAA-0000-4000-8000-000000000001");
    const auto goneAlone = shortcutVolume(root, "Music", "2222BBBB-0000-4000-8000-000000000002");
    const auto known = shortcutVolume(root, "Notes", "3333CCCC-0000-4000-8000-000000000003");
    const auto onADrive = shortcutVolume(root, "Mail", "4444DDDD-0000-4000-8000-000000000004");
    const auto changed = shortcutVolume(root, "Photos", "5555EEEE-0000-4000-8000-000000000005");
    for (const auto* m : {&gone, &goneAlone, &known, &onADrive, &changed})
        AppDataShortcutService::createOrVerifyShortcut(*m, shortcuts, true);
    // Only the alias is overwritten; its marker stays. The volume is neither known nor present, so
    // the altered content is the one thing that can save this shortcut.
    writeFile(alias(changed), "changed by somebody");
    // Placed beside the alias of a gone volume, so the pass has to clear part of the Chat folder
    // and keep the rest. Music holds nothing else and goes as a whole.
    const std::string persons = shortcuts + "/Chat/Data（9999FFFF）";
    writeFile(persons, "not an alias of the program");
    Journal d;
    d.schemaVersion = 13;
    d.mounts = {known};
    f.journal(d);
    // The shortcuts lie in the selected storage folder, which no record names.
    UserDefaults defaults(root + "/defaults.plist");
    defaults.set("ExternalDrivePath", root + "/External");

    int asked = 0;
    // Drives that cannot be asked about their volumes keep every shortcut.
    Stage::removeShortcutsOfGoneVolumes(f.store, defaults, [&] {
        ++asked;
        return std::optional<std::set<std::string>>();
    });
    EXPECT_TRUE(test::exists(alias(gone)) && test::exists(alias(goneAlone))) << "a volume nobody could look for went";

    // This time there is an answer, and it names only Mail. Chat, Music and Photos are therefore
    // in neither the journal nor the answer, and the checks below separate them by what lies on
    // disk.
    Stage::removeShortcutsOfGoneVolumes(f.store, defaults, [&] {
        ++asked;
        return std::optional<std::set<std::string>>(std::set<std::string>{onADrive.volumeUUID});
    });
    EXPECT_FALSE(test::exists(alias(gone)) || test::exists(marker(gone))) << "the shortcut of a gone volume stayed";
    EXPECT_FALSE(test::exists(shortcuts + "/Music")) << "a folder left with nothing of its own stayed";
    EXPECT_TRUE(test::exists(persons)) << "an item without a marker went";
    EXPECT_TRUE(test::exists(alias(known)) && test::exists(marker(known))) << "a volume the journal knows lost its shortcut";
    EXPECT_TRUE(test::exists(alias(onADrive)) && test::exists(marker(onADrive))) << "a volume on a drive lost its shortcut";
    EXPECT_EQ(readFile(alias(changed)), "changed by somebody");
    EXPECT_TRUE(test::exists(marker(changed)));
    EXPECT_EQ(asked, 2) << "the drives are asked once a pass, and only for a volume the journal does not know";

    // The data stage runs it, once the volumes are done with.
    int runs = 0;
    // The fixture leaves this hook unset, so the other tests of the stage run without it. Here it
    // only counts, and checks that it is given the stage's own store.
    f.services.removeShortcutsOfGoneVolumes = [&](ContainerMountStore& store) {
        EXPECT_EQ(&store, &f.store);
        ++runs;
    };
    Stage::finishDataOperations(f.services, false, std::nullopt);
    EXPECT_EQ(runs, 1);
}

// What the entry of a job cut short says once the journal settled its
// operations, for each way the journal can say it: a record kept with its
// data switched, one rolled back, one gone (its old copy removed, or its
// undoing), told apart by where the folder lives now; and a job that keeps
// asking for attention while one of its operations is still open.
TEST(DataStage, AJobCutShortTakesWhatTheJournalSaysOfEachOfItsOperations) {
    using Status = MigrationJob::Status;
    using Direction = DataTransferRecord::Direction;
    // The two gone values leave no transfer record behind. They differ in whether a managed link
    // still names the folder, which is all that settling has to go by.
    enum class After { switched, rolledBack, goneLinked, goneLocal, stillOpen };
    struct Operation {
        Direction direction;
        After after;
    };
    const std::string finished = localized("上次中断的操作已自动完成。");
    const std::string undone = localized("上次中断的操作已自动撤销，数据仍在原来的位置。");
    const std::string partly = localized("上次中断的操作只完成了一部分：已完成的保持不变，其余已自动撤销。");
    // For a record that is gone, the direction decides how the link is read: a link left means a
    // move went through but a restore was undone, and no link means the reverse. One open
    // operation outweighs a finished one in the same job.
    const struct {
        const char* what;
        std::vector<Operation> operations;
        Status status;
        std::optional<std::string> message;  // none: the note of the interruption stays
    } cases[] = {
        {"a move switched", {{Direction::migrate, After::switched}}, Status::completed, finished},
        {"a move whose old copy went with its record", {{Direction::migrate, After::goneLinked}}, Status::completed,
         finished},
        {"a move rolled back", {{Direction::migrate, After::rolledBack}}, Status::incomplete, undone},
        {"a move undone, its record gone", {{Direction::migrate, After::goneLocal}}, Status::incomplete, undone},
        {"a restore gone with the folder back", {{Direction::restore, After::goneLocal}}, Status::completed, finished},
        {"a restore gone with the folder still linked", {{Direction::restore, After::goneLinked}}, Status::incomplete,
         undone},
        {"one move through, one undone",
         {{Direction::migrate, After::switched}, {Direction::migrate, After::rolledBack}}, Status::incomplete, partly},
        {"one move through, one still open",
         {{Direction::migrate, After::switched}, {Direction::migrate, After::stillOpen}}, Status::attention,
         std::nullopt},
    };

    TempDir dir;
    // Two pictures of the journal, as it was before the pass and after it. They are filled in by
    // hand, so no mover or pass has to run to reach the states in the table.
    ContainerMountInspection before, after;
    std::vector<MigrationTaskHistoryStore::Entry> entries;
    int made = 0;
    for (const auto& c : cases) {
        MigrationTaskHistoryStore::Entry entry;
        entry.id = uuid_text::random();
        entry.title = DisplayText(c.what);
        entry.category = MigrationCategory::appData;
        // Saved as running, the state in which a process that was cut short leaves its entry.
        entry.status = Status::running;
        std::set<std::string> ids;
        std::vector<std::string> folders;
        for (const auto& operation : c.operations) {
            ++made;
            // Room for 36 characters and the closing zero: 8 digits, 16 fixed characters and 12
            // digits. The third operation gets 00000003-0000-4000-8000-000000000003.
            char id[37];
            std::snprintf(id, sizeof id, "%08d-0000-4000-8000-%012d", made, made);
            DataTransferRecord record = linkRecord(dir.path(), id, "App" + std::to_string(made), made);
            record.direction = operation.direction;
            // Stored as a copy before the switch below changes the record, so the earlier picture
            // shows the operation still copying, whatever becomes of it.
            before.transfers.push_back(record);
            ids.insert(id);
            folders.push_back(record.originalPath);
            switch (operation.after) {
                case After::switched: record.phase = DataTransferRecord::Phase::awaitingUserVerification; break;
                case After::rolledBack: record.rollbackCompletedAt = plist::now(); break;
                case After::stillOpen: record.phase = DataTransferRecord::Phase::needsRecovery; break;
                case After::goneLinked:
                case After::goneLocal: break;
            }
            // The link carries the operation's identifier and its paths, the trace a folder living
            // on the external side leaves once its transfer record is gone.
            if (operation.after == After::goneLinked) {
                ManagedDataLinkRecord link;
                link.operationID = id;
                link.originalPath = record.originalPath;
                link.destinationPath = record.destinationPath;
                after.managedLinks.push_back(link);
            }
            if (operation.after != After::goneLinked && operation.after != After::goneLocal)
                after.transfers.push_back(record);
        }
        // The identifiers of the operations are saved with the job. They let the entry find its
        // own records in the journal, even where a job has two of them.
        entry.resources = MigrationResources(folders, {}, std::nullopt, ids);
        entries.push_back(entry);
    }
    MigrationTaskHistoryStore(dir / "history.json").save(entries);

    NotificationCenter notifications;
    AppOperationState state{notifications};
    UserDefaults defaults{dir / "defaults.plist"};
    MigrationTaskCenter center(MigrationTaskHistoryStore(dir / "history.json"), &state,
                               [lock = dir / "operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); },
                               nullptr, &defaults);
    // Has to be asked with the earlier picture: an operation that is already gone from the later
    // one could no longer be recognised as having been open. The result is then settled against
    // the later picture.
    const auto unsettled = interrupted_data_jobs::unsettled(center, [&] { return before; });
    ASSERT_EQ(unsettled.size(), std::size(cases)) << "every job cut short claims its open operations";
    interrupted_data_jobs::settle(center, unsettled, after);
    // The entries were appended in the order of the cases, so one index serves both.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto job = center.job(entries[i].id);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->status(), cases[i].status);
        if (cases[i].message) EXPECT_EQ(job->message(), *cases[i].message);
        else EXPECT_NE(job->message().find(localized("上次运行时任务未结束。请先检查迁移记录，再继续处理；不会自动重新迁移或删除文件。")),
                       std::string::npos);
    }
}
