/*
 * Runs queued tasks one at a time, in the order they were queued, on a thread the queue owns.
 * Callers push under the mutex and wake the worker, which runs each task with the mutex released,
 * so a task may itself queue more work.
 */
#include "core/log/SerialQueue.hpp"

#include <future>

namespace moorwick {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // Once this wait ends, threadID_ no longer changes, so isCurrent can read it without the
    // mutex.
    wake_.wait(lock, [this] { return threadID_ != std::thread::id(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

void SerialQueue::sync(const std::function<void()>& task) {
    // Waiting here on the queue's own thread would block the only thread that can run the task.
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    // Capturing locals by reference works because future.get() blocks until the task has ended,
    // then rethrows what it threw.
    async([&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    future.get();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == threadID_; }

void SerialQueue::run() {
    {
        std::lock_guard lock(mutex_);
        threadID_ = std::this_thread::get_id();
    }
    wake_.notify_all();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // stopping, and every queued task has run
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A failing task must not take the queue (and every later entry) down with it.
        }
    }
}

}  // namespace moorwick
