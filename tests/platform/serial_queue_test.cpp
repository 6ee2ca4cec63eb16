#include "platform/portable/SerialQueue.hpp"
#include "platform/portable/Error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

using namespace moorwick;

TEST(SerialQueue, AFailingTaskIsReportedAndLaterTasksStillRun) {
    std::vector<std::string> failures;  // touched on the queue's thread only
    SerialQueue queue("test.queue", [&](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            failures.push_back(e.what());
        }
    });
    std::vector<int> ran;
    queue.async([] { throw Error("Test", 1, "first failure"); });
    queue.async([&] { ran.push_back(1); });
    queue.async([] { throw std::runtime_error("second failure"); });
    queue.sync([&] { ran.push_back(2); });
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(failures, (std::vector<std::string>{"first failure", "second failure"})) << "a task's failure was dropped";
    EXPECT_THROW(queue.sync([] { throw Error("Test", 2, "to the caller"); }), Error) << "sync hands failures back";
}

TEST(SerialQueue, RunHandsBackTheResultAndRunsInlineFromTheQueue) {
    SerialQueue queue("test.queue");
    EXPECT_EQ(queue.run([&] { return queue.isCurrent() ? 7 : 0; }), 7) << "the work did not run on the queue";
    EXPECT_EQ(queue.run([&] { return queue.run([] { return std::string("nested"); }); }), "nested")
        << "work queued from the queue itself must not wait for itself";
    EXPECT_THROW(queue.run([]() -> int { throw Error("Test", 3, "to the caller"); }), Error);
}

// A child forked while another thread keeps the queue busy runs its own
// tasks at once: it never waits for a lock or a thread only its parent has.
TEST(SerialQueue, AForkedChildRunsItsTasksWithoutTheParentsThread) {
    SerialQueue queue("fork");
    std::atomic<bool> stop{false};
    // The producer waits for the queue every hundred tasks: unbounded, a
    // queue thread starved by a loaded machine let the list grow to millions
    // of tasks, and each child then spent minutes freeing its copy of them.
    std::thread busy([&] {
        while (!stop) {
            for (int i = 0; i < 100; ++i) queue.async([] {});
            queue.sync([] {});
        }
    });
    for (int round = 0; round < 50; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int ran = 0;
            queue.async([&] { ++ran; });
            queue.sync([&] { ++ran; });
            ::_exit(ran == 2 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    stop = true;
    busy.join();
    queue.sync([] {});
}
