#pragma once
// The values bound to a running job and inherited by the work it starts: the
// job's identifier, its pause and cancel control, whether the code runs as a
// task-center job, an outside cancellation test, the timing session and phase,
// the progress object, the launch locks held, and the cancellation of the
// running task itself. They live in a thread-local context; a thread that
// works for a job runs with a captured copy (`startThread`), so checkpoints
// deep inside parallel work see the job's control and cancellation.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace moorwick {

class MigrationTaskControl;
class DataTransferSession;
class DataTransferProgress;
enum class DataTransferPhase : int;
namespace tree_copy {
class ScanReadCancellation;
}

// Cancellation of one running task. A child's cancellation also holds when an
// ancestor was cancelled, as cancelling a task cancels the tasks it started.
class TaskCancellation {
public:
    static std::shared_ptr<TaskCancellation> make(std::shared_ptr<TaskCancellation> parent = nullptr) {
        return std::shared_ptr<TaskCancellation>(new TaskCancellation(std::move(parent)));
    }
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const {
        for (const TaskCancellation* node = this; node; node = node->parent_.get())
            if (node->cancelled_.load(std::memory_order_acquire)) return true;
        return false;
    }

private:
    explicit TaskCancellation(std::shared_ptr<TaskCancellation> parent) : parent_(std::move(parent)) {}
    std::atomic<bool> cancelled_{false};
    std::shared_ptr<TaskCancellation> parent_;
};

struct TaskContext {
    std::shared_ptr<TaskCancellation> cancellation;  // none: this task cannot be cancelled
    std::optional<std::string> dataTaskID;
    std::shared_ptr<MigrationTaskControl> control;
    bool managed = false;
    std::function<bool()> externalCancellationCheck;
    std::shared_ptr<DataTransferSession> session;
    std::optional<DataTransferPhase> phase;
    std::shared_ptr<DataTransferProgress> progress;
    std::set<std::string> heldLaunchLocks;
    std::shared_ptr<tree_copy::ScanReadCancellation> scanReadCancellation;
    // Settings of the verified tree copy for this task: parallel readers of a
    // scan, width of the small-file copy batches, and whether the code runs as
    // a parallel reader of a scan batch.
    int concurrentScanReads = 4;
    int concurrentSmallFileCopies = 4;
    bool isParallelScanRead = false;
    // A scan that records every file's status but leaves its content to be
    // hashed by the copy that reads it next (its entries carry no digest).
    bool scanDefersContentDigests = false;
    // A scan whose first readings no later walk of the job asks for again:
    // a file the digest memory knows nothing of is hashed without a lease
    // of the memory's, and its digest kept nowhere.
    bool scanKeepsNoNewDigests = false;
    // The file system at the root of the tree a scan or a copy walks, held
    // open by it for the walk, and whether the digests of its files are
    // remembered: asked once for the tree instead of once for every file.
    // While the root is open its device and mount stand for that one file
    // system; the answer holds for nodes reached through both, never others.
    struct HeldFileSystem {
        uint64_t device = 0;
        uint64_t mount = 0;
        bool remembersDigests = false;
    };
    std::optional<HeldFileSystem> heldTreeFileSystem;
    // Automatic cleanup passes defer retries by the recorded back-off and
    // stamp them with their own clock (none: the system's current time).
    bool cleanupRetryAutomatic = false;
    std::function<std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>()> cleanupRetryNow;

    // The context of the calling thread.
    static TaskContext& current();
    // A copy of the calling thread's context, to hand to a worker.
    static TaskContext capture() { return current(); }

    // Whether the running task was cancelled.
    static bool isTaskCancelled();
    // Throws CancellationError when the running task was cancelled.
    static void checkCancellation();
    // Sleeps, ending early with CancellationError when the task is cancelled.
    static void sleep(double seconds);

    // A copy of `parent` for a child task: same bindings, and its own
    // cancellation under the parent's (cancelling the child leaves the parent alone).
    static TaskContext child(const TaskContext& parent);
    // A copy of the calling thread's context without the job's cancel and
    // pause: for a step that must run to its end once it began.
    static TaskContext uncancellable();
};

// Runs the calling thread with `context` until the scope ends, then restores
// what was there before.
class TaskContextScope {
public:
    explicit TaskContextScope(TaskContext context) : saved_(std::exchange(TaskContext::current(), std::move(context))) {}
    ~TaskContextScope() { TaskContext::current() = std::move(saved_); }
    TaskContextScope(const TaskContextScope&) = delete;
    TaskContextScope& operator=(const TaskContextScope&) = delete;

private:
    TaskContext saved_;
};

// Binds one value of the calling thread's context for a scope.
template <typename T>
class TaskBinding {
public:
    TaskBinding(T TaskContext::*member, T value)
        : member_(member), saved_(std::exchange(TaskContext::current().*member, std::move(value))) {}
    ~TaskBinding() { TaskContext::current().*member_ = std::move(saved_); }
    TaskBinding(const TaskBinding&) = delete;
    TaskBinding& operator=(const TaskBinding&) = delete;

private:
    T TaskContext::*member_;
    T saved_;
};

// A thread that runs `body` with `context` bound. The thread's own context is
// dropped when the body returns.
inline std::thread startThread(TaskContext context, std::function<void()> body) {
    return std::thread([context = std::move(context), body = std::move(body)]() mutable {
        TaskContextScope scope(std::move(context));
        body();
    });
}

}  // namespace moorwick
