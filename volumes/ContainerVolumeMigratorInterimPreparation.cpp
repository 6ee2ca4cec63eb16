// Placeholders of the preparation steps until they land: each refuses
// and keeps the data where it is.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"

namespace moorwick {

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

}  // namespace moorwick
