#pragma once
// What the task views reach: the task center and busy state they show, the
// data journal they read for pending work, the services their recovery jobs
// call, and the ways to the permission panes and the file browser. The
// program's shared instances unless a test or a sample screen gives its own.
#include "apps/relocation/AppMigrationService.hpp"
#include "data/model/CustomDirConfig.hpp"
#include "core/jobs/AppMigrationStartBlock.hpp"
#include "records/DataTransferRecord.hpp"
#include "privileged/FullDiskAccessGuide.hpp"
#include "privileged/exchange/AppManagementPermission.hpp"
#include "tasks/AppRecoveryJobs.hpp"
#include "tasks/PendingItems.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class AppOperationState;
class ContainerMountStore;
class MigrationTaskCenter;

struct TaskViewServices {
    MigrationTaskCenter* center = nullptr;
    AppOperationState* operationState = nullptr;
    ContainerMountStore* store = nullptr;
    // The data part of operation maintenance, for one operation or all;
    // answers the texts to report. Runs in a job's worker.
    std::function<std::vector<std::string>(const std::optional<std::string>& operationID)> runDataMaintenance;
    // The application migration service's unfinished transfers (throws when
    // the journal cannot be listed), the resumption of one with its pending
    // follow-up work as the result, and its forced end with the outcome's
    // text. Run in background threads and job workers.
    std::function<AppTransferStore::Inventory()> pendingTransfers;
    app_recovery_jobs::Retry retryTransfer;
    app_recovery_jobs::Recover recoverTransfer;
    // Records the person's decision on a switched transfer's old copy while
    // the record is still `expected`, under the operation lock; throws the refusal.
    std::function<void(DataTransferRecord::CleanupDisposition disposition, const DataTransferRecord& expected)>
        decideCleanup;
    // The saved folder pairs (none while they cannot be read: which folders
    // they hold is then unknown), read off the interface thread; and, on the
    // interface thread, saving again the pair of a folder whose record
    // outlived it (throws the refusal).
    std::function<std::optional<std::vector<CustomDirConfig>>()> savedPairs;
    std::function<void(const CustomDirConfig& pair)> readoptPair;
    // Closes the record of a link replaced by a real folder, under the
    // operation lock, off the interface thread (throws the refusal).
    std::function<void(const pending_items::ReplacedLink& replaced)> closeReplacedLink;
    std::string homeDirectory;
    std::function<AppManagementPermission::State()> appManagementState;
    std::function<void(FullDiskAccessGuide::Action action, std::function<void()> dismiss)> openPermissionSettings;
    std::function<void(const std::string& path)> revealInFileViewer;
    // Whether an application the block names runs (off the interface thread).
    std::function<bool(const AppMigrationStartBlock& block)> blockIsRunning;
    // Asks the block's applications to quit and waits, cancellably, until
    // they have; false when one refused (off the interface thread).
    std::function<bool(const AppMigrationStartBlock& block)> quitAndWait;
    BackgroundRunner run;

    // The program's own: the shared center, busy state, journal and maintenance.
    static TaskViewServices standard();
    // Every member that is not given filled from `standard()`.
    TaskViewServices completed() const;
};

}  // namespace moorwick
