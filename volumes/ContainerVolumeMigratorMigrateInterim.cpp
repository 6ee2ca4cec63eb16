// What the migration and restore entries need of the verified resume, the
// cleanup of retained copies and the automatic recovery, in the least form
// that keeps the data safe until those operations land: nothing is rolled
// back, completed or removed here. A failed transfer stays in the journal as
// needing recovery, a retained copy stays where it is and is reported as a
// pending cleanup, and a new operation on a folder whose earlier one is not
// settled is refused.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "platform/identifiers/UuidText.hpp"

namespace moorwick {

std::vector<DataTransferRecord> ContainerVolumeMigrator::completedRestoreLineage(const std::string& path) const {
    std::vector<DataTransferRecord> lineage;
    for (const auto& t : store_->transfers())
        if (t.mode == DataTransferRecord::Mode::mount && t.direction == DataTransferRecord::Direction::restore &&
            t.originalPath == path && t.isDataSwitchComplete())
            lineage.push_back(t);
    return lineage;
}

void ContainerVolumeMigrator::cleanupRetainedLineage(const std::string& operationID) {
    // Retained volumes stay until their cleanup can prove the live data.
    throw DataOperationSafetyFailure::inspection(operationID);
}

std::optional<DataTransferRecord> ContainerVolumeMigrator::pendingMountTransfer(
    const std::string& path, DataTransferRecord::Direction direction) const {
    // A transfer whose switch completed waits only for its cleanup.
    std::optional<DataTransferRecord> found;
    for (const auto& t : store_->transfers()) {
        if (t.mode != DataTransferRecord::Mode::mount || t.direction != direction || t.originalPath != path ||
            t.rollbackCompletedAt || t.isDataSwitchComplete())
            continue;
        if (found) throw DataOperationSafetyFailure::conflict(path);
        found = t;
    }
    return found;
}

ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::recoverWithIndependentBudget(
    const DataTransferRecord& transfer, bool, uint64_t) {
    const auto operation = DataOperationSafetyFailure::inspection(transfer.originalPath);
    throw AutomaticRecoveryError::incomplete(operation, DataOperationSafetyFailure::conflict(transfer.originalPath));
}

std::optional<DataTransferRecord> ContainerVolumeMigrator::recoverFailedMountOperation(
    const std::string& path, DataTransferRecord::Direction direction, const Error& operation) {
    // Nothing is rolled back or completed yet: the transfer stays journaled
    // as needing recovery, its objects where the failure left them.
    (void)direction;
    throw AutomaticRecoveryError::incomplete(operation, DataOperationSafetyFailure::conflict(path));
}

std::optional<std::string> ContainerVolumeMigrator::resumeVerifiedTransfer(const std::string& operationID,
                                                                           const ProgressHandler&) {
    auto transfer = store_->transfer(operationID);
    const std::string path = transfer ? transfer->originalPath : operationID;
    throw AutomaticRecoveryError::incomplete(DataOperationSafetyFailure::inspection(path),
                                             DataOperationSafetyFailure::conflict(path));
}

void ContainerVolumeMigrator::completeInterruptedMigrationBeforeRestore(const ContainerMountRecord& record,
                                                                        const ProgressHandler&) {
    if (pendingMountTransferAt(record.mountPointPath, DataTransferRecord::Direction::migrate))
        throw DataOperationSafetyFailure::conflict(record.mountPointPath);
}

std::optional<ContainerVolumeMigrator::CleanupWarning> ContainerVolumeMigrator::completeTransferCleanup(
    const std::string& operationID, DataTransferRecord::Direction direction, const ContainerMountRecord& record,
    const ProgressHandler&, bool) {
    // The retained copy stays; the warning lets the user retry the cleanup.
    CleanupWarning warning;
    warning.cleanup.id = uuid_text::random();
    warning.cleanup.kind = direction == DataTransferRecord::Direction::migrate
                               ? ContainerCleanupRecord::Kind::migrationBackup
                               : ContainerCleanupRecord::Kind::restoredVolume;
    warning.cleanup.mountRecord = record;
    warning.cleanup.localPath = record.mountPointPath;
    if (auto transfer = store_->transfer(operationID); transfer && transfer->backupPath)
        warning.details = *transfer->backupPath;
    warning.transferOperationID = operationID;
    return warning;
}

}  // namespace moorwick
