/*
 * Tests the reader's own scan flag first; a thread with none bound passes only the migration
 * checkpoint.
 */
#include "core/fs/ScanReadCancellation.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"

namespace moorwick::tree_copy {

void scanReadCheckpoint() {
    if (const auto& c = currentScanReadCancellation(); c && c->isCancelled()) throw CancellationError();
    MigrationExecution::checkpoint();
}

}  // namespace moorwick::tree_copy
