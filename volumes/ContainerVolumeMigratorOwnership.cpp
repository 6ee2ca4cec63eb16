// The ownership scope of a restore's preparation: a source volume that the
// restore's baseline saw with ownership honoured, but that is now mounted
// ignoring it, is switched to honour ownership while the preparation is
// promoted, restarted or cancelled, so that the owners compared against the
// baseline are the real ones. The original mount options are always put back
// afterwards, whether the operation succeeded or not.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "data/journal/BaselineFile.hpp"

#include <exception>


namespace moorwick {

void ContainerVolumeMigrator::Preparation::withPreparationOwnership(const DataTransferRecord& transfer, bool required,
                                                                    const std::function<void()>& operation) {
    if (!required || transfer.direction != DataTransferRecord::Direction::restore || !transfer.sourceBaseline) {
        operation();
        return;
    }
    const TreeCopySnapshot baseline = baseline_file::decode(*transfer.sourceBaseline);
    if (baseline.ownershipCompatibility && baseline.ownershipCompatibility->sourceIgnoresOwnership) {
        operation();
        return;
    }

    const std::string mountPoint = mountPreparationSource(transfer, false);
    const std::optional<std::string>& volumeUUID = transfer.sourceIdentity.volumeUUID;
    const std::optional<uint32_t> originalFlags = volumes_.mountFlags_(mountPoint);
    if (!volumeUUID || !originalFlags) throw DataOperationSafetyFailure::inspection(mountPoint);
    if (!(*originalFlags & MountFlag::ignoreOwnership)) {
        operation();
        return;
    }

    // Nothing is switched until the volume is proved idle and unchanged since
    // the first reading; the second mount only re-proves the preparation's
    // journal entries, its answer is not a new target.
    volumes_.requireNoOpenFiles(mountPoint, transfer.bundleIdentifier, volumes_.isMountPoint_(mountPoint));
    (void)mountPreparationSource(transfer, false);
    const std::optional<uint32_t> again = volumes_.mountFlags_(mountPoint);
    if (!again || *again != *originalFlags) throw DataOperationSafetyFailure::conflict(mountPoint);

    try {
        // Parent access and writer admission are checked by the switch itself.
        volumes_.setOwnershipForRestore(mountPoint, *originalFlags, true);
        volumes_.requireExpectedVolume(*volumeUUID, mountPoint);
        volumes_.requireOwners(mountPoint);
        operation();
    } catch (...) {
        // The original options are put back whatever stopped the operation.
        const std::exception_ptr failure = std::current_exception();
        try {
            restoreFreshPreparationOwnership(transfer, mountPoint, *originalFlags);
        } catch (const Error& rollback) {
            try {
                std::rethrow_exception(failure);
            } catch (const Error& operationFailure) {
                throw MigrationError::ownershipRollbackFailed(mountPoint, operationFailure, rollback);
            }
        }
        throw;
    }
    restoreFreshPreparationOwnership(transfer, mountPoint, *originalFlags);
}

}  // namespace moorwick
