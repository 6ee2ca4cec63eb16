// Placeholder of the scheduled maintenance until it lands.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/journal/CleanupRetryBackoff.hpp"

namespace moorwick {

std::vector<std::string> ContainerVolumeMigrator::performScheduledMaintenance(const std::optional<std::string>&, bool) {
    return {};
}

void ContainerVolumeMigrator::recordCleanupRetry(const CleanupRetryTarget& target, bool failed, plist::Date) {
    CleanupRetryContext::record(target, failed, *store_);
}

}  // namespace moorwick
