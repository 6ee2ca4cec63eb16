#pragma once
// A handle on one process (a pidfd) that keeps naming that process even when
// its number is reused: check the process's identity after opening the handle,
// then signal through the handle, and no other process can receive the signal.
#include <cstdint>
#include <optional>

namespace moorwick {

class ProcessHandle {
public:
    // The handle, or nullopt with `error` set (ESRCH when the process is gone).
    static std::optional<ProcessHandle> open(int32_t pid, int& error);
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();

    // 0 when sent (signal 0 only tests), else the error number (ESRCH once
    // the process has ended, EPERM when it is not ours to signal).
    int sendSignal(int signal) const;
    // The descriptor, readable once the process has ended.
    int descriptor() const { return fd_; }

private:
    explicit ProcessHandle(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace moorwick
