// Placeholders of the automatic recovery until it lands: nothing is rolled
// back or completed; a failed transfer stays journaled as needing recovery.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/journal/CleanupRetryBackoff.hpp"
#include "volumes/AutomaticRecoveryError.hpp"

namespace moorwick {

ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::rollBackMountMigration(
    const DataTransferRecord& transfer) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}
ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::rollBackMountRestore(
    const DataTransferRecord& transfer) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}
ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::recoverMountOperation(
    const DataTransferRecord& transfer, bool) {
    throw DataOperationSafetyFailure::inspection(transfer.originalPath);
}

std::optional<DataTransferRecord> ContainerVolumeMigrator::pendingMountTransfer(
    const std::string& path, DataTransferRecord::Direction direction) const {
    std::optional<DataTransferRecord> found;
    for (const auto& t : store_->transfers()) {
        if (t.mode != DataTransferRecord::Mode::mount || t.direction != direction || t.originalPath != path ||
            t.rollbackCompletedAt || t.isDataSwitchComplete())
            continue;
        if (found) throw DataOperationSafetyFailure::conflict(path);
        found = t;
    }
    return found;
}

ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::recoverWithIndependentBudget(
    const DataTransferRecord& transfer, bool, uint64_t) {
    const auto operation = DataOperationSafetyFailure::inspection(transfer.originalPath);
    throw AutomaticRecoveryError::incomplete(operation, DataOperationSafetyFailure::conflict(transfer.originalPath));
}

std::optional<DataTransferRecord> ContainerVolumeMigrator::recoverFailedMountOperation(
    const std::string& path, DataTransferRecord::Direction direction, const Error& operation) {
    if (!pendingMountTransfer(path, direction)) throw AutomaticRecoveryError::restored(operation, std::nullopt);
    throw AutomaticRecoveryError::incomplete(operation, DataOperationSafetyFailure::conflict(path));
}

std::vector<std::string> ContainerVolumeMigrator::performAutomaticMaintenance(const std::optional<std::string>& only,
                                                                              bool ignoresRetryBackoff,
                                                                              std::function<plist::Date()> now) {
    auto automatic = CleanupRetryContext::bindAutomatic(!ignoresRetryBackoff);
    auto clock = CleanupRetryContext::bindNow(now ? std::move(now) : CleanupRetryContext::Clock{});
    return performScheduledMaintenance(only, ignoresRetryBackoff);
}

}  // namespace moorwick
