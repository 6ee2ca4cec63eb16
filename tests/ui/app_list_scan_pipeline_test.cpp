// The list scan on its worker, without a window: the external side judges
// every application against each local folder that may hold its portal, and
// the local side keeps the portal records in step with the rows it found.
#include "apps/model/AppStatus.hpp"
#include "platform/portable/Error.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/main-window/AppListScanPipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
using Side = AppListScanPipeline::Side;

namespace {

// Runs one job and hands back the rows it published and whether it finished.
struct ScanRun {
    // Guards the fields below. The pipeline's answers are run by whichever thread posts them, so
    // the scan's thread writes while the test waits and reads.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<AppItem> rows;
    std::map<std::string, AppItem> verified;
    bool finished = false;
    std::optional<std::string> failure;

    // Stands after the fields its callbacks write, so they are built before it and still exist
    // while it is destroyed. Its way to post runs the work on the spot, on the posting thread.
    AppListScanPipeline pipeline{[](std::function<void()> work) { work(); }, listener()};

    AppListScanPipeline::Listener listener() {
        AppListScanPipeline::Listener l;
        l.rows = [this](Side, const AppListScanState::Request&, std::vector<AppItem> found) {
            std::lock_guard guard(lock);
            rows = std::move(found);
        };
        l.cachedUpdates = [this](Side, const AppListScanState::Request&, std::map<std::string, AppItem> found) {
            std::lock_guard guard(lock);
            verified = std::move(found);
        };
        l.finished = [this](Side, const AppListScanState::Request&, std::optional<std::string> error) {
            std::lock_guard guard(lock);
            finished = true;
            failure = std::move(error);
            changed.notify_all();
        };
        return l;
    }

    // Good for one job per ScanRun: finished is not reset, so a second call would find it true and
    // could return the first job's rows.
    std::vector<AppItem> run(AppListScanPipeline::Job job) {
        // An empty list keeps the programs that happen to run on the test machine out of the rows.
        pipeline.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
        pipeline.start({std::move(job)}, {}, AppScanner::UpdateInspections{});
        std::unique_lock guard(lock);
        // The condition is checked before the first wait, so a scan that has already ended is not
        // missed. A timeout is reported but doesn't stop the run, and the caller still gets
        // whatever rows there are.
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(120), [&] { return finished; }));
        EXPECT_FALSE(failure) << failure.value_or("");
        // The copy is made while guard still holds the lock.
        return rows;
    }
};

// Gives the first match, or null if there is none. The pointer leads into the caller's vector and
// lasts only as long as that vector is left unchanged.
const AppItem* rowNamed(const std::vector<AppItem>& rows, const std::string& name) {
    for (const auto& row : rows)
        if (row.displayName() == name) return &row;
    return nullptr;
}

// The name is the whole path, so two rows made from the same path differ only in status and
// running state, which is what the merge has to weigh.
AppItem row(const std::string& path, const std::string& status, bool running = false) {
    AppItem item;
    item.name = path;
    item.path = path;
    item.status = status;
    item.isRunning = running;
    return item;
}

}  // namespace

TEST(AppListScanPipeline, AnExternalApplicationLinkedFromAScanFolderIsListedAsLinked) {
    TempDir dir;
    const std::string applications = dir / "Applications";
    const std::string more = dir / "More Apps";
    const std::string external = dir / "External";
    makeDirectories(applications);
    makeDirectories(more);
    makeBundle(external + "/Linked Tool.app", {"com.example.linkedtool"});
    makeBundle(external + "/Loose Tool.app", {"com.example.loosetool"});
    // The link goes into the scan folder while Applications stays empty. A linked status can
    // therefore come only from judging the application against that extra folder.
    makeLink(more + "/Linked Tool.app", external + "/Linked Tool.app");

    AppListScanPipeline::Job job;
    job.side = Side::external;
    job.request = AppListScanState::Request::make(external, {more}, false);
    job.directory = external;
    job.externalDirectory = external;
    job.localAppsDirectory = applications;
    job.extraFolders = {more};
    ScanRun scan;
    const auto rows = scan.run(job);

    // Two applications judged against two local folders could give four rows. Merged by
    // application they are two, with the better judgement kept for Linked Tool.
    ASSERT_EQ(rows.size(), 2u) << "each external application is listed once";
    const AppItem* linked = rowNamed(rows, "Linked Tool.app");
    const AppItem* loose = rowNamed(rows, "Loose Tool.app");
    ASSERT_TRUE(linked && loose);
    EXPECT_EQ(linked->status, app_status::linked) << "its portal lies in the scan folder, not in Applications";
    EXPECT_EQ(loose->status, app_status::unlinked);
}

TEST(AppListScanPipeline, RowsOfOneApplicationFromSeveralLocalFoldersKeepTheBetterLinkedOne) {
    // The order of the two lists matters: gathered holds the rows of the folders judged so far,
    // next those of the folder after them, and a tie goes to gathered.
    struct Case {
        const char* what;
        std::vector<AppItem> gathered, next;
        std::string keptStatus;
        bool keptRunning;
    };
    // Status and running state are merged apart from each other. In the third case a partially
    // linked row that isn't running meets an unlinked one that is: the status stays partially
    // linked, yet the result counts as running.
    const std::vector<Case> cases{
        {"linked wins over unlinked", {row("/E/A.app", app_status::unlinked)}, {row("/E/A.app", app_status::linked)},
         app_status::linked, false},
        {"equal ranks keep the first folder's row", {row("/E/A.app", app_status::unlinked)},
         {row("/E/A.app", app_status::external)}, app_status::unlinked, false},
        {"a worse row never replaces", {row("/E/A.app", app_status::partiallyLinked)},
         {row("/E/A.app", app_status::unlinked, true)}, app_status::partiallyLinked, true},
        {"running when either was", {row("/E/A.app", app_status::unlinked, true)},
         {row("/E/A.app", app_status::linked)}, app_status::linked, true},
        // Statuses outside the external ones rank below all of them.
        {"an unlinked row displaces a row waiting to move out", {row("/E/A.app", app_status::pendingMoveOut)},
         {row("/E/A.app", app_status::unlinked)}, app_status::unlinked, false},
        {"an external row displaces an orphaned link", {row("/E/A.app", app_status::orphanedLink)},
         {row("/E/A.app", app_status::external)}, app_status::external, false},
        {"a row waiting to move out never displaces an external one", {row("/E/A.app", app_status::external)},
         {row("/E/A.app", app_status::pendingMoveOut)}, app_status::external, false},
    };
    for (const auto& c : cases) {
        const auto merged = AppListScanPipeline::mergeExternalApps(c.gathered, c.next);
        // Has to stop the test on failure, because the checks after it index the first row.
        ASSERT_EQ(merged.size(), 1u) << c.what;
        EXPECT_EQ(merged[0].status, c.keptStatus) << c.what;
        EXPECT_EQ(merged[0].isRunning, c.keptRunning) << c.what;
    }
    // The paths differ, so nothing is weighed: the gathered row keeps its place at index 0 and the
    // new one follows at index 1.
    const auto both = AppListScanPipeline::mergeExternalApps({row("/E/A.app", app_status::unlinked)},
                                                             {row("/E/B.app", app_status::linked)});
    ASSERT_EQ(both.size(), 2u) << "another application is appended";
    EXPECT_EQ(both[1].path, "/E/B.app");
}

TEST(AppListScanPipeline, TheLocalScanKeepsUpItsRecordsAndDropsRowsWhoseCaskIsGone) {
    TempDir dir;
    const std::string applications = dir / "Applications";
    makeBundle(applications + "/Kept.app", {"com.example.kept"});
    makeBundle(applications + "/Uninstalled.app", {"com.example.uninstalled"});

    AppListScanPipeline::Job job;
    job.side = Side::local;
    // No external folder is chosen here, so the local side has to work without one.
    job.request = AppListScanState::Request::make(std::nullopt, {}, false);
    job.directory = applications;
    job.localAppsDirectory = applications;
    // Handed back by the upkeep calls that take a generation, and compared below.
    job.portalGeneration = 7;

    struct Seen {
        std::mutex lock;
        std::set<std::string> refreshed;
        std::vector<uint64_t> generations;
        int presenceChecks = 0;
    };
    // The callbacks hold their own share of this record, so it lasts as long as they do, whatever
    // the order in which the test's locals go.
    auto seen = std::make_shared<Seen>();
    // Captured by reference below, so it has to be declared before scan: the pipeline and its
    // callback are then gone before the flag is.
    bool busy = false;
    ScanRun scan;
    scan.pipeline.upkeep.mayProceed = [&busy] { return !busy; };
    scan.pipeline.upkeep.refreshEntries = [seen](const std::string& path, uint64_t generation) {
        std::lock_guard guard(seen->lock);
        seen->refreshed.insert(path);
        seen->generations.push_back(generation);
    };
    // The returned paths name the rows to take off the list. The bundle itself is still on disk,
    // so its row can vanish only because of this answer.
    scan.pipeline.upkeep.reconcileHomebrew = [seen, applications](uint64_t generation) {
        std::lock_guard guard(seen->lock);
        seen->generations.push_back(generation);
        return std::set<std::string>{applications + "/Uninstalled.app"};
    };
    // Counts the call before throwing, which lets the test tell a check that failed from one that
    // was never made. ScanRun::run expects no failure, so the error must not become the scan's
    // own.
    scan.pipeline.upkeep.reconcileLocalPresence = [seen] {
        {
            std::lock_guard guard(seen->lock);
            ++seen->presenceChecks;
        }
        throw Error("Moorwick.Test", 1, "记录文件无法读取");
    };
    const auto rows = scan.run(job);

    ASSERT_EQ(rows.size(), 1u) << "the row of the uninstalled cask leaves the list; a failed check stops nothing";
    EXPECT_EQ(rows[0].displayName(), "Kept.app");
    std::lock_guard guard(seen->lock);
    // Both bundles are refreshed, including the one whose row is dropped from the published list.
    EXPECT_EQ(seen->refreshed, (std::set<std::string>{applications + "/Kept.app", applications + "/Uninstalled.app"}));
    // Three entries: one refresh for each of the two bundles and one Homebrew reconciliation. The
    // presence check takes no generation and adds none.
    EXPECT_EQ(seen->generations, (std::vector<uint64_t>{7, 7, 7})) << "every step carries the scan's generation";
    EXPECT_EQ(seen->presenceChecks, 1);
}

TEST(AppListScanPipeline, TheUpkeepStandsAsideWhileAnOperationRuns) {
    TempDir dir;
    const std::string applications = dir / "Applications";
    makeBundle(applications + "/Kept.app", {"com.example.kept"});

    AppListScanPipeline::Job job;
    job.side = Side::local;
    job.request = AppListScanState::Request::make(std::nullopt, {}, false);
    job.directory = applications;
    job.localAppsDirectory = applications;
    auto refreshed = std::make_shared<std::atomic<int>>(0);
    ScanRun scan;
    // Refuses from the start. The scan must still publish its row, since only the upkeep depends
    // on this answer.
    scan.pipeline.upkeep.mayProceed = [] { return false; };
    scan.pipeline.upkeep.refreshEntries = [refreshed](const std::string&, uint64_t) { ++*refreshed; };
    EXPECT_EQ(scan.run(job).size(), 1u);
    EXPECT_EQ(refreshed->load(), 0) << "no portal is refreshed while the program is busy";
}

TEST(AppListScanPipeline, RestoredRowsKeepTheirUpdateInformationOnlyWhileItFitsTheBundle) {
    TempDir dir;
    const std::string applications = dir / "Applications";
    makeBundle(applications + "/Same.app", {"com.example.same"});
    makeBundle(applications + "/Changed.app", {"com.example.changed"});
    AppListScanPipeline::Job job;
    job.side = Side::local;
    job.request = AppListScanState::Request::make(std::nullopt, {}, false);
    job.directory = applications;
    job.localAppsDirectory = applications;
    std::vector<AppItem> restored;
    {
        // This scan only supplies rows that carry update information. Its pipeline is gone at the
        // end of the block, before the bundle is rewritten.
        ScanRun first;
        restored = first.run(job);
    }
    ASSERT_EQ(restored.size(), 2u);
    // Without this the test could pass for the wrong reason: a row that never had update
    // information would be missing from the verified ones as well.
    for (const auto& row : restored) ASSERT_TRUE(row.updateInspection) << row.displayName();

    // Updated since the list was cached: its cached information no longer holds.
    BundleSpec newer{"com.example.changed"};
    newer.shortVersion = "2.0";
    // Written over the same path with the same identifier, so neither of these can give the change
    // away; the version is what the test alters.
    makeBundle(applications + "/Changed.app", newer);
    job.restoredRows = restored;
    ScanRun second;
    second.run(job);
    std::lock_guard guard(second.lock);
    // Two rows were restored and one bundle changed, which leaves one whose cached information may
    // be confirmed.
    ASSERT_EQ(second.verified.size(), 1u);
    EXPECT_EQ(second.verified.begin()->second.displayName(), "Same.app");

    // The restored rows stay in the job, so this flag is all that differs from the second scan,
    // and an empty answer is its doing.
    job.forceSizeRefresh = true;
    ScanRun forced;
    forced.run(job);
    std::lock_guard forcedGuard(forced.lock);
    EXPECT_TRUE(forced.verified.empty()) << "a forced refresh checks every bundle anew instead";
}

namespace {

// Runs several jobs at once and keeps each side's answers apart. Answers
// come on the scan's own threads here (no interface thread), so a listener
// may hold one side back to show what the other does meanwhile.
struct SidesRun {
    std::mutex lock;
    std::condition_variable changed;
    std::map<Side, std::vector<AppItem>> rows;
    std::map<Side, std::map<std::string, AppSizeCacheStore::Entry>> sizes;
    // Counts the calls, not the sizes: one call may bring several entries, and the tests tell both
    // apart.
    std::map<Side, int> sizePosts;
    // A count rather than a flag, so that a replaced scan posting an end of its own would show up
    // as 2.
    std::map<Side, int> finished;
    bool inspections = false;
    // Runs on the thread that published the rows and may block it. It has to be set before start,
    // as it is read without the lock.
    std::function<void(Side)> onRows;

    AppListScanPipeline pipeline{[](std::function<void()> work) { work(); }, listener()};

    AppListScanPipeline::Listener listener() {
        AppListScanPipeline::Listener l;
        l.rows = [this](Side side, const AppListScanState::Request&, std::vector<AppItem> found) {
            {
                std::lock_guard guard(lock);
                rows[side] = std::move(found);
                changed.notify_all();
            }
            // Called after the lock is given back: the hook may take the same lock, and a
            // std::mutex locked twice by one thread would hang or worse.
            if (onRows) onRows(side);
        };
        l.sizes = [this](Side side, const AppListScanState::Request&, std::map<std::string, AppSizeCacheStore::Entry> s) {
            std::lock_guard guard(lock);
            // Entries are added to those of earlier calls, so the map ends up with the sizes of
            // the whole scan however they were split into posts.
            for (auto& [id, entry] : s) sizes[side][id] = entry;
            ++sizePosts[side];
        };
        l.finished = [this](Side side, const AppListScanState::Request&, std::optional<std::string> failure) {
            std::lock_guard guard(lock);
            EXPECT_FALSE(failure) << failure.value_or("");
            ++finished[side];
            changed.notify_all();
        };
        l.inspections = [this](AppScanner::UpdateInspections) {
            std::lock_guard guard(lock);
            inspections = true;
            changed.notify_all();
        };
        return l;
    }

    void start(std::vector<AppListScanPipeline::Job> jobs) {
        pipeline.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
        pipeline.start(std::move(jobs), {}, AppScanner::UpdateInspections{});
    }

    // The condition runs with the lock held: it may read the fields freely but must not lock
    // again. False means that it still didn't hold after 60 seconds.
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), condition);
    }
};

// Both sides get the same request and the same two folders; only the side and the directory to be
// listed differ.
AppListScanPipeline::Job sideJob(Side side, const std::string& applications, const std::string& external) {
    AppListScanPipeline::Job job;
    job.side = side;
    job.request = AppListScanState::Request::make(external, {}, false);
    job.directory = side == Side::local ? applications : external;
    job.externalDirectory = external;
    job.localAppsDirectory = applications;
    return job;
}

// Each measured size is told apart by its path.
int64_t fakeBytesOf(const std::string& path) { return static_cast<int64_t>(path.size()) * 1000; }

}  // namespace

TEST(AppListScanPipeline, BothListsAreFoundAtOnceAndEachKeepsItsOwnRowsAndSizes) {
    TempDir dir;
    const std::string applications = dir / "Applications";
    const std::string external = dir / "External";
    makeBundle(applications + "/Local One.app", {"com.example.localone"});
    makeBundle(applications + "/Local Two.app", {"com.example.localtwo"});
    makeBundle(external + "/Far.app", {"com.example.far"});

    SidesRun run;
    // Neither side's rows go on until the other side has found its own:
    // one side found after the other would stall here.
    int sidesThatMetTheOther = 0;
    // Rows are stored before this hook runs, so the second side to arrive finds two keys in the
    // map and wakes the first. The counter is raised under run.lock, as both sides' threads come
    // through here.
    run.onRows = [&](Side) {
        std::unique_lock guard(run.lock);
        if (run.changed.wait_for(guard, std::chrono::seconds(20), [&] { return run.rows.size() == 2; }))
            ++sidesThatMetTheOther;
    };
    run.pipeline.measureSize = [](const std::string& path, AppScanner::AppSizeMode) { return fakeBytesOf(path); };
    run.start({sideJob(Side::local, applications, external), sideJob(Side::external, applications, external)});
    // The inspections are posted after both sides' ends: cancelling as soon
    // as both have ended would drop them as a stale pass's.
    EXPECT_TRUE(run.waitFor([&] {
        // Asks finished and not rows on purpose: indexing rows would add an empty entry for a
        // side, and the hook above takes two entries to mean that both sides have found theirs.
        return run.finished[Side::local] == 1 && run.finished[Side::external] == 1 && run.inspections;
    })) << "both sides end, then the update inspections of both come back";
    // Also needed because the callbacks use locals declared after run, which are destroyed before
    // it.
    run.pipeline.cancel();  // waits for the worker to post its last answer

    std::lock_guard guard(run.lock);
    ASSERT_EQ(run.finished[Side::local], 1);
    ASSERT_EQ(run.finished[Side::external], 1);
    EXPECT_EQ(sidesThatMetTheOther, 2) << "the two lists were scanned one after the other";
    ASSERT_EQ(run.rows[Side::local].size(), 2u);
    ASSERT_EQ(run.rows[Side::external].size(), 1u);
    EXPECT_TRUE(rowNamed(run.rows[Side::local], "Local One.app") && rowNamed(run.rows[Side::local], "Local Two.app"));
    EXPECT_EQ(run.rows[Side::external][0].displayName(), "Far.app");
    EXPECT_EQ(run.rows[Side::external][0].status, app_status::unlinked);
    for (Side side : {Side::local, Side::external}) {
        // Sizes are keyed by row id. Equal counts, with each row's id found below, mean that no
        // size of the other side has strayed into this map.
        ASSERT_EQ(run.sizes[side].size(), run.rows[side].size());
        for (const auto& row : run.rows[side]) {
            ASSERT_TRUE(run.sizes[side].count(row.id())) << row.path;
            const auto& entry = run.sizes[side].at(row.id());
            // The expected size is the length of the path times 1000, so a path of 40 characters
            // must come back as 40000 bytes.
            EXPECT_EQ(entry.bytes, fakeBytesOf(row.path)) << row.path;
            EXPECT_FALSE(entry.isLocalPortal);
            EXPECT_TRUE(entry.mtime) << row.path;
        }
    }
}

TEST(AppListScanPipeline, UpToFourSizesAreMeasuredAtOnceAndNoMore) {
    TempDir dir;
    const std::string applications = dir / "Applications";
    // Two more bundles than may be measured at once, so that some have to wait for a free place.
    for (const char* name : {"A", "B", "C", "D", "E", "F"})
        makeBundle(applications + "/" + name + ".app", {std::string("com.example.") + name});

    SidesRun run;
    std::mutex gate;
    std::condition_variable gateChanged;
    int inFlight = 0;
    int peak = 0;
    run.pipeline.measureSize = [&](const std::string& path, AppScanner::AppSizeMode) {
        std::unique_lock guard(gate);
        // The fourth walk to enter raises peak to 4 and lets the three before it go on. The fifth
        // and sixth find peak at 4 already and pass the first wait at once.
        peak = std::max(peak, ++inFlight);
        gateChanged.notify_all();
        // Held until four walks run together; one walk at a time never gets there.
        gateChanged.wait_for(guard, std::chrono::seconds(20), [&] { return peak >= 4; });
        // A little longer, so that a fifth walk started too early is seen.
        gateChanged.wait_for(guard, std::chrono::milliseconds(200), [&] { return peak > 4; });
        // The wait has taken the gate again by the time it returns, so the count is lowered under
        // the same lock that raised it.
        --inFlight;
        return fakeBytesOf(path);
    };
    run.start({sideJob(Side::local, applications, dir / "External")});
    ASSERT_TRUE(run.waitFor([&] { return run.finished[Side::local] == 1; }));
    // Nothing may still be measuring when the gate and the counters go, and they go before run
    // does.
    run.pipeline.cancel();

    std::lock_guard guard(run.lock);
    std::lock_guard gateGuard(gate);
    EXPECT_EQ(peak, 4);
    ASSERT_EQ(run.sizes[Side::local].size(), 6u) << "every row is measured, the last two as places free up";
    // The listener runs as part of the post itself, so each size has been taken before the next is
    // ready and none has to be joined with another.
    EXPECT_EQ(run.sizePosts[Side::local], 6) << "a window that keeps up is told each size as it is measured";
    for (const auto& row : run.rows[Side::local])
        EXPECT_EQ(run.sizes[Side::local].at(row.id()).bytes, fakeBytesOf(row.path)) << row.path;
}

// The window is told a size as soon as it is measured; while it has not yet
// taken the last sizes it was sent, the sizes measured meanwhile wait and go
// together, so a busy interface thread never has a queue of them.
TEST(AppListScanPipeline, SizesMeasuredWhileTheWindowIsBusyGoTogetherInOnePost) {
    TempDir dir;
    const std::string applications = dir / "Applications";
    for (const char* name : {"A", "B", "C", "D", "E", "F"})
        makeBundle(applications + "/" + name + ".app", {std::string("com.example.") + name});

    // The test's own thread is the interface thread: it runs what is posted, in order.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    // Counts what was ever queued and doesn't fall when work is taken out, so a rise of 2 means
    // two new posts.
    int posts = 0;
    bool released = false;  // the walks after the first may end
    bool finished = false;
    std::vector<std::set<std::string>> sizePosts;
    std::vector<AppItem> rows;
    AppListScanPipeline::Listener l;
    l.rows = [&](Side, const AppListScanState::Request&, std::vector<AppItem> found) { rows = std::move(found); };
    l.sizes = [&](Side, const AppListScanState::Request&, std::map<std::string, AppSizeCacheStore::Entry> s) {
        std::set<std::string> ids;
        for (const auto& [id, entry] : s) ids.insert(id);
        sizePosts.push_back(ids);
        // Only the first call plays the busy window; a later one records its sizes and returns.
        if (sizePosts.size() > 1) return;
        // Busy with the first size: the other walks end now, and the window
        // takes nothing until the scan has posted its last sizes and its end.
        std::unique_lock guard(lock);
        // Read under the same lock that releases the walks, so none of their posts can slip in
        // uncounted. If 3 posts had been made by then, the wait ends at 5: the joined sizes and
        // the scan's end.
        const int before = posts;
        released = true;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return posts >= before + 2; }));
    };
    l.finished = [&](Side, const AppListScanState::Request&, std::optional<std::string> failure) {
        EXPECT_FALSE(failure) << failure.value_or("");
        finished = true;
    };
    // Unlike in the other tests, posting only queues the work. The listener's calls therefore run
    // on the test's thread, and rows, sizePosts and finished need no lock.
    AppListScanPipeline pipeline(
        [&](std::function<void()> work) {
            std::lock_guard guard(lock);
            queue.push_back(std::move(work));
            ++posts;
            changed.notify_all();
        },
        l);
    pipeline.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
    pipeline.measureSize = [&](const std::string& path, AppScanner::AppSizeMode) {
        // Only A.app is measured without waiting. It must be among the first walks to start: if
        // the held ones took up every place, no first size could arrive to release them.
        if (path.find("/A.app") == std::string::npos) {
            std::unique_lock guard(lock);
            EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return released; })) << path;
        }
        return fakeBytesOf(path);
    };
    pipeline.start({sideJob(Side::local, applications, dir / "External")}, {}, AppScanner::UpdateInspections{});
    while (!finished) {
        std::function<void()> work;
        {
            // The lock covers just the taking of the work, which runs after the block. The size
            // callback takes this lock itself, and the scan needs it to post.
            std::unique_lock guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return !queue.empty(); }));
            work = std::move(queue.front());
            queue.pop_front();
        }
        work();
    }
    pipeline.cancel();

    ASSERT_EQ(rows.size(), 6u);
    ASSERT_EQ(sizePosts.size(), 2u) << "the first size alone, then all that came while the window was busy";
    const AppItem* first = rowNamed(rows, "A.app");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sizePosts[0], std::set<std::string>{first->id()}) << "the first size is not held back for others";
    // Six bundles less the one sent ahead: the other five arrive in one call, with the first not
    // sent again.
    EXPECT_EQ(sizePosts[1].size(), 5u);
    EXPECT_FALSE(sizePosts[1].count(first->id()));
}

TEST(AppListScanPipeline, CancellingAScanStopsItsMeasurementsAndPostsNothingMore) {
    TempDir dir;
    const std::string applications = dir / "Applications";
    // One bundle more than the four places, so a walk is left waiting that a faulty cancellation
    // would let start.
    for (const char* name : {"A", "B", "C", "D", "E"})
        makeBundle(applications + "/" + name + ".app", {std::string("com.example.") + name});

    SidesRun run;
    std::atomic<int> started{0};
    std::atomic<int> sawCancel{0};
    run.pipeline.measureSize = [&](const std::string&, AppScanner::AppSizeMode) -> int64_t {
        // The walk then stays in its loop until it is cancelled, or for about 20 seconds (4000
        // steps of 5 ms), so no place frees up by itself before the cancellation.
        ++started;
        // Each walk runs in its own thread: it must still see the scan's cancellation.
        for (int i = 0; i < 4000 && !TaskContext::isTaskCancelled(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (TaskContext::isTaskCancelled()) ++sawCancel;
        return 1;
    };
    run.start({sideJob(Side::local, applications, dir / "External")});
    ASSERT_TRUE(run.waitFor([&] { return run.rows.count(Side::local) > 0; }));
    // Polled because the walks signal nothing when they start. The limit of about 10 seconds is
    // shorter than the walks' own, so the first ones are still inside when the count is checked.
    for (int i = 0; i < 2000 && started.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(started.load(), 4);
    run.pipeline.cancel();  // returns once every walk has ended

    std::lock_guard guard(run.lock);
    EXPECT_EQ(started.load(), 4) << "no walk starts after the cancellation";
    EXPECT_EQ(sawCancel.load(), 4);
    // Each of the four walks did return a size after it was cancelled, so an empty map means that
    // the pipeline discarded them.
    EXPECT_TRUE(run.sizes[Side::local].empty()) << "sizes of a cancelled scan are dropped";
    EXPECT_EQ(run.finished[Side::local], 0);
    EXPECT_FALSE(run.inspections);
}

TEST(AppListScanPipeline, ANewScanReplacesARunningOneAtOnceAndTheOldOneWindsDownBesideIt) {
    TempDir dir;
    const std::string slowFolder = dir / "Slow";
    const std::string quickFolder = dir / "Quick";
    makeBundle(slowFolder + "/Slow.app", {"com.example.slow"});
    makeBundle(quickFolder + "/Quick.app", {"com.example.quick"});

    SidesRun run;
    std::mutex gate;
    std::condition_variable gateChanged;
    // These flags are shared with the measuring threads and are read and written under gate.
    bool slowEntered = false, released = false, slowReturned = false, slowSawCancel = false;
    // The slow scan's walk ignores its cancellation until the test lets it
    // go, as a walk deep in a large bundle would; the limit only keeps a
    // regression from hanging the suite.
    run.pipeline.measureSize = [&](const std::string& path, AppScanner::AppSizeMode) -> int64_t {
        // The quick scan's path leaves here without touching the gate, so it can finish while the
        // slow walk is held.
        if (path.find("/Slow/") == std::string::npos) return fakeBytesOf(path);
        std::unique_lock guard(gate);
        slowEntered = true;
        gateChanged.notify_all();
        gateChanged.wait_for(guard, std::chrono::seconds(60), [&] { return released; });
        // Asked only after the release, when the second start has long taken place, so it tells
        // whether that start cancelled this walk.
        slowSawCancel = TaskContext::isTaskCancelled();
        slowReturned = true;
        return 1;
    };
    run.start({sideJob(Side::local, slowFolder, dir / "External")});
    {
        // The second scan must not start before the slow walk is inside its measurement; otherwise
        // the first scan might be stopped earlier and there would be nothing left to wind down.
        std::unique_lock guard(gate);
        ASSERT_TRUE(gateChanged.wait_for(guard, std::chrono::seconds(60), [&] { return slowEntered; }));
    }

    run.start({sideJob(Side::local, quickFolder, dir / "External")});
    {
        std::lock_guard guard(gate);
        // A start that waited for the old scan would return only after the walk's 60 second limit,
        // and slowReturned would be true by now.
        EXPECT_FALSE(slowReturned) << "the replacing scan started without waiting for the replaced one";
    }
    ASSERT_TRUE(run.waitFor([&] { return run.finished[Side::local] == 1; }));
    {
        std::lock_guard guard(run.lock);
        ASSERT_EQ(run.rows[Side::local].size(), 1u);
        EXPECT_EQ(run.rows[Side::local][0].displayName(), "Quick.app");
        EXPECT_EQ(run.sizes[Side::local].size(), 1u) << "only the new scan's size arrives";
    }
    // The replaced scan still counts, because its walk is held at the gate until the release
    // below.
    EXPECT_EQ(run.pipeline.windingDown(), 1u);

    {
        std::lock_guard guard(gate);
        // Has to come before the cancel, which waits for this walk: without the release it would
        // sit there until the walk's limit ran out.
        released = true;
    }
    gateChanged.notify_all();
    run.pipeline.cancel();  // waits for the replaced scan as well
    EXPECT_EQ(run.pipeline.windingDown(), 0u);
    std::lock_guard guard(run.lock);
    EXPECT_TRUE(slowSawCancel) << "the replaced scan was cancelled";
    // Checked after the old scan has ended completely, so a late answer from it would already have
    // been counted.
    EXPECT_EQ(run.finished[Side::local], 1) << "and posted no end of its own";
    EXPECT_EQ(run.sizes[Side::local].size(), 1u) << "nor its size";
}
