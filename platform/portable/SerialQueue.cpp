#include "platform/portable/SerialQueue.hpp"

#include <cstdio>
#include <future>
#include <pthread.h>
#include <set>

namespace moorwick {

namespace {

// Every live queue, so that a fork can take each queue's lock first (no
// queue is then halfway through changing its list) and hand the child
// queues that run their tasks inline.
std::mutex& registryMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::set<SerialQueue*>& registry() {
    static std::set<SerialQueue*>* r = new std::set<SerialQueue*>;
    return *r;
}

}  // namespace

void SerialQueue::registerForFork(SerialQueue* queue, bool add) {
    static std::once_flag installed;
    std::call_once(installed, [] { ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
    std::lock_guard lock(registryMutex());
    if (add) registry().insert(queue);
    else registry().erase(queue);
}

void SerialQueue::beforeFork() {
    registryMutex().lock();
    for (SerialQueue* queue : registry()) queue->mutex_.lock();
}

void SerialQueue::afterForkInParent() {
    for (SerialQueue* queue : registry()) queue->mutex_.unlock();
    registryMutex().unlock();
}

void SerialQueue::afterForkInChild() {
    for (SerialQueue* queue : registry()) {
        queue->forkedChild_ = true;
        // The parent's queue thread runs them. They are let go, not destroyed:
        // a task's captures could take a lock some other parent thread held at
        // the fork, and freeing a long list would stall the child for nothing.
        new std::deque<std::function<void()>>(std::move(queue->tasks_));
        queue->tasks_.clear();
        queue->mutex_.unlock();
    }
    registryMutex().unlock();
}

SerialQueue::SerialQueue(std::string label, FailureHandler onTaskFailure)
    : label_(std::move(label)), onTaskFailure_(std::move(onTaskFailure)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return threadID_ != std::thread::id(); });
    lock.unlock();
    registerForFork(this, true);
}

SerialQueue::~SerialQueue() {
    registerForFork(this, false);
    if (forkedChild_) {
        // The thread is the parent's: nothing here may join or detach it.
        new std::thread(std::move(thread_));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
    if (forkedChild_) {
        try {
            task();
        } catch (...) {
            reportTaskFailure(std::current_exception());
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent() || forkedChild_) {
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
