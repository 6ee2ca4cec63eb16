// The application-wide busy state: outside operations, the job count, the
// records revision and quitting.
#include "platform/notifications/NotificationCenter.hpp"
#include "tasks/AppOperationState.hpp"
#include "tests/support/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace moorwick;

class AppOperationStateTest : public ::testing::Test {
protected:
    void recordsChanged() { notifications.post(notification_name::recordsDidChange); }
    NotificationCenter notifications;
    // Built from the notification center, so it must be declared after it: members are constructed
    // in this order and destroyed in reverse.
    AppOperationState state{notifications};
};

// The revision goes from 0 to 1 while idle, stays at 1 through two changes during the operation,
// and reaches 2 when it ends: the two postponed changes count as one.
TEST_F(AppOperationStateTest, RecordChangesWhileBusyAreAnnouncedOnceAtTheEnd) {
    recordsChanged();
    EXPECT_EQ(state.recordsRevision(), 1u) << "idle: at once";
    auto id = state.beginOperation();
    ASSERT_TRUE(id);
    recordsChanged();
    recordsChanged();
    EXPECT_EQ(state.recordsRevision(), 1u);
    state.finish("some other operation", true);
    EXPECT_EQ(state.activeOperation(), id) << "another id changes nothing";
    EXPECT_EQ(state.recordsRevision(), 1u);
    state.finish(*id, false);
    EXPECT_EQ(state.recordsRevision(), 2u);
    EXPECT_FALSE(state.isBusy());
}

// Operations and jobs both keep the state busy, and the revision rises when the last of either
// kind ends. The count goes 1, 3, 2, 0 and raises it once, at 0.
TEST_F(AppOperationStateTest, TheJobCountKeepsTheStateBusy) {
    state.setMigrationCount(1);
    EXPECT_TRUE(state.isBusy());
    EXPECT_FALSE(state.blocksInteraction()) << "jobs alone do not block interaction";
    state.setMigrationCount(3);
    state.setMigrationCount(2);
    EXPECT_EQ(state.recordsRevision(), 0u) << "a count that stays busy raises nothing";
    state.setMigrationCount(0);
    EXPECT_EQ(state.recordsRevision(), 1u) << "the last job's end raises the revision";

    auto id = state.beginOperation();
    ASSERT_TRUE(id);
    EXPECT_TRUE(state.isOnlyOperation(*id));
    state.setMigrationCount(1);
    EXPECT_FALSE(state.isOnlyOperation(*id));
    // The count drops to 0 here as well, but the operation is still active, so this is not the end
    // of the busy time.
    state.setMigrationCount(0);
    EXPECT_EQ(state.recordsRevision(), 1u) << "still busy with the operation";
}

// An idle state returns false and leaves the callback uncalled, so the caller may quit directly. A
// busy one returns true, cancels the running task and keeps the callback until the operation
// finishes.
TEST_F(AppOperationStateTest, AQuitWaitsForTheCancelledOperation) {
    int replies = 0;
    EXPECT_FALSE(state.finishBeforeTerminating([&] { ++replies; })) << "idle: answered at once";
    EXPECT_EQ(replies, 0);

    auto id = state.beginOperation();
    ASSERT_TRUE(id);
    std::atomic<bool> started{false};
    // The cancelled operation ends only once the test has looked at the quit
    // still waiting for it.
    std::atomic<bool> mayEnd{false};
    auto task = state.startTask(*id, [&] {
        started = true;
        EXPECT_TRUE(test::eventually([&] { return TaskContext::isTaskCancelled() && mayEnd; }))
            << "the operation was never cancelled and let end";
        // Finishing from inside the task is what releases the waiting quit.
        state.finish(*id, false);
    });
    ASSERT_TRUE(task);
    EXPECT_FALSE(state.startTask("not active", [] {})) << "nothing starts for another id";
    int firstReplies = 0;
    EXPECT_TRUE(state.finishBeforeTerminating([&] { ++firstReplies; }));
    EXPECT_TRUE(state.finishBeforeTerminating([&] { ++replies; })) << "a second quit replaces the first answer";
    EXPECT_FALSE(state.beginOperation()) << "no new operation while a quit waits";
    mayEnd = true;
    // Waiting for the task comes before the counters are read: its finish call has then run, and
    // the reply with it.
    task->wait();
    EXPECT_TRUE(started);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(firstReplies, 0);
    EXPECT_FALSE(state.hasPendingTermination());
}

// The scheduler counts its calls and reports false. The first operation ends with no quit pending,
// which gives one pass; the second ends with a quit pending and must add none.
TEST_F(AppOperationStateTest, TheQueueRestartsWhenTheBlockingOperationEnds) {
    int passes = 0;
    state.setScheduler([&] {
        ++passes;
        return false;
    });
    auto id = state.beginOperation();
    ASSERT_TRUE(id);
    EXPECT_TRUE(state.blocksInteraction());
    state.finish(*id, false);
    EXPECT_EQ(passes, 1);

    id = state.beginOperation();
    // The job count keeps the state busy after the operation ends, so the quit is still waiting
    // when the scheduler would otherwise be called.
    state.setMigrationCount(1);
    state.finishBeforeTerminating([] {});
    state.finish(*id, true);
    EXPECT_EQ(passes, 1) << "while a quit waits no job starts";
}
