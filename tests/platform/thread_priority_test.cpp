/*
 * Compares the CPU and I/O priority of a thread that lowered itself with the test's own thread and
 * with one started later, to show that the change stays with the caller.
 */
#include "platform/processes/ThreadPriority.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

struct Priority {
    int nice = 0;
    int io = 0;
};

Priority ofCurrentThread() {
    // Linux keeps a nice value per thread, and PRIO_PROCESS given a thread id reads that thread's
    // value.
    const pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
    errno = 0;
    Priority p;
    p.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    p.io = static_cast<int>(::syscall(SYS_ioprio_get, 1, thread));
    return p;
}

}  // namespace

TEST(ThreadPriority, UtilityLowersOnlyTheCallingThread) {
    const Priority before = ofCurrentThread();
    Priority inside, sibling;
    std::thread lowered([&] {
        moorwick::thread_priority::runCurrentThreadAtUtility();
        inside = ofCurrentThread();
        // Asking again never raises it back.
        moorwick::thread_priority::runCurrentThreadAtUtility();
        EXPECT_EQ(ofCurrentThread().nice, inside.nice);
    });
    lowered.join();
    // A new thread inherits its creator's nice value, so a change leaked to the test's thread
    // would show here as well.
    std::thread other([&] { sibling = ofCurrentThread(); });
    other.join();
    EXPECT_GE(inside.nice, 10);
    EXPECT_EQ(inside.io, (2 << 13) | 7);  // best effort, lowest level
    EXPECT_EQ(ofCurrentThread().nice, before.nice);
    EXPECT_EQ(sibling.nice, before.nice);
}
