// The old volume a restore came back from: found wherever it is (at its
// cleanup mount point, unmounted, or mounted by the system under /Volumes),
// brought to its cleanup mount point, proven there to be the recorded volume
// with nobody using it, its deletion journaled with its container, its
// content compared once more with the snapshot, then unmounted and deleted.
// The record is closed only once the volume can no longer be found in its
// container: a deletion that answers success and leaves it keeps the record.
#include "volumes/ContainerVolumeMigratorRetainedCleanup.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include <filesystem>

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;

using container_volume_migrator_support::sameUUID;

void beginCleaning(const std::string& title) {
    if (auto progress = DataTransferSession::progress()) progress->begin(DataTransferStage::cleaning, "", "", title);
}

}  // namespace

void ContainerVolumeMigrator::RetainedCleanup::locateAndRemoveRetainedVolume(RetainedCleanupRun& run) {
    const DataTransferRecord& r = run.record;
    if (!r.sourceIdentity.volumeUUID) throw Failure::inspection(run.backupPath);
    run.retainedVolumeUUID = *r.sourceIdentity.volumeUUID;

    // Another transfer outside this lineage that made the volume, or still
    // reads from it, keeps it.
    std::set<std::string> lineage;
    for (const auto& t : volumes_.retainedLineage(run.expected.operationID)) lineage.insert(t.operationID);
    for (const auto& t : volumes_.store_->transfers()) {
        if (lineage.count(t.operationID)) continue;
        const bool created = t.createdVolumeUUID && sameUUID(*t.createdVolumeUUID, run.retainedVolumeUUID);
        const bool reads = !t.rollbackCompletedAt && t.sourceIdentity.volumeUUID &&
                           sameUUID(*t.sourceIdentity.volumeUUID, run.retainedVolumeUUID);
        if (created || reads) throw Failure::conflict(run.backupPath);
    }

    if (r.cleanupVolumeContainerUUID &&
        !volumes_.disk_->apfsVolumeIsPresent(run.retainedVolumeUUID, *r.cleanupVolumeContainerUUID)) {
        // An earlier run deleted it and stopped before the record was closed.
        proveLiveData(run);
        finishRetainedRecordOnly(run, false);
        return;
    }
    beginCleaning(localized("正在检查待清理的副本"));
    const DiskUtility::VolumeInfo info = volumes_.disk_->volumeInfo(run.retainedVolumeUUID);
    if (!info.volumeUUID || !sameUUID(*info.volumeUUID, run.retainedVolumeUUID))
        throw Failure::conflict(run.backupPath);
    if (info.mountPoint && !info.mountPoint->empty()) {
        if (DiskUtility::pathsMatch(*info.mountPoint, run.backupPath)) return removeRetainedVolume(run, true);
        detachAutomaticallyMountedRetainedVolume(run, *info.mountPoint);
    }
    removeRetainedVolume(run, false);
}

void ContainerVolumeMigrator::RetainedCleanup::detachAutomaticallyMountedRetainedVolume(RetainedCleanupRun& run,
                                                                                        const std::string& mountPoint) {
    // Only the system's own mount of this volume, under its recorded name, is
    // taken down; a volume mounted anywhere else is someone's and stays.
    const auto& recorded = run.record.recoveryMountRecord;
    if (!recorded || path_components::parent(mountPoint) != volumes_.automaticMountRootPath_ ||
        path_components::lastComponent(mountPoint) != recorded->volumeName ||
        !noRecordNamesVolume(volumes_.store_->recordsStrict(), run.retainedVolumeUUID))
        throw Failure::conflict(mountPoint);
    volumes_.requireVolumeMarker(mountPoint, *recorded);
    volumes_.requireExpectedVolume(run.retainedVolumeUUID, mountPoint);
    volumes_.safety_->requireNoKnownWriters(
        mountPoint, run.record.bundleIdentifier, true,
        volumes_.isMountPoint_(mountPoint) ? volumeSystemArtifacts() : std::set<std::string>{},
        DataOperationSafety::ProcessInspectionMode::openFiles);
    if (volumes_.store_->transfer(run.operationID) != run.record) throw Failure::conflict(mountPoint);
    volumes_.unmountVolume(mountPoint, false);
    faultPoint("volume-cleanup.automaticMountDetached");
}

void ContainerVolumeMigrator::RetainedCleanup::removeRetainedVolume(RetainedCleanupRun& run,
                                                                    bool mountedAtCleanupMountPoint) {
    const std::string& uuid = run.retainedVolumeUUID;
    const bool ownershipIgnored =
        run.baseline.ownershipCompatibility && run.baseline.ownershipCompatibility->sourceIgnoresOwnership;

    // At the cleanup mount point, with owners in force.
    if (mountedAtCleanupMountPoint) volumes_.requireExpectedVolume(uuid, run.backupPath);
    if (!volumes_.isMountPoint_(run.backupPath)) {
        std::error_code creation;
        std::filesystem::create_directories(run.backupParent, creation);
        if (creation) throw posixError(creation.value(), run.backupParent);
        volumes_.mountVolume(uuid, run.backupPath, run.operationID, KnownMountPoint::unknown(), false, !ownershipIgnored,
                             {});
        faultPoint("volume-cleanup.volumeMounted");
    }
    if (!ownershipIgnored) volumes_.requireOwners(run.backupPath);
    if (!DataPathIdentity::capture(run.backupPath, uuid).matchesFilesystemObject(*run.record.backupIdentity))
        throw Failure::conflict(run.backupPath);
    volumes_.safety_->requireNoKnownWriters(
        run.backupPath, run.record.bundleIdentifier, true,
        volumes_.isMountPoint_(run.backupPath) ? volumeSystemArtifacts() : std::set<std::string>{},
        DataOperationSafety::ProcessInspectionMode::openFiles);
    const std::string container = volumes_.disk_->apfsContainerUUID(uuid);
    volumes_.requireExpectedVolume(uuid, run.backupPath);

    // The journal says the deletion begins, and where, before anything goes.
    proveLiveData(run);
    if (volumes_.store_->transfer(run.operationID) != run.record) throw Failure::conflict(run.backupPath);
    volumes_.store_->requestCleanup(run.operationID);
    run.record.phase = DataTransferRecord::Phase::cleanupRequested;
    run.record.recoverableReason.reset();
    faultPoint("volume-cleanup.volumeRequested");
    const DataPathIdentity parentIdentity = DataPathIdentity::capture(run.backupParent);
    volumes_.store_->beginCleanupDeletion(run.operationID, parentIdentity, container);
    if (!run.record.cleanupParentIdentity) run.record.cleanupParentIdentity = parentIdentity;
    run.record.cleanupVolumeContainerUUID = container;
    faultPoint("volume-cleanup.volumeDeletionBegun");
    proveLiveData(run);

    TreeCopySession::verifyUnchanged(run.backupPath, run.baseline, uuid, TreeCopyProfile::strictData,
                                     DataTransferVerification::retainedCopy);
    const std::string displayName = run.record.recoveryMountRecord
                                        ? run.record.recoveryMountRecord->volumeName
                                        : path_components::lastComponent(run.backupPath);
    beginCleaning(localizedFormat("正在卸载「%@」", {displayName}));
    volumes_.unmountVolume(run.backupPath, false);
    faultPoint("volume-cleanup.volumeUnmounted");
    volumes_.removeEmptyDirectoryQuietly(run.backupPath);
    proveLiveData(run);

    volumes_.deleteAPFSVolume(uuid, false, std::nullopt, [] {});
    faultPoint("volume-cleanup.volumeDeleted");
    if (volumes_.disk_->apfsVolumeIsPresent(uuid, container)) throw Failure::inspection(uuid);
    closeRetainedTransfer(run);
}

}  // namespace moorwick
