// The main window's two lists without a window: what a busy program defers,
// how another external folder is taken, and a finished move shown at once
// without a scan already under way undoing it.
#include "apps/lists/AppListScanState.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tasks/AppOperationState.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/ui/PostedWork.hpp"
#include "ui/main-window/AppListFlow.hpp"
#include "ui/main-window/MainWindowState.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
using Side = AppListFlow::Side;

namespace {

class AppListFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        apps = dir.path() + "/Applications";
        external = dir.path() + "/External";
        makeBundle(apps + "/Alpha.app", {"com.example.alpha"});
        makeBundle(apps + "/Beta.app", {"com.example.beta"});
        makeBundle(external + "/Gamma.app", {"com.example.gamma"});
        defaults = std::make_unique<UserDefaults>(dir.path() + "/defaults.plist");
        records = std::make_unique<AppSearchRecordStore>(dir.path() + "/records.plist");
        state.isVisible = true;

        AppListFlow::Host h;
        h.state = &state;
        h.operationState = &operations;
        h.defaults = defaults.get();
        h.localAppsPath = apps;
        h.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
        h.searchRecords = records.get();
        h.post = [this](std::function<void()> work) {
            std::lock_guard lock(mutex);
            posted.push_back(std::move(work));
            lastPost = std::chrono::steady_clock::now();
        };
        h.runInBackground = [](std::function<void()> work) { work(); };
        h.changed = [this] { ++changes; };
        h.externalFolderStored = [this] { hooks.push_back("stored " + state.externalDrivePath.value_or("")); };
        h.externalFolderListed = [this] { hooks.push_back("listed"); };
        h.scanFinished = [this](Side side) { finished.push_back(side); };
        flow = std::make_unique<AppListFlow>(std::move(h));
    }

    // Runs what the flow posted to the interface thread until `condition` holds.
    bool until(const std::function<bool()>& condition) { return runPostedUntil(mutex, posted, condition); }
    // Runs what is posted until something came and then nothing more for two seconds; how many ran.
    size_t drainUntilQuiet() {
        size_t ran = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            const size_t batch = runPosted(mutex, posted);
            ran += batch;
            std::chrono::steady_clock::time_point last;
            {
                std::lock_guard lock(mutex);
                last = lastPost;
            }
            if (ran > 0 && batch == 0 && std::chrono::steady_clock::now() - last > std::chrono::seconds(2)) return ran;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ran;
    }
    bool scansDone() {
        return until([&] { return !state.localScanState.isScanning && !state.externalScanState.isScanning; });
    }
    static const AppItem* named(const std::vector<AppItem>& rows, const std::string& name) {
        for (const auto& row : rows)
            if (row.displayName() == name) return &row;
        return nullptr;
    }
    static std::vector<std::string> names(const std::vector<AppItem>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.displayName());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
    std::string apps, external;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSearchRecordStore> records;
    AppOperationState operations;
    MainWindowState state;
    std::mutex mutex;
    PostedQueue posted;
    std::chrono::steady_clock::time_point lastPost;
    int changes = 0;
    std::vector<std::string> hooks;
    std::vector<Side> finished;
    std::unique_ptr<AppListFlow> flow;
};

// Every way to ask for fresh lists while another operation runs: nothing is
// scanned (a scan would read what the operation is changing), the rescan is
// owed, and what the user chose is stored at once; once idle, asking again
// scans both lists and pays what was owed.
TEST_F(AppListFlowTest, WhileBusyEveryRescanIsOwedAndTheFirstIdleRequestPaysIt) {
    const std::string extra = dir.path() + "/Extra";
    makeBundle(extra + "/Delta.app", {"com.example.delta"});
    const std::vector<std::pair<const char*, std::function<void()>>> requests = {
        {"full rescan", [&] { flow->requestFullRescan(); }},
        {"transfer job ended", [&] { flow->refreshAfterTransferJob(); }},
        {"scan folder added", [&] { flow->addScanFolder(extra); }},
        {"external folder chosen", [&] { flow->setExternalFolder(external); }},
    };
    auto operation = operations.beginOperation();
    ASSERT_TRUE(operation);
    for (const auto& [what, request] : requests) {
        state.needsAppRescan = false;
        request();
        EXPECT_TRUE(state.needsAppRescan) << what;
        EXPECT_FALSE(state.localScanState.isScanning || state.externalScanState.isScanning) << what;
    }
    EXPECT_EQ(MainWindowState::storedScanPaths(*defaults), std::vector<std::string>{extra});
    EXPECT_EQ(MainWindowState::storedExternalDrive(*defaults), external);

    operations.finish(*operation, false);
    flow->requestFullRescan();
    EXPECT_FALSE(state.needsAppRescan);
    ASSERT_TRUE(scansDone());
    EXPECT_EQ(names(state.localApps), (std::vector<std::string>{"Alpha.app", "Beta.app", "Delta.app"}));
    EXPECT_EQ(names(state.externalApps), std::vector<std::string>{"Gamma.app"});
}

// The end of a busy period scans the lists it kept from being scanned (a
// first scan that fell into it too), except while a drive being ejected is
// still mounted; later changes rescan only when the records changed.
TEST_F(AppListFlowTest, TheEndOfABusyPeriodScansWhatItHeldBack) {
    const auto scanning = [&] { return state.localScanState.isScanning || state.externalScanState.isScanning; };
    const struct {
        const char* what;
        bool busy, wasBusy, recordsChanged, ejecting;
        bool scans;
    } steps[] = {
        {"busy", true, false, false, false, false},
        {"idle, the drive still being ejected", false, true, false, true, false},
        {"idle after the busy period, never scanned", false, true, false, false, true},
        {"idle again, nothing owed", false, false, false, false, false},
        {"the records changed", false, false, true, false, true},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(scansDone()) << step.what;
        flow->operationStateChanged(step.busy, step.wasBusy, step.recordsChanged, step.ejecting);
        EXPECT_EQ(scanning(), step.scans) << step.what;
    }
}

// Another external folder is stored and announced before its list is set
// up, its earlier choice dropped, and only its own list scanned; the same
// folder again changes nothing, and none removes the stored one.
TEST_F(AppListFlowTest, AnotherExternalFolderIsStoredAnnouncedAndScannedAlone) {
    state.selectedExternalApps = {"/Elsewhere/Old.app"};
    flow->setExternalFolder(external + "/");
    EXPECT_EQ(state.externalDrivePath, external) << "standardized";
    EXPECT_EQ(hooks, (std::vector<std::string>{"stored " + external, "listed"}));
    EXPECT_TRUE(state.selectedExternalApps.empty());
    EXPECT_EQ(MainWindowState::storedExternalDrive(*defaults), external);
    EXPECT_TRUE(state.externalScanState.isScanning);
    EXPECT_FALSE(state.localScanState.isScanning);
    ASSERT_TRUE(scansDone());
    EXPECT_EQ(finished, std::vector<Side>{Side::external});
    EXPECT_EQ(names(state.externalApps), std::vector<std::string>{"Gamma.app"});

    flow->setExternalFolder(external);
    EXPECT_EQ(hooks.size(), 2u) << "the same folder again is no change";

    flow->setExternalFolder(std::nullopt);
    EXPECT_FALSE(MainWindowState::storedExternalDrive(*defaults));
    EXPECT_TRUE(state.externalApps.empty());
}

// A finished move is shown in both lists the moment it ends; the scan that
// was under way read the folders before it, so its rows, arriving later,
// must not bring the moved application back where it was.
TEST_F(AppListFlowTest, AFinishedMoveShowsAtOnceAndTheScanUnderWayCannotUndoIt) {
    flow->setExternalFolder(external);
    flow->requestFullRescan();
    ASSERT_TRUE(scansDone());
    const AppItem* alpha = named(state.localApps, "Alpha.app");
    const AppItem* gamma = named(state.externalApps, "Gamma.app");
    ASSERT_TRUE(alpha && gamma);
    state.selectedLocalApps = {alpha->id()};
    AppListTransfer::MovedBack back;
    back.item = *gamma;
    back.localDestination = apps + "/Gamma.app";
    back.retiredLocalPaths = {alpha->path};

    flow->scan(true, true, false);
    ASSERT_TRUE(state.localScanState.isScanning);
    flow->recordCompletedTransfer(back);
    EXPECT_FALSE(state.localScanState.isScanning || state.externalScanState.isScanning);
    EXPECT_TRUE(state.needsAppRescan);
    EXPECT_TRUE(state.selectedLocalApps.empty()) << "a chosen row no longer listed is no longer chosen";
    EXPECT_EQ(names(state.localApps), (std::vector<std::string>{"Beta.app", "Gamma.app"}));

    // The scan's answers come in (it may have read Alpha and no Gamma): dropped.
    EXPECT_GT(drainUntilQuiet(), 0u) << "the scan under way answered after the move";
    EXPECT_EQ(names(state.localApps), (std::vector<std::string>{"Beta.app", "Gamma.app"}));
}

}  // namespace
