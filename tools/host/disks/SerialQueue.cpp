/*
 * Feeds one worker thread from a deque: post adds under the mutex and wakes drain, which runs each
 * item with the mutex released.
 */
#include "tools/host/disks/SerialQueue.hpp"

namespace moorwick::host {

SerialQueue::SerialQueue() : worker_([this] { drain(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void SerialQueue::post(std::function<void()> item) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }
    wake_.notify_one();
}

void SerialQueue::drain() {
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
            // Empty here means stopping, so items posted before the destructor still run before
            // join returns.
            if (items_.empty()) return;
            item = std::move(items_.front());
            items_.pop_front();
        }
        item();
    }
}

}  // namespace moorwick::host
