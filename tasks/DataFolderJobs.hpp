#pragma once
// Hands the data screen's operations on one data folder to the task center:
// what the job claims (the folder, its destinations, its members, its
// application), its title and category, and the body every such job shares
// (paused before it starts, the associated application refused while it
// runs, under that application's launch lock), around the operation of its
// kind (`DataLinkJobs`, `DataVolumeJobs`). Also the job that finishes the
// data operations still pending. A job holds by value what it uses: the task
// center keeps it after the screen that asked for it is gone.
#include "core/l10n/DisplayText.hpp"
#include "data/model/DataDirItem.hpp"
#include "tasks/MigrationJob.hpp"
#include "tasks/MigrationResources.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class ContainerMountStore;
class MigrationTaskCenter;

namespace data_folder_jobs {

using Operation = MigrationJob::Operation;
// Whether an application (by its bundle or its identifier) or its portal runs now.
using IsApplicationRunning =
    std::function<bool(const std::optional<std::string>& appBundlePath, const std::optional<std::string>& bundleID)>;

// One folder's job as the screen decided it.
struct Submission {
    DataDirItem item;
    // "<title> · <folder name>", unless the title names the folder already.
    DisplayText title;
    // Where the operation writes besides the folder, its members and its link's target.
    std::vector<std::string> destinations;
    // The associated application: its bundle as listed and the real one behind it.
    std::optional<std::string> appPath;
    std::optional<std::string> appBundlePath;
    std::optional<std::string> bundleIdentifier;
    // A job that makes, mounts or removes volumes claims the volume layout.
    bool mount = false;
    // The job is refused while the application runs, which is kept from launching meanwhile.
    bool requireAppStopped = true;
    std::string lockFolder;  // see `launchLockFolder`
    IsApplicationRunning isApplicationRunning;
};

// The folder of the launch locks, beside the journal.
std::string launchLockFolder(const ContainerMountStore& store);
MigrationResources resources(const Submission& submission);
DisplayText jobTitle(const Submission& submission);
// A tool's folder is a tool job, every other one an application-data job.
MigrationCategory category(const DataDirItem& item);
// Waits while paused, ends when cancelled, then (with the application kept
// from launching and refused if it runs) names the folder as the job's
// target and runs the operation.
MigrationJob::Operation jobBody(Submission submission, Operation operation);
// Returns the job's identifier.
std::string submit(MigrationTaskCenter& center, Submission submission,
                   const std::optional<MigrationJob::RetryToken>& retrying, MigrationJob::RecoveryHandler recovery,
                   Operation operation, MigrationJob::Completion completion);

// The data part of the maintenance pass for one operation or all; answers its notices.
using RunMaintenance = std::function<std::vector<std::string>(const std::optional<std::string>& operationID)>;
// The work of a job that finishes the pending data operations (one, or
// every one): their notices are its result. A cancel that came while they
// ran ends the job; with `holdsWhilePaused`, a pause holds it there first.
MigrationJob::Operation pendingOperationsBody(RunMaintenance run, std::optional<std::string> operationID,
                                              bool holdsWhilePaused = false);
// The data screen's job of them: it conflicts with every other file job.
std::string submitPendingOperations(MigrationTaskCenter& center, RunMaintenance run,
                                    const std::optional<std::string>& operationID,
                                    MigrationJob::Completion completion);

}  // namespace data_folder_jobs
}  // namespace moorwick
