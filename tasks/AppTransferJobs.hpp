#pragma once
// Hands one application's relocation to the task center: the job the
// relocation service defines, with its title, its claims and the running
// check it asks for.
#include "apps/relocation/AppTransferJob.hpp"

#include <functional>
#include <string>

namespace moorwick {

class MigrationTaskCenter;

namespace app_transfer_jobs {

// Returns the job's identifier. `makeService` is called on the worker;
// `transferred` and `ended` are called on the worker too (the caller moves
// them to its own thread).
std::string submit(MigrationTaskCenter& center, AppTransferJob job, bool presentDetails,
                   std::function<AppMigrationService()> makeService, AppTransferJob::Transferred transferred,
                   std::function<void()> ended);

}  // namespace app_transfer_jobs

}  // namespace moorwick
