// Placeholders of the automatic recovery until it lands: nothing is rolled
// back or completed; a failed transfer stays journaled as needing recovery.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"

namespace moorwick {

ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::rollBackMountMigration(
    const DataTransferRecord& transfer) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}
ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::rollBackMountRestore(
    const DataTransferRecord& transfer) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}
}  // namespace moorwick
