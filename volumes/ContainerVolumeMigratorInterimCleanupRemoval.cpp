// Placeholder of the removal of a retained copy until it lands.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"

namespace moorwick {

void ContainerVolumeMigrator::performRetainedTransferCleanup(const std::string& operationID) {
    throw DataOperationSafetyFailure::inspection(operationID);
}

}  // namespace moorwick
