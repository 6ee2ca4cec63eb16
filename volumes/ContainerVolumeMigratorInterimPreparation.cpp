// Placeholders of the preparation steps until they land: each refuses
// and keeps the data where it is.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"

namespace moorwick {

// Refuses six preparation steps by throwing at once, before the journal or the disk is read. The
// failure names the transfer's original path, except in restoreFreshPreparationOwnership, which
// names the mount point it was given. No step returns a value, so a caller has to handle the
// exception.
std::string ContainerVolumeMigrator::mountPreparationSource(const DataTransferRecord& transfer, bool) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}
void ContainerVolumeMigrator::restoreFreshPreparationOwnership(const DataTransferRecord&, const std::string& mountPoint,
                                                               uint32_t) {
    throw DataOperationSafetyFailure::inspection(mountPoint);
}
void ContainerVolumeMigrator::cancelPreparationUsingOwners(const DataTransferRecord& transfer, bool) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}
// The conflict is wrapped, so it arrives as RecoveryJournalChanged and not as the plain safety
// failure the neighbouring steps throw.
void ContainerVolumeMigrator::requirePreparationLedger(const DataTransferRecord& transfer) const {
    throw RecoveryJournalChanged(DataOperationSafetyFailure::conflict(transfer.originalPath));
}
// An empty optional never comes back, so a refusal cannot be mistaken for having nothing to
// promote.
std::optional<DataTransferRecord> ContainerVolumeMigrator::promoteCompletePreparationUsingOwners(
    const DataTransferRecord& transfer) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}
std::optional<std::string> ContainerVolumeMigrator::restartPreparation(const DataTransferRecord& transfer,
                                                                       const ProgressHandler&) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}

}  // namespace moorwick
