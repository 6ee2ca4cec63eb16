#include "core/jobs/MigrationExecution.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationTaskControl.hpp"

namespace moorwick {

void MigrationExecution::checkpoint() {
    TaskContext::checkCancellation();
    auto& context = TaskContext::current();
    if (context.externalCancellationCheck && context.externalCancellationCheck()) throw CancellationError();
    if (auto control = context.control) control->checkpoint();
}

}  // namespace moorwick
