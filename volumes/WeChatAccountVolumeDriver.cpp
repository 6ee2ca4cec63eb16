/*
 * Passes the account migration's volume operations on to the ContainerVolumeMigrator and turns
 * cleanup warnings into text. Migrating, mounting and restoring run inside speakingOfAPulledDrive,
 * which rewrites a disk tool failure as an absent drive when the external root no longer exists.
 * Resuming and cancelling are given only an operation id, with no root to look for, so their
 * failures leave as the migrator threw them.
 */
#include "volumes/WeChatAccountVolumeDriver.hpp"

#include "core/process/DiskUtilityFailure.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "volumes/AutomaticRecoveryError.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace moorwick {
namespace {

using MigrationError = ContainerVolumeMigrator::MigrationError;

// Walks the whole chain of underlying errors, because a disk tool failure may sit inside another
// error; a null error gives false.
bool comesFromTheDiskTool(const Error* error) {
    for (; error; error = error->underlying())
        if (error->domain() == DiskUtilityFailure::domain) return true;
    return false;
}

// A disk command that failed because the drive went away (the volume it
// unmounts or mounts is gone with it) is the drive's absence, in the words
// used for any drive that is not there; what else the failure says stays.
template <typename Step>
auto speakingOfAPulledDrive(const std::string& externalRoot, Step&& step) {
    // Only ENOENT counts as gone: an empty root, or one that stat cannot reach for another reason,
    // leaves the failure as it was.
    const auto gone = [&] {
        struct stat st{};
        return !externalRoot.empty() && ::stat(externalRoot.c_str(), &st) != 0 && errno == ENOENT;
    };
    const auto missing = [&] { return MigrationError::volumeUnavailable(MountMigrationGuidance::driveName(externalRoot)); };
    try {
        return step();
    } catch (const AutomaticRecoveryError& recovery) {
        // The drive is looked for only after a step has failed. A bare rethrow keeps the
        // exception's full type.
        if (!gone()) throw;
        const Error* operation = recovery.operation();
        const Error* undoing = recovery.recovery();
        const bool operationByTool = comesFromTheDiskTool(operation);
        if (!operationByTool && !comesFromTheDiskTool(undoing)) throw;
        // Each side is judged on its own. If the operation failed in the disk tool but undoing it
        // failed for another reason, only the operation becomes the missing drive. A side with no
        // recorded error is filled in with the missing drive as well.
        const Error asked = operationByTool || !operation ? Error(missing()) : *operation;
        if (recovery.recoveryCase() == AutomaticRecoveryError::Case::restored)
            throw AutomaticRecoveryError::restored(asked, recovery.retainedDetails());
        if (recovery.recoveryCase() == AutomaticRecoveryError::Case::incomplete)
            throw AutomaticRecoveryError::incomplete(asked, comesFromTheDiskTool(undoing) || !undoing ? Error(missing()) : *undoing);
        throw;
    } catch (const DiskUtilityFailure&) {
        if (gone()) throw missing();
        throw;
    }
}

}  // namespace

WeChatAccountVolumeDriver::WeChatAccountVolumeDriver(std::shared_ptr<ContainerVolumeMigrator> migrator)
    : migrator_(std::move(migrator)) {}

WeChatAccountMountDriving::MigrationResult WeChatAccountVolumeDriver::migrateAndComplete(
    const DataDirItem& item, const std::string& externalRootPath, const std::string& appName,
    const std::optional<std::string>& bundleIdentifier, const ProgressHandler& progressHandler) {
    auto moved = speakingOfAPulledDrive(externalRootPath, [&] {
        return migrator_->migrateAndComplete(item, externalRootPath, appName, bundleIdentifier, progressHandler);
    });
    // A pending cleanup does not fail the migration: the record and the operation id go back to
    // the caller beside the warning's text.
    MigrationResult result{std::move(moved.record), std::nullopt, std::move(moved.operationID)};
    if (moved.cleanupWarning) result.cleanupWarning = moved.cleanupWarning->message();
    return result;
}

// The pause is checked before the migrator is asked to mount, and outside the drive translation,
// so its error reaches the caller unchanged.
void WeChatAccountVolumeDriver::mountRecordedVolumeUnlessPaused(const ContainerMountRecord& record) {
    // The user's pause of a volume holds until the user lifts it; a migration
    // that finds the member paused stops there instead of mounting it.
    if (migrator_->store().isManuallyUnmounted(record)) throw ManualMountPauseError::paused();
    speakingOfAPulledDrive(record.externalRootPath, [&] { migrator_->mountRecordedVolume(record); });
}

std::optional<std::string> WeChatAccountVolumeDriver::restoreAndComplete(const ContainerMountRecord& record,
                                                                         int64_t estimatedTotalBytes,
                                                                         const ProgressHandler& progressHandler) {
    const auto warning = speakingOfAPulledDrive(record.externalRootPath, [&] {
        return migrator_->restoreAndComplete(record, estimatedTotalBytes, progressHandler);
    });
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
