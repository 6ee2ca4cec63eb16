#pragma once
// For tests that a pipe planted at a store's path never blocks the program:
// should the code under test block opening or reading the pipe, the watchdog
// opens its other end after a generous wait, so the test ends and fails
// instead of hanging.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace moorwick::test {

class PipeWatchdog {
public:
    explicit PipeWatchdog(std::string pipePath);
    ~PipeWatchdog();  // stops waiting
    PipeWatchdog(const PipeWatchdog&) = delete;
    PipeWatchdog& operator=(const PipeWatchdog&) = delete;

    // Ends the wait; true when the watchdog had to unblock the pipe.
    bool finish();

private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    bool unblocked_ = false;
    std::thread thread_;
};

}  // namespace moorwick::test
