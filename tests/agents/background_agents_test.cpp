// Bringing both agents in line with their switches: under the operation
// lock, waited for as long as another operation holds it, never while the
// self-update installs, and with one line per agent that failed.
#include "agents/BackgroundAgents.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace moorwick;
using Clock = std::chrono::steady_clock;

namespace {

class BackgroundAgentsTest : public ::testing::Test {
protected:
    BackgroundAgents::MakeLock lockAt(const std::string& path) {
        return [path] { return std::make_unique<OperationLock>(path, [] {}); };
    }
    std::function<void()> counting(int& runs, bool fails = false, const char* text = "失败") {
        return [&runs, fails, text] {
            ++runs;
            if (fails) throw Error(error_domain::cocoa, cocoa_code::fileWriteUnknown, text);
        };
    }
    test::TempDir dir;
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
    auto release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(16500));
        holder->release();
    });
    int disk = 0, guardian = 0;
    const auto start = Clock::now();
    BackgroundAgents::synchronizeAgents(lockAt(lock), [] { return false; }, counting(disk), counting(guardian));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(16400));
    EXPECT_EQ(disk, 1);
    release.get();

    ASSERT_TRUE(holder->tryAcquire());
    TaskContext context;
    context.cancellation = TaskCancellation::make();
    auto cancellation = context.cancellation;
    auto cancel = std::async(std::launch::async, [cancellation] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancellation->cancel();
    });
    const auto waited = Clock::now();
    bool cancelled = false;
    {
        TaskContextScope scope(context);
        try {
            BackgroundAgents::synchronizeAgents(lockAt(lock), [] { return false; }, counting(disk), counting(guardian));
        } catch (const CancellationError&) {
            cancelled = true;
        }
    }
    cancel.get();
    EXPECT_TRUE(cancelled);
    EXPECT_LT(Clock::now() - waited, std::chrono::seconds(3)) << "the cancellation ends the wait at once";
    EXPECT_EQ(disk, 1);
}

TEST_F(BackgroundAgentsTest, ALockThatCannotBeOpenedIsReportedAfterItsCycle) {
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);  // a folder in the lock file's place
    int disk = 0, guardian = 0;
    const auto start = Clock::now();
    try {
        BackgroundAgents::synchronizeAgents(lockAt(lock), [] { return false; }, counting(disk), counting(guardian));
        ADD_FAILURE() << "an unusable lock was taken";
    } catch (const OperationBlockage& blockage) {
        EXPECT_EQ(blockage.reason(), OperationBlockage::Reason::lockUnavailable);
    }
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(14)) << "retried for the whole cycle";
    EXPECT_EQ(disk + guardian, 0);
}

TEST_F(BackgroundAgentsTest, ATestRunLeavesTheUsersAgentsAlone) {
    const auto start = Clock::now();
    EXPECT_NO_THROW(BackgroundAgents::synchronize());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
}
