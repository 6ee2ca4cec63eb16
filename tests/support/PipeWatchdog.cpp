/*
 * Runs a thread that waits up to 60 seconds for finish() and, failing that, opens both ends of the
 * pipe to free whoever is blocked on it. finish() sets the flag under the mutex, wakes the thread
 * and joins it, so the result is read only once the thread has ended.
 */
#include "tests/support/PipeWatchdog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

namespace moorwick::test {

PipeWatchdog::PipeWatchdog(std::string pipePath) : path_(std::move(pipePath)) {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        if (finished_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) return;
        unblocked_ = true;
        // Both ends, so a reader and a writer waiting on the pipe both return.
        int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        // A non-blocking open for writing fails while the pipe has no reader; the reader opened
        // just before lets it succeed.
        int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        if (reader >= 0) ::close(reader);
    });
}

bool PipeWatchdog::finish() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
    // The destructor calls finish() again after a test already did; the thread is then no longer
    // joinable and the join is skipped.
    if (thread_.joinable()) thread_.join();
    return unblocked_;
}

PipeWatchdog::~PipeWatchdog() { finish(); }

}  // namespace moorwick::test
