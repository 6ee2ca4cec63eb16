// The data screen's model without widgets, in a world of its own through the
// real scanner, size caches, journal and task center: when it scans and what
// it stops, what each scan publishes and keeps, the checks before a data
// job, the claims of a job, and the requests the operations leave for the
// person to answer.
#include "core/jobs/SystemUptime.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/sizes/MemoryDirectorySizeCache.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/ui/DataDirsFixture.hpp"
#include "ui/data-directories/DataDirsView.hpp"
#include "ui/kit/WarningSheetModel.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

using namespace moorwick;
using namespace moorwick::test;

namespace {

const std::string library = worldHome + "/Library";

// Returns a pointer into the vector, or null when no row has the path. It stays valid only while
// the vector is unchanged, so the tests look a row up again after a scan and assert it before use.
const DataDirItem* rowAt(const std::vector<DataDirItem>& items, const std::string& path) {
    for (const auto& item : items)
        if (item.path == path) return &item;
    return nullptr;
}

// The buffer starts zeroed, so a path that cannot be read gives time zero instead of an undefined
// value.
struct timespec changedAt(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

class DataDirsScreenTest : public DataDirsFixture {
protected:
    // The screen on the tool folders' tab once its first scan is done.
    DataDirsScreen& toolsScreen(DataDirsScreen::Services services) {
        // The tab is chosen before the screen appears, so the first scan is the tool folders' own;
        // drain() lets it finish before the test goes on.
        auto& s = makeScreen(std::move(services));
        s.setSelectedTab(DataDirsTab::toolDirs);
        s.appear();
        drain();
        return s;
    }
    // Fills in the row only and puts nothing on disk. Status, size and isMigratable keep their
    // defaults, so a test sets the ones its case depends on.
    static DataDirItem toolFolder(const std::string& name) {
        DataDirItem tool;
        tool.name = name;
        tool.path = worldHome + "/" + name;
        tool.type = DataDirType::dotFolder;
        return tool;
    }
};

}  // namespace

TEST_F(DataDirsScreenTest, TheFirstOpeningLoadsOnlyItsTabAndSwitchesKeepTheirOwnFilters) {
    // The only file below .npm, so its 3000 bytes are the folder's expected size.
    put(worldHome + "/.npm/_cacache/index", std::string(3000, 'x'));
    auto& s = makeScreen();
    s.appear();
    drain();
    EXPECT_TRUE(s.state().hasOpenedAppDirs);
    EXPECT_FALSE(s.state().hasOpenedToolDirs);
    EXPECT_TRUE(s.state().dotFolderItems.empty()) << "no tool scan for the app-data tab";
    EXPECT_FALSE(s.state().isScanning);

    s.setSelectedTab(DataDirsTab::toolDirs);
    // Waits for the rows as well as for the flag: the flag alone may still be false before the new
    // scan has started.
    ASSERT_TRUE(settle([&] { return !s.state().isScanning && !s.state().dotFolderItems.empty(); }));
    const DataDirItem* npm = rowAt(s.state().dotFolderItems, worldHome + "/.npm");
    ASSERT_TRUE(npm);
    EXPECT_EQ(npm->sizeBytes, 3000);

    // Another tab clears the summary navigation; the same tab activated again keeps it.
    s.state().summaryFilter = DataDirTree::SummaryFilter::linked;
    // Leaving the page also ends the scanning state; coming back to the same tab must not count as
    // a change of tab.
    s.setActive(false);
    EXPECT_FALSE(s.state().isVisible);
    EXPECT_FALSE(s.state().isScanning);
    s.setActive(true);
    EXPECT_EQ(s.state().summaryFilter, DataDirTree::SummaryFilter::linked);
    // Kept to show that the switch replaces the token. A scan that was started under the old one
    // can then be told from a current scan when it delivers.
    const std::string toolToken = s.state().dotFolderScanToken;
    s.setSelectedTab(DataDirsTab::appDirs);
    EXPECT_FALSE(s.state().summaryFilter);
    EXPECT_NE(s.state().dotFolderScanToken, toolToken) << "a tool scan still running delivers nothing";
    // The switch may have started work; it is left to end before the test does.
    drain();
}

TEST_F(DataDirsScreenTest, AVolumeMountedWhileBusyReloadsOnceTheBusyPeriodEnds) {
    auto& s = makeScreen();
    s.appear();
    drain();
    // Opens the busy period; the matching end below closes it, and that end is what releases the
    // deferred reload.
    operations.beginBackgroundWork();
    drain();
    // Taken after the busy period has begun and settled, so a refresh caused by the beginning is
    // not mistaken for one caused by the volume.
    const std::string before = s.state().recordRefreshToken;
    volumes.post("NSWorkspaceDidMountNotification", "/Volumes/Other");
    drain();
    // The notification is not lost while busy: it leaves this flag, which the end of the period
    // acts on.
    EXPECT_TRUE(s.state().deferredTabReloadAfterBusy);
    EXPECT_EQ(s.state().recordRefreshToken, before) << "nothing reloads while busy";
    operations.endBackgroundWork();
    // The flag is cleared when the reload is taken up, so the token is compared only after this
    // wait.
    ASSERT_TRUE(settle([&] { return !s.state().deferredTabReloadAfterBusy; }));
    EXPECT_NE(s.state().recordRefreshToken, before);
    drain();
}

TEST_F(DataDirsScreenTest, TheRefreshButtonEmptiesTheApplicationDataSizeCaches) {
    auto& s = makeScreen();
    s.appear();
    drain();
    // The entry is merged under the current epoch and confirmed by the next check; without that,
    // an empty cache at the end would prove nothing.
    appDataCache->merge({{"id", "/x", "/x", 5, ToolDirectorySizeCacheStore::Date::clock::now()}}, appDataCache->currentEpoch());
    ASSERT_EQ(appDataCache->load().entries.size(), 1u);
    s.refreshRequested();
    // Checked before drain(): the cache is emptied within the call itself, before a new scan has
    // had time to fill it again.
    EXPECT_TRUE(appDataCache->load().entries.empty());
    drain();
}

TEST_F(DataDirsScreenTest, AnApplicationsFoldersAreShownMeasuredSummedAndKeptForTheNextVisit) {
    const AppItem app = makeApp("Inkwell", "com.example.inkwell");
    auto& s = makeScreen();
    // The list is set before the page appears, so the application is known when it is selected.
    s.setLocalApps({app});
    s.appear();
    std::vector<std::vector<DataDirItem>> completions;
    s.selectApp(app);
    ASSERT_TRUE(settle([&] { return !s.state().isScanning; }));
    const std::string support = library + "/Application Support/Inkwell";
    const DataDirItem* row = rowAt(s.state().libraryItems, support);
    ASSERT_TRUE(row);
    // The two files of the support folder add up to 12,288 bytes.
    EXPECT_EQ(row->sizeBytes, 4096 + 8192);
    EXPECT_TRUE(row->size);
    ASSERT_TRUE(s.state().appDataSizeSummaries.count(app.id()));
    // The application's sum also takes in a 2048-byte file outside the support folder, so it is at
    // least 14,336. It is a lower bound because folders found elsewhere may add to it.
    EXPECT_GE(s.state().appDataSizeSummaries.at(app.id()).localBytes, 4096 + 8192 + 2048);
    // Snapshots are kept under the application's path, while the size summaries use its id.
    ASSERT_EQ(s.state().appDataScanCache.snapshots.count(app.path), 1u);

    // A second scan started at once drops the first; the cache answers the next visit.
    s.scans().scanLibraryDirs(app, false, false, [&](const std::vector<DataDirItem>& items) { completions.push_back(items); });
    // Started before the first scan has delivered. The callback of the first is dropped, not
    // called with a partial list, so just one list arrives.
    s.scans().scanLibraryDirs(app, true, false, [&](const std::vector<DataDirItem>& items) { completions.push_back(items); });
    drain();
    ASSERT_EQ(completions.size(), 1u);
    // The completion receives the same rows that were published to the state.
    EXPECT_EQ(completions.front(), s.state().libraryItems);
    EXPECT_FALSE(s.state().isScanning);

    // The journal changed: the cache no longer answers, the scan runs again
    // under the journal's new revision.
    const uint64_t before = operations.recordsRevision();
    NotificationCenter::defaultCenter().post(notification_name::recordsDidChange);
    // Checked without waiting: the revision rises while the notification is being posted.
    ASSERT_GT(operations.recordsRevision(), before);
    // The old snapshot already meets the first two conditions; only the revision inside it shows
    // that a new scan has replaced it.
    EXPECT_TRUE(settle([&] {
        const auto& snapshots = s.state().appDataScanCache.snapshots;
        return !s.state().isScanning && snapshots.count(app.path) &&
               snapshots.at(app.path).context.recordsRevision == operations.recordsRevision();
    }));
    drain();
}

TEST_F(DataDirsScreenTest, WithoutFullDiskAccessThePaneAndFiguresAreEmptiedAndNothingCompletes) {
    const AppItem app = makeApp("Inkwell", "com.example.inkwell");
    auto services = this->services();
    // Replaces the access check before the screen is made, since the screen takes its services
    // over at that point.
    services.fullDiskAccess = [] { return LaunchReadinessChecker::FullDiskAccessState::denied; };
    auto& s = makeScreen(services);
    s.appear();
    // A figure left from before, so that the empty map below shows it was cleared and not just
    // never filled.
    s.state().appDataSizeSummaries[app.id()] = {1, 0, false, false, false};
    bool completed = false;
    s.scans().scanLibraryDirs(app, true, false, [&](const std::vector<DataDirItem>&) { completed = true; });
    drain();
    EXPECT_TRUE(s.state().appDataPermissionIncomplete);
    EXPECT_TRUE(s.state().libraryItems.empty());
    EXPECT_TRUE(s.state().appDataSizeSummaries.empty());
    EXPECT_FALSE(s.state().isScanning);
    // The completion is not called when the scan is refused, so a caller must not rely on it to
    // end its own waiting state.
    EXPECT_FALSE(completed);
}

TEST_F(DataDirsScreenTest, ToolSizesAreKeptAndTheCacheIsNotRewrittenWhenNothingWasMeasured) {
    // The row and the cache entry belong to the registry folder inside .cargo, not to .cargo
    // itself.
    put(worldHome + "/.cargo/registry/crate", std::string(5000, 'r'));
    auto& s = makeScreen();
    s.setSelectedTab(DataDirsTab::toolDirs);
    s.appear();
    ASSERT_TRUE(settle([&] { return !s.state().isScanning && !s.state().dotFolderItems.empty(); }));
    // The rows may be published before the cache is written, so the time of the file is read only
    // after the remaining work has ended.
    drain();
    const std::string file = toolCache->filePath();
    ASSERT_TRUE(toolCache->load().entries.count(worldHome + "/.cargo/registry"));
    const auto written = changedAt(file);
    // Finds the size of the folder in the cache, so there is nothing new to save.
    s.scans().scanDotFolders(false);
    ASSERT_TRUE(settle([&] { return !s.state().isScanning; }));
    drain();
    const auto again = changedAt(file);
    // Both parts of the time are compared, because a second write within the same second would
    // leave tv_sec unchanged.
    EXPECT_TRUE(written.tv_sec == again.tv_sec && written.tv_nsec == again.tv_nsec) << "nothing measured, nothing saved";
    const DataDirItem* cargo = rowAt(s.state().dotFolderItems, worldHome + "/.cargo/registry");
    ASSERT_TRUE(cargo);
    // The size is still there after a scan that measured nothing; it was taken from the cache.
    EXPECT_EQ(cargo->sizeBytes, 5000);
}

TEST_F(DataDirsScreenTest, TheApplicationListIsMeasuredOnceAndAgainAfterABusyPeriod) {
    const AppItem app = makeApp("Inkwell", "com.example.inkwell");
    auto& s = makeScreen();
    s.appear();
    // Setting the list on a visible page is enough to start the measurement; the test asks for no
    // scan itself.
    s.setLocalApps({app});
    ASSERT_TRUE(settle([&] { return s.state().completedBatchSizedAppIDs.count(app.id()) == 1; }));
    EXPECT_TRUE(s.state().appDataSizeSummaries.count(app.id()));
    // The recorded signals begin with true and end with false, so a listener is told of the start
    // and of the end.
    EXPECT_EQ(batchSizing.front(), true);
    EXPECT_EQ(batchSizing.back(), false);
    // The same task after the call means that no new measurement was started, which the figures
    // alone would not show.
    const auto task = s.state().appListSizeTask;
    s.scans().scanAppListSizes(false);
    EXPECT_EQ(s.state().appListSizeTask, task) << "a complete measurement is not repeated";

    operations.beginBackgroundWork();
    drain();
    // Even with true, the scan does not start during a busy period; it leaves a request to resume
    // instead.
    s.scans().scanAppListSizes(true);
    EXPECT_TRUE(s.state().appListSizeNeedsResume);
    EXPECT_FALSE(s.state().isBatchSizingApps);
    operations.endBackgroundWork();
    // Waits for both: the resume flag is cleared when the measurement is taken up, and the other
    // one when it has ended.
    ASSERT_TRUE(settle([&] { return !s.state().appListSizeNeedsResume && !s.state().isBatchSizingApps; }));
    drain();
}

TEST_F(DataDirsScreenTest, AJobClaimsItsFoldersItsApplicationAndItsKeys) {
    const AppItem app = makeApp("Inkwell", "com.example.inkwell");
    auto& s = makeScreen();
    s.appear();
    s.selectApp(app);
    drain();
    DataDirItem item;
    item.name = "Inkwell";
    item.path = library + "/Application Support/Inkwell";
    item.linkedDestination = "/Volumes/Ext/Inkwell";
    // A member folder lies inside the item but is claimed by its own path too, as the loop over
    // the claimed paths checks.
    DataDirItem member;
    member.path = item.path + "/msg";
    item.weChatSplitMembers = {member};
    // Atomic because the work runs as a job and may set it from another thread than the one
    // reading it here.
    std::atomic<bool> ran{false};
    s.jobs().submitDataTask(item, "迁移数据", {"/Volumes/Ext/Application Support/Inkwell"}, std::nullopt, true, true,
                     std::nullopt, {}, [&](DataTransferProgress&) -> std::optional<std::string> {
                         ran = true;
                         return std::nullopt;
                     });
    ASSERT_TRUE(settle([&] { return jobFinished(onlyJob()); }));
    const auto job = onlyJob();
    EXPECT_TRUE(ran);
    // The title joins the operation's name and the item's name.
    EXPECT_EQ(job->title(), "迁移数据 · Inkwell");
    EXPECT_EQ(job->category, MigrationCategory::appData);
    // The application is claimed by its bundle identifier as well as by its path, so another job
    // for the same application meets the claim even when it touches other folders.
    EXPECT_EQ(job->resources.keys, (std::set<std::string>{"apfs-layout", "application:com.example.inkwell"}));
    // The claim covers the folder, its member, the place its link leads to and the application's
    // bundle.
    for (const auto& path : {item.path, member.path, std::string("/Volumes/Ext/Inkwell"), app.path})
        EXPECT_TRUE(job->resources.paths.count(path)) << path;
    EXPECT_FALSE(job->resources.subjectPaths.count(app.path)) << "the application is claimed, not the subject";
    // The item carries no recovery operation, so none is claimed.
    EXPECT_EQ(job->resources.dataOperationIDs, std::set<std::string>{});
}

TEST_F(DataDirsScreenTest, AJobIsRefusedWhileItsApplicationRuns) {
    const AppItem app = makeApp("Inkwell", "com.example.inkwell");
    auto services = this->services();
    // The application is captured by value, so the service does not depend on a local variable of
    // the test.
    services.runningApplications = [app] {
        workspace::RunningApplication running;
        running.processID = 4242;
        running.bundlePath = app.path;
        running.bundleIdentifier = "com.example.inkwell";
        return std::vector<workspace::RunningApplication>{running};
    };
    auto& s = makeScreen(services);
    s.appear();
    s.selectApp(app);
    drain();
    DataDirItem item;
    item.name = "Inkwell";
    item.path = library + "/Application Support/Inkwell";
    s.jobs().submitDataTask(item, "还原「Inkwell」", {}, std::nullopt, false, true, std::nullopt, {},
                     [](DataTransferProgress&) { return std::optional<std::string>(); });
    drain();
    // The refusal comes before the job is submitted: the task center stays empty and the reason is
    // left in the error state. The message uses the file name of the bundle, "Inkwell.app".
    EXPECT_TRUE(center->jobs().empty());
    EXPECT_TRUE(s.state().showError);
    EXPECT_EQ(s.state().errorMessage, "「Inkwell.app」正在运行中，请先退出应用。");
}

TEST_F(DataDirsScreenTest, TheAssociatedApplicationIsAskedToQuitAndTheOperationContinuesOrWaits) {
    const AppItem app = makeApp("Inkwell", "com.example.inkwell");
    // State shared by the two services below. The mutex lets them be called from different
    // threads, and the shared pointer keeps the state alive as long as a service still holds it.
    struct Running {
        std::mutex mutex;
        std::vector<workspace::RunningApplication> apps;
        bool quits = true;
        int requests = 0;
    };
    auto running = std::make_shared<Running>();
    workspace::RunningApplication process;
    process.processID = 4242;
    process.bundlePath = app.path;
    process.bundleIdentifier = "com.example.inkwell";
    auto services = this->services();
    services.runningApplications = [running] {
        std::lock_guard lock(running->mutex);
        return running->apps;
    };
    // In the quitting round the list is emptied, so the next look at the running applications
    // finds none. In the other round the request is only counted and the process stays.
    services.quitApplication = [running](const workspace::RunningApplication&) {
        std::lock_guard lock(running->mutex);
        ++running->requests;
        if (running->quits) running->apps.clear();
    };
    auto& s = makeScreen(services);
    s.appear();
    s.selectApp(app);
    drain();
    DataDirItem item;
    item.name = "Inkwell";
    item.path = library + "/Application Support/Inkwell";

    // False means that no question was put, since no application is in the way.
    EXPECT_FALSE(s.jobs().requestAssociatedAppExit(item, std::nullopt, true, std::nullopt, [] {})) << "nothing runs";
    for (bool quits : {true, false}) {
        running->apps = {process};
        running->quits = quits;
        int continued = 0;
        // True means that the question now stands and the continuation waits for the answer.
        ASSERT_TRUE(s.jobs().requestAssociatedAppExit(item, std::nullopt, true, std::nullopt, [&] { ++continued; }));
        ASSERT_TRUE(s.state().confirmRequest);
        EXPECT_EQ(s.state().confirmRequest->title, "先退出关联应用");
        EXPECT_EQ(s.state().confirmRequest->intro,
                  "「Inkwell.app」正在使用这些数据。Moorwick 将请求它正常退出，退出后继续本次操作。");
        // Answering takes the first question away, so the one that is waited for below must be a
        // new one.
        press(s.state().confirmRequest, "退出应用并继续");
        if (quits) {
            ASSERT_TRUE(settle([&] { return continued == 1; }));
            EXPECT_FALSE(s.state().confirmRequest);
        } else {
            // Eight seconds pass; then the user may continue anyway.
            ASSERT_TRUE(settle([&] { return s.state().confirmRequest.has_value(); }));
            EXPECT_EQ(s.state().confirmRequest->title, "等待应用退出");
            // The second question does not continue the operation by itself; it waits for the
            // answer.
            EXPECT_EQ(continued, 0);
            press(s.state().confirmRequest, "继续");
            // Checked without waiting: the continuation runs within the press.
            EXPECT_EQ(continued, 1);
        }
    }
    // One request in each of the two rounds; continuing despite the running application does not
    // ask it to quit again.
    EXPECT_EQ(running->requests, 2);
}

TEST_F(DataDirsScreenTest, WritersStopTheOperationUnlessThePersonClearsThem) {
    auto services = this->services();
    // The answers are used in order: the first panel refuses, the second allows.
    std::vector<bool> answers{false, true};
    int panels = 0;
    bool failDetection = false;
    services.detectWriters = [&](const std::string&) -> std::vector<WriterProcess> {
        // Stands for a check that could not be carried out, which is different from a check that
        // found no writer.
        if (failDetection) throw DataOperationSafetyFailure::inspection("lsof");
        WriterProcess p;
        p.pid = 77;
        p.name = "Writer";
        return {p};
    };
    services.presentWriters = [&](const std::string&, std::vector<WriterProcess> processes, std::function<void(bool)> answer) {
        ASSERT_EQ(processes.size(), 1u);
        // The counter picks the answer and afterwards tells how many panels were shown.
        answer(answers[static_cast<size_t>(panels++)]);
    };
    auto& s = makeScreen(services);
    s.appear();
    int proceeded = 0;
    // In round 0 the answer is false and the count stays 0; in round 1 it is true and the count
    // becomes 1. The expected value is therefore i in both.
    for (int i = 0; i < 2; ++i) {
        s.jobs().guardNoWriters("/Users/tester/Library/Caches/x", [&] { ++proceeded; });
        drain();
        EXPECT_EQ(proceeded, i) << "panel answer " << i;
    }
    failDetection = true;
    s.jobs().guardNoWriters("/Users/tester/Library/Caches/x", [&] { ++proceeded; });
    drain();
    // A failed check counts as a reason to stop: the operation does not go on, and the message
    // names the folder.
    EXPECT_EQ(proceeded, 1);
    EXPECT_EQ(s.state().errorMessage, "无法检查目录是否被占用，已停止迁移：/Users/tester/Library/Caches/x");

    // A restore whose data is on a drive that is not connected names that
    // drive; the folder is not looked at, nor blamed.
    s.dismissError();
    // Detection works again, so an unchanged panel count below means that it was not reached, not
    // that it failed.
    failDetection = false;
    // The last argument is the place the data would come back from. The drive's name is the part
    // of this path after /Volumes, and the folder's name in the message is its last part.
    s.jobs().guardNoWriters(library + "/Caches/Inkwell", [&] { ++proceeded; },
                                         "/Volumes/Moorwick Absent Drive/Caches/Inkwell");
    drain();
    EXPECT_EQ(proceeded, 1);
    EXPECT_EQ(panels, 2) << "no writer was looked for";
    EXPECT_EQ(s.state().errorMessage, "「Inkwell」在外部存储「Moorwick Absent Drive」上，它现在没有连接。请连接后重试。");
}

TEST_F(DataDirsScreenTest, TheTargetOfAMoveByLinkAndTheNormalizedPlaceOfALink) {
    auto& s = makeScreen();
    auto item = [](const std::string& path, DataDirType type) {
        DataDirItem i;
        i.path = path;
        i.type = type;
        return i;
    };
    const std::string root = "/Volumes/Ext/Base";
    // The category folder and the folder's own name are kept below the chosen root; the Library
    // part of the path is not.
    EXPECT_EQ(s.links().suggestedDestinationPath(item(library + "/Caches/com.example", DataDirType::caches), root),
              root + "/Caches/com.example");
    // Only the root and the slash after it are compared, so the test leaves open where below the
    // root a tool folder is placed.
    EXPECT_EQ(s.links().suggestedDestinationPath(item(worldHome + "/.npm", DataDirType::dotFolder), root).substr(0, root.size() + 1),
              root + "/");
    // This path is not in the Library, so its type gives the category folder, Logs, and its last
    // part gives the name.
    EXPECT_EQ(s.links().suggestedDestinationPath(item("/opt/data/thing", DataDirType::logs), root), root + "/Logs/thing");

    const DataDirItem support = item(library + "/Application Support/Foo", DataDirType::applicationSupport);
    // With no drive chosen, the normalized place stays on the link's own volume; only the extra
    // Library level before the category is taken out.
    EXPECT_EQ(s.links().normalizedManagementDestination(support, "/Volumes/X/Base/Library/Application Support/Foo"),
              "/Volumes/X/Base/Application Support/Foo");
    // A place that does not have this layout is returned unchanged, as is the tool folder's below.
    EXPECT_EQ(s.links().normalizedManagementDestination(support, "/Volumes/X/Elsewhere/Foo"), "/Volumes/X/Elsewhere/Foo");
    EXPECT_EQ(s.links().normalizedManagementDestination(item(worldHome + "/.npm", DataDirType::dotFolder), "/Volumes/X/npm"),
              "/Volumes/X/npm");
    // From here on a drive is chosen, and the normalized place is built below it instead of
    // following the volume the link leads to.
    s.setExternalDrivePath(root);
    EXPECT_EQ(s.links().normalizedManagementDestination(support, "/Volumes/X/Elsewhere/Foo"), root + "/Application Support/Foo");
    drain();
}

TEST_F(DataDirsScreenTest, RequestsThatStopBeforeAnyJob) {
    auto& s = makeScreen();
    s.appear();
    drain();
    DataDirItem container;
    container.name = "com.example.box";
    container.path = library + "/Containers/com.example.box";
    container.type = DataDirType::containers;
    // The container is linked and has a destination, so the refusal below comes from its type and
    // not from missing data.
    container.status = DataDirStatus::linked;
    container.linkedDestination = "/Volumes/Ext/com.example.box";
    // Container folders are refused before anything is asked: the message leads through a restore
    // and then a mount migration.
    s.actions().askNormalizeManagedLink(container);
    EXPECT_EQ(s.state().errorMessage, "容器目录不再使用符号链接迁移。请先「还原」到本地，再使用「挂载迁移」。");

    DataDirItem tool;
    tool.name = ".npm";
    tool.path = worldHome + "/.npm";
    tool.type = DataDirType::dotFolder;
    tool.isMigratable = true;
    s.setSelectedTab(DataDirsTab::toolDirs);
    s.dismissError();
    // No external drive has been set on this screen, which is the one thing the request lacks.
    s.actions().askMigrate(tool);
    // No failure: a prompt for the one thing missing, with the way to choose it.
    EXPECT_FALSE(s.state().showError) << s.state().errorMessage;
    ASSERT_TRUE(s.state().confirmRequest);
    EXPECT_EQ(s.state().confirmRequest->title, "先选择外部存储");
    EXPECT_EQ(s.state().confirmRequest->intro.value_or(""), "请先选择外部存储路径");
    // The chooser of the fixture has no folder to return yet, which ends the choice as a cancelled
    // one.
    press(s.state().confirmRequest, "选择外部存储");
    drain();
    EXPECT_FALSE(s.state().confirmRequest) << "the choice was cancelled: nothing follows";
    s.actions().askMigrate(tool);
    chosenFolder = worldHome + "/Chosen";
    // The path is set on the screen as well as in the chooser's answer, so the move has a place
    // when it is asked for again.
    s.setExternalDrivePath(chosenFolder);
    press(s.state().confirmRequest, "选择外部存储");
    // Either outcome ends the wait, because the chosen place may itself be refused; the check
    // after it only rules out the same prompt coming back.
    ASSERT_TRUE(settle([&] { return s.state().confirmRequest.has_value() || s.state().showError; }));
    EXPECT_NE(s.state().confirmRequest ? s.state().confirmRequest->title : "", "先选择外部存储")
        << "once chosen, the move is asked for again with its place";
    s.state().confirmRequest.reset();
    s.dismissError();
    // Takes the drive away again, so the requests below do not depend on it.
    s.setExternalDrivePath(std::nullopt);

    // A copy without a linkedDestination: the three requests below each need that path and stop
    // with their own message.
    DataDirItem unknown = tool;
    unknown.status = DataDirStatus::existingSymlink;
    s.actions().askManageExistingLink(unknown);
    EXPECT_EQ(s.state().errorMessage, "无法读取现有软链的目标路径");
    // The requests on a managed link's target each say it in their own words.
    unknown.status = DataDirStatus::linked;
    s.dismissError();
    s.actions().askNormalizeManagedLink(unknown);
    EXPECT_EQ(s.state().errorMessage, "无法读取已链接目录的目标路径");
    s.dismissError();
    s.actions().askRelinkExternalData(unknown);
    EXPECT_EQ(s.state().errorMessage, "无法读取外部目录路径");
    // The three failures leave no question behind.
    EXPECT_FALSE(s.state().confirmRequest);

    // The destination is still missing, but a restore is asked all the same and writes the source
    // as unknown. The target is shortened to ~/.npm.
    tool.status = DataDirStatus::linked;
    s.actions().askRestore(tool);
    ASSERT_TRUE(s.state().confirmRequest);
    EXPECT_EQ(*s.state().confirmRequest->intro,
              "将「.npm」还原到本地。\n\n外部来源：（未知）\n还原到：~/.npm\n\n校验和切换成功后自动清理外部旧副本，还原直接完成。");
    s.state().confirmRequest.reset();

    // Without a record of a mount there is nothing to mount, so the call ends with an error and no
    // job is made.
    s.actions().performMount(tool, std::nullopt);
    drain();
    EXPECT_EQ(s.state().errorMessage, "找不到该目录的挂载记录");
    EXPECT_TRUE(center->jobs().empty());
    drain();
}

// Return answers a confirmation with the way on the person asked for (the
// move, the restore, choosing the missing place), never with going on
// despite a risk the sheet warns of.
TEST_F(DataDirsScreenTest, ReturnAnswersTheWayOnThePersonAskedForAndNeverARisk) {
    auto& s = makeScreen();
    s.setSelectedTab(DataDirsTab::toolDirs);
    s.appear();
    drain();
    const std::string drive = worldHome + "/Chosen";
    makeDirectories(drive);
    DataDirItem tool = toolFolder(".inkwell");
    tool.isMigratable = true;
    // The folder exists with a file in it, so the requests are not stopped by a missing source.
    put(tool.path + "/notes.txt", "n");
    DataDirItem linked = tool;
    linked.status = DataDirStatus::linked;
    linked.linkedDestination = drive + "/.inkwell";
    // The same folder marked as needing a mount; together with the classic mode set in its case,
    // this turns the question into a warning of a risk.
    DataDirItem risky = tool;
    risky.requiresMountMigration = true;
    // `slot` points to the member of the state in which the request is expected, so one loop can
    // check ordinary confirmations and the risk warning alike.
    struct Case {
        const char* what;
        std::function<void()> ask;
        std::optional<WarningSheetRequest> DataDirsState::*slot;
        const char* returnPresses;  // nothing: Return does nothing
    };
    const Case cases[] = {
        {"no place chosen yet", [&] { s.setExternalDrivePath(std::nullopt); s.actions().askMigrate(tool); },
         &DataDirsState::confirmRequest, "选择外部存储"},
        {"the move by link", [&] { s.setExternalDrivePath(drive); s.actions().askMigrate(tool); },
         &DataDirsState::confirmRequest, "继续"},
        {"the restore", [&] { s.actions().askRestore(linked); }, &DataDirsState::confirmRequest, "继续"},
        {"the link taken back", [&] { s.actions().askRelinkExternalData(linked); }, &DataDirsState::confirmRequest, "接回"},
        {"a link where a sandbox may not follow it",
         [&] {
             // The mode is switched on for this case only; the loop switches it off again after
             // the check.
             s.setClassicMode(true);
             s.setExternalDrivePath(drive);
             s.actions().askMigrate(risky);
         },
         &DataDirsState::migrationRiskRequest, nullptr},
    };
    for (const auto& c : cases) {
        auto& slot = s.state().*c.slot;
        // Cleared first, so that a request left by an earlier case does not satisfy the wait
        // below.
        slot.reset();
        s.dismissError();
        c.ask();
        // An error also ends the wait, so a case that is refused fails at the next line with the
        // message instead of running out of time.
        ASSERT_TRUE(settle([&] { return slot.has_value() || s.state().showError; })) << c.what;
        ASSERT_TRUE(slot) << c.what << ": " << s.state().errorMessage;
        // The folder's place is written from the home folder, in the move's question as in the restore's.
        if (slot->intro && slot->intro->find("源路径：") != std::string::npos)
            EXPECT_NE(slot->intro->find("源路径：~/.inkwell\n"), std::string::npos) << c.what << ": " << *slot->intro;
        // The sheet model decides what Return does: defaultAction gives an index into the
        // request's actions, or nothing when no action may be pressed that way.
        const WarningSheetModel sheet(*slot, {});
        const auto pressed = sheet.defaultAction();
        if (!c.returnPresses) {
            EXPECT_FALSE(pressed) << c.what << ": Return goes on despite the risk with "
                                  << slot->actions[pressed.value_or(0)].title;
        } else {
            ASSERT_TRUE(pressed) << c.what << ": Return does nothing";
            EXPECT_EQ(slot->actions[*pressed].title, c.returnPresses) << c.what;
        }
        slot.reset();
        // Undoes the classic mode of the last case; for the others it changes nothing.
        s.setClassicMode(false);
    }
    drain();
}

TEST_F(DataDirsScreenTest, TheMountGuidanceFollowsTheDestinationAndItsChoice) {
    auto services = this->services();
    // The probes below read this map by reference, so it has to outlive their use. A path counts
    // as present only when it is a key of the map; a folder below a volume is not found.
    std::map<std::string, DiskUtility::VolumeInfo> volumes;
    DiskUtility::VolumeInfo apfs;
    apfs.filesystemType = "apfs";
    apfs.apfsContainerReference = "disk5";
    volumes["/Volumes/Encrypted"] = apfs;
    // A copy of the APFS volume that differs only in being encrypted.
    volumes["/Volumes/Encrypted"].isEncrypted = true;
    DiskUtility::VolumeInfo exfat;
    exfat.filesystemType = "exfat";
    volumes["/Volumes/Stick"] = exfat;
    services.preflightProbe.pathExists = [&](const std::string& path) { return volumes.count(path) != 0; };
    services.preflightProbe.volumeInfo = [&](const std::string& path) -> std::optional<DiskUtility::VolumeInfo> {
        auto found = volumes.find(path);
        if (found == volumes.end()) return std::nullopt;
        return found->second;
    };
    // The free space, 1,000,000,000 bytes, is far above the folder's 1000, so a lack of space
    // cannot be the cause of a request.
    services.preflightProbe.availableCapacity = [](const std::string&) { return std::optional<int64_t>(1'000'000'000); };
    auto& s = toolsScreen(services);
    DataDirItem tool = toolFolder(".conda");
    tool.sizeBytes = 1000;

    // No drive is set yet, so the first request is the one to choose a drive.
    s.actions().askMountMigrate(tool);
    ASSERT_TRUE(settle([&] { return s.state().mountMigrationRequest.has_value(); }));
    EXPECT_EQ(s.state().mountMigrationRequest->title, "先选择外部存储");
    EXPECT_EQ(s.state().mountMigrationRequest->tint, "orange");
    chosenFolder = "/Volumes/Stick";
    // The chosen volume is exFAT, not APFS. The next request therefore offers how to prepare a
    // drive, with keeping things as they are as its way out.
    press(s.state().mountMigrationRequest, "选择外部存储");
    ASSERT_TRUE(settle([&] { return s.state().mountMigrationRequest.has_value(); }));
    EXPECT_EQ(s.state().mountMigrationRequest->cancelTitle, "保留现状");
    press(s.state().mountMigrationRequest, "查看准备方法");
    // The one page opened is the part of the guide on preparing an APFS drive; only the end of the
    // address is compared.
    ASSERT_EQ(openedURLs.size(), 1u);
    EXPECT_NE(openedURLs.front().find("docs/storage-guide#prepare-apfs"), std::string::npos) << openedURLs.front();

    // An encrypted destination asks for the new volume's password first.
    s.volumes().checkMountMigrationDestination(tool, std::string("/Volumes/Encrypted"));
    ASSERT_TRUE(settle([&] { return s.state().mountMigrationRequest.has_value(); }));
    // Continuing does not start a job yet: it leads to the password request, which creates a
    // password instead of asking for an existing one.
    press(s.state().mountMigrationRequest, "继续");
    ASSERT_TRUE(settle([&] { return s.state().encryptedMigrationRequest.has_value(); }));
    EXPECT_TRUE(s.state().encryptedMigrationRequest->isCreating());
    drain();
}

TEST_F(DataDirsScreenTest, TheFailureDialogOfVolumeJobsOffersWhatTheFailureNeeds) {
    auto& s = makeScreen();
    DataDirItem item;
    item.name = "Box";
    item.path = library + "/Containers/com.example.box";
    int retried = 0;
    // Reads the request without checking it, so it may be called only while one is shown.
    auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& a : s.state().confirmRequest->actions) out.push_back(a.title);
        return out;
    };
    // The failure carries the volume's identifier. It has to come through the dialog into the
    // unlock request, where it says which volume to unlock.
    s.volumes().presentAPFSFailure(APFSVolumeEncryptionFailure::waitingForUnlock("ABCD-1234"), item, std::nullopt, [&] { ++retried; });
    ASSERT_TRUE(s.state().confirmRequest);
    EXPECT_EQ(s.state().confirmRequest->title, "等待解锁");
    EXPECT_EQ(*s.state().confirmRequest->intro, "等待解锁：请解锁数据卷后重试。");
    press(s.state().confirmRequest, "解锁数据卷");
    ASSERT_TRUE(settle([&] { return s.state().encryptedMigrationRequest.has_value(); }));
    EXPECT_EQ(s.state().encryptedMigrationRequest->volumeUUID, "ABCD-1234");
    // The retry handed to the failure dialog is passed on to the unlock request; it runs when
    // called there, not when the dialog was answered.
    s.state().encryptedMigrationRequest->retry();
    EXPECT_EQ(retried, 1);

    s.volumes().presentAPFSFailure(DataOperationSafetyFailure::accessDenied(item.path), item, std::nullopt, [&] { ++retried; });
    // A denied access offers the settings before the retry, because a retry alone would meet the
    // same refusal until access is granted.
    EXPECT_EQ(titles(), (std::vector<std::string>{"访问权限设置", "重试"}));
    // A new failure replaces the request still on the screen; an occupied folder needs no
    // settings, so only the retry is left.
    s.volumes().presentAPFSFailure(DataOperationSafetyFailure::occupied(item.path), item, std::nullopt, [&] { ++retried; });
    EXPECT_EQ(titles(), (std::vector<std::string>{"重试"}));
    EXPECT_EQ(s.state().confirmRequest->cancelTitle, "稍后");

    // A job that can no longer be retried shows nothing.
    s.state().confirmRequest.reset();
    // The token names a job the task center does not have. The calls above pass no token and show
    // their dialog; with this one no dialog is shown.
    s.volumes().presentAPFSFailure(DataOperationSafetyFailure::occupied(item.path), item, MigrationJob::RetryToken{"gone", "gone"},
                         [&] { ++retried; });
    EXPECT_FALSE(s.state().confirmRequest);
}

// A job's failure reaches its recovery on the interface thread as it was
// thrown: a locked volume's still names the volume, so that the recovery
// offers to unlock it rather than only to retry.
TEST_F(DataDirsScreenTest, AJobsFailureReachesItsRecoveryAsItWasThrown) {
    auto& s = makeScreen();
    DataDirItem item;
    item.name = "Box";
    item.path = library + "/Application Support/Box";
    std::optional<std::string> volume;
    bool recovered = false;
    s.jobs().submitDataTask(
        item, "挂载数据卷", {}, std::nullopt, true, false, std::nullopt,
        [&](const Error& error, const MigrationJob::RetryToken&) {
            recovered = true;
            // The cast succeeds only when the error still has the type it was thrown with. A copy
            // made as a plain Error would lose that type, and `volume` would stay empty.
            if (auto* locked = dynamic_cast<const APFSVolumeEncryptionFailure*>(&error)) volume = locked->volume();
        },
        [](DataTransferProgress&) -> std::optional<std::string> {
            throw APFSVolumeEncryptionFailure::waitingForUnlock("ABCD-1234");
        });
    std::shared_ptr<MigrationJob> failed;
    // The assignment inside the condition keeps the job that was found finished, so the checks
    // below look at that same object.
    ASSERT_TRUE(settle([&] { return jobFinished(failed = onlyJob()); }));
    ASSERT_TRUE(failed->recoveryAction()) << failed->message();
    // The first call fetches the action, the second runs it. The recovery is delivered later, on
    // the interface thread, hence the wait.
    failed->recoveryAction()();
    ASSERT_TRUE(settle([&] { return recovered; }));
    EXPECT_EQ(volume, "ABCD-1234");
}

// A move onto a volume whose drive went away after it was chosen (as between
// two members of an account) asks for the drive as the check before a move
// does, not with the failure of a step; its recheck runs the same job again
// in place, which finishes once the drive is back.
TEST_F(DataDirsScreenTest, AMoveWhoseDriveIsGoneAsksToConnectItAndItsRecheckRetriesTheJob) {
    // The test attaches and detaches real disk images, which is possible only in a world that
    // allows it.
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world";
    const std::string drive = attachWorldDisk("Pulled Drive", "128M");
    // The drive existed and is now gone, so its path is that of a drive not connected at present.
    detachWorldDisk("Pulled Drive");
    auto& s = toolsScreen(services());
    const DataDirItem tool = toolFolder(".gradle");
    put(tool.path + "/caches/modules.bin", std::string(4096, 'g'));
    // Written straight into the state, and the job is started below without the questions before a
    // move. The job itself therefore meets the missing drive.
    s.state().externalDrivePath = drive;

    s.volumes().performMountMigrateNow(tool, std::nullopt, std::nullopt);
    std::shared_ptr<MigrationJob> failed;
    ASSERT_TRUE(settle([&] { return jobFinished(failed = onlyJob()); }));
    // The job ends as one that needs attention and keeps a recovery action, which is what leads to
    // the request below.
    ASSERT_EQ(failed->status(), MigrationJob::Status::attention) << failed->message();
    ASSERT_TRUE(failed->recoveryAction());
    failed->recoveryAction()();
    ASSERT_TRUE(settle([&] { return s.state().mountMigrationRequest.has_value(); }))
        << "no request to connect the drive; the failure dialog says: "
        << (s.state().confirmRequest ? s.state().confirmRequest->intro.value_or("") : "nothing");
    EXPECT_FALSE(s.state().confirmRequest) << "not the failure of a step";
    EXPECT_EQ(s.state().mountMigrationRequest->title, "外部存储未连接");
    EXPECT_NE(s.state().mountMigrationRequest->intro.value_or("").find("Pulled Drive"), std::string::npos)
        << s.state().mountMigrationRequest->intro.value_or("");
    std::vector<std::string> titles;
    for (const auto& a : s.state().mountMigrationRequest->actions) titles.push_back(a.title);
    // The two ways on are checking again and choosing another place; a bare retry, as for a failed
    // step, is not offered.
    EXPECT_EQ(titles, (std::vector<std::string>{"重新检查", "选择其他位置"}));
    // The failure came before a record was written, so the folder is still an ordinary local one
    // and the job can run from its beginning.
    EXPECT_FALSE(store->record(tool.path)) << "nothing was moved";

    attachWorldDisk("Pulled Drive", "");
    press(s.state().mountMigrationRequest, "重新检查");
    std::shared_ptr<MigrationJob> retried;
    // The retried job is a new object under the old id. Without the comparison with `failed`, the
    // finished first job would end the wait at once.
    ASSERT_TRUE(settle([&] {
        retried = onlyJob();
        return retried && retried != failed && jobFinished(retried);
    })) << "the recheck runs the job again";
    EXPECT_EQ(retried->id, failed->id) << "in place";
    EXPECT_EQ(retried->status(), MigrationJob::Status::completed) << retried->message();
    // The record now exists, where it was missing after the first run.
    EXPECT_TRUE(store->record(tool.path)) << "the folder is on its volume";
    drain();
}

TEST_F(DataDirsScreenTest, ANewVolumesPasswordOutlivesNeitherItsLifetimeNorItsJob) {
    auto& s = makeScreen();
    double now = 1000;
    // Replaces the clock of the password store with a variable, so the test can let the lifetime
    // pass without waiting.
    s.volumes().credentials().now = [&] { return now; };
    const std::string ticket = s.volumes().credentials().keep({"correct horse", true});
    ASSERT_TRUE(s.volumes().credentials().lookup(ticket));
    EXPECT_EQ(s.volumes().credentials().lookup(ticket)->passphrase, "correct horse");
    // One second past the lifetime, so the result does not depend on how the exact limit is
    // treated.
    now += APFSVolumeEncryption::recentLifetime + 1;
    EXPECT_FALSE(s.volumes().credentials().lookup(ticket));
    // An expired password is removed, not merely withheld: after the lookup none is left in memory
    // under its ticket.
    EXPECT_EQ(s.volumes().credentials().count(), 0u);

    // A retry whose password has expired asks for it again, for the same job.
    DataDirItem item;
    item.name = "Box";
    item.path = library + "/Containers/com.example.box";
    // The ticket is the expired one. The call must not go on without a password, so the request to
    // create one stands as soon as it returns.
    s.volumes().performMountMigrate(item, ticket, std::nullopt);
    ASSERT_TRUE(s.state().encryptedMigrationRequest);
    EXPECT_TRUE(s.state().encryptedMigrationRequest->isCreating());
}

TEST_F(DataDirsScreenTest, PendingOperationsAreRetriedInOneExclusiveJobOnceTheirApplicationQuits) {
    struct Seen {
        std::mutex mutex;
        // Which operations the maintenance passes were run for, in order; an empty value means
        // everything pending.
        std::vector<std::optional<std::string>> passes;
        std::vector<workspace::RunningApplication> running;
    };
    auto seen = std::make_shared<Seen>();
    auto services = this->services();
    services.runMaintenance = [seen](const std::optional<std::string>& id) {
        // The pass runs in a job while the test reads the list, so both sides take the lock.
        std::lock_guard lock(seen->mutex);
        seen->passes.push_back(id);
        return std::vector<std::string>{"旧副本已清理。", "临时目录已移除。"};
    };
    services.runningApplications = [seen] {
        std::lock_guard lock(seen->mutex);
        return seen->running;
    };
    services.quitApplication = [seen](const workspace::RunningApplication&) {
        std::lock_guard lock(seen->mutex);
        seen->running.clear();
    };
    auto& s = makeScreen(services);
    DataTransferRecord kept;
    kept.operationID = "0D5A6C1E-0000-4000-8000-00000000000A";
    kept.appName = "Inkwell";
    kept.bundleIdentifier = "com.example.inkwell";
    kept.originalPath = library + "/Application Support/Inkwell";
    // Marks the old copy as one the person decided to keep, which takes the record out of what is
    // pending.
    kept.cleanupDisposition = DataTransferRecord::CleanupDisposition::keep;
    // Starts as a copy of the kept record; clearing the disposition makes it pending. The running
    // process below belongs to the kept record's application, not to this one's.
    DataTransferRecord pending = kept;
    pending.operationID = "0D5A6C1E-0000-4000-8000-00000000000B";
    pending.appName = "Quillpad";
    pending.bundleIdentifier = "com.example.quillpad";
    pending.cleanupDisposition.reset();
    s.state().dataTransfers = {kept, pending};
    workspace::RunningApplication process;
    process.processID = 4243;
    process.bundleIdentifier = "com.example.inkwell";

    // Everything pending: a copy the person chose to keep is not looked at,
    // so its running application asks nothing.
    seen->running = {process};
    // No operation is named, so the pass covers what is pending, and only the applications of
    // those records could stand in its way.
    s.retryPendingOperations(std::nullopt);
    EXPECT_FALSE(s.state().confirmRequest);
    ASSERT_TRUE(settle([&] { return jobFinished(onlyJob()); }));
    auto job = onlyJob();
    EXPECT_EQ(job->title(), "继续处理");
    // The key for file operations in general replaces the claims of single folders, so the list of
    // paths can stay empty.
    EXPECT_EQ(job->resources.keys, std::set<std::string>{MigrationResources::allFileOperationsKey}) << "it runs alone";
    EXPECT_TRUE(job->resources.paths.empty());
    // What the pass reports is the job's result, for the person to read.
    EXPECT_EQ(job->status(), MigrationJob::Status::attention);
    // The two reports are joined by an empty line, and the job waits for attention instead of
    // passing as completed, so they are not overlooked.
    EXPECT_EQ(job->message(), "旧副本已清理。\n\n临时目录已移除。");
    // The job's end reloads the page from the world's store, which holds none
    // of these records; once it has, they are put back as the page showed them.
    ASSERT_TRUE(settle([&] { return s.state().dataTransfers.empty(); }));
    drain();
    s.state().dataTransfers = {kept, pending};

    // That one operation: its application is asked to quit first, and the
    // pass runs for it alone once it has.
    s.retryPendingOperations(kept.operationID);
    ASSERT_TRUE(s.state().confirmRequest);
    EXPECT_EQ(s.state().confirmRequest->title, "先退出关联应用");
    EXPECT_EQ(center->jobs().size(), 1u) << "nothing is submitted before the answer";
    press(s.state().confirmRequest, "退出应用并继续");
    // The first job is still listed, so the new one is the last of two.
    ASSERT_TRUE(settle([&] { return center->jobs().size() == 2 && jobFinished(center->jobs().back()); }));
    job = center->jobs().back();
    EXPECT_EQ(job->resources.dataOperationIDs, std::set<std::string>{kept.operationID});
    // The lock is held for the comparison because the service appends to this list under the same
    // lock.
    std::lock_guard lock(seen->mutex);
    // The first pass ran for everything, the second only for the operation that was named.
    EXPECT_EQ(seen->passes, (std::vector<std::optional<std::string>>{std::nullopt, kept.operationID}));
}

TEST_F(DataDirsScreenTest, TheWeChatAccountRowIsPreparedForTheModeChosenInItsSheet) {
    using Mode = WeChatAccountMigrationService::Mode;
    auto& s = makeScreen();
    const std::string account =
        worldHome + "/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/wxid_sample";
    DataDirItem row;
    row.name = "wxid_sample";
    row.path = account;
    row.type = DataDirType::containers;
    // A size unlike the measured ones below, so it is clear whether the row kept its own figure or
    // took one of theirs.
    row.sizeBytes = 123;
    row.size = "123 bytes";
    WeChatAccountMigrationService::Sizing sizing;
    sizing.total.bytes = 9000;
    sizing.media.bytes = 7000;
    sizing.filesAndVideos.bytes = 5000;
    // The reading problem belongs to the files-and-videos share alone; neither the total nor the
    // media share has one.
    sizing.filesAndVideos.readIssues.emplace_back(account + "/msg/video", true, "denied", false);
    // The folders made for a case, the member rows expected from them, and the count the item is
    // to carry.
    struct Case {
        const char* what;
        Mode mode;
        std::vector<std::string> folders;  // made below the account first
        std::vector<std::string> members;  // the member rows' names
        int expected;
    };
    // The count is not simply the number of member rows. The whole account gives no rows but
    // expects 2, as does the split with the same two top folders, msg and business. Files and
    // videos expect 1 even when neither folder exists.
    const Case cases[] = {
        {"whole", Mode::whole, {"msg/file", "business"}, {}, 2},
        {"files and videos, none on disk", Mode::filesAndVideos, {}, {}, 1},
        {"files and videos, one on disk", Mode::filesAndVideos, {"msg/file"}, {"msg/file"}, 1},
        {"files and videos, both", Mode::filesAndVideos, {"msg/file", "msg/video"}, {"msg/file", "msg/video"}, 2},
        {"split", Mode::split, {"msg", "business"}, {"business", "msg"}, 2},
    };
    for (const auto& c : cases) {
        // The account folder is made anew, because folders left by the case before would appear as
        // members of the next one.
        std::filesystem::remove_all(account);
        makeDirectories(account);
        for (const auto& f : c.folders) makeDirectories(account + "/" + f);
        const DataDirItem kept = s.volumes().configuredWeChatMigrationItem(row, c.mode, std::nullopt);
        std::vector<std::string> names;
        for (const auto& m : kept.weChatSplitMembers) {
            names.push_back(m.name);
            // The members are built by the service and not copied from disk entries alone: they
            // are marked for a mount migration, migratable and critical.
            EXPECT_TRUE(m.requiresMountMigration && m.isMigratable && m.priority == DataDirPriority::critical) << c.what;
            EXPECT_EQ(m.status, DataDirStatus::local) << c.what;
        }
        // Sorted before the comparison, so the order in which the folders were read does not
        // matter.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.members) << c.what;
        EXPECT_EQ(kept.weChatExpectedMemberCount, c.expected) << c.what;
        EXPECT_EQ(kept.sizeBytes, 123) << c.what << ": without measured sizes the row keeps its own";
    }
    // The measured share of the mode, and whether it is complete.
    const auto measured = [&](Mode mode) { return s.volumes().configuredWeChatMigrationItem(row, mode, sizing); };
    // The whole account takes the total of 9000, the split the media share of 7000, and files and
    // videos their own 5000.
    EXPECT_EQ(measured(Mode::whole).sizeBytes, 9000);
    // Only the reading problems of the chosen share count, so the denied video folder leaves this
    // figure complete and marks the one for files and videos.
    EXPECT_FALSE(measured(Mode::whole).sizeIsIncomplete);
    EXPECT_EQ(measured(Mode::split).sizeBytes, 7000);
    EXPECT_EQ(measured(Mode::filesAndVideos).sizeBytes, 5000);
    EXPECT_TRUE(measured(Mode::filesAndVideos).sizeIsIncomplete);
}

// A folder the journal links outside whose folder pair was removed refuses
// every new move of it: the data page's list of all pending items shows it,
// and brings its pair back. A folder of a saved pair and an application's
// data folder are the pages' own and are not listed.
TEST_F(DataDirsScreenTest, AllPendingItemsListAFolderWhosePairWasRemovedAndBringTheirPairBack) {
    // Builds a link record whose name is the last part of the original path; `type` is what
    // separates a custom folder from an application's data.
    auto link = [](const std::string& op, const std::string& original, const std::string& destination,
                   const std::string& type) {
        ManagedDataLinkRecord l;
        l.operationID = op;
        l.originalPath = original;
        l.destinationPath = destination;
        l.destinationIdentity.inode = 40;
        l.destinationIdentity.device = 7;
        l.appName = original.substr(original.rfind('/') + 1);
        l.dataDirType = type;
        return l;
    };
    const std::string pairless = "0D5A6C1E-0000-4000-8000-0000000000C1";
    ContainerMountStore::Document document;
    // Only the first of the three is to be listed. The second has its pair in the saved list
    // below, and the third is application data by its type.
    document.managedLinks = {link(pairless, worldHome + "/Projects", "/Volumes/Gone/Pairs/Projects", "自定义"),
                             link("0D5A6C1E-0000-4000-8000-0000000000C2", worldHome + "/Kept", "/Volumes/Gone/Pairs/Kept",
                                  "自定义"),
                             link("0D5A6C1E-0000-4000-8000-0000000000C3", library + "/Application Support/Inkwell",
                                  "/Volumes/Gone/Inkwell", "Application Support")};
    // The links go through the store, so the screen has to read them back from the journal.
    for (const auto& l : document.managedLinks) store->upsertManagedLink(l);
    // The saved pairs are JSON text kept as data in the preferences. This one joins the Kept
    // folder with the base folder its link leads to, so that link has a pair.
    const std::string saved =
        R"([{"id":"1B2C3D4E-5F6A-4B7C-8D9E-0F1A2B3C4D5E","localPath":")" + worldHome +
        R"(/Kept","externalBasePath":"/Volumes/Gone/Pairs","createdAt":0}])";
    defaults->set(CustomDirConfig::defaultsKey, plist::Value(plist::Data(saved.begin(), saved.end())));
    std::vector<CustomDirConfig> readopted;
    auto services = this->services();
    services.readoptPair = [&](const CustomDirConfig& pair) { readopted.push_back(pair); };
    auto& s = makeScreen(services);
    s.refreshOperationRecords();
    // Refreshing returns before the records are read, so the list is waited for.
    ASSERT_TRUE(settle([&] { return !s.state().unpairedFolderLinks.empty(); })) << "the folder is not listed";
    ASSERT_EQ(s.state().unpairedFolderLinks.size(), 1u);
    EXPECT_EQ(s.state().unpairedFolderLinks[0].operationID, pairless);

    s.state().cleanupResolution = CleanupResolution::everything();
    // Turns the screen's state into what the sheet shows. The callback that would act on the
    // screen does nothing here, since only the contents are checked.
    const auto inputs = DataDirsView::cleanupInputs(s, [](std::function<void(DataDirsScreen&)>) {});
    ASSERT_EQ(inputs.unpairedFolders.size(), 1u);
    const auto& item = inputs.unpairedFolders[0];
    EXPECT_EQ(item.location, worldHome + "/Projects");
    // Built with the same format and names instead of a fixed sentence, so the comparison holds in
    // whichever language is set. The drive's name, Gone, comes from the path after /Volumes.
    const std::string missing =
        localizedFormat("「%@」在外部存储「%@」上，它现在没有连接。请连接后重试。", {"Projects", "Gone"});
    EXPECT_NE(std::find(item.notes.begin(), item.notes.end(), missing), item.notes.end()) << "the drive is not named";
    EXPECT_FALSE(CleanupResolutionModel::make(inputs)->isEmpty()) << "not: no pending move records were found";

    s.restoreFolderPair(pairless);
    ASSERT_EQ(readopted.size(), 1u);
    EXPECT_EQ(readopted[0].localPath, worldHome + "/Projects");
    // The base is the link's destination without the folder's own name:
    // /Volumes/Gone/Pairs/Projects gives /Volumes/Gone/Pairs.
    EXPECT_EQ(readopted[0].externalBasePath, "/Volumes/Gone/Pairs");
    EXPECT_FALSE(s.state().showError) << s.state().errorMessage;
}

// The data page's list of pending items is made as All Pending Items makes
// it: a record of the journal that cannot be read is listed there with its
// folder and cause and forgotten after a question, and a folder a volume is
// still mounted at whose pair was removed brings its volume pair back.
TEST_F(DataDirsScreenTest, ThePagesPendingItemsListUnreadableRecordsAndRemovedVolumePairs) {
    const std::string folder = worldHome + "/Library/Application Support/Inkwell";
    ContainerMountStore::Document document;
    document.schemaVersion = 10;
    ContainerMountRecord shots;
    // A volume mounted at a custom folder that has no saved pair; it carries no operation
    // identifier.
    shots.appName = "Shots";
    shots.dataDirType = "自定义";
    shots.mountPointPath = worldHome + "/Shots";
    shots.volumeUUID = "11111111-2222-4333-8444-555555555555";
    shots.volumeName = "Moorwick-Shots";
    shots.externalRootPath = "/Volumes/Gone";
    document.mounts = {shots};
    DataTransferRecord moving;
    moving.operationID = "0D5A6C1E-0000-4000-8000-0000000000D1";
    moving.mode = DataTransferRecord::Mode::symlink;
    moving.appName = "Inkwell";
    moving.dataDirType = "Application Support";
    moving.originalPath = moving.activePath = folder;
    moving.sourceID = folder;
    moving.destinationPath = "/Volumes/Gone/Inkwell";
    moving.sourceIdentity.device = 42;
    moving.sourceIdentity.inode = 100;
    document.transfers = {moving};
    // The document is encoded whole and then one field of its transfer is replaced. The file as a
    // whole can still be read, while this one record cannot.
    plist::Value stored = document.encoded();
    (*stored.mutableDictionary())["transfers"].mutableArray()->at(0).set("phase", int64_t{4});
    std::filesystem::create_directories(std::filesystem::path(store->filePath()).parent_path());
    // Written straight to the store's file, past the store's own writing, so that the altered
    // record is on disk when the screen first reads it.
    writeFile(store->filePath(), stored.serialize(plist::Format::binary), 0600);
    // An empty JSON list: pairs are saved, but none of them covers the mounted folder.
    defaults->set(CustomDirConfig::defaultsKey, plist::Value(plist::Data{'[', ']'}));

    std::vector<CustomDirConfig> readopted;
    auto services = this->services();
    services.readoptPair = [&](const CustomDirConfig& pair) { readopted.push_back(pair); };
    auto& s = makeScreen(services);
    s.refreshOperationRecords();
    ASSERT_TRUE(settle([&] { return !s.state().unreadableTransfers.empty(); })) << "the record is not listed";
    // Read from the store directly, as the reference for what the sheet lists and for what it
    // hands on to be forgotten.
    const auto inspection = store->recordsForInspection();
    ASSERT_EQ(inspection.unreadableTransfers.size(), 1u);

    s.state().cleanupResolution = CleanupResolution::everything();
    const auto inputs = DataDirsView::cleanupInputs(s, [](std::function<void(DataDirsScreen&)>) {});
    std::vector<UnreadableDataTransfer> forgotten;
    // Forgetting is only recorded. `run` does the work and the step after it at once on this
    // thread, so the checks need no wait.
    CleanupResolutionModel::Services sheetServices;
    sheetServices.forget = [&](const UnreadableDataTransfer& expected) { forgotten.push_back(expected); };
    sheetServices.run = [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
    auto model = CleanupResolutionModel::make(inputs, sheetServices);
    EXPECT_FALSE(model->isEmpty());
    const auto listed = model->unreadableItems();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], pending_items::unreadableItem(inspection.unreadableTransfers[0])) << "one source for both lists";
    // The folder is still known although the record cannot be read, so the person can see what the
    // entry is about.
    EXPECT_EQ(listed[0].location, folder);

    // This only raises the question; the record is handed on after the first action of that
    // question is taken.
    model->forget(listed[0].operationID);
    ASSERT_TRUE(model->keepConfirmationRequest()) << "forgotten without a question";
    EXPECT_TRUE(forgotten.empty());
    model->keepConfirmationRequest()->actions.front().handler();
    ASSERT_EQ(forgotten.size(), 1u);
    // The record as it was inspected is handed over, not just its identifier, so the receiver can
    // compare it with what it finds.
    EXPECT_EQ(forgotten[0], inspection.unreadableTransfers[0]);
    EXPECT_TRUE(model->unreadableItems().empty());

    ASSERT_EQ(inputs.unpairedFolders.size(), 1u);
    EXPECT_EQ(inputs.unpairedFolders[0].location, worldHome + "/Shots");
    // A mount has no operation identifier to restore by, so its folder's path takes that place.
    s.restoreFolderPair(worldHome + "/Shots");
    ASSERT_EQ(readopted.size(), 1u);
    EXPECT_EQ(readopted[0].localPath, worldHome + "/Shots");
    EXPECT_EQ(readopted[0].externalBasePath, "/Volumes/Gone");
    // The carrier comes from the kind of record: a mounted volume brings back a volume pair, with
    // the volume's external root as the base.
    EXPECT_EQ(readopted[0].carrier, CustomDirConfig::Carrier::volume);
    EXPECT_FALSE(s.state().showError) << s.state().errorMessage;
}

// A link move onto a drive that keeps no data-folder metadata is refused by
// the mover; the confirmation must not promise it first. Elsewhere a drive
// that merely ignores owners still gets its advisory.
TEST_F(DataDirsScreenTest, ALinkMoveOntoAnOwnerlessDriveShowsTheRefusalInsteadOfTheConfirmation) {
    using Limitation = OwnershipStorageAdvisory::Limitation;
    // The text comes from the error that the mover would raise, so the note before the move and
    // the failure of the move say the same.
    const std::string refusal = localizedDescription(
        DataDirError::unsupportedFileSystem("/Volumes/Card/Tools/.npm", "Card", "ExFAT"));
    struct Case {
        std::optional<Limitation> limitation;
        bool refused;
        std::string advisory;
    } cases[] = {
        {Limitation{Limitation::Kind::noFileOwners, "exfat"}, true, ""},
        {Limitation{Limitation::Kind::noFileOwners, "msdos"}, true, ""},
        {Limitation{Limitation::Kind::ignoredOwnership, "hfs"}, false,
         "\n\n" + Limitation{Limitation::Kind::ignoredOwnership, "hfs"}.advisoryMessage("Card")},
        {std::nullopt, false, ""},
    };
    // Either a refusal or an advisory may come, not both: the two refused file systems have an
    // empty advisory, and a destination without a limitation has neither.
    for (const auto& c : cases) {
        const auto note = LinkDestinationNote::of(c.limitation, "Card", "/Volumes/Card/Tools/.npm");
        EXPECT_EQ(note.refusal.has_value(), c.refused) << (c.limitation ? c.limitation->filesystemType : "none");
        EXPECT_EQ(note.advisory, c.advisory);
    }
    EXPECT_EQ(LinkDestinationNote::of(cases[0].limitation, "Card", "/Volumes/Card/Tools/.npm").refusal, refusal);

    // One refused destination and one that only gets the advisory are taken through the whole
    // request; the other two differ from them in no further step here.
    for (const auto& c : {cases[0], cases[2]}) {
        auto services = this->services();
        // Lets the check of the category folder pass, so that the outcome depends on the ownership
        // note alone.
        services.isValidCategoryDestination = [](const std::string&, const std::string&) { return true; };
        // The limitation is copied into the service, which the screen may call after this round's
        // variables have changed.
        services.ownershipNote = [limitation = c.limitation](const std::string& destination) {
            return LinkDestinationNote::of(limitation, "Card", destination);
        };
        auto& s = makeScreen(std::move(services));
        s.appear();
        drain();
        s.setSelectedTab(DataDirsTab::toolDirs);
        s.setExternalDrivePath(worldHome + "/Card");
        DataDirItem tool;
        tool.name = ".npm";
        tool.path = worldHome + "/.npm";
        tool.type = DataDirType::dotFolder;
        tool.isMigratable = true;
        s.actions().askMigrate(tool);
        // The note is worked out in the background, so either outcome is waited for before the two
        // are told apart.
        ASSERT_TRUE(settle([&] { return s.state().confirmRequest.has_value() || s.state().showError; }));
        if (c.refused) {
            EXPECT_FALSE(s.state().confirmRequest) << "no confirmation of a move that is refused";
            EXPECT_NE(s.state().errorMessage.find("不能以符号链接方式迁移到这里"), std::string::npos) << s.state().errorMessage;
        } else {
            ASSERT_TRUE(s.state().confirmRequest);
            const std::string intro = s.state().confirmRequest->intro.value_or("");
            EXPECT_NE(intro.find(c.advisory), std::string::npos) << intro;
        }
        // Ends this round's work before the next round makes another screen.
        drain();
    }
}

// A folder a damaged record still holds is shown as a folder with a pending
// record is, while another folder stays free; a move started there all the
// same is refused by a sentence that says where the record waits.
TEST_F(DataDirsScreenTest, AFolderHeldByADamagedRecordNeedsAttentionAndItsRefusalSaysWhereTheRecordIs) {
    const DataDirItem held = toolFolder(".m2");
    const DataDirItem free = toolFolder(".bun");
    // Both folders get contents, so both appear as rows and the difference between them can only
    // come from the record.
    put(held.path + "/repository/lib.jar", std::string(4096, 'm'));
    put(free.path + "/install/cache/index", std::string(1024, 'b'));
    const std::string drive = worldHome + "/Chosen";
    makeDirectories(drive);
    ManagedDataLinkRecord link;
    link.operationID = "FFFFFFFF-0000-4000-8000-00000000000F";
    link.originalPath = held.path;
    link.destinationPath = drive + "/.m2";
    link.destinationIdentity.device = 42;
    link.destinationIdentity.inode = 100;
    link.appName = "Maven";
    link.dataDirType = "dotFolder";
    ContainerMountStore::Document document;
    document.schemaVersion = 10;
    plist::Value stored = document.encoded();
    // A valid link whose creation time is replaced by a plain integer. The record can no longer be
    // read as a link, but it still names the folder it holds.
    plist::Value damaged = link.encoded();
    damaged.set("createdAt", int64_t{7});
    (*stored.mutableDictionary())["managedLinks"].mutableArray()->push_back(damaged);
    std::filesystem::create_directories(std::filesystem::path(store->filePath()).parent_path());
    writeFile(store->filePath(), stored.serialize(plist::Format::binary), 0600);

    // The screen is made after the file is written, so its first scan already meets the damaged
    // record.
    auto& s = toolsScreen(services());
    const DataDirItem* heldRow = rowAt(s.state().dotFolderItems, held.path);
    const DataDirItem* freeRow = rowAt(s.state().dotFolderItems, free.path);
    ASSERT_TRUE(heldRow);
    ASSERT_TRUE(freeRow);
    // The folder is held back by its path alone, although the record's details are lost; the
    // folder without a record stays free.
    EXPECT_FALSE(heldRow->isMigratable);
    EXPECT_EQ(heldRow->nonMigratableReason, "此路径存在链接或挂载冲突，请先检查现有数据。");
    EXPECT_TRUE(freeRow->isMigratable) << freeRow->nonMigratableReason.value_or("");

    s.setExternalDrivePath(drive);
    // The question is still put for a row that is not migratable. The refusal comes from the job,
    // which checks the journal itself, so it holds even when the page is out of date.
    s.actions().askMigrate(*heldRow);
    ASSERT_TRUE(settle([&] { return s.state().confirmRequest.has_value() || s.state().showError; }));
    ASSERT_TRUE(s.state().confirmRequest) << s.state().errorMessage;
    press(s.state().confirmRequest, "继续");
    std::shared_ptr<MigrationJob> refused;
    ASSERT_TRUE(settle([&] { return jobFinished(refused = onlyJob()); }));
    EXPECT_NE(refused->status(), MigrationJob::Status::completed);
    // The localized text of the store's error is looked for inside the message, because the job
    // may put other words around it.
    EXPECT_NE(refused->message().find(localized(ContainerMountStoreError::userText)), std::string::npos)
        << refused->message();
    // No readable link for the folder was added by the refused job.
    EXPECT_FALSE(store->managedLink(held.path)) << "nothing was moved";
    drain();
}
