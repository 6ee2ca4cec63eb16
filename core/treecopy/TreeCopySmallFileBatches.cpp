// Copies batches of small plain files of a data folder concurrently, each
// thread taking the batch's next file as it is done with one: each file gets
// a private context, the shared one is touched only after the whole batch has
// ended, and reports come in the batch's (sorted) order.
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/treecopy/TreeCopyContext.hpp"
#include "core/treecopy/TreeCopyWorkerPool.hpp"
#include "platform/metadata/ResourceForkAccess.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace moorwick {

// The threads that copy the files of the batches beside the copying thread.
// They live as long as the copy's context; each job runs with the task
// context it was given, as a child task of the batch would.
class SmallFileCopyPool : public TreeCopyWorkerPool {
public:
    using TreeCopyWorkerPool::TreeCopyWorkerPool;
};

namespace {

constexpr int64_t kSmallFileLimit = 16384;

// What the copying thread waits for: one slot per file of a batch.
struct BatchResults {
    std::mutex lock;
    std::condition_variable done;
    size_t pending = 0;
    std::vector<int64_t> bytes;
    std::exception_ptr firstError;
};

// Ends every copy of a batch and, once, the job: a failed or cancelled copy
// stops the whole batch.
struct BatchStop {
    std::shared_ptr<MigrationTaskControl> control;
    std::vector<std::shared_ptr<TaskCancellation>> children;
    bool relayed = false;

    void stopAll() {
        for (auto& c : children)
            if (c) c->cancel();
        if (control && !relayed) control->cancel(systemUptime());
        relayed = true;
    }
};

// Waits until every copy of the batch has ended, stopping the others at the
// first failure or when the job is cancelled.
void awaitBatch(BatchResults& results, BatchStop& stop) {
    std::unique_lock guard(results.lock);
    while (results.pending > 0) {
        if (results.firstError && !stop.relayed) {
            guard.unlock();
            stop.stopAll();
            guard.lock();
            continue;
        }
        if (!results.done.wait_for(guard, std::chrono::milliseconds(20), [&] { return results.pending == 0; })) {
            // A cancelled batch task cancels the job, which wakes files waiting in a pause.
            if (TaskContext::isTaskCancelled() && !stop.relayed) {
                guard.unlock();
                stop.stopAll();
                guard.lock();
            }
        }
    }
}

}  // namespace

bool TreeCopySession::canBatchSmallFile(uint32_t position, const CopyContext& context) {
    if (context.profile != TreeCopyProfile::strictData) return false;
    const auto& entries = context.snapshot().entries;
    return entries.kind(position) == TreeCopySnapshot::Entry::Kind::file && entries.size(position) <= kSmallFileLimit &&
           !entries.hardlinkGroup(position) && !entries.resourceFork(position) &&
           !entries.hasExtendedAttributeNamed(position, ResourceForkAccess::attributeName);
}

void TreeCopySession::copySmallFileBatch(const std::vector<CopyChild>& batch, int sourceParent, int targetParent,
                                         CopyContext& context, const ParentMounts& parentMounts) {
    if (batch.empty()) return;
    auto nameOf = [](const CopyChild& child) { return path_components::lastComponent(child.path); };
    if (batch.size() == 1) {
        const std::string name = nameOf(batch[0]);
        copyNodeContents(batch[0].position, batch[0].path, sourceParent, name, targetParent, name, context,
                         parentMounts);
        return;
    }

    BatchStop stop;
    stop.control = MigrationExecution::control();
    const TaskContext parent = TaskContext::capture();
    // The threads are woken and waited for once per batch, not once per file.
    // Each takes the batch's next file when it is done with one, so that a
    // thread held up (a slow file, a processor busy with other work) leaves
    // the rest of the batch to the others instead of keeping a run of its own
    // waiting behind it: the batch ends when its last file is copied.
    const size_t threads = static_cast<size_t>(std::clamp(concurrentSmallFileCopies(), 1, 4));
    const size_t workers = std::min({batch.size(), threads, context.smallFilePool().size() + 1});
    BatchResults results;
    results.pending = workers;
    results.bytes.assign(batch.size(), 0);
    std::atomic<bool> failed{false};
    std::atomic<size_t> nextFile{0};

    // Every file's slot is written by the one thread copying it and read only
    // once the batch has ended (the end is announced under the lock).
    auto runOne = [&results, &batch, &context, &failed, sourceParent, targetParent, nameOf, parentMounts](size_t i) {
        try {
            auto own = CopyContext::privateFor(context);
            const std::string name = nameOf(batch[i]);
            copyNodeContents(batch[i].position, batch[i].path, sourceParent, name, targetParent, name, *own,
                             parentMounts);
            results.bytes[i] = own->copiedBytes;
        } catch (...) {
            failed = true;
            std::lock_guard guard(results.lock);
            if (!results.firstError) results.firstError = std::current_exception();
        }
    };
    auto copyFiles = [&results, &batch, &failed, &nextFile, runOne] {
        while (!failed) {
            const size_t i = nextFile.fetch_add(1);
            if (i >= batch.size()) break;
            runOne(i);
        }
        std::lock_guard guard(results.lock);
        if (--results.pending == 0) results.done.notify_all();
    };

    // This thread copies beside the pool's.
    for (size_t worker = 1; worker < workers; ++worker) {
        TaskContext child = TaskContext::child(parent);
        stop.children.push_back(child.cancellation);
        context.smallFilePool().submit(std::move(child), copyFiles);
    }
    {
        TaskContextScope scope(TaskContext::child(parent));
        stop.children.push_back(TaskContext::current().cancellation);
        copyFiles();
    }

    awaitBatch(results, stop);
    if (results.firstError) {
        if (!stop.relayed) stop.stopAll();
        std::rethrow_exception(results.firstError);
    }

    for (size_t i = 0; i < batch.size(); ++i) {
        MigrationExecution::checkpoint();
        context.copiedBytes += results.bytes[i];
        context.report(nameOf(batch[i]), context.copiedBytes);
    }
}

}  // namespace moorwick

namespace moorwick {

// Three threads beside the copying one: a batch is copied by four at most.
std::shared_ptr<SmallFileCopyPool> makeSmallFileCopyPool() { return std::make_shared<SmallFileCopyPool>(3); }

}  // namespace moorwick
