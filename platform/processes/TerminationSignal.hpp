#pragma once
// SIGTERM as an event a run loop waits for, instead of a handler that
// interrupts whatever runs: launchd asks an agent to stop with it. Opening
// the source keeps the signal from ending the process or interrupting any
// thread started afterwards; each arrival makes the descriptor readable.
// On Linux it is a signalfd with SIGTERM blocked.
#include <memory>

namespace moorwick {

class TerminationSignal {
public:
    // Call before the process starts other threads: they inherit the blocked signal.
    // nullptr with errno set on failure.
    static std::unique_ptr<TerminationSignal> open();
    ~TerminationSignal();
    TerminationSignal(const TerminationSignal&) = delete;
    TerminationSignal& operator=(const TerminationSignal&) = delete;

    int descriptor() const { return fd_; }
    // Reads the waiting arrivals; how many there were.
    int drain();

private:
    explicit TerminationSignal(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace moorwick
