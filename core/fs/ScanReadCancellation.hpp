#pragma once
// The cancellation hook of a capture scan's parallel readers: a flag the
// scanning thread sets once when its task is cancelled, bound to the readers
// through their task context, and the scan's pause and cancel point.
#include "core/jobs/TaskContext.hpp"

#include <atomic>

namespace moorwick::tree_copy {

// Every reader of a batch asks it several times a file: a flag that is only
// ever set, read without a lock the readers would contend for.
class ScanReadCancellation {
public:
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};

// The cancellation bound to the current reader, if any: the binding itself,
// which the reader's context holds for as long as it reads (a copy would
// count the batch's one object up and down on every reader at once).
inline const std::shared_ptr<ScanReadCancellation>& currentScanReadCancellation() {
    return TaskContext::current().scanReadCancellation;
}

// Throws CancellationError when the bound scan was cancelled, then passes
// MigrationExecution::checkpoint().
void scanReadCheckpoint();

}  // namespace moorwick::tree_copy
