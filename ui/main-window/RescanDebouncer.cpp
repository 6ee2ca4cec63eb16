/*
 * One worker thread sleeps until an action is stored, then until its deadline, and runs it with
 * the mutex released. Scheduling, cancelling and destruction change the shared state under the
 * mutex, then wake the worker to look again. With a delay of 1000 ms, calls at 0, 400 and 900 ms
 * give one run, of the third action, at about 1900 ms.
 */
#include "ui/main-window/RescanDebouncer.hpp"

namespace moorwick {

RescanDebouncer::RescanDebouncer(std::chrono::milliseconds delay) : delay_(delay), thread_([this] { run(); }) {}

RescanDebouncer::~RescanDebouncer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        action_ = nullptr;
    }
    wake_.notify_all();
    // The join waits out an action that has already started; one still waiting was dropped above.
    thread_.join();
}

void RescanDebouncer::schedule(std::function<void()> action) {
    {
        std::lock_guard lock(mutex_);
        action_ = std::move(action);
        deadline_ = std::chrono::steady_clock::now() + delay_;
    }
    wake_.notify_all();
}

void RescanDebouncer::cancel() {
    {
        std::lock_guard lock(mutex_);
        action_ = nullptr;
    }
    wake_.notify_all();
}

bool RescanDebouncer::isPending() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(action_) || running_;
}

void RescanDebouncer::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!action_) {
            wake_.wait(lock);
            continue;
        }
        // A later call moves the deadline: wait again until it holds still.
        if (wake_.wait_until(lock, deadline_) != std::cv_status::timeout && std::chrono::steady_clock::now() < deadline_)
            continue;
        if (!action_ || std::chrono::steady_clock::now() < deadline_) continue;
        auto action = std::move(action_);
        // A moved-from std::function is in an unspecified state, and the loop tests for an empty
        // one.
        action_ = nullptr;
        // Never under the lock: the action may schedule again.
        running_ = true;
        lock.unlock();
        action();
        lock.lock();
        running_ = false;
    }
}

}  // namespace moorwick
