// Placeholders of the recovery's removals until they land: each refuses and
// keeps the data where it is.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"

namespace moorwick {

void ContainerVolumeMigrator::removeUnactivatedMigrationVolume(const DataTransferRecord& transfer) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}
void ContainerVolumeMigrator::removeUnactivatedRestoreCopy(const DataTransferRecord& transfer) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}

}  // namespace moorwick
