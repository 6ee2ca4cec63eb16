#include "volumes/WeChatAccountVolumeDriver.hpp"

#include "data/model/ManualMountPauseError.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

namespace moorwick {

WeChatAccountVolumeDriver::WeChatAccountVolumeDriver(std::shared_ptr<ContainerVolumeMigrator> migrator)
    : migrator_(std::move(migrator)) {}

WeChatAccountMountDriving::MigrationResult WeChatAccountVolumeDriver::migrateAndComplete(
    const DataDirItem& item, const std::string& externalRootURL, const std::string& appName,
    const std::optional<std::string>& bundleIdentifier, const ProgressHandler& progressHandler) {
    auto moved = migrator_->migrateAndComplete(item, externalRootURL, appName, bundleIdentifier, progressHandler);
    MigrationResult result{std::move(moved.record), std::nullopt, std::move(moved.operationID)};
    if (moved.cleanupWarning) result.cleanupWarning = moved.cleanupWarning->message();
    return result;
}

void WeChatAccountVolumeDriver::mountRecordedVolumeUnlessPaused(const ContainerMountRecord& record) {
    // The user's pause of a volume holds until the user lifts it; a migration
    // that finds the member paused stops there instead of mounting it.
    if (migrator_->store().isManuallyUnmounted(record)) throw ManualMountPauseError::paused();
    migrator_->mountRecordedVolume(record);
}

std::optional<std::string> WeChatAccountVolumeDriver::restoreAndComplete(const ContainerMountRecord& record,
                                                                         int64_t estimatedTotalBytes,
                                                                         const ProgressHandler& progressHandler) {
    const auto warning = migrator_->restoreAndComplete(record, estimatedTotalBytes, progressHandler);
    if (!warning) return std::nullopt;
    return warning->message();
}

std::optional<std::string> WeChatAccountVolumeDriver::resumeVerifiedTransfer(const std::string& operationID,
                                                                             const ProgressHandler& progressHandler) {
    return migrator_->resumeVerifiedTransfer(operationID, progressHandler);
}

void WeChatAccountVolumeDriver::cancelPreparation(const std::string& operationID, bool preserveUnclaimedMaterials) {
    migrator_->cancelPreparation(operationID, preserveUnclaimedMaterials);
}

}  // namespace moorwick
