#include "ui/kit/MainThreadWork.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <thread>

namespace moorwick {

void runOnMainThread(std::function<void()> step) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [step = std::move(step)] { step(); }, Qt::QueuedConnection);
}

void runInBackground(std::function<void()> work, std::function<void()> thenOnMain) {
    std::thread([work = std::move(work), thenOnMain = std::move(thenOnMain)]() mutable {
        work();
        runOnMainThread(std::move(thenOnMain));
    }).detach();
}

BackgroundWork::~BackgroundWork() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) thread.join();  // each ends once the queue is empty
}

void BackgroundWork::run(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        // Each waiting thread takes one queued work: more queued than waiting
        // needs a thread more. Once ending, the threads left drain the queue
        // (work queued now comes from work of theirs).
        if (!ending_ && queue_.size() > waiting_) threads_.emplace_back([this] { serve(); });
    }
    wake_.notify_one();
}

void BackgroundWork::waitForAll() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void BackgroundWork::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++waiting_;
        wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        --waiting_;
        if (queue_.empty()) return;  // ending, and every queued work has run
        auto work = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        work();
        work = nullptr;  // its captures go before the work counts as done
        lock.lock();
        --running_;
        if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace moorwick
