// Placeholders of the recovery's guard and removals until they land: each
// refuses and keeps the data where it is.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"

namespace moorwick {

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
