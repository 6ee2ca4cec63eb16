// The runner of the work that may outlive a view: its threads are kept for
// the next work, a work that waits long holds up no other, and its end waits
// for every work it was given, even work queued by work.
#include "tests/support/Eventually.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The thread-local counter tells threads apart: eight works on one thread count 1 to 8, while a
// work on a fresh thread would report 1 again.
TEST(BackgroundWork, WorkAfterWorkRunsOnTheThreadTheFirstRanOn) {
    BackgroundWork background;
    std::vector<int> runsOnItsThread;
    for (int i = 0; i < 8; ++i) {
        std::promise<int> ran;
        auto answer = ran.get_future();
        background.run([&ran] {
            static thread_local int runs = 0;
            ran.set_value(++runs);
        });
        ASSERT_TRUE(eventuallyReady(answer)) << "work " << i << " never ran";
        runsOnItsThread.push_back(answer.get());
        // The promise is fulfilled before the work has returned, so its thread may still be busy.
        // Waiting here leaves it idle for the next work.
        background.waitForAll();
    }
    EXPECT_EQ(runsOnItsThread, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}))
        << "each work had a thread of its own instead of the one already there";
}

TEST(BackgroundWork, AWorkThatWaitsHoldsUpNoOtherAndTheEndWaitsForAll) {
    // The promises and flags are declared outside the block, so they outlive the runner whose
    // works use them.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> waitingDone{false}, laterDone{false};
    std::promise<void> later;
    auto laterRan = later.get_future();
    // Also outside the block: the thread must still be there to release the first work while the
    // runner's destructor waits for it.
    std::thread releaser;
    {
        BackgroundWork background;
        background.run([&, released] {
            EXPECT_TRUE(eventuallyReady(released)) << "the waiting work was never released";
            waitingDone = true;
        });
        background.run([&] {
            laterDone = true;
            later.set_value();
        });
        ASSERT_TRUE(eventuallyReady(laterRan)) << "the second work waited for the first";
        // The first work cannot have finished, because nothing has released it yet.
        EXPECT_FALSE(waitingDone.load());
        releaser = std::thread([&release] {
            // The pause gives the block time to end, so that the destructor meets a work still
            // waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            release.set_value();
        });
    }  // the end waits for the released work
    releaser.join();
    EXPECT_TRUE(waitingDone.load()) << "the runner ended before its work";
    EXPECT_TRUE(laterDone.load());
}

TEST(BackgroundWork, WaitingForAllIncludesWorkQueuedByWorkAndTheRunnerServesOnAfterwards) {
    BackgroundWork background;
    std::atomic<int> done{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The outer work queues the inner one and adds one itself. The inner adds its one after the
    // release, so a wait that covered just the outer work would see 1 instead of 2.
    background.run([&, released] {
        background.run([&, released] {
            EXPECT_TRUE(eventuallyReady(released)) << "the queued work was never released";
            ++done;
        });
        ++done;
    });
    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release.set_value();
    });
    background.waitForAll();
    releaser.join();
    EXPECT_EQ(done.load(), 2) << "the wait ended with work still queued or running";
    // A third work after the wait brings the count to 3, which shows that waiting does not shut
    // the runner down.
    background.run([&] { ++done; });
    background.waitForAll();
    EXPECT_EQ(done.load(), 3);
}

}  // namespace
