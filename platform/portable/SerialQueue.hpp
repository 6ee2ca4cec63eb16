#pragma once
// A serial work queue on a thread of its own: tasks run one at a time in the
// order they were queued. A child made by fork() has no queue thread: there
// each queue runs its tasks on the calling thread, so a child never waits for
// a lock or a thread that only its parent has (tests and crash drivers fork
// a process whose queues are busy).
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace moorwick {

class SerialQueue {
public:
    // Receives the exception of a task queued with `async`; a failing task
    // never takes the queue (and every later task) down with it.
    using FailureHandler = std::function<void(std::exception_ptr)>;

    explicit SerialQueue(std::string label, FailureHandler onTaskFailure = {});
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> task);
    // Runs the task on the queue and waits for it; run inline when called
    // from the queue itself, which would otherwise wait for itself.
    void sync(const std::function<void()>& task);
    // Like `sync`, handing back what the work returns (or its failure).
    template <typename Work>
    auto run(Work work) -> decltype(work()) {
        using Result = decltype(work());
        if constexpr (std::is_void_v<Result>) {
            sync(work);
        } else {
            std::optional<Result> result;
            sync([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }
    bool isCurrent() const;

private:
    void run();
    void reportTaskFailure(std::exception_ptr failure);
    static void registerForFork(SerialQueue* queue, bool add);
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();

    std::string label_;
    FailureHandler onTaskFailure_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    bool forkedChild_ = false;  // no queue thread in this process
    std::thread::id threadID_;
    std::thread thread_;
};

}  // namespace moorwick
