// The migrator's face: each call is the step of the same name behind it.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

namespace moorwick {

// Forwards each public call to a step object built on the spot around the one Volumes that the
// constructor creates from the configuration. Apart from store() and requireExpectedVolume(),
// which Volumes answers itself, a call wraps *volumes_ in a temporary such as Remount, Migration
// or Restore, which is gone when the call returns. What must outlast a call therefore belongs in
// Volumes or its journal store, not in a step. Nothing is caught here, so a step's exception
// reaches the caller unchanged.
ContainerVolumeMigrator::ContainerVolumeMigrator(Configuration configuration)
    : volumes_(std::make_unique<Volumes>(std::move(configuration))) {}

// Defaulted here because the unique_ptr member can only delete Volumes where that type is
// complete; defaulting it where Volumes is merely declared would not compile.
ContainerVolumeMigrator::~ContainerVolumeMigrator() = default;

// The const covers the migrator only: the caller gets a store it can modify.
ContainerMountStore& ContainerVolumeMigrator::store() const { return volumes_->store(); }

bool ContainerVolumeMigrator::isMountedAsRecorded(const ContainerMountRecord& record) {
    return Remount(*volumes_).isMountedAsRecorded(record);
}

void ContainerVolumeMigrator::requireExpectedVolume(const std::string& volumeUUID, const std::string& path) const {
    volumes_->requireExpectedVolume(volumeUUID, path);
}

// completeTransferCleanup makes this same check, with no expected location, before it removes
// retained copies; there a throw becomes a pending warning, here it reaches the caller.
std::string ContainerVolumeMigrator::requireActiveData(const DataTransferRecord& transfer,
                                                       const std::optional<ActiveDataLocation>& expected) const {
    return RetainedCleanup(*volumes_).requireActiveData(transfer, expected);
}

ContainerVolumeMigrator::MigrationResult ContainerVolumeMigrator::migrate(
    const DataDirItem& item, const std::string& externalRootPath, const std::string& appName,
    const std::optional<std::string>& bundleIdentifier, const ProgressHandler& progressHandler,
    const std::optional<std::string>& reusingOperationID) {
    return Migration(*volumes_).migrate(item, externalRootPath, appName, bundleIdentifier, progressHandler,
                                        reusingOperationID);
}

ContainerVolumeMigrator::MigrationResult ContainerVolumeMigrator::migrateAndComplete(
    const DataDirItem& item, const std::string& externalRootPath, const std::string& appName,
    const std::optional<std::string>& bundleIdentifier, const ProgressHandler& progressHandler) {
    return Migration(*volumes_).migrateAndComplete(item, externalRootPath, appName, bundleIdentifier, progressHandler);
}

std::optional<ContainerVolumeMigrator::CleanupWarning> ContainerVolumeMigrator::restoreAndComplete(
    const ContainerMountRecord& record, int64_t estimatedTotalBytes, const ProgressHandler& progressHandler) {
    return Restore(*volumes_).restoreAndComplete(record, estimatedTotalBytes, progressHandler);
}

std::string ContainerVolumeMigrator::restoreRetainingOriginal(const ContainerMountRecord& record,
                                                              int64_t estimatedTotalBytes,
                                                              const ProgressHandler& progressHandler,
                                                              const std::optional<std::string>& reusingOperationID) {
    return Restore(*volumes_).restoreRetainingOriginal(record, estimatedTotalBytes, progressHandler,
                                                       reusingOperationID);
}

void ContainerVolumeMigrator::mountRecordedVolume(const ContainerMountRecord& record) {
    Remount(*volumes_).mountRecordedVolume(record);
}

void ContainerVolumeMigrator::unmount(const ContainerMountRecord& record, bool force) {
    Remount(*volumes_).unmount(record, force);
}

std::vector<ContainerVolumeMigrator::RemountOutcome> ContainerVolumeMigrator::remountAvailableRecords() {
    return Remount(*volumes_).remountAvailableRecords();
}

std::optional<std::string> ContainerVolumeMigrator::resumeVerifiedTransfer(const std::string& operationID,
                                                                           const ProgressHandler& progressHandler) {
    return VerifiedResume(*volumes_).resumeVerifiedTransfer(operationID, progressHandler);
}

void ContainerVolumeMigrator::cancelPreparation(const std::string& operationID, bool preserveUnclaimedMaterials) {
    Preparation(*volumes_).cancelPreparation(operationID, preserveUnclaimedMaterials);
}

// A normal return does not prove that a copy was removed: the step also returns quietly when the
// journal has no such transfer, when a cleanup disposition is already set, or when the retry
// back-off defers it. Otherwise it re-enters itself under the application's launch lock and reads
// the record again. A failed removal is booked for the back-off, reported and rethrown; a
// cancellation is rethrown without being booked.
void ContainerVolumeMigrator::cleanupRetainedTransfer(const std::string& operationID) {
    RetainedCleanup(*volumes_).cleanupRetainedTransfer(operationID);
}

// The clock is taken by value and moved on, which spares a second copy of the callable.
std::vector<std::string> ContainerVolumeMigrator::performAutomaticMaintenance(const std::optional<std::string>& only,
                                                                              bool ignoresRetryBackoff,
                                                                              std::function<plist::Date()> now) {
    return Recovery(*volumes_).performAutomaticMaintenance(only, ignoresRetryBackoff, std::move(now));
}

}  // namespace moorwick
