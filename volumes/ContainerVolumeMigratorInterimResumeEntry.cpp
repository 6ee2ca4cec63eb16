// Placeholders of the resume entry until it lands: nothing is completed,
// the transfer stays journaled for a later pass.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"
#include "volumes/AutomaticRecoveryError.hpp"

namespace moorwick {

// Turns down a resume with an error that carries both an inspection failure and a conflict for the
// same path, and lets a restore go ahead only when no migration is pending at its folder. The
// journal is read but not written.
std::optional<std::string> ContainerVolumeMigrator::resumeVerifiedTransfer(const std::string& operationID,
                                                                           const ProgressHandler&) {
    auto transfer = store_->transfer(operationID);
    // An unknown operation has no path, so its ID is reported instead.
    const std::string path = transfer ? transfer->originalPath : operationID;
    throw AutomaticRecoveryError::incomplete(DataOperationSafetyFailure::inspection(path),
                                             DataOperationSafetyFailure::conflict(path));
}

void ContainerVolumeMigrator::completeInterruptedMigrationBeforeRestore(const ContainerMountRecord& record,
                                                                        const ProgressHandler&) {
    // Only the migrate direction is asked about: a pending restore at this folder does not cause a
    // refusal here.
    if (pendingMountTransferAt(record.mountPointPath, DataTransferRecord::Direction::migrate))
        throw DataOperationSafetyFailure::conflict(record.mountPointPath);
}

}  // namespace moorwick
