#pragma once
// A fixed set of threads that run jobs, each job with the task context it was
// given, as a thread started for it would. The tree copy keeps one for the
// length of a copy or a scan, so that a tree of many small files does not
// start threads for every few files.
#include "core/jobs/TaskContext.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace moorwick {

class TreeCopyWorkerPool {
public:
    explicit TreeCopyWorkerPool(size_t threads) {
        for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~TreeCopyWorkerPool() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& worker : workers_) worker.join();
    }
    TreeCopyWorkerPool(const TreeCopyWorkerPool&) = delete;
    TreeCopyWorkerPool& operator=(const TreeCopyWorkerPool&) = delete;

    size_t size() const { return workers_.size(); }

    void submit(TaskContext context, std::function<void()> job) {
        {
            std::lock_guard guard(lock_);
            jobs_.emplace_back(std::move(context), std::move(job));
        }
        wake_.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::pair<TaskContext, std::function<void()>> next;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                next = std::move(jobs_.front());
                jobs_.pop_front();
            }
            TaskContextScope scope(std::move(next.first));
            next.second();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<std::pair<TaskContext, std::function<void()>>> jobs_;
    std::vector<std::thread> workers_;
};

}  // namespace moorwick
