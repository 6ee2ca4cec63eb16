#include "tools/host/world/WorldGuardian.hpp"

#include "tools/host/disks/FuseConnection.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace moorwick::host {

namespace {

// Closes every descriptor but `keep`; the standard ones lead nowhere.
void keepOnly(std::vector<int> keep) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0)
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    keep.insert(keep.end(), {0, 1, 2});
    std::sort(keep.begin(), keep.end());
    unsigned next = 0;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > next) ::syscall(SYS_close_range, next, static_cast<unsigned>(fd) - 1, 0);
        next = std::max(next, static_cast<unsigned>(fd) + 1);
    }
    ::syscall(SYS_close_range, next, ~0U, 0);
}

bool stillThere(int world) { return ::syscall(SYS_pidfd_send_signal, world, 0, nullptr, 0) == 0; }

[[noreturn]] void guard(int mountNamespace, int world, int released) {
    // A terminal's signals reach the caller's session, not this one; the
    // rest would only end the guardian before its time.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM})
        ::signal(signal, SIG_IGN);
    keepOnly({mountNamespace, world, released});
    (void)!::chdir("/");
    // The world's first process ends last of the world: the kernel ends
    // every other process of its PID namespace and waits for them first.
    pollfd ended{world, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&ended, 1, -1);
        if (n > 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (!stillThere(world)) break;
        ::sleep(1);
    }
    // No driver of the world is left to answer for its connections: none of
    // them may hold up the unmounts below.
    abortFuseConnectionsMountedIn(mountNamespace);
    ::close(mountNamespace);
    _exit(0);
}

}  // namespace

std::optional<WorldGuardian> WorldGuardian::start(pid_t world) {
    int err = 0;
    auto opened = [&](int fd) {
        if (fd < 0 && err == 0) err = errno;
        return fd;
    };
    const int mountNamespace = opened(::open(("/proc/" + std::to_string(world) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    const int worldFd = opened(static_cast<int>(::syscall(SYS_pidfd_open, world, 0)));
    int released[2] = {-1, -1};
    if (err == 0 && ::pipe2(released, O_CLOEXEC) != 0) err = errno;
    pid_t middle = -1;
    if (err == 0) {
        middle = ::fork();
        if (middle < 0) err = errno;
    }
    if (middle == 0) {
        ::close(released[0]);
        // A session of its own, and a child of whoever adopts orphans once
        // this middle process is gone.
        ::setsid();
        const pid_t guardian = ::fork();
        if (guardian == 0) guard(mountNamespace, worldFd, released[1]);
        _exit(guardian > 0 ? 0 : 1);
    }
    for (int fd : {mountNamespace, worldFd, released[1]})
        if (fd >= 0) ::close(fd);
    int status = 0;
    if (middle > 0) {
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) err = EAGAIN;
    }
    if (err != 0) {
        if (released[0] >= 0) ::close(released[0]);
        std::fprintf(stderr,
                     "moorwick-host: the world's mounts get no guardian (%s); if the world is killed, a driver of "
                     "its exFAT drives may hang the machine's sync until the next start aborts it\n",
                     std::strerror(err));
        return std::nullopt;
    }
    WorldGuardian guardian;
    guardian.released_ = UniqueFd(released[0]);
    return guardian;
}

bool WorldGuardian::awaitRelease(std::chrono::milliseconds bound) {
    if (released_.fd < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd done{released_.fd, POLLIN, 0};
        // The pipe ends (POLLHUP) when the guardian does: it writes nothing.
        const int n = ::poll(&done, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        released_ = UniqueFd();
        return true;
    }
}

}  // namespace moorwick::host
