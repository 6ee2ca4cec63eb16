#include "platform/portable/SerialQueue.hpp"

#include <cstdio>
#include <future>

namespace moorwick {

SerialQueue::SerialQueue(std::string label, FailureHandler onTaskFailure)
    : label_(std::move(label)), onTaskFailure_(std::move(onTaskFailure)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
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
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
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

void SerialQueue::reportTaskFailure(std::exception_ptr failure) {
    if (onTaskFailure_) {
        onTaskFailure_(failure);
        return;
    }
    // Without a handler the failure still reaches a person reading the output.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: task failed: %s\n", label_.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: task failed\n", label_.c_str());
    }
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
            reportTaskFailure(std::current_exception());
        }
    }
}

}  // namespace moorwick
