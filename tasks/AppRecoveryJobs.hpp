#pragma once
// The ways out of an application transfer the journal holds unfinished,
// each a task-center job of its own: the transfer resumed, or forced to an
// end without verification (the application brought back, or the record
// archived as unfinished, which also archives the job that left it). A job
// holds by value what it uses: the task center runs it after the sheet that
// asked for it may be gone.
#include "core/l10n/DisplayText.hpp"
#include "tasks/MigrationJob.hpp"
#include "tasks/MigrationResources.hpp"

#include <functional>
#include <optional>
#include <string>

namespace moorwick {

class AppMigrationService;
class DataTransferProgress;
class MigrationTaskCenter;

namespace app_recovery_jobs {

// Resumes the transfer; answers its pending follow-up work, if any.
using Retry = std::function<std::optional<std::string>(const std::string& operationID, DataTransferProgress& progress)>;
// Forces the transfer to its end; answers the outcome's text.
using Recover =
    std::function<std::string(const std::string& operationID, bool restore, DataTransferProgress& progress)>;
using MakeService = std::function<AppMigrationService()>;

// Through a relocation service made for each call (none: the program's),
// reporting into the job's progress. A resumption may ask for the
// administrator's password.
Retry serviceRetry(MakeService makeService = {});
Recover serviceRecovery(MakeService makeService = {});

struct Resumption {
    DisplayText title;
    MigrationCategory category = MigrationCategory::apps;
    MigrationResources resources;
    std::string operationID;
    // The application's place, named as the job's target while it runs.
    std::optional<std::string> sourcePath;
};
MigrationJob::Operation resumptionBody(Resumption resumption, Retry retry);
// Returns the job's identifier.
std::string submitResumption(MigrationTaskCenter& center, Resumption resumption, Retry retry);

struct ForcedEnd {
    std::string operationID;
    std::string appName;
    // Brought back; else the record is archived as unfinished.
    bool restore = false;
    // The ended job the record belongs to and what it claimed.
    std::string endedJob;
    MigrationResources resources;
};
// "Forced back · <name>" or "Archived unfinished · <name>".
DisplayText forcedEndTitle(const ForcedEnd& end);
// Only a forced end that succeeded archives `endedJob` in `center`, with
// the outcome as its message; a restore's outcome is the job's result too.
MigrationJob::Operation forcedEndBody(ForcedEnd end, Recover recover, MigrationTaskCenter& center);
std::string submitForcedEnd(MigrationTaskCenter& center, ForcedEnd end, Recover recover);

}  // namespace app_recovery_jobs
}  // namespace moorwick
