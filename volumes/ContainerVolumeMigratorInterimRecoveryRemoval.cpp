// Placeholders of the recovery's guard and removals until they land: each
// refuses and keeps the data where it is.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/jobs/CancellationError.hpp"

namespace moorwick {

void ContainerVolumeMigrator::requireRecoveryJournal(const DataTransferRecord& transfer) const {
    throw RecoveryJournalChanged(DataOperationSafetyFailure::conflict(transfer.originalPath));
}
bool ContainerVolumeMigrator::operationWasCancelled(const std::exception& error) {
    return dynamic_cast<const CancellationError*>(&error) != nullptr;
}
std::string ContainerVolumeMigrator::currentRollbackSource(const DataTransferRecord& transfer) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}
void ContainerVolumeMigrator::removeUnactivatedMigrationVolume(const DataTransferRecord& transfer) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}
void ContainerVolumeMigrator::removeUnactivatedRestoreCopy(const DataTransferRecord& transfer) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}
void ContainerVolumeMigrator::requireExclusiveMigrationCandidate(const DataTransferRecord& transfer,
                                                                 const std::optional<std::string>&) const {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}
void ContainerVolumeMigrator::detachAutomaticallyMountedCandidate(const DataTransferRecord&,
                                                                  const std::string& mountPoint) {
    throw DataOperationSafetyFailure::inspection(mountPoint);
}

}  // namespace moorwick
