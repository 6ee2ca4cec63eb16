// How the main window's lists follow outside changes, without widgets: one
// debouncer for every monitor and volume event, the busy path, and a drive
// being ejected, paused or unmounted left alone until it comes back.
#include "tests/support/Eventually.hpp"
#include "tests/ui/PostedWork.hpp"
#include "ui/main-window/AppListWatch.hpp"
#include "ui/main-window/RescanDebouncer.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
using namespace std::chrono_literals;

namespace {

TEST(RescanDebouncer, ABurstRunsTheLastActionOnceAfterTheDelayAndCancelDropsIt) {
    // The calls come far faster than the delay: a loaded machine may stretch a gap well past its 100 ms.
    RescanDebouncer debouncer(1000ms);
    std::atomic<int> runs{0};
    std::atomic<int> last{-1};
    std::chrono::steady_clock::time_point lastCall, ranAt;
    for (int i = 0; i < 10; ++i) {
        lastCall = std::chrono::steady_clock::now();
        debouncer.schedule([&, i] {
            ranAt = std::chrono::steady_clock::now();
            last = i;
            ++runs;
        });
        std::this_thread::sleep_for(100ms);  // the burst itself: calls a tenth of a delay apart
    }
    ASSERT_TRUE(eventually([&] { return runs.load() > 0; }));
    EXPECT_EQ(runs.load(), 1) << "nothing ran during the burst";
    EXPECT_EQ(last.load(), 9);
    EXPECT_GE(ranAt - lastCall, 1000ms) << "the delay counts from the last call";
    EXPECT_FALSE(debouncer.isPending());

    debouncer.schedule([&] { ++runs; });
    debouncer.cancel();
    EXPECT_FALSE(debouncer.isPending());
    std::atomic<bool> later{false};
    debouncer.schedule([&] { later = true; });
    ASSERT_TRUE(eventually([&] { return later.load(); })) << "a later call works again";
    EXPECT_EQ(runs.load(), 1) << "the cancelled action never ran";
}

class AppListWatchTest : public ::testing::Test {
protected:
    AppListWatch::Host host() {
        AppListWatch::Host h;
        h.isVisible = [this] { return visible; };
        h.externalFolder = [this] { return folder; };
        h.isBusy = [this] { return busy; };
        h.mountedExternalVolumeRoot = [this](const std::string&) { return mountedRoot; };
        h.ejection = &ejection;
        h.externalMonitorsRunning = [this] { return monitorsRunning; };
        h.startExternalMonitors = [this] {
            monitorsRunning = true;
            ++monitorStarts;
        };
        h.stopExternalMonitors = [this] { monitorsRunning = false; };
        h.cancelExternalScan = [this] { ++scanCancels; };
        h.restoreCachedListsAndOweRescan = [this] { ++restores; };
        h.rescanBoth = [this] { ++rescans; };
        h.remount = [this](const std::string& trigger) { remounts.push_back(trigger); };
        h.post = [this](std::function<void()> work) {
            std::lock_guard lock(mutex);
            posted.push_back(std::move(work));
        };
        // A burst's calls, made one after the other, fall well within the
        // debounce, and the grace outlasts a debounce and the steps between,
        // however slowly a loaded machine runs this thread.
        h.debounce = 300ms;
        h.unmountGrace = 2000ms;
        return h;
    }

    // Runs what was posted to the "interface thread" until `condition` holds.
    bool until(const std::function<bool()>& condition) { return runPostedUntil(mutex, posted, condition); }
    void drain() { runPosted(mutex, posted); }
    // Until the debounced action, if any, has run and what it posted with it.
    void settle(const AppListWatch& watch) {
        ASSERT_TRUE(until([&] { return !watch.isRescanPending(); }));
        drain();
    }

    void eject(bool on) {
        DiskEjectionController::State state;
        if (on) state.activeEjectionPaths = {"/Volumes/Drive"};
        ejection.publish(state);
    }

    bool visible = true;
    bool busy = false;
    std::optional<std::string> folder = std::string("/Volumes/Drive/Moorwick Library");
    std::optional<std::string> mountedRoot = std::string("/Volumes/Drive");
    bool monitorsRunning = false;
    int monitorStarts = 0;
    int scanCancels = 0;
    int restores = 0;
    int rescans = 0;
    std::vector<std::string> remounts;
    DiskEjectionController ejection;
    std::mutex mutex;
    PostedQueue posted;
};

// The window once handed over an empty way onto its thread, and every rescan
// a folder's change set off ran on the debouncer's thread, where it dropped
// a folder monitor while the monitor's own thread still used it.
TEST_F(AppListWatchTest, AWatchWithoutAWayOntoTheInterfaceThreadIsRefused) {
    auto without = host();
    without.post = nullptr;
    EXPECT_THROW(AppListWatch watch(std::move(without)), std::logic_error);
}

TEST_F(AppListWatchTest, MonitorEventsBecomeOneRescanWithTheLaterTriggerAndOnlyRestoreWhileBusy) {
    AppListWatch watch(host());
    watch.folderChanged(true);
    watch.folderChanged(false);
    ASSERT_TRUE(until([&] { return rescans > 0; }));
    settle(watch);
    EXPECT_EQ(rescans, 1) << "a local and an external event in one burst rescan once";
    EXPECT_EQ(watch.lastTrigger(), "external") << "logged with the trigger of the later event";
    EXPECT_TRUE(monitorsRunning) << "the external monitors are re-armed";

    watch.folderChanged(false);
    watch.folderChanged(true);
    ASSERT_TRUE(until([&] { return rescans == 2; }));
    EXPECT_EQ(watch.lastTrigger(), "local");

    busy = true;
    watch.folderChanged(true);
    ASSERT_TRUE(until([&] { return restores == 1; }));
    settle(watch);
    EXPECT_EQ(rescans, 2) << "busy: the cached lists stand in and the rescan is owed";

    busy = false;
    visible = false;
    watch.folderChanged(true);
    watch.volumeChanged(true);
    settle(watch);
    EXPECT_EQ(rescans, 2) << "a hidden window drops its events";
    EXPECT_TRUE(remounts.empty());
}

TEST_F(AppListWatchTest, VolumeEventsAreDebouncedAndKeepTheBookkeepingOfTheExternalVolume) {
    AppListWatch watch(host());
    // A mount with no folder chosen: maintenance at once, the rescan debounced.
    folder.reset();
    watch.volumeChanged(true);
    EXPECT_EQ(remounts, std::vector<std::string>{"volume-mounted"});
    EXPECT_EQ(rescans, 0) << "a volume event waits for the debouncer like any other";
    ASSERT_TRUE(until([&] { return rescans == 1; }));
    EXPECT_EQ(watch.lastTrigger(), "external");

    // The external volume announces its unmount, then another volume leaves.
    folder = "/Volumes/Drive/Moorwick Library";
    watch.startExternalMonitoring();
    watch.volumeWillUnmount(std::string("/Volumes/Drive/"));
    EXPECT_EQ(watch.unmountingVolumePaths(), std::set<std::string>{"/Volumes/Drive"});
    EXPECT_TRUE(watch.isGraceRunning());
    EXPECT_FALSE(monitorsRunning) << "the drive about to go is let go of";
    watch.volumeChanged(false);
    EXPECT_EQ(watch.unmountingVolumePaths(), std::set<std::string>{"/Volumes/Drive"})
        << "another volume left: the announcement stands";
    EXPECT_TRUE(watch.isGraceRunning());
    watch.folderChanged(false);
    settle(watch);
    EXPECT_EQ(rescans, 1) << "nothing rescans the drive that is going";
    EXPECT_FALSE(monitorsRunning);

    // It really goes: the announcement is settled by the unmount, and the lists follow.
    mountedRoot.reset();
    watch.volumeChanged(false);
    EXPECT_TRUE(watch.unmountingVolumePaths().empty());
    EXPECT_FALSE(watch.isGraceRunning());
    ASSERT_TRUE(until([&] { return rescans == 2; }));

    // An unmount that is announced and then aborted gives the monitors back after the grace, without a scan.
    mountedRoot = "/Volumes/Drive";
    watch.startExternalMonitoring();
    watch.volumeWillUnmount(std::string("/Volumes/Drive"));
    const int starts = monitorStarts;
    ASSERT_TRUE(until([&] { return monitorStarts > starts; }));
    EXPECT_TRUE(monitorsRunning);
    EXPECT_TRUE(watch.unmountingVolumePaths().empty());
    settle(watch);
    EXPECT_EQ(rescans, 2);

    // A volume of no concern announcing its unmount changes nothing.
    watch.volumeWillUnmount(std::string("/Volumes/Other"));
    EXPECT_TRUE(watch.unmountingVolumePaths().empty());
    EXPECT_TRUE(monitorsRunning);
}

TEST_F(AppListWatchTest, ADriveBeingEjectedIsLetGoOfAndNoEventReopensItUntilTheEjectionEnds) {
    AppListWatch watch(host());
    watch.startExternalMonitoring();
    ASSERT_TRUE(monitorsRunning);
    watch.folderChanged(false);  // pending when the ejection starts
    eject(true);
    EXPECT_FALSE(monitorsRunning) << "the monitors' descriptors on the drive are closed at once";
    EXPECT_EQ(scanCancels, 1);
    const int starts = monitorStarts;
    watch.folderChanged(false);
    watch.folderChanged(true);
    watch.volumeChanged(true);
    watch.volumeChanged(false);
    watch.startExternalMonitoring();  // a change of folder or the window's start-up
    settle(watch);
    EXPECT_EQ(monitorStarts, starts) << "no monitor re-opens the drive";
    EXPECT_FALSE(monitorsRunning);
    EXPECT_EQ(rescans, 0) << "no event rescans it";

    // Ejected: the volume is gone, events rescan what is left.
    mountedRoot.reset();
    watch.volumeChanged(false);
    ASSERT_TRUE(until([&] { return rescans == 1; }));
    EXPECT_FALSE(monitorsRunning) << "there is nothing to watch";

    // Still there after all (the ejection failed): watched and read again.
    mountedRoot = "/Volumes/Drive";
    eject(false);
    EXPECT_TRUE(monitorsRunning);
    EXPECT_EQ(rescans, 2);
}

}  // namespace
