#pragma once
// Reaps a child process on a thread of its own, noting when it ended before
// it reaps it: code that waits for the child's end sees it only once it is
// reaped, so it cannot see it before that moment, however the threads run.
#include <cerrno>
#include <chrono>
#include <thread>

#include <sys/types.h>
#include <sys/wait.h>

namespace moorwick::test {

class ChildReaper {
public:
    explicit ChildReaper(pid_t child)
        : thread_([this, child] {
              siginfo_t info{};
              while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
              }
              endedAt_ = std::chrono::steady_clock::now();
              ::waitpid(child, nullptr, 0);
          }) {}
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;
    ~ChildReaper() {
        if (thread_.joinable()) thread_.join();
    }

    // Waits until the child is reaped; when it ended.
    std::chrono::steady_clock::time_point join() {
        if (thread_.joinable()) thread_.join();
        return endedAt_;
    }

private:
    std::chrono::steady_clock::time_point endedAt_{};
    std::thread thread_;
};

}  // namespace moorwick::test
