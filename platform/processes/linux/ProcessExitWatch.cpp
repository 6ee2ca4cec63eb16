/*
 * Runs a callback when another process ends. A detached thread sleeps in poll on two descriptors,
 * the process's handle and an eventfd, and calls `ended` itself if the handle became readable. The
 * returned function sets the shared `stopped` flag and wakes the thread through the eventfd.
 */
#include "platform/processes/ProcessExitWatch.hpp"

#include "platform/processes/ProcessHandle.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace moorwick::process_exit_watch {

std::function<void()> start(int32_t pid, std::function<void()> ended) {
    int error = 0;
    auto handle = ProcessHandle::open(pid, error);
    if (!handle) {
        // Gone already: its end is now. A process this user may not watch is
        // left unwatched.
        if (error == ESRCH) ended();
        return [] {};
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) return [] {};
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread([handle = std::make_shared<ProcessHandle>(std::move(*handle)), stop, stopped,
                 ended = std::move(ended)] {
        pollfd fds[2] = {{handle->descriptor(), POLLIN, 0}, {stop, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        // Both descriptors may be ready at once; a stop made before this check wins and `ended` is
        // not called.
        const bool exited = (fds[0].revents & POLLIN) && !stopped->load();
        ::close(stop);
        if (exited) ended();
    }).detach();
    return [stop, stopped] {
        if (stopped->exchange(true)) return;
        const uint64_t one = 1;
        (void)!::write(stop, &one, sizeof one);
    };
}

}  // namespace moorwick::process_exit_watch
