/*
 * Turns SIGTERM into something a loop can poll: the signal is blocked and then read from a
 * descriptor.
 */
#include "platform/processes/TerminationSignal.hpp"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace moorwick {

std::unique_ptr<TerminationSignal> TerminationSignal::open() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // The mask covers the calling thread and those it starts later; a thread already running could
    // still take the signal.
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return nullptr;
    int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<TerminationSignal>(new TerminationSignal(fd));
}

TerminationSignal::~TerminationSignal() {
    if (fd_ >= 0) ::close(fd_);
}

int TerminationSignal::drain() {
    int count = 0;
    signalfd_siginfo info{};
    for (;;) {
        ssize_t n = ::read(fd_, &info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        // With nothing left, the non-blocking read fails and ends the count.
        if (n != static_cast<ssize_t>(sizeof info)) return count;
        ++count;
    }
}

}  // namespace moorwick
