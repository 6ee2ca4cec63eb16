#include "core/fs/FolderMonitor.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace moorwick;
using namespace std::chrono_literals;

namespace {

// The monitor's clock, moved by the test only: a burst written while it stands
// still is one burst however slowly the machine runs.
struct TestClock {
    std::atomic<double> now{100.0};
    FolderMonitor::Clock clock() {
        return [this] { return now.load(); };
    }
};

// The calls a monitor made, and the clock's reading at each.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    double lastAt = 0;

    std::function<void()> handler(TestClock& clock) {
        return [this, &clock] {
            std::lock_guard lock(mutex);
            ++calls;
            lastAt = clock.now;
            changed.notify_all();
        };
    }
    // Moves the clock a debounce interval on until a call arrives; a monitor
    // that had not yet read every event when the clock moved waits for the
    // next move, so the loop ends only with a call (or the generous limit).
    bool awaitCall(TestClock& clock) {
        std::unique_lock lock(mutex);
        for (int moves = 0; moves < 60 && calls == 0; ++moves) {
            clock.now = clock.now + FolderMonitor::debounceInterval;
            changed.wait_for(lock, 2s, [&] { return calls > 0; });
        }
        return calls > 0;
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

}  // namespace

TEST(FolderMonitor, BurstBecomesOneDeliveryAfterItsLastEvent) {
    test::TempDir dir;
    TestClock clock;
    Deliveries deliveries;
    FolderMonitor monitor(dir.path(), {}, clock.clock());
    monitor.startMonitoring(deliveries.handler(clock));
    ASSERT_TRUE(monitor.isMonitoring());
    const double lastEvent = clock.now;
    for (int i = 0; i < 5; ++i) test::writeFile(dir / ("f" + std::to_string(i)), "x");
    ASSERT_TRUE(deliveries.awaitCall(clock)) << "the burst was never delivered";
    monitor.stopMonitoring();  // joins the monitor's thread: no call can follow
    EXPECT_EQ(deliveries.count(), 1) << "a burst must produce exactly one call";
    EXPECT_GE(deliveries.lastAt - lastEvent, FolderMonitor::debounceInterval)
        << "delivered before the folder had been quiet for a debounce interval";
}

TEST(FolderMonitor, StopDropsPendingDeliveryAndClosesDescriptor) {
    test::TempDir dir;
    TestClock clock;
    Deliveries deliveries;
    std::atomic<int> closed{-1};
    FolderMonitor monitor(dir.path(), [&](int, int result) { closed = result; }, clock.clock());
    monitor.startMonitoring(deliveries.handler(clock));
    test::writeFile(dir / "f", "x");
    monitor.stopMonitoring();
    clock.now = clock.now + 10 * FolderMonitor::debounceInterval;  // long past the pending delivery
    EXPECT_EQ(deliveries.count(), 0);
    EXPECT_EQ(closed, 0) << "the watched descriptor was not closed";
    EXPECT_FALSE(monitor.isMonitoring());
}

TEST(FolderMonitor, MissingFolderIsNeverWatchedAndRestartReplacesWatch) {
    test::TempDir dir;
    FolderMonitor missing(dir / "absent");
    missing.startMonitoring([] { ADD_FAILURE() << "called for a folder that does not exist"; });
    EXPECT_FALSE(missing.isMonitoring());

    TestClock clock;
    Deliveries first, second;
    FolderMonitor monitor(dir.path(), {}, clock.clock());
    monitor.startMonitoring(first.handler(clock));
    monitor.startMonitoring(second.handler(clock));
    test::writeFile(dir / "g", "x");
    ASSERT_TRUE(second.awaitCall(clock)) << "the replacing watch never delivered";
    monitor.stopMonitoring();
    EXPECT_EQ(first.count(), 0) << "the replaced watch still delivered";
    EXPECT_EQ(second.count(), 1);
}
