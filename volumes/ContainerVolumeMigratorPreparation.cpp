// The three ways out of an interrupted preparation: a finished copy that
// still verifies is promoted to verified (one journal write, after both
// verifications and the flush); an unfinished one is cancelled and the whole
// transfer run again under the same operation ID; or the attempt is only
// cancelled, leaving the data where it was before it.
#include "platform/portable/TextKey.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/portable/PathComponents.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

namespace moorwick {

namespace {

namespace pc = path_components;
using Failure = DataOperationSafetyFailure;
using Direction = DataTransferRecord::Direction;

using container_volume_migrator_support::decodeSnapshot;

}  // namespace

// An empty result means that the copy cannot be promoted and another way out must be chosen; a
// throw means that something at the recorded places contradicts the journal. The stored phase
// changes only in the update at the end.
std::optional<DataTransferRecord> ContainerVolumeMigrator::Preparation::promoteCompletePreparationUsingOwners(
    const DataTransferRecord& transfer) {
    // A recorded removal baseline means that a cancel has already prepared to delete this copy,
    // and parts of it may be gone, so it is never promoted.
    if (!transfer.sourceBaseline || !transfer.destinationIdentity || transfer.preparationRemovalBaseline ||
        !transfer.preparationPath || !transfer.preparationParentIdentity)
        return std::nullopt;
    const std::string source = mountPreparationSource(transfer, true);
    const std::string& preparation = *transfer.preparationPath;
    if (!Volumes::verifiedResumeEntryExists(preparation)) return std::nullopt;
    const bool migrate = transfer.direction == Direction::migrate;
    if (migrate) {
        // A migration's copy lives on the volume that the transfer created, which must be mounted
        // here. A restore's copy is an ordinary local folder, so a mount point in its place is a
        // conflict.
        if (!transfer.createdVolumeUUID || !volumes_.isMountPoint_(preparation)) return std::nullopt;
        volumes_.requireExpectedVolume(*transfer.createdVolumeUUID, preparation);
    } else if (volumes_.isMountPoint_(preparation)) {
        throw Failure::conflict(preparation);
    }
    // The path alone proves little: a folder recreated under the same name has another identity.
    // Both the parent and the copy must be the objects that the journal recorded.
    if (!transfer.preparationParentIdentity->matchesFilesystemObject(DataPathIdentity::capture(pc::parent(preparation))))
        throw Failure::conflict(preparation);
    const auto copyIdentity =
        DataPathIdentity::capture(preparation, migrate ? transfer.createdVolumeUUID : std::nullopt);
    if (!transfer.destinationIdentity->matchesFilesystemObject(copyIdentity)) throw Failure::conflict(preparation);

    const TreeCopySnapshot baseline = decodeSnapshot(*transfer.sourceBaseline);
    // The snapshot it returns is not needed; what counts is whether the verification throws.
    const auto verify = [&] {
        TreeCopySession::verifiedCopySnapshot(preparation, baseline, TreeCopyProfile::strictData,
                                              DataTransferVerification::copyResult);
    };
    try {
        verify();
    } catch (const std::exception&) {
        // An incomplete or different copy is simply not promotable.
        return std::nullopt;
    }
    // The first verification says nothing about a program still writing to the source, so writers
    // are ruled out now, and the source and the copy are then proved again. A failure from here on
    // is thrown and no longer read as "not promotable".
    volumes_.safety_->requireNoKnownWriters(
        source, transfer.bundleIdentifier, false,
        volumes_.isMountPoint_(source) ? volumeSystemArtifacts() : std::set<std::string>{},
        DataOperationSafety::ProcessInspectionMode::writers);
    mountPreparationSource(transfer, true);
    verify();
    // The flush comes before the journal write. In the other order a power loss could leave a
    // record that says verified for data that never reached the disk.
    DurableFileIO::syncTree(preparation, volumeSystemArtifacts(), false, TreeSyncBarrier::fileSystemWhereItCovers);

    DataTransferRecord promoted = transfer;
    promoted.baseline = transfer.sourceBaseline;
    promoted.phase = DataTransferRecord::Phase::verified;
    promoted.recoverableReason.reset();
    // In a restore the source volume is the copy left behind, so its identity is kept as the
    // backup's.
    if (!migrate) promoted.backupIdentity = transfer.sourceIdentity;
    volumes_.store_->updateTransfer(promoted);
    return promoted;
}

// An operation that is no longer in the journal counts as already ended. The claim and the time
// keeper are named locals so that they last until the cancel has finished.
void ContainerVolumeMigrator::Preparation::cancelPreparation(const std::string& operationID,
                                                             bool preserveUnclaimedMaterials) {
    const auto stored = volumes_.store_->transfer(operationID);
    if (!stored) return;
    const DataTransferRecord record = volumes_.store_->adoptLegacyRestoreOwnership(*stored);
    const Volumes::Claim claim = volumes_.claimCompleting(record.originalPath);
    const container_volume_migrator_support::HoldingFolderTimeKept kept(record);
    cancelPreparation(record, preserveUnclaimedMaterials);
}

void ContainerVolumeMigrator::Preparation::cancelPreparation(const DataTransferRecord& transfer,
                                                             bool preserveUnclaimedMaterials) {
    // Real owners are needed only when the attempt's materials are to be compared and removed. A
    // cancel that preserves them leaves the source's mount options unswitched.
    withPreparationOwnership(transfer, !preserveUnclaimedMaterials,
                             [&] { cancelPreparationUsingOwners(transfer, preserveUnclaimedMaterials); });
}

// Cancels the unfinished attempt and runs the whole transfer again. The returned text is a cleanup
// warning, not a failure: the transfer itself has succeeded by then.
std::optional<std::string> ContainerVolumeMigrator::Preparation::restartPreparation(
    const DataTransferRecord& transfer, const ProgressHandler& progressHandler) {
    // Taken as a copy before the cancel, which ends the transfer's journal entry. If neither the
    // transfer nor the stored records give one, the throw below comes while the old attempt is
    // still intact.
    std::optional<ContainerMountRecord> record = transfer.recoveryMountRecord;
    if (!record)
        for (const auto& r : volumes_.store_->recordsStrict())
            if (r.mountPointPath == transfer.originalPath) {
                record = r;
                break;
            }
    if (!record) throw Failure::inspection(transfer.originalPath);

    // Passing false removes what the old attempt made, so the new run under the same operation ID
    // starts without leftovers.
    cancelPreparation(transfer, false);

    const auto cleanup = [&](const std::string& operationID, Direction direction, const ContainerMountRecord& mount) {
        if (auto progress = DataTransferSession::progress()) progress->begin(DataTransferStage::cleaning, "", "", "");
        return DataTransferSession::measure(DataTransferSession::Phase::cleanup, [&] {
            return RetainedCleanup(volumes_).completeTransferCleanup(operationID, direction, mount, progressHandler,
                                                                     false);
        });
    };
    std::optional<CleanupWarning> warning;
    if (transfer.direction == Direction::restore) {
        const std::string operationID =
            Restore(volumes_).restoreRetainingOriginal(*record, 0, progressHandler, transfer.operationID);
        warning = cleanup(operationID, Direction::restore, *record);
        if (volumes_.updateDataShortcut_) volumes_.updateDataShortcut_(*record, true);
    } else {
        // The item is rebuilt from the journal instead of a new scan. A stored type that is not
        // recognised falls back to custom.
        DataDirItem item;
        item.name = pc::lastComponent(transfer.originalPath);
        item.path = transfer.originalPath;
        item.type = data_dir_type::fromRawValue(transfer.dataDirType).value_or(DataDirType::custom);
        item.priority = DataDirPriority::recommended;
        item.associatedAppName = transfer.appName;
        item.associatedBundleIdentifier = transfer.bundleIdentifier;
        item.status = textKey("本地");
        item.isMigratable = true;
        item.managesExternalSlotDirectory = true;
        const MigrationResult result =
            Migration(volumes_).migrate(item, record->externalRootPath, record->appName, record->bundleIdentifier,
                                        progressHandler, transfer.operationID);
        // Cleanup and the shortcut use the record that this migration returned, not the one looked
        // up before the cancel.
        warning = cleanup(result.operationID, Direction::migrate, result.record);
        if (volumes_.updateDataShortcut_) volumes_.updateDataShortcut_(result.record, false);
    }
    if (!warning) return std::nullopt;
    return warning->message();
}

}  // namespace moorwick
