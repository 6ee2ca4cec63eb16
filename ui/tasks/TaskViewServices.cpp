/*
 * Supplies the task views with their working set of services by filling the gaps in whatever set
 * the caller gives. An empty set becomes the program's own, while a partly filled one keeps its
 * members and gets defaults for the rest. The order of filling matters: the store and home
 * directory are settled first, because later default functions capture them by value.
 */
#include "ui/tasks/TaskViewServices.hpp"

#include "apps/relocation/AppMigrationStartBlockChecks.hpp"
#include "core/locks/OperationLock.hpp"
#include "data/custom/CustomDirConfigStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataCleanupResolution.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/AppRecoveryJobs.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tasks/OperationMaintenance.hpp"

namespace moorwick {

namespace {

// Named apart from the members they fill: inside `completed()` a member's
// name would find the member, and an empty function would be copied to itself.
std::vector<std::string> programDataMaintenance(const std::optional<std::string>& operationID) {
    return OperationMaintenance::runManagedDataOperations(operationID);
}

void openProgramPermissionSettings(FullDiskAccessGuide::Action action, std::function<void()> dismiss) {
    FullDiskAccessGuide::shared().openSettings(action, dismiss);
}

}  // namespace

TaskViewServices TaskViewServices::standard() { return TaskViewServices{}.completed(); }

// Works on a copy and leaves this object unchanged. A null pointer, an empty function or an empty
// home directory counts as missing.
TaskViewServices TaskViewServices::completed() const {
    // Only what is missing is taken from the program: a test's own set never
    // makes the shared instances.
    TaskViewServices s = *this;
    if (!s.center) s.center = &MigrationTaskCenter::shared();
    if (!s.operationState) s.operationState = &AppOperationState::shared();
    if (!s.store) s.store = &ContainerMountStore::shared();
    if (!s.runDataMaintenance) s.runDataMaintenance = programDataMaintenance;
    // A new migration service is made for each call, so nothing is constructed while the set is
    // being filled.
    if (!s.pendingTransfers) s.pendingTransfers = [] { return AppMigrationService().pendingTransferInspection(); };
    if (!s.retryTransfer) s.retryTransfer = app_recovery_jobs::serviceRetry();
    if (!s.recoverTransfer) s.recoverTransfer = app_recovery_jobs::serviceRecovery();
    // Captures the store pointer settled above, so a caller's own store is the one written to.
    // Replacing the member afterwards does not redirect this function, and the store must outlive
    // it. The lock is still the default one.
    if (!s.decideCleanup)
        s.decideCleanup = [store = s.store](DataTransferRecord::CleanupDisposition disposition,
                                            const DataTransferRecord& expected) {
            DataCleanupResolution::decide(disposition, expected, *store, OperationLock::defaultFilePath());
        };
    if (s.homeDirectory.empty()) s.homeDirectory = volume_facts::standardizedPath(user_paths::home());
    if (!s.savedPairs)
        s.savedPairs = []() -> std::optional<std::vector<CustomDirConfig>> {
            // The defaults the shared pair store keeps, read here without making that store off its thread.
            auto saved = CustomDirConfig::readSavedConfigs(UserDefaults::standard());
            // Damaged settings give no value, which differs from an empty list: the first means
            // the pairs are unknown, the second that there are none.
            if (saved.isDamaged()) return std::nullopt;
            return saved.configs;
        };
    // The shared pair store is reached only when the function is called; only the home directory
    // is captured now.
    if (!s.readoptPair)
        s.readoptPair = [home = s.homeDirectory](const CustomDirConfig& pair) {
            CustomDirConfigStore::shared().readopt(pair, home);
        };
    if (!s.closeReplacedLink)
        s.closeReplacedLink = [store = s.store, home = s.homeDirectory](const pending_items::ReplacedLink& replaced) {
            pending_items::closeReplacedLink(replaced, *store, OperationLock::defaultFilePath(), home);
        };
    if (!s.appManagementState) s.appManagementState = [] { return AppManagementPermission::currentState(); };
    if (!s.openPermissionSettings) s.openPermissionSettings = openProgramPermissionSettings;
    // The namespace is spelled out because the plain name would find the member of the same name.
    if (!s.revealInFileViewer) s.revealInFileViewer = [](const std::string& path) { moorwick::revealInFileViewer({path}); };
    if (!s.blockIsRunning)
        s.blockIsRunning = [](const AppMigrationStartBlock& block) {
            return !app_migration_start_block::runningApplications(block).empty();
        };
    if (!s.quitAndWait) s.quitAndWait = app_migration_start_block::quitAndWait;
    if (!s.run) s.run = runInBackground;
    return s;
}

}  // namespace moorwick
