#include "platform/log/UnifiedLog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace moorwick;

namespace {

UnifiedLogRecord record(const std::string& text) {
    UnifiedLogRecord r;
    r.subsystem = "com.quorlen.Moorwick.tests";
    r.category = "fork";
    r.format = "%{public}s";
    r.fields.push_back({text, true});
    return r;
}

// Waits for the child at most `limit`; a child still running then is killed
// and counted as hung.
bool exitedInTime(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

}  // namespace

// The kill tests fork a child that goes on logging: a fork while another
// thread was inside the system log left the child waiting for ever on the C
// library's log lock at its first entry.
TEST(UnifiedLog, AChildForkedWhileAnotherThreadLogsCanLog) {
#if defined(__SANITIZE_ADDRESS__)
    // This compiler's AddressSanitizer does not take its allocator's lock
    // around a fork: a child forked while the writer allocates may find it
    // held and wait on it for ever, whatever the log does. The C library's allocator is
    // safe across a fork, so the test holds only without the sanitizer.
    GTEST_SKIP() << "AddressSanitizer's allocator is not safe across a fork";
#endif
    UnifiedLogSink& log = systemUnifiedLog();
    log.write(record("opened"));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) log.write(record("the parent's thread logs"));
    });
    int hungAt = -1;
    for (int round = 0; round < 200 && hungAt < 0; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            log.write(record("the child logs"));
            ::_exit(0);
        }
        if (pid < 0 || !exitedInTime(pid, std::chrono::seconds(20))) hungAt = round;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(hungAt, -1) << "a child forked while the parent logged hung";
}
