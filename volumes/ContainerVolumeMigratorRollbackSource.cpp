// Where the data the user relies on lives while an interrupted volume
// transfer is undone, and the proofs a rollback stands on: the original local
// folder is at the folder's path, the restore's volume is still mounted over
// the folder, and the volume a migration created is still this operation's
// own copy or never-activated candidate. None of them changes data, except
// that the destination proof may mount the created volume at its staging
// mount point and leaves it there.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

namespace moorwick {

namespace {

using container_volume_migrator_support::sameUUID;

using container_volume_migrator_support::parsedSnapshot;

}  // namespace

std::string ContainerVolumeMigrator::Rollback::currentRollbackSource(const DataTransferRecord& transfer) {
    const std::string& original = transfer.originalPath;
    // The fast proofs answer for an operation that has not switched; their
    // refusal only means the answer lies in the journal.
    bool provedInPlace = false;
    try {
        if (transfer.direction == DataTransferRecord::Direction::restore) requireRestoredMount(transfer);
        else requireOriginalLocalData(transfer);
        provedInPlace = true;
    } catch (const Error&) {
    }
    if (provedInPlace) {
        // The restore's volume at the folder must be the recorded one; a
        // different volume there is an answer, not a reason to look elsewhere.
        if (transfer.direction == DataTransferRecord::Direction::restore)
            volumes_.requireExpectedVolume(*transfer.sourceIdentity.volumeUUID, original);
        return original;
    }

    const std::string folder = utf8_text::composed(original);
    std::vector<DataTransferRecord> completed;
    for (const auto& t : volumes_.store_->transfers())
        if (!t.rollbackCompletedAt && t.isDataSwitchComplete() && utf8_text::composed(t.originalPath) == folder &&
            t.sourceIdentity.matchesFilesystemObject(transfer.sourceIdentity))
            completed.push_back(t);
    if (completed.size() != 1) throw DataOperationSafetyFailure::inspection(original);
    const DataTransferRecord location = volumes_.store_->completedLocation(completed.front().operationID);
    (void)RetainedCleanup(volumes_).requireActiveData(location, std::nullopt);
    return location.activePath;
}

void ContainerVolumeMigrator::Rollback::requireOriginalLocalData(const DataTransferRecord& transfer) const {
    const std::string& original = transfer.originalPath;
    if (volumes_.isMountPoint_(original) || Volumes::isSymbolicLink(original))
        throw DataOperationSafetyFailure::conflict(original);
    if (!transfer.sourceIdentity.matchesFilesystemObject(DataPathIdentity::capture(original)))
        throw DataOperationSafetyFailure::conflict(original);
}

void ContainerVolumeMigrator::Rollback::requireRestoredMount(const DataTransferRecord& transfer) const {
    const std::string& folder = transfer.originalPath;
    const DataPathIdentity& recorded = transfer.sourceIdentity;
    if (!volumes_.isMountPoint_(folder) || !recorded.volumeUUID) throw DataOperationSafetyFailure::conflict(folder);
    // An identity recorded before the volume was examined names the volume
    // only; the callers that need it prove the volume itself.
    if (!recorded.device || !recorded.inode || *recorded.inode == 0) return;
    if (!recorded.matchesFilesystemObject(DataPathIdentity::capture(folder, recorded.volumeUUID)))
        throw DataOperationSafetyFailure::conflict(folder);
}

void ContainerVolumeMigrator::Rollback::requireUnactivatedMigrationDestination(DataTransferRecord& transfer) {
    const std::string expectedStaging = path_components::appending(volumes_.stagingMountRootPath_, transfer.operationID);
    if (!transfer.createdVolumeUUID || !transfer.destinationIdentity || !transfer.baseline || !transfer.stagingPath ||
        *transfer.stagingPath != expectedStaging)
        throw DataOperationSafetyFailure::inspection(transfer.originalPath);
    const std::string volumeUUID = *transfer.createdVolumeUUID;
    const TreeCopySnapshot baseline = parsedSnapshot(*transfer.baseline);

    const DiskUtility::VolumeInfo info = volumes_.disk_->volumeInfo(volumeUUID);
    Recovery(volumes_).requireRecoveryJournal(transfer);
    if (!info.filesystemType || ascii_case::lowercased(*info.filesystemType) != "apfs" ||
        !sameUUID(info.volumeUUID, volumeUUID))
        throw DataOperationSafetyFailure::conflict(volumeUUID);

    std::string target;
    if (info.mountPoint && !info.mountPoint->empty()) {
        target = *info.mountPoint;
    } else {
        target = *transfer.stagingPath;
        const std::string parent = path_components::parent(target);
        if (!transfer.stagingParentIdentity ||
            !transfer.stagingParentIdentity->matchesFilesystemObject(DataPathIdentity::capture(parent, std::nullopt)))
            throw DataOperationSafetyFailure::conflict(*transfer.stagingPath);
        prepareCandidateCleanupMountPoint(transfer, target);
        const bool ignoresOwnership =
            baseline.ownershipCompatibility && baseline.ownershipCompatibility->destinationIgnoresOwnership;
        volumes_.mountVolume(volumeUUID, target, transfer.operationID, KnownMountPoint::unknown(), false,
                             !ignoresOwnership, {});
    }

    requireNoRecoveryWriters(target, transfer.bundleIdentifier);
    volumes_.requireExpectedVolume(volumeUUID, target);
    Recovery(volumes_).requireRecoveryJournal(transfer);
    if (Volumes::isSymbolicLink(target)) throw DataOperationSafetyFailure::conflict(target);
    if (!transfer.destinationIdentity->matchesFilesystemObject(DataPathIdentity::capture(target, volumeUUID)))
        throw DataOperationSafetyFailure::conflict(target);

    if (transfer.hasNeverActivatedMigrationCandidate()) {
        requireExclusiveMigrationCandidate(transfer, std::nullopt);
        if (!DiskUtility::pathsMatch(target, *transfer.stagingPath) || !transfer.volumeCreationContainerUUID)
            throw DataOperationSafetyFailure::inspection(target);
        if (!sameUUID(volumes_.disk_->apfsContainerUUID(volumeUUID), *transfer.volumeCreationContainerUUID))
            throw DataOperationSafetyFailure::inspection(target);
        if (!transfer.recoveryMountRecord) throw DataOperationSafetyFailure::inspection(target);
        volumes_.requireVolumeMarker(target, *transfer.recoveryMountRecord);
        Recovery(volumes_).requireRecoveryJournal(transfer);
        return;
    }
    (void)TreeCopySession::verifiedCopySnapshot(target, baseline, TreeCopyProfile::strictData,
                                                DataTransferVerification::copyResult);
}

ContainerMountStore::Check ContainerVolumeMigrator::Rollback::rollbackFilesystemCheck(
    const DataTransferRecord& transfer) const {
    return [this, transfer] {
        const DataTransferRecord record = transfer;
        if (record.direction == DataTransferRecord::Direction::restore) requireRestoredMount(record);
        else requireOriginalLocalData(record);
    };
}

}  // namespace moorwick
