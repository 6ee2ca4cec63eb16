#include "core/jobs/MigrationExecution.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationTaskControl.hpp"

namespace moorwick {

void MigrationExecution::checkpoint() {
    const auto& context = TaskContext::current();
    if (context.cancellation && context.cancellation->isCancelled()) throw CancellationError();
    if (context.externalCancellationCheck && context.externalCancellationCheck()) throw CancellationError();
    // The binding itself: every worker of a job passes here several times a
    // file, and a copy would count the job's one control up and down on all
    // of them at once.
    if (const auto& control = context.control) control->checkpoint();
}

}  // namespace moorwick
