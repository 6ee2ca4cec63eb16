#include "core/fs/FolderMonitor.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace moorwick;
using namespace std::chrono_literals;

TEST(FolderMonitor, BurstBecomesOneDeliveryAfterItsLastEvent) {
    test::TempDir dir;
    std::atomic<int> calls{0};
    std::atomic<double> deliveredAt{0};
    FolderMonitor monitor(dir.path());
    monitor.startMonitoring([&] {
        deliveredAt = systemUptime();
        ++calls;
    });
    ASSERT_TRUE(monitor.isMonitoring());
    double lastEvent = 0;
    for (int i = 0; i < 5; ++i) {
        test::writeFile(dir / ("f" + std::to_string(i)), "x");
        lastEvent = systemUptime();
        std::this_thread::sleep_for(200ms);
    }
    for (int i = 0; i < 60 && calls == 0; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls, 1) << "a burst must produce exactly one call";
    EXPECT_GE(deliveredAt - lastEvent, 0.9);
    EXPECT_LT(deliveredAt - lastEvent, 3.0);
}

TEST(FolderMonitor, StopDropsPendingDeliveryAndClosesDescriptor) {
    test::TempDir dir;
    std::atomic<int> calls{0};
    std::atomic<int> closed{-1};
    FolderMonitor monitor(dir.path(), [&](int, int result) { closed = result; });
    monitor.startMonitoring([&] { ++calls; });
    test::writeFile(dir / "f", "x");
    std::this_thread::sleep_for(200ms);
    monitor.stopMonitoring();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(closed, 0) << "the watched descriptor was not closed";
    EXPECT_FALSE(monitor.isMonitoring());
}

TEST(FolderMonitor, MissingFolderIsNeverWatchedAndRestartReplacesWatch) {
    test::TempDir dir;
    FolderMonitor missing(dir / "absent");
    missing.startMonitoring([] { ADD_FAILURE() << "called for a folder that does not exist"; });
    EXPECT_FALSE(missing.isMonitoring());

    std::atomic<int> first{0}, second{0};
    FolderMonitor monitor(dir.path());
    monitor.startMonitoring([&] { ++first; });
    monitor.startMonitoring([&] { ++second; });
    test::writeFile(dir / "g", "x");
    for (int i = 0; i < 60 && second == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}
