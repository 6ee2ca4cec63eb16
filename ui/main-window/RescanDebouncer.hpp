#pragma once
// Turns a burst of calls into one: the action of the last `schedule` runs
// once, on the debouncer's own thread, when `delay` has passed without
// another call. Every folder monitor and volume event of the main window
// goes through one, so a copy of thousands of files rescans the lists once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace moorwick {

class RescanDebouncer {
public:
    explicit RescanDebouncer(std::chrono::milliseconds delay = std::chrono::milliseconds(1000));
    ~RescanDebouncer();
    RescanDebouncer(const RescanDebouncer&) = delete;
    RescanDebouncer& operator=(const RescanDebouncer&) = delete;

    // Replaces the pending action and counts the delay from now. Any thread.
    void schedule(std::function<void()> action);
    // Drops the pending action, if any. Any thread.
    void cancel();
    // An action waits or runs.
    bool isPending() const;

private:
    void run();

    const std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> action_;
    std::chrono::steady_clock::time_point deadline_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace moorwick
