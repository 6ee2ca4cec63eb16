// Placeholders of the cleanup of retained copies until it lands: the
// retained copy stays where it is and is reported as a pending cleanup.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"
#include "platform/identifiers/UuidText.hpp"

namespace moorwick {

void ContainerVolumeMigrator::cleanupRetainedLineage(const std::string& operationID) {
    throw DataOperationSafetyFailure::inspection(operationID);
}

void ContainerVolumeMigrator::cleanupRetainedTransfer(const std::string& operationID) {
    throw DataOperationSafetyFailure::inspection(operationID);
}

std::optional<ContainerVolumeMigrator::CleanupWarning> ContainerVolumeMigrator::completeTransferCleanup(
    const std::string& operationID, DataTransferRecord::Direction direction, const ContainerMountRecord& record,
    const ProgressHandler&, bool) {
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

std::vector<std::string> ContainerVolumeMigrator::cleanupPreservedRestoreMaterials(const std::optional<std::string>&,
                                                                                   std::optional<bool>) {
    return {};
}

}  // namespace moorwick
