#pragma once
// The cancellation hook of a capture scan's parallel readers: a flag the
// scanning thread sets once when its task is cancelled, bound to the readers
// through their task context, and the scan's pause and cancel point.
#include "core/jobs/TaskContext.hpp"

#include <mutex>

namespace moorwick::tree_copy {

class ScanReadCancellation {
public:
    void cancel() {
        std::lock_guard lock(lock_);
        cancelled_ = true;
    }
    bool isCancelled() const {
        std::lock_guard lock(lock_);
        return cancelled_;
    }

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
};

// The cancellation bound to the current reader, if any.
inline std::shared_ptr<ScanReadCancellation> currentScanReadCancellation() {
    return TaskContext::current().scanReadCancellation;
}

// Throws CancellationError when the bound scan was cancelled, then passes
// MigrationExecution::checkpoint().
void scanReadCheckpoint();

}  // namespace moorwick::tree_copy
