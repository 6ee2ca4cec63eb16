// Bringing both agents in line with their switches: under the operation
// lock, waited for as long as another operation holds it, never while the
// self-update installs, and with one line per agent that failed.
#include "agents/BackgroundAgents.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

using namespace moorwick;
using Clock = std::chrono::steady_clock;

namespace {

// The waits on a clock of the test's: a sleep moves it on at once (ending
// early, as the system's does, when the task is cancelled), and `onSleep`
// then sees the time it reached.
struct TestClock {
    // Seconds since the clock was made, moved on by the sleeps alone, so a wait of 15 seconds
    // takes no real time.
    double now = 0;
    std::vector<double> sleeps;
    std::function<void()> onSleep;
    BackgroundAgents::Clock clock() {
        return {[this] { return now; },
                [this](double seconds) {
                    // A task already cancelled throws before the clock moves, so its sleep takes
                    // no time.
                    TaskContext::checkCancellation();
                    now += seconds;
                    sleeps.push_back(seconds);
                    if (onSleep) onSleep();
                    // Catches a cancellation made by `onSleep`, so the sleep that brought it
                    // throws instead of returning.
                    TaskContext::checkCancellation();
                }};
    }
    int pausesOf(double seconds) const { return static_cast<int>(std::count(sleeps.begin(), sleeps.end(), seconds)); }
};

class BackgroundAgentsTest : public ::testing::Test {
protected:
    // Each call of the returned function makes a new lock object on the same path, so it competes
    // with the test's `holder` for one file.
    BackgroundAgents::MakeLock lockAt(const std::string& path) {
        return [path] { return std::make_unique<OperationLock>(path, [] {}); };
    }
    // The run is counted before the throw, so a failing agent still shows as having run. `runs` is
    // held by reference and must outlive the returned function.
    std::function<void()> counting(int& runs, bool fails = false, const char* text = "失败") {
        return [&runs, fails, text] {
            ++runs;
            if (fails) throw Error(error_domain::cocoa, cocoa_code::fileWriteUnknown, text);
        };
    }
    test::TempDir dir;
    // Built from `dir`, so it has to be declared after it.
    const std::string lock = dir / "operation.lock";
};

}  // namespace

TEST_F(BackgroundAgentsTest, NothingChangesWhileTheSelfUpdateInstalls) {
    int disk = 0, guardian = 0;
    bool asked = false;
    BackgroundAgents::synchronizeAgents(
        [&] {
            return std::make_unique<OperationLock>(lock, [] {});
        },
        [&] {
            // A second lock on the same path fails here because the call under test holds it while
            // it asks.
            OperationLock probe(lock, [] {});
            EXPECT_FALSE(probe.tryAcquire()) << "the question is asked with the lock held";
            asked = true;
            return true;
        },
        counting(disk), counting(guardian));
    EXPECT_TRUE(asked);
    EXPECT_EQ(disk + guardian, 0);
    OperationLock after(lock, [] {});
    EXPECT_TRUE(after.tryAcquire()) << "the lock was given back";
}

TEST_F(BackgroundAgentsTest, EachAgentFailsOnItsOwnLine) {
    // With both agents failing, one error carries both lines, the disk agent's first.
    struct Case {
        bool diskFails;
        bool guardianFails;
        std::string message;
    } cases[] = {
        {false, false, ""},
        {true, false, localized("Disk maintenance agent") + ": " + localized("磁盘失败")},
        {false, true, localized("Application update guardian") + ": " + localized("守护失败")},
        {true, true,
         localized("Disk maintenance agent") + ": " + localized("磁盘失败") + "\n" + localized("Application update guardian") +
             ": " + localized("守护失败")},
    };
    for (const auto& c : cases) {
        int disk = 0, guardian = 0;
        // Stays empty when nothing is thrown, which is what the first case expects.
        std::string message;
        try {
            BackgroundAgents::synchronizeAgents(lockAt(lock), [] { return false; }, counting(disk, c.diskFails, "磁盘失败"),
                                                counting(guardian, c.guardianFails, "守护失败"));
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), BackgroundAgents::errorDomain);
            EXPECT_EQ(e.code(), 1);
            message = localizedDescription(e);
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(disk, 1);
        EXPECT_EQ(guardian, 1) << "the guardian is settled whatever the disk agent did";
    }
}

TEST_F(BackgroundAgentsTest, ABusyLockIsWaitedForAcrossCyclesAndACancellationEndsTheWait) {
    // Held past one 15-second cycle: the call waits, pauses a second, and
    // goes on in the next cycle until the lock is free.
    auto holder = std::make_unique<OperationLock>(lock, [] {});
    ASSERT_TRUE(holder->tryAcquire());
    TestClock held;
    held.onSleep = [&] {
        // A cycle of 15 seconds and the pause of 1 put the second cycle's start near 16, so at
        // 16.5 the lock comes free inside it. The check of `isHeld` keeps later sleeps from
        // releasing it twice.
        if (held.now >= 16.5 && holder->isHeld()) holder->release();
    };
    int disk = 0, guardian = 0;
    BackgroundAgents::synchronizeAgents(lockAt(lock), [] { return false; }, counting(disk), counting(guardian),
                                        held.clock());
    EXPECT_GE(held.now, 16.5) << "the call waited until the lock was free";
    EXPECT_LT(held.now, 17) << "and took it at its next try";
    EXPECT_EQ(held.pausesOf(1), 1) << "one pause between the two cycles";
    EXPECT_EQ(disk, 1);

    // Succeeds only if the first call gave the lock back; held again, it makes the second call
    // wait.
    ASSERT_TRUE(holder->tryAcquire());
    TaskContext context;
    context.cancellation = TaskCancellation::make();
    TestClock cancelledClock;
    // Below zero means not cancelled yet, so a later sleep would not overwrite the time.
    double cancelledAt = -1;
    cancelledClock.onSleep = [&] {
        if (cancelledClock.now >= 0.3 && cancelledAt < 0) {
            cancelledAt = cancelledClock.now;
            context.cancellation->cancel();
        }
    };
    bool cancelled = false;
    {
        // The scope makes the context current for this call, which lets the clock's
        // `checkCancellation` see the cancellation.
        TaskContextScope scope(context);
        try {
            BackgroundAgents::synchronizeAgents(lockAt(lock), [] { return false; }, counting(disk), counting(guardian),
                                                cancelledClock.clock());
        } catch (const CancellationError&) {
            cancelled = true;
        }
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(cancelledClock.now, cancelledAt) << "the cancellation ends the wait at once";
    // Still 1 from the first call: the cancelled one did not reach the disk agent.
    EXPECT_EQ(disk, 1);
}

TEST_F(BackgroundAgentsTest, ALockThatCannotBeOpenedIsReportedAfterItsCycle) {
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);  // a folder in the lock file's place
    int disk = 0, guardian = 0;
    TestClock clock;
    try {
        BackgroundAgents::synchronizeAgents(lockAt(lock), [] { return false; }, counting(disk), counting(guardian),
                                            clock.clock());
        ADD_FAILURE() << "an unusable lock was taken";
    } catch (const OperationBlockage& blockage) {
        EXPECT_EQ(blockage.reason(), OperationBlockage::Reason::lockUnavailable);
    }
    // Unlike a lock held by another operation, this failure ends in an exception after one cycle;
    // a pause of 1 second would mark the way into a second.
    EXPECT_GE(clock.now, 15) << "retried for the whole cycle";
    EXPECT_EQ(clock.pausesOf(1), 0) << "and reported after it, not waited for in another";
    EXPECT_EQ(disk + guardian, 0);
}

TEST_F(BackgroundAgentsTest, ATestRunLeavesTheUsersAgentsAlone) {
    const auto start = Clock::now();
    EXPECT_NO_THROW(BackgroundAgents::synchronize());
    // Measured on the real clock: a call that went through even one pause of a second would miss
    // this bound.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
}
