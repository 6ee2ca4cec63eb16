// Taking a data volume away again: moving a tree within a volume, unmounting,
// deleting, switching the ownership mode for a restore copy and putting a
// volume's original mount options back, plus the small path helpers the
// migration and restore share.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/fs/DataTreeRelocator.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "data/sizes/DirectorySizeTraversal.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/files/FileSystem.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

using Flag = ContainerVolumeMigrator::Volumes::MountFlag;

using container_volume_migrator_support::sameUUID;

// Busy only by this process's own short looks (a screen reading the folder,
// which the check for open files leaves out), or by someone who had let go
// when the disk utility looked for the holder: worth another try, where a
// holder it names is another process and is reported at once.
bool busyOnlyForAMoment(const DiskUtilityFailure& failure) {
    if (failure.failureCase() != DiskUtilityFailure::Case::commandFailed) return false;
    const std::string output = DiskUtilityFailure::readableOutput(failure.output());
    return output.find("failed to unmount: Resource busy") != std::string::npos ||
           output.find("failed to unmount: dissented by PID " + std::to_string(::getpid()) + " ") != std::string::npos;
}

void enterStage(DataTransferStage stage) {
    if (auto progress = DataTransferSession::progress()) progress->begin(stage);
}

}  // namespace

void ContainerVolumeMigrator::Volumes::moveTree(const std::string& source, const std::string& destination) const {
    recheckWriterAdmission();
    enterStage(DataTransferStage::switching);
    DataTransferSession::measure(DataTransferSession::Phase::switching,
                                 [&] { DataTreeRelocator::move(source, destination); });
}

void ContainerVolumeMigrator::Volumes::unmountVolume(const std::string& mountPoint, bool force) const {
    recheckWriterAdmission();
    enterStage(DataTransferStage::switching);
    DataTransferSession::measure(DataTransferSession::Phase::switching, [&] {
        // A screen's count of the volume's files would hold it open.
        const DirectorySizeTraversal::GivingWay measurements(mountPoint);
        for (int retry = 0;; ++retry) {
            try {
                disk_->unmount(mountPoint, force);
                return;
            } catch (const DiskUtilityFailure& failure) {
                if (retry == 3 || !busyOnlyForAMoment(failure)) throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100) * (1 << retry));
        }
    });
}

void ContainerVolumeMigrator::Volumes::deleteAPFSVolume(
    const std::string& volumeUUID, bool requireUnmounted,
    const std::optional<DiskUtility::DeletionAuthorizationEvidence>& authorizationEvidence,
    const std::function<void()>& beforeDeletion) const {
    enterStage(DataTransferStage::cleaning);
    recheckWriterAdmission();
    disk_->deleteAPFSVolume(volumeUUID, requireUnmounted, authorizationEvidence, beforeDeletion);
    faultPoint("volume-delete.commandRun");
    // A disk utility can answer success and leave the volume in place; a
    // retained copy counts as removed only when its volume can no longer be
    // found. A query that fails for another reason proves nothing either way.
    std::optional<DiskUtility::VolumeInfo> after;
    try {
        after = disk_->volumeInfo(volumeUUID);
    } catch (const DiskUtilityFailure& failure) {
        if (failure.failureCase() != DiskUtilityFailure::Case::commandFailed) throw;
    }
    if (after && after->volumeUUID && sameUUID(*after->volumeUUID, volumeUUID))
        throw DiskUtilityFailure::unexpectedOutput("diskutil apfs deleteVolume",
                                                   "APFS volume " + volumeUUID + " is still present after its deletion");
}

void ContainerVolumeMigrator::Volumes::setOwnershipForRestore(const std::string& mountPoint, uint32_t originalFlags,
                                                              bool enabled) const {
    if (enabled && (originalFlags & Flag::ignoreOwnership)) safety_->requireMountPointParentAccess(mountPoint);
    recheckWriterAdmission();
    disk_->setOwnershipForRestore(mountPoint, originalFlags, enabled);
}

void ContainerVolumeMigrator::Volumes::restoreOriginalMountOptions(const std::string& mountPoint,
                                                                   const std::string& volumeUUID,
                                                                   uint32_t originalFlags) {
    requireExpectedVolume(volumeUUID, mountPoint);
    const auto found = mountFlags_(mountPoint);
    if (!found) throw DataOperationSafetyFailure::inspection(mountPoint);
    const uint32_t original = originalFlags & Flag::compared;
    const uint32_t mounted = *found & Flag::compared;
    if (mounted == original || mounted == (original | Flag::dontBrowse)) return;

    // The differences that are repaired: a volume left read-only by a
    // restore's last check of its source that a kill or a failure cut
    // short, and a volume meant to ignore ownership that an earlier version
    // left mounted honouring it, otherwise as meant.
    const bool leftReadOnly = !(original & Flag::readOnly) && (mounted & Flag::readOnly);
    const uint32_t current = leftReadOnly ? mounted & ~Flag::readOnly : mounted;
    const bool legacy = (originalFlags & Flag::ignoreOwnership) && !(originalFlags & (Flag::noExec | Flag::readOnly)) &&
                        current == ((originalFlags & (Flag::noSuid | Flag::noDev)) | Flag::dontBrowse);
    const bool onlyReadOnly = leftReadOnly && (current == original || current == (original | Flag::dontBrowse));
    if (!legacy && !onlyReadOnly) throw DataOperationSafetyFailure::conflict(mountPoint);

    const DataPathIdentity identity = DataPathIdentity::capture(mountPoint, volumeUUID);
    requireNoOpenFiles(mountPoint, std::nullopt, isMountPoint_(mountPoint));
    requireExpectedVolume(volumeUUID, mountPoint);
    {
        const auto again = mountFlags_(mountPoint);
        if (!again || *again != *found) throw DataOperationSafetyFailure::conflict(mountPoint);
        if (!DataPathIdentity::capture(mountPoint, volumeUUID).matchesFilesystemObject(identity))
            throw DataOperationSafetyFailure::conflict(mountPoint);
    }
    safety_->requireMountPointParentAccess(mountPoint);

    const uint32_t wanted =
        (originalFlags & (Flag::ignoreOwnership | Flag::noDev | Flag::noSuid | Flag::noExec | Flag::readOnly)) |
        Flag::dontBrowse;
    // The recovery's failure is rethrown as it came, or kept inside the
    // rollback's failure when the volume cannot be put back as found.
    std::exception_ptr recoveryFailure;
    std::shared_ptr<const Error> recovery;
    try {
        unmountVolume(mountPoint, false);
        mountVolume(volumeUUID, mountPoint, "legacy-ownership-recovery", KnownMountPoint::unmounted(), true,
                    !(originalFlags & Flag::ignoreOwnership), {});
        requireExpectedVolume(volumeUUID, mountPoint);
        const auto now = mountFlags_(mountPoint);
        if (now && (*now & Flag::compared) == wanted) return;
        throw DataOperationSafetyFailure::inspection(mountPoint);
    } catch (const Error& error) {
        recoveryFailure = std::current_exception();
        recovery = keepError(error);
    }
    if (isMountPoint_(mountPoint)) std::rethrow_exception(recoveryFailure);

    // Put the volume back as it was found, and prove it.
    DiskUtility::VolumeInfo info;
    try {
        info = disk_->volumeInfo(volumeUUID);
    } catch (const Error& e) {
        throw MigrationError::ownershipRollbackFailed(mountPoint, *recovery, e);
    }
    if (!info.volumeUUID || !sameUUID(*info.volumeUUID, volumeUUID) || (info.mountPoint && !info.mountPoint->empty()))
        throw MigrationError::ownershipRollbackFailed(mountPoint, *recovery, *recovery);
    try {
        safety_->requireMountPointParentAccess(mountPoint);
        mountVolume(volumeUUID, mountPoint, "legacy-ownership-recovery-rollback", KnownMountPoint::unmounted(), false,
                    !(*found & Flag::ignoreOwnership), {});
        requireExpectedVolume(volumeUUID, mountPoint);
    } catch (const Error& e) {
        throw MigrationError::ownershipRollbackFailed(mountPoint, *recovery, e);
    }
    std::optional<DataPathIdentity> after;
    try {
        after = DataPathIdentity::capture(mountPoint, volumeUUID);
    } catch (const Error& e) {
        throw MigrationError::ownershipRollbackFailed(mountPoint, *recovery, e);
    }
    const auto rolledBack = mountFlags_(mountPoint);
    if (!after->matchesFilesystemObject(identity) || !rolledBack ||
        (*rolledBack & Flag::compared) != (*found & Flag::compared))
        throw MigrationError::ownershipRollbackFailed(mountPoint, *recovery,
                                                      DataOperationSafetyFailure::conflict(mountPoint));
    std::rethrow_exception(recoveryFailure);
}

bool ContainerVolumeMigrator::Volumes::existingRealDirectory(const std::string& path) const {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return !isSymbolicLink(path);
}

bool ContainerVolumeMigrator::Volumes::isSymbolicLink(const std::string& path) {
    struct stat st{};
    return files::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string ContainerVolumeMigrator::Migration::makeMigrationBackupPath(const std::string& folder) const {
    const std::string trimmed = path_components::withoutTrailingSlashes(folder);
    return path_components::appending(path_components::parent(trimmed),
                                      ".moorwick-migration-backup-" + path_components::lastComponent(trimmed) + "-" +
                                          uuid_text::random());
}

void ContainerVolumeMigrator::Volumes::requireNoOpenFiles(const std::string& path,
                                                          const std::optional<std::string>& bundleIdentifier,
                                                          bool preferWholeVolumeInspection) const {
    safety_->requireNoKnownWriters(path, bundleIdentifier, preferWholeVolumeInspection,
                                   isMountPoint_(path) ? volumeSystemArtifacts() : std::set<std::string>{},
                                   DataOperationSafety::ProcessInspectionMode::openFiles);
}

}  // namespace moorwick
