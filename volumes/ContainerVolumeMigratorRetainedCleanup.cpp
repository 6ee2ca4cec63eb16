// The cleanup proper of what one switched mount-mode transfer retained: the
// kept original folder after a migration, the old volume after a restore.
// Nothing retained is touched before the live data is proven where the
// journal says (twice around the writers check, and again before every
// destructive step), flushed to disk, and the retained item proven to be the
// recorded one. An interrupted run leaves a checkpoint in the journal (the
// parent's identity, for a volume its container) that the next run re-proves
// before it goes on, or, when the item is already gone, only closes the record.
#include "volumes/ContainerVolumeMigratorRetainedCleanup.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;

void requireParent(const std::optional<DataPathIdentity>& recorded, const std::string& parent) {
    if (!recorded || !recorded->matchesFilesystemObject(DataPathIdentity::capture(parent)))
        throw Failure::conflict(parent);
}

}  // namespace

void ContainerVolumeMigrator::RetainedCleanup::performRetainedTransferCleanup(const std::string& operationID) {
    if (!DataTransferSession::current())
        return DataTransferSession::run([&] { performRetainedTransferCleanup(operationID); });
    const Volumes::Claim claim = volumes_.claimCleanup(operationID);

    const auto stored = volumes_.store_->transfer(operationID);
    if (!stored) return;
    const auto progress = DataTransferSession::progress();
    if (progress) progress->setDirectory(stored->originalPath, false);
    if (stored->cleanupDisposition) return;
    if (stored->retainedCopyRemovedAt) {
        // An earlier run removed the item and stopped before the record was closed.
        volumes_.store_->finishTransfer(operationID, true);
        faultPoint("volume-cleanup.recordClosed");
        if (volumes_.synchronizeAgent_) volumes_.synchronizeAgent_(*volumes_.store_);
        invalidateSizeCache(stored->originalPath);
        if (stored->backupPath) invalidateSizeCache(*stored->backupPath);
        return;
    }
    if (stored->mode != DataTransferRecord::Mode::mount || !stored->isDataSwitchComplete() || !stored->baseline ||
        !stored->backupPath || !stored->backupIdentity)
        throw Failure::inspection(operationID);
    if (progress) {
        progress->observeResumedCopy(true);
        progress->begin(DataTransferStage::cleaning, "", "", localized("正在检查当前使用的数据"));
    }

    RetainedCleanupRun run;
    run.operationID = operationID;
    run.record = *stored;
    run.deletionRecordedAtStart = stored->cleanupParentIdentity.has_value();
    run.baseline = baseline_file::decode(*stored->baseline);
    run.expected = currentActiveDataLocation(operationID);
    run.activePath = requireActiveData(run.record, run.expected);

    run.backupPath = *stored->backupPath;
    run.backupParent = path_components::resolvingSymlinks(path_components::parent(run.backupPath));
    volumes_.safety_->requireNoOverlap(run.backupPath, std::nullopt, {operationID}, std::nullopt, run.backupPath);
    if (run.record.cleanupParentIdentity) requireParent(run.record.cleanupParentIdentity, run.backupParent);

    // Nobody may be writing the live data while what it was copied from goes.
    const bool activeIsMount = volumes_.isMountPoint_(run.activePath);
    volumes_.safety_->requireNoKnownWriters(run.activePath, run.record.bundleIdentifier,
                                            run.expected.mode == DataTransferRecord::Mode::mount &&
                                                run.expected.direction == DataTransferRecord::Direction::migrate,
                                            activeIsMount ? volumeSystemArtifacts() : std::set<std::string>{},
                                            DataOperationSafety::ProcessInspectionMode::writers);
    proveLiveData(run);
    DurableFileIO::syncTree(run.activePath, volumeSystemArtifacts(), false, TreeSyncBarrier::fileSystemWhereItCovers);
    DurableFileIO::syncDirectory(path_components::parent(run.activePath), false);

    if (run.record.direction == DataTransferRecord::Direction::migrate) locateAndRemoveRetainedFolder(run);
    else locateAndRemoveRetainedVolume(run);
}

void ContainerVolumeMigrator::RetainedCleanup::proveLiveData(const RetainedCleanupRun& run) const {
    (void)requireActiveData(run.record, run.expected);
}

void ContainerVolumeMigrator::RetainedCleanup::finishRetainedRecordOnly(RetainedCleanupRun& run, bool parentPreCheck) {
    if (parentPreCheck) requireParent(run.record.cleanupParentIdentity, run.backupParent);
    volumes_.store_->requestCleanup(run.operationID);
    run.record.phase = DataTransferRecord::Phase::cleanupRequested;
    run.record.recoverableReason.reset();
    closeRetainedTransfer(run);
}

void ContainerVolumeMigrator::RetainedCleanup::closeRetainedTransfer(RetainedCleanupRun& run) {
    if (!run.record.cleanupParentIdentity) throw Failure::conflict(run.backupParent);
    if (volumes_.store_->transfer(run.operationID) != run.record) throw Failure::conflict(run.backupParent);
    requireParent(run.record.cleanupParentIdentity, run.backupParent);
    // The item's disappearance is made durable before the journal says so.
    volumes_.synchronizeCleanupParent_(run.backupParent);
    requireParent(run.record.cleanupParentIdentity, run.backupParent);
    volumes_.store_->finishTransfer(run.operationID, true);
    faultPoint("volume-cleanup.recordClosed");
    if (volumes_.synchronizeAgent_) volumes_.synchronizeAgent_(*volumes_.store_);
    invalidateSizeCache(run.backupPath);
    invalidateSizeCache(run.record.originalPath);
}

}  // namespace moorwick
