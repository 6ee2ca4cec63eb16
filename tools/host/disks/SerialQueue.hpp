#pragma once
// Runs submitted work one item at a time on a thread of its own, in order:
// the disk operations of a world, which must not overlap, as the disk
// arbitration daemon runs them one after another. The queue's mutex guards
// the queue only; callers wait for their result outside of it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace moorwick::host {

class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Runs `work` on the queue and returns its result (or rethrows its error).
    template <typename Work>
    auto run(Work work) -> decltype(work()) {
        using Result = decltype(work());
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        std::future<Result> result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

private:
    void post(std::function<void()> item);
    void drain();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace moorwick::host
