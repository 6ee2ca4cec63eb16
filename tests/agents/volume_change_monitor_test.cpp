// Waiting for a directory to change and then settle: how long a wait lasts
// (the settle interval after the last event, never past the time limit),
// which events it reports, and what happens when the directory is replaced,
// removed or missing. Times are scaled down from the agent's (1 s settle).
#include "agents/VolumeChangeMonitor.hpp"
#include "core/log/AppLogger.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sys/stat.h>
#include <thread>

using namespace moorwick;
using moorwick::test::TempDir;
using Clock = std::chrono::steady_clock;
using Events = DirectoryEventQueue;

namespace {

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `step` after `delay` seconds on a thread of its own.
std::future<void> later(double delay, std::function<void()> step) {
    // The future of std::async blocks in its destructor until the step is done. Callers therefore
    // keep it in a variable: a dropped one would run the step before the wait it is meant to
    // interrupt. It also means that what a step refers to must be declared before the future.
    return std::async(std::launch::async, [delay, step = std::move(step)] {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        step();
    });
}

std::string logText() {
    AppLogger::shared().drain();
    const auto files = AppLogger::shared().settings().fileSet();
    std::string text;
    for (const auto& file : {files.mainCurrent, files.traceCurrent})
        if (::access(file.c_str(), F_OK) == 0) text += test::readFile(file);
    return text;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

class VolumeChangeMonitorTest : public ::testing::Test {
protected:
    // A folder inside the temporary one, so that a test can remove, replace or rename it and still
    // have a place beside it.
    std::string watched() const { return dir / "Volumes"; }
    void SetUp() override { ASSERT_EQ(::mkdir(watched().c_str(), 0755), 0); }
    TempDir dir;
};

}  // namespace

TEST_F(VolumeChangeMonitorTest, AWaitEndsASettleIntervalAfterTheLastEventAndNeverPastItsLimit) {
    VolumeChangeMonitor monitor(watched(), 0.4);
    ASSERT_TRUE(monitor.start());

    for (double limit : {0.0, -1.0}) {
        const auto start = Clock::now();
        EXPECT_EQ(monitor.waitForNextChange(limit), std::nullopt);
        EXPECT_LT(since(start), 0.1) << "a limit of " << limit << " does not wait";
    }
    auto start = Clock::now();
    EXPECT_EQ(monitor.waitForNextChange(0.3), std::nullopt) << "nothing happened";
    EXPECT_GE(since(start), 0.28);

    // One event: the wait ends one settle interval after it.
    start = Clock::now();
    auto one = later(0.2, [&] { test::writeFile(watched() + "/a", "x"); });
    // The write at 0.2 s and a quiet of 0.4 s end the wait at about 0.6 s; the bound of 0.55 s
    // leaves room for timers. A plain file raises a write event alone, whereas a new subdirectory
    // also changes the link count.
    auto change = monitor.waitForNextChange(20);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->flags, Events::noteWrite);
    EXPECT_GE(change->waited, 0.55) << "the event came at 0.2 s, the quiet lasts 0.4 s";
    EXPECT_LT(change->waited, 3.0) << "far from the limit of 20 s";
    EXPECT_NEAR(since(start), change->waited, 0.2);

    // Events every 0.15 s: the quiet period never comes, the limit ends it,
    // with every kind of event combined.
    std::atomic<bool> going{true};
    auto burst = std::async(std::launch::async, [&] {
        // Odd steps make a directory, for the write and link events; even ones change the mode,
        // for the attribute event. The mode alternates, 0775 at 0, 0755 at 2, 0775 at 4, so that
        // each call really changes it.
        for (int i = 0; going; ++i) {
            if (i % 2) ::mkdir((watched() + "/d" + std::to_string(i)).c_str(), 0755);
            else ::chmod(watched().c_str(), i % 4 ? 0755 : 0775);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    start = Clock::now();
    change = monitor.waitForNextChange(1.2);
    // Cleared before the thread is joined and before the next ASSERT. Leaving the test with it
    // still true would block for good in the future's destructor.
    going = false;
    burst.get();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->flags, Events::noteWrite | Events::noteLink | Events::noteAttrib);
    EXPECT_GE(since(start), 1.15);
    EXPECT_LT(since(start), 1.8) << "no later than the limit";

    // An event just before the limit does not stretch the wait by a settle interval.
    VolumeChangeMonitor slow(watched(), 1.0);
    ASSERT_TRUE(slow.start());
    start = Clock::now();
    auto late = later(0.5, [&] { test::writeFile(watched() + "/late", "x"); });
    change = slow.waitForNextChange(0.9);
    ASSERT_TRUE(change);
    EXPECT_LT(since(start), 1.3) << "the limit (0.9 s), not a settle interval after the event (1.5 s)";
    monitor.stop();
    // Stopping twice is allowed. The first monitor was watching when the late file was written,
    // yet once stopped it does not report that event.
    monitor.stop();
    EXPECT_EQ(monitor.waitForNextChange(0.2).has_value(), false) << "a stopped monitor sees nothing";
}

TEST_F(VolumeChangeMonitorTest, AReplacedDirectoryIsWatchedAgainAndARemovedOneIsKept) {
    VolumeChangeMonitor monitor(watched(), 0.2);
    ASSERT_TRUE(monitor.start());
    // Removed and made again before the wait begins: the event of the old directory is kept for
    // the next wait and not lost because nobody was waiting.
    ASSERT_EQ(::rmdir(watched().c_str()), 0);
    ASSERT_EQ(::mkdir(watched().c_str(), 0755), 0);
    auto change = monitor.waitForNextChange(2);
    ASSERT_TRUE(change);
    // Tested as a bit, since other events may be combined with the deletion.
    EXPECT_TRUE(change->flags & Events::noteDelete) << change->flags;
    // The first attempt was made by start, the second after the wait, when the path was found to
    // lead to a different directory.
    EXPECT_EQ(monitor.resolveAttempts(), 2) << "the new directory was opened after the wait";
    EXPECT_NE(logText().find("开始监听目录变化"), std::string::npos);
    EXPECT_NE(logText().find("attempt: 2"), std::string::npos);
    test::writeFile(watched() + "/seen", "x");
    change = monitor.waitForNextChange(2);
    ASSERT_TRUE(change) << "changes of the new directory are seen";
    EXPECT_EQ(change->flags, Events::noteWrite);

    // Removed for good: not stale (nothing to open), the old watch stays and
    // later waits time out.
    const std::string moved = dir / "elsewhere";
    // After the rename the path leads nowhere, so there is no new directory to open and the count
    // of attempts stays at 2.
    ASSERT_EQ(::rename(watched().c_str(), moved.c_str()), 0);
    change = monitor.waitForNextChange(1);
    ASSERT_TRUE(change);
    EXPECT_TRUE(change->flags & Events::noteRename);
    EXPECT_EQ(monitor.resolveAttempts(), 2);
    EXPECT_EQ(monitor.waitForNextChange(0.3), std::nullopt);
    EXPECT_EQ(monitor.resolveAttempts(), 2);
}

TEST_F(VolumeChangeMonitorTest, AMissingDirectoryIsTriedAgainAfterEveryWait) {
    const std::string missing = dir / "NotYet";
    VolumeChangeMonitor monitor(missing, 0.2);
    // The failed start counts as the first attempt to open. Each wait after it returns at once and
    // tries again, which makes 2 and then 3.
    EXPECT_FALSE(monitor.start());
    EXPECT_EQ(occurrences(logText(), "监听目录变化失败：无法打开目录"), 1u);
    const auto start = Clock::now();
    EXPECT_EQ(monitor.waitForNextChange(5), std::nullopt);
    EXPECT_LT(since(start), 0.5) << "nothing to wait on";
    EXPECT_EQ(monitor.resolveAttempts(), 2) << "and the open was tried again";

    ASSERT_EQ(::mkdir(missing.c_str(), 0755), 0);
    // The directory exists now, but this wait began with nothing open, so it still reports no
    // change; it only opens the directory for the wait that follows.
    EXPECT_EQ(monitor.waitForNextChange(5), std::nullopt);
    EXPECT_EQ(monitor.resolveAttempts(), 3);
    auto made = later(0.1, [&] { test::writeFile(missing + "/x", "x"); });
    EXPECT_TRUE(monitor.waitForNextChange(5)) << "the directory that appeared is watched now";
}

TEST_F(VolumeChangeMonitorTest, AVolumeMountedOnAnEntryCountsAsAWrite) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "this world cannot attach disks";
    const std::string mountPoint = watched() + "/Spare";
    // Made before the monitor starts, so that the event seen later is that of the mount and not of
    // the new folder.
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    const std::string attached = test::attachWorldDisk("Spare");
    // Attaching has already mounted the volume in its usual place; it is unmounted so that it can
    // be mounted on the watched entry instead.
    test::worldHost({"volume", "unmount", attached});
    VolumeChangeMonitor monitor(watched(), 0.2);
    ASSERT_TRUE(monitor.start());
    auto mounted = later(0.1, [&] { test::worldHost({"volume", "mount", "Spare", "--mount-point", mountPoint}); });
    auto change = monitor.waitForNextChange(10);
    // Joined before the ASSERT, which passes on an error of the mount command and makes sure the
    // mount is finished before it is undone below.
    mounted.get();
    ASSERT_TRUE(change) << "only the mount table tells of a mount on an existing folder";
    EXPECT_EQ(change->flags, Events::noteWrite);
    test::worldHost({"volume", "unmount", mountPoint});
    EXPECT_TRUE(monitor.waitForNextChange(10)) << "and of its unmount";
}
