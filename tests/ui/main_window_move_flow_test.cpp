// The main window's moves without a widget: the model asks its questions in
// its slots, answered here as the sheet would, and hands one job per
// application to the real task center, which runs the relocation service's
// job in a world with a drive: out, back, and out again with a portal that
// links the whole bundle.
#include "apps/lists/AppListScanState.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/locks/OperationLock.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/ui/PostedWork.hpp"
#include "ui/main-window/MainWindowState.hpp"
#include "ui/main-window/MoveFlow.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The scan's display name keeps the bundle suffix, so this one text both builds paths and finds
// rows in the lists.
const char* const sampleApp = "Sparkly Notes.app";

// Holds what a MoveFlow borrows through its Host: the lists, the task center, the defaults and the
// callbacks. Jobs run on worker threads. What they post waits in a queue until the test drains it,
// so a test moves forward only by waiting on a condition.
class MoveFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves SetUp at once. The test body does not run, but TearDown still does,
        // and finds a null center and an empty disk name.
        if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
        base = dir.path();
        defaults = std::make_unique<UserDefaults>(base + "/defaults.plist");
        journal = std::make_unique<AppTransferStore>(base + "/journal");
        // The lock's path is captured by value, so the factory can run on a worker at any time. A
        // test that takes a lock on the same path makes the jobs wait.
        center = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(base + "/history.json"), &operations,
            [lock = base + "/operation.lock"] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr);
        // Portals get the program's own launcher.
        const std::string exe = currentExecutablePath();
        // The substring drops the last slash and the text added starts with one: /b/tests/run
        // gives /b/tests/../Moorwick.app/Contents/Resources. The variable is set for the whole
        // process and replaces an earlier value.
        const std::string resources = exe.substr(0, exe.find_last_of('/')) + "/../Moorwick.app/Contents/Resources";
        ::setenv("MOORWICK_RESOURCES_DIR", resources.c_str(), 1);
        apps = base + "/Apps";
        // The counter outlives the fixture, so tests run in one process get disks with different
        // names: "Move Flow Disk 1", then "Move Flow Disk 2".
        static int disks = 0;
        diskName = "Move Flow Disk " + std::to_string(++disks);
        volume = attachWorldDisk(diskName, "256M");
        worldHost({"populate", "--external", volume});
        library = volume + "/Moorwick Library";
        // The test moves a copy, so the sample in /Applications stays as it was for other tests.
        // The quotes are needed for the space in the name, and -a keeps links, modes and times.
        ASSERT_EQ(std::system(("mkdir -p '" + apps + "' && cp -a '/Applications/" + sampleApp + "' '" + apps + "/'").c_str()), 0);
        state.externalDrivePath = library;
        rescan();
    }
    // The order matters. The flow goes first because its host points into this fixture, then the
    // workers end, and the disk is detached last, since a running job may still be writing to it.
    void TearDown() override {
        flow.reset();
        if (center) center->waitForWorkers();
        if (!diskName.empty()) detachWorldDisk(diskName);
    }

    // Keeps a move inside the test's own folders and disk: the Dock updaters change nothing and
    // report 0, and the admission check returns without objecting. The journal is lent as a plain
    // pointer and must outlive the jobs.
    AppMigrationService::Options relocationOptions() {
        AppMigrationService::Options o;
        o.transferStore = journal.get();
        o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
        o.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
        o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
        o.writerAdmissionCheck = [] {};
        return o;
    }

    // Builds the flow apart from SetUp, so that a test can prepare the fixture first. The
    // callbacks capture this fixture, hence the reset in TearDown.
    void makeFlow() {
        MoveFlow::Host h;
        h.state = &state;
        h.taskCenter = center.get();
        h.defaults = defaults.get();
        h.relocationOptions = [this] { return relocationOptions(); };
        h.localAppsPath = apps;
        // May be called from a job's thread, so the queue is locked. The work itself runs later,
        // on the thread that calls until().
        h.post = [this](std::function<void()> work) {
            std::lock_guard lock(mutex);
            posted.push_back(std::move(work));
        };
        h.changed = [this] { ++changes; };
        h.showError = [this](const std::string& title, const std::string& message) {
            errors.push_back(title + ": " + message);
        };
        h.openJobDetail = [this](const std::string& id) { openedDetails.push_back(id); };
        // Notes the calling thread and the number of transfers already applied. A count of 0 for
        // the first move proves that the records are written before the lists change.
        h.recordTransfer = [this](const AppListTransfer&) {
            std::lock_guard lock(mutex);
            recorded.push_back({std::this_thread::get_id(), transfers.load()});
        };
        // The lists are changed before the counter goes up, so a count of 1 means that the rows
        // already show the move.
        h.transferred = [this](const AppListTransfer& transfer) {
            transfer.apply(state.localApps, state.externalApps);
            ++transfers;
        };
        h.jobEnded = [this](const std::string& id) { endedJobs.push_back(id); };
        // Read again at each call, so a test can change the permission between two moves without
        // building a new flow.
        h.appManagement = [this] { return appManagement; };
        flow = std::make_unique<MoveFlow>(std::move(h));
    }

    // The lists as a scan reads them.
    void rescan() {
        // Both lists are replaced, so a pointer got from row() before a rescan must not be used
        // after it.
        AppScanner scanner;
        state.localApps = scanner.scanLocalApps(apps, {}, library, {});
        state.externalApps =
            scanner.scanExternalApps(library, apps, AppScanner::ExternalGrouping::byIdentity, {}, {});
    }

    // The pointer leads into the list passed in and lasts until that list changes. It is null when
    // no row has the name.
    const AppItem* row(const std::vector<AppItem>& rows, const std::string& name) {
        for (const auto& r : rows)
            if (r.displayName() == name) return &r;
        return nullptr;
    }

    // Runs what the model posted to the interface thread until `condition` holds.
    bool until(const std::function<bool()>& condition) { return runPostedUntil(mutex, posted, condition); }

    // The question shown, as the window's sheet picks it: its title, or empty.
    std::string question() {
        // The first filled slot wins. answer() looks at the update protection choice first and
        // this method looks at it last, so the two agree as long as one question is shown at a
        // time.
        auto& s = flow->questions();
        for (auto* slot : {&s.appMigrationRiskRequest, &s.protectedAppsRequest, &s.storageLimitationRequest,
                           &s.appReplacementRequest, &s.degradedRestoreRequest})
            if (*slot) return (*slot)->title;
        return s.updateProtectionSelection ? localized("自更新应用迁移") : std::string();
    }
    // Answers it as the sheet does: the slot empties, then the answer runs.
    void answer(const std::string& action) {
        auto& s = flow->questions();
        if (s.updateProtectionSelection) {
            // The callback is copied out because the reset destroys the request that owns it. The
            // slot is emptied first because the answer may put the next question into it.
            auto choice = s.updateProtectionSelection->onChoice;
            s.updateProtectionSelection.reset();
            // This question has no cancel path here: an action other than "Locked Move", the empty
            // one included, passes false.
            choice(action == "Locked Move");
            return;
        }
        for (auto* slot : {&s.appMigrationRiskRequest, &s.protectedAppsRequest, &s.storageLimitationRequest,
                           &s.appReplacementRequest, &s.degradedRestoreRequest}) {
            if (!*slot) continue;
            // The whole request is copied for the same reason: its handlers must survive the
            // reset, and may fill this slot again.
            auto request = **slot;
            slot->reset();
            // An empty action stands for cancelling. A request may come without a cancel callback,
            // and then just closes.
            if (action.empty()) {
                if (request.onCancel) request.onCancel();
                return;
            }
            // Only the start of the title is compared, so a button whose title goes on after the
            // action's text still matches. The action is translated first, as the titles are.
            for (const auto& a : request.actions)
                if (a.title.rfind(localized(action), 0) == 0) return a.handler();
            ADD_FAILURE() << "no action " << action << " in " << request.title;
            return;
        }
    }
    // Answers every question the way a person who wants to go on does.
    std::vector<std::string> goOnUntil(const std::function<bool()>& done) {
        // Maps a question's title to the action that goes on. The keys are source texts,
        // translated when compared, so the table holds in any language. "Unlocked Move" differs
        // from "Locked Move", so that choice receives false.
        const std::map<std::string, std::string> goOn{{"迁移目标无法保存部分应用信息", "仍要迁移"},
                                                      {"自更新应用迁移", "Unlocked Move"},
                                                      {"应用本体迁移需要确认", "无视风险迁移"},
                                                      {"外部存储上的应用包可能已降级", "仍要还原"}};
        std::vector<std::string> asked;
        // Each round waits for the end or for a question. Giving up on the wait also ends the
        // loop, without a failure, so callers check their own condition afterwards.
        while (until([&] { return done() || !question().empty(); }) && !done()) {
            const std::string title = question();
            asked.push_back(title);
            auto found = goOn.begin();
            while (found != goOn.end() && localized(found->first) != title) ++found;
            if (found == goOn.end()) {
                // An unknown question fails the test and is cancelled. Going round again could
                // otherwise meet it without an answer.
                ADD_FAILURE() << "unexpected question " << title;
                answer("");
                break;
            }
            answer(found->second);
        }
        return asked;
    }

    // The status alone is not enough. The host must also have heard jobEnded for this id, so a
    // wait on this does not stop between the job's end and its callback.
    bool finished(const std::string& id) {
        auto job = center->job(id);
        return job && MigrationJob::isFinished(job->status()) &&
               std::find(endedJobs.begin(), endedJobs.end(), id) != endedJobs.end();
    }
    // Text for failure messages: one line per job with its title, status and message.
    std::string jobsText() {
        std::string text;
        for (const auto& job : center->jobs())
            text += job->title() + " [" + MigrationJob::rawValue(job->status()) + "] " + job->message() + "\n";
        return text;
    }

    // Declared first and so destroyed last: the stores that keep files in this folder are gone
    // before it.
    TempDir dir;
    std::string base, apps, volume, library, diskName;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppTransferStore> journal;
    // The center holds a pointer to this, so it is declared ahead of it and outlives it.
    AppOperationState operations;
    std::unique_ptr<MigrationTaskCenter> center;
    MainWindowState state;
    std::unique_ptr<MoveFlow> flow;
    AppManagementPermission::State appManagement = AppManagementPermission::State::granted;
    // Declared after the center and the flow, the mutex and the queue are destroyed before them.
    // TearDown must therefore end the workers while both still exist.
    std::mutex mutex;
    PostedQueue posted;
    int changes = 0;
    // Atomic because recordTransfer reads it on the job's thread.
    std::atomic<int> transfers{0};
    // Each call of recordTransfer: its thread, and how many moves the lists had heard of by then.
    std::vector<std::pair<std::thread::id, int>> recorded;
    std::vector<std::string> errors;
    std::vector<std::string> openedDetails;
    std::vector<std::string> endedJobs;
};

// Three moves in a row, each starting from what the last one left on the disk. The lists are
// scanned again between them, and a job is found by excluding the ids already known.
TEST_F(MoveFlowTest, AnApplicationMovesOutThroughItsQuestionsComesBackAndGoesOutAgainAsAWholeLink) {
    makeFlow();
    const std::string local = apps + "/" + sampleApp;
    const std::string external = library + "/Moorwick.noindex/" + sampleApp;
    const AppItem* sample = row(state.localApps, sampleApp);
    ASSERT_NE(sample, nullptr);

    // With the App Management permission denied, the first question asks for it; cancelling ends the move.
    appManagement = AppManagementPermission::State::denied;
    state.selectedLocalApps = {sample->id()};
    flow->moveOutSelection();
    ASSERT_TRUE(flow->questions().protectedAppsRequest.has_value());
    // While the question is up, the application waits in this list. Its answer decides whether it
    // goes on or is dropped.
    EXPECT_EQ(flow->questions().pendingMigrationAfterWarning.size(), 1u);
    answer("");
    EXPECT_TRUE(flow->questions().pendingMigrationAfterWarning.empty()) << "cancelling leaves nothing waiting";
    EXPECT_TRUE(question().empty());
    EXPECT_TRUE(center->jobs().empty());

    // Granted: out, through the questions, as one job of the task center.
    appManagement = AppManagementPermission::State::granted;
    // The selection is not set again here, so this also needs the cancelled move to have kept it.
    flow->moveOutSelection();
    // Stops once the job exists, not once it has ended, so the next step can meet it still
    // running.
    goOnUntil([&] { return !center->jobs().empty(); });
    ASSERT_EQ(center->jobs().size(), 1u);
    const std::string out = center->jobs().front()->id;
    EXPECT_EQ(center->jobs().front()->title(), localized("迁移应用") + " · " + sampleApp);
    EXPECT_TRUE(state.selectedLocalApps.empty()) << "the selection is emptied once the jobs are handed over";

    // While it runs, asking again opens the running job instead of a second one.
    state.selectedLocalApps = {sample->id()};
    flow->moveOutSelection();
    // The job may end at any moment. An unfinished status read after the call proves that the job
    // was running during it, and only then does the count say anything.
    if (!MigrationJob::isFinished(center->jobs().front()->status())) {
        EXPECT_EQ(center->jobs().size(), 1u);
    }
    state.selectedLocalApps.clear();

    ASSERT_TRUE(until([&] { return finished(out); })) << jobsText();
    EXPECT_EQ(center->job(out)->status(), MigrationJob::Status::completed) << jobsText();
    // The ended job tells where the application went and what it freed, in a unit its size reads in.
    const int64_t copied = center->job(out)->progress->snapshot().totalBytes;
    EXPECT_GT(copied, 0);
    EXPECT_EQ(center->job(out)->message(),
              localizedFormat("已移到「%@」，本机释放了 %@。", {external, LocalizedByteCountFormatter::string(copied)}));
    EXPECT_EQ(transfers.load(), 1) << "the lists heard of the move before the job ended";
    {
        // The vector is written on the job's thread, so it is read under the same mutex.
        std::lock_guard lock(mutex);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_NE(recorded[0].first, std::this_thread::get_id()) << "the records are written on the job's thread";
        EXPECT_EQ(recorded[0].second, 0) << "before the lists hear of the move";
    }
    // No scan has run since the move, so this row comes from the transfer applied to the lists.
    const AppItem* moved = row(state.externalApps, sampleApp);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->status, app_status::linked);
    EXPECT_TRUE(AppMigrationService::localPortalKind(local).has_value());
    // The text after the check is evaluated only when it fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();

    // Back, from the drive's list.
    rescan();
    moved = row(state.externalApps, sampleApp);
    ASSERT_NE(moved, nullptr);
    state.selectedExternalApps = {moved->id()};
    flow->performBatchMoveBack();
    goOnUntil([&] { return center->jobs().size() == 2; });
    ASSERT_EQ(center->jobs().size(), 2u);
    std::string back;
    // Finds the new job by its id, so the order in which the center lists its jobs does not
    // matter.
    for (const auto& job : center->jobs())
        if (job->id != out) back = job->id;
    EXPECT_EQ(center->job(back)->title(), localized("还原应用") + " · " + sampleApp);
    ASSERT_TRUE(until([&] { return finished(back); })) << jobsText();
    EXPECT_EQ(center->job(back)->status(), MigrationJob::Status::completed) << jobsText();
    EXPECT_NE(center->job(back)->message().find("“" + local + "”"), std::string::npos)
        << "the move back names the application's place: " << center->job(back)->message();
    struct stat st {};
    // lstat looks at the entry itself, so a link to a directory would not pass for one. The portal
    // check below rules out a portal that is a directory.
    ASSERT_EQ(::lstat(local.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the application itself is back";
    EXPECT_FALSE(AppMigrationService::localPortalKind(local).has_value());
    EXPECT_NE(::lstat(external.c_str(), &st), 0) << "and gone from the drive";

    // Out again as a link to the whole bundle: the portal service makes it; the selection stays.
    rescan();
    sample = row(state.localApps, sampleApp);
    ASSERT_NE(sample, nullptr);
    state.selectedLocalApps = {sample->id()};
    // The application is passed directly. The selection was set only so that the end of the test
    // can see it kept.
    flow->performMoveOutWholeSymlink(*sample);
    goOnUntil([&] { return center->jobs().size() == 3; });
    ASSERT_EQ(center->jobs().size(), 3u);
    std::string whole;
    for (const auto& job : center->jobs())
        if (job->id != out && job->id != back) whole = job->id;
    ASSERT_TRUE(until([&] { return finished(whole); })) << jobsText();
    EXPECT_EQ(center->job(whole)->status(), MigrationJob::Status::completed) << jobsText();
    ASSERT_EQ(::lstat(local.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(AppMigrationService::localPortalKind(local), AppMigrationService::LocalPortalKind::wholeAppSymlink);
    EXPECT_EQ(AppMigrationService::resolveSymlinkDestination(local), std::optional<std::string>(external));
    EXPECT_EQ(state.selectedLocalApps.size(), 1u) << "a whole link keeps the selection";
    // Three finished moves must leave no record in the journal, since a record left there stands
    // for a move not completed.
    EXPECT_TRUE(journal->inventory().records.empty()) << "nothing is left unfinished";
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(MoveFlowTest, NothingMovesWithoutAFolderAndAnApplicationAlreadyBeingMovedOpensItsJob) {
    makeFlow();
    const AppItem* sample = row(state.localApps, sampleApp);
    ASSERT_NE(sample, nullptr);
    // A copy, so that it does not depend on the list staying unchanged through the test.
    const AppItem app = *sample;
    // Without a folder both ways out return quietly: no question, no job and no error.
    state.externalDrivePath.reset();
    flow->performMoveOut({app});
    flow->performMoveOutWholeSymlink(app);
    EXPECT_TRUE(question().empty());
    EXPECT_TRUE(center->jobs().empty());
    EXPECT_TRUE(errors.empty());

    // A job that already claims the application: its detail opens instead of a second move.
    state.externalDrivePath = library;
    // The job is built by hand and enqueued directly, past the questions, so that its claim on the
    // application is in place at once.
    AppTransferJob job;
    job.app = app;
    job.destination = library + "/Moorwick.noindex/" + sampleApp;
    // Another operation holds the lock: the job waits for it, claiming the application meanwhile.
    OperationLock held(base + "/operation.lock", [] {});
    ASSERT_TRUE(held.tryAcquire());
    const std::string id = flow->enqueueAppTransfer(job, false);
    ASSERT_FALSE(id.empty());
    state.selectedLocalApps = {app.id()};
    flow->moveOutSelection();
    flow->performMoveOutWholeSymlink(app);
    // One entry for each of the two requests, both naming the job that holds the claim.
    EXPECT_EQ(openedDetails, (std::vector<std::string>{id, id}));
    EXPECT_EQ(center->jobs().size(), 1u);
    // The job is still waiting for the lock when it is cancelled, and must reach jobEnded all the
    // same.
    center->cancel({id});
    ASSERT_TRUE(until([&] { return finished(id); })) << jobsText();
}

}  // namespace
