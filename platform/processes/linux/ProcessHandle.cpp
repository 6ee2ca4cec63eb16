/*
 * Owns a pidfd, which stays bound to one process even if its number is later reused. Moving a
 * handle leaves -1 behind, so the descriptor is closed by one object.
 */
#include "platform/processes/ProcessHandle.hpp"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace moorwick {

std::optional<ProcessHandle> ProcessHandle::open(int32_t pid, int& error) {
    // Zero and negative numbers name no single process, so they are reported like one that has
    // ended.
    if (pid <= 0) {
        error = ESRCH;
        return std::nullopt;
    }
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    error = 0;
    return ProcessHandle(static_cast<int>(fd));
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
}

int ProcessHandle::sendSignal(int signal) const {
    if (::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0) return 0;
    // The result is the error number itself, not -1.
    return errno;
}

}  // namespace moorwick
