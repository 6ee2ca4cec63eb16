/*
 * Checks when a checkpoint lets a worker pass, holds it or throws, and how paused time is added
 * up. Most control tests share a settable clock and follow one order: request a pause, start a
 * worker, wait until it is held, release it, then join before reading the result. The execution
 * tests reach the same checkpoints through the task context, where a job's control, a task's
 * cancellation or an external check can each stop the work. Every worker has to be released before
 * its join, or the test would hang.
 */
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/TaskContext.hpp"
#include "tests/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace moorwick;
using namespace std::chrono_literals;

namespace {

// Atomic because a control may read it from a worker thread while the test sets it. It keeps its
// value from test to test, so those that check a duration set it first.
std::atomic<double> fakeNow{100.0};
double fakeUptime() { return fakeNow.load(); }

// Waits until the control reports a held worker.
void waitForPaused(const MigrationTaskControl& control) {
    // A failed ASSERT returns from this helper only; the calling test goes on to release and join
    // its worker.
    ASSERT_TRUE(test::eventually([&] { return control.state().paused; }))
        << "the worker was never held at its checkpoint";
}

}  // namespace

TEST(MigrationTaskControl, PauseAfterCancelIsIgnored) {
    MigrationTaskControl control(std::nullopt, &fakeUptime);
    control.cancel(1);
    control.requestPause();
    EXPECT_FALSE(control.state().pauseRequested);
    EXPECT_THROW(control.checkpoint(), CancellationError);
    EXPECT_THROW(control.checkpoint(), CancellationError) << "cancellation is final";
}

TEST(MigrationTaskControl, CancelReleasesHeldWorkerAndEndsPauseAtCancelTime) {
    MigrationTaskControl control(std::nullopt, &fakeUptime);
    fakeNow = 100;
    control.requestPause();
    std::atomic<bool> threw{false};
    // The hold needs a thread of its own, as checkpoint does not hold the main thread.
    std::thread worker([&] {
        try {
            control.checkpoint();
        } catch (const CancellationError&) {
            // The exception has to be caught here, because one that leaves a thread's function
            // ends the whole process.
            threw = true;
        }
    });
    waitForPaused(control);
    // The clock still says 100, so the expected 3 seconds come from the time passed in: 103 - 100.
    control.cancel(103);
    worker.join();
    EXPECT_TRUE(threw);
    EXPECT_FALSE(control.state().paused);
    EXPECT_DOUBLE_EQ(control.accumulatedPausedDuration(), 3.0);
}

// A worker whose task is stopped apart from the job's control (its own
// cancellation, as the task center's shutdown or a caller's cancel has it)
// is not left paused for good.
TEST(MigrationTaskControl, CancellingTheTaskReleasesHeldWorker) {
    MigrationTaskControl control(std::nullopt, &fakeUptime);
    control.requestPause();
    TaskContext context;
    context.cancellation = TaskCancellation::make();
    std::atomic<bool> threw{false};
    // The worker runs with this context, which is how its checkpoint comes to see a cancellation
    // the control knows nothing of.
    std::thread worker = startThread(context, [&] {
        try {
            control.checkpoint();
        } catch (const CancellationError&) {
            threw = true;
        }
    });
    waitForPaused(control);
    context.cancellation->cancel();
    const bool ended = test::eventually([&] { return threw.load(); });
    // A worker still held is let go through the control, so the failure is told rather than waited on.
    if (!ended) control.cancel(1);
    worker.join();
    EXPECT_TRUE(ended) << "the checkpoint ends with the task's cancellation";
    EXPECT_FALSE(control.state().paused);
    if (ended) EXPECT_TRUE(control.state().pauseRequested) << "the job's own pause is left as the user set it";
}

TEST(MigrationTaskControl, ResumeReleasesTwoWorkersAndCountsPauseOnce) {
    MigrationTaskControl control(std::nullopt, &fakeUptime);
    fakeNow = 200;
    control.requestPause();
    // The paused state is already true with one worker held, so the arrivals are counted to know
    // that both have started. A worker that has arrived but is not yet held when resume comes
    // passes straight through, so the result is the same.
    std::atomic<int> arrived{0}, returned{0};
    auto work = [&] {
        ++arrived;
        control.checkpoint();
        ++returned;
    };
    std::thread a(work), b(work);
    waitForPaused(control);
    EXPECT_TRUE(test::eventually([&] { return arrived == 2; })) << "the second worker never reached its checkpoint";
    // The pause runs from 200 to 205 and counts as 5 seconds, not as 10 for two held workers.
    control.resume(205);
    a.join();
    b.join();
    EXPECT_EQ(returned, 2);
    EXPECT_DOUBLE_EQ(control.accumulatedPausedDuration(), 5.0);
}

TEST(MigrationTaskControl, CriticalSectionBypassesPauseAndReleasesHeldWorker) {
    MigrationTaskControl control(std::nullopt, &fakeUptime);
    control.requestPause();
    std::thread worker([&] { control.checkpoint(); });
    waitForPaused(control);
    // The section frees the worker but leaves the request standing, so the pause takes hold again
    // once the section is cleared.
    control.setCriticalSection(true);
    worker.join();
    auto state = control.state();
    EXPECT_FALSE(state.paused);
    EXPECT_TRUE(state.pauseRequested);
    EXPECT_FALSE(control.shouldWaitForPause()) << "inside a critical section the start gate never waits";
    std::thread inside([&] { control.checkpoint(); });  // returns at once
    inside.join();
    control.clearCriticalSection();
    EXPECT_TRUE(control.shouldWaitForPause());
    // Both workers have been joined by now, so paused can be true with no thread held at a
    // checkpoint.
    EXPECT_TRUE(control.state().paused);
}

TEST(MigrationTaskControl, MainThreadIsNeverHeld) {
    MigrationTaskControl control(std::nullopt, &fakeUptime);
    control.requestPause();
    EXPECT_NO_THROW(control.checkpoint());  // gtest runs tests on the main thread
    control.cancel(1);
    EXPECT_THROW(control.checkpoint(), CancellationError);
}

TEST(MigrationTaskControl, BackwardsClockAddsNothing) {
    MigrationTaskControl control(std::nullopt, &fakeUptime);
    fakeNow = 50;
    control.requestPause();
    EXPECT_TRUE(control.shouldWaitForPause());
    // Taken as it stands the pause would last 40 - 50 = -10 seconds; it must count as 0 and not
    // shorten the total.
    control.resume(40);
    EXPECT_DOUBLE_EQ(control.accumulatedPausedDuration(), 0.0);
}

TEST(MigrationExecution, WorkerThreadSeesJobControlAndStopsWhenJobIsCancelled) {
    auto control = std::make_shared<MigrationTaskControl>();
    auto binding = MigrationExecution::bindControl(control);
    std::atomic<int> units{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> sawControl{false};
    // The capture is taken after the control was bound, so the new thread starts with that
    // binding.
    std::thread worker = startThread(TaskContext::capture(), [&] {
        sawControl = MigrationExecution::control() == control;
        try {
            // Until the cancel reaches a checkpoint, for as long as a test waits at most.
            const auto deadline = std::chrono::steady_clock::now() + test::eventuallyLimit;
            while (std::chrono::steady_clock::now() < deadline) {
                MigrationExecution::checkpoint();
                ++units;
                std::this_thread::sleep_for(1ms);
            }
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    // Three finished units show that checkpoints let the work pass before the cancel, so the later
    // stop can be put down to it.
    EXPECT_TRUE(test::eventually([&] { return units >= 3; })) << "the worker never passed its checkpoints";
    control->cancel(0);
    worker.join();
    EXPECT_TRUE(sawControl) << "the worker did not inherit the job's control";
    EXPECT_TRUE(cancelled) << "cancelling the job did not stop the worker at its checkpoint";
}

TEST(MigrationExecution, TaskCancellationAndExternalCheck) {
    EXPECT_NO_THROW(MigrationExecution::checkpoint()) << "outside a job nothing stops";
    {
        auto cancellation = TaskCancellation::make();
        TaskBinding<std::shared_ptr<TaskCancellation>> bound(&TaskContext::cancellation, cancellation);
        // The child is made before the cancel, so this shows a later cancellation reaching a child
        // that already exists.
        auto child = TaskContext::child(TaskContext::capture());
        cancellation->cancel();
        EXPECT_TRUE(child.cancellation->isCancelled()) << "a child task is cancelled with its parent";
        EXPECT_THROW(MigrationExecution::checkpoint(), CancellationError);
    }
    {
        // With the scope above closed, this check alone makes the checkpoint throw.
        auto binding = MigrationExecution::bindExternalCancellationCheck([] { return true; });
        EXPECT_THROW(MigrationExecution::checkpoint(), CancellationError);
    }
    EXPECT_NO_THROW(MigrationExecution::checkpoint()) << "bindings end with their scope";
}
