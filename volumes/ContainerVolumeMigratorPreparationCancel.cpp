// Ending a volume transfer that never switched its data entry, so that the
// data stays where it was before the attempt. What the attempt created goes
// only as far as the journal proves it to be the attempt's own: a migration's
// volume through the proof that it is the transfer's never-activated
// candidate; a restore's partial local copy node by node against a partial
// snapshot written to the journal before the first removal, so that a cancel
// cut short (the copy then under its ".moorwick-deleting-" name) is finished
// by the next one against the same snapshot. The record is removed last, in
// the same locked step as the final proof of the entry.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include <filesystem>
#include <system_error>

namespace moorwick {

namespace {

namespace pc = path_components;
using Failure = DataOperationSafetyFailure;

using container_volume_migrator_support::decodeSnapshot;

// The copy's place with its parent's links resolved, as its removal names it.
std::string removalLocation(const std::string& staging) {
    std::error_code ignored;
    const auto parent = std::filesystem::weakly_canonical(pc::parent(staging), ignored);
    const std::string resolved = parent.empty() ? pc::parent(staging) : parent.string();
    return volume_facts::standardizedPath(pc::appending(resolved, pc::lastComponent(staging)));
}

}  // namespace

void ContainerVolumeMigrator::Preparation::cancelPreparationUsingOwners(const DataTransferRecord& given,
                                                                        bool preserveUnclaimedMaterials) {
    DataTransferRecord record = given;
    requirePreparationLedger(record);
    requireUnswitchedMountEntry(record);
    const auto end = [this](const DataTransferRecord& r, const std::optional<std::string>& reason) {
        volumes_.store_->endUnswitchedTransfer(r, reason, [this, r] { requireUnswitchedMountEntry(r); });
        if (volumes_.synchronizeAgent_) volumes_.synchronizeAgent_(*volumes_.store_);
    };

    if (preserveUnclaimedMaterials) {
        restorePreparationMountOptions(record);
        if (record.recoveryMountPointIdentity && record.stagingParentIdentity) releasePrivateRestoreMount(record);
        end(record, localized("已结束未切换的尝试；卷和暂存材料保留在已知位置，未按卷名或路径猜测并删除。"));
        return;
    }

    if (record.direction == DataTransferRecord::Direction::migrate) {
        Rollback(volumes_).removeUnactivatedMigrationVolume(record);
        faultPoint("volume-cancel.volumeRemoved");
        const DataTransferRecord current = volumes_.store_->transfer(record.operationID).value_or(record);
        requirePreparationLedger(current);
        end(current, std::nullopt);
        return;
    }

    if (!record.sourceBaseline && !record.destinationIdentity && record.stagingPath &&
        !Volumes::verifiedResumeEntryExists(*record.stagingPath)) {
        restorePreparationMountOptions(record);
        releasePrivateRestoreMount(record);
        end(record, std::nullopt);
        invalidateSizeCache(record.originalPath);
        return;
    }

    // ---- A copy may exist: the source proven, unwritten and unchanged.
    const std::string source = mountPreparationSource(record, true);
    volumes_.safety_->requireNoKnownWriters(
        source, record.bundleIdentifier, false,
        volumes_.isMountPoint_(source) ? volumeSystemArtifacts() : std::set<std::string>{},
        DataOperationSafety::ProcessInspectionMode::writers);
    mountPreparationSource(record, true);
    if (!record.stagingPath || !record.preparationParentIdentity || !record.destinationIdentity ||
        !record.sourceBaseline)
        throw Failure::inspection(record.originalPath);
    const std::string staging = *record.stagingPath;
    const std::string parent = pc::parent(staging);
    if (!record.preparationParentIdentity->matchesFilesystemObject(DataPathIdentity::capture(parent)))
        throw Failure::conflict(parent);

    const auto found = TreeCopySession::retainedRemovalPath(staging, record.operationID);
    if (!found) {
        // Gone without a recorded removal is not ours to explain away.
        if (!record.preparationRemovalParentIdentity) throw Failure::inspection(staging);
    } else {
        const std::string& at = *found;
        if (Volumes::isSymbolicLink(at) || volumes_.isMountPoint_(at) ||
            !record.destinationIdentity->matchesFilesystemObject(DataPathIdentity::capture(at)))
            throw Failure::conflict(at);

        // ---- The partial snapshot reaches the journal before anything goes.
        TreeCopySnapshot removalBaseline;
        const bool resumed = record.preparationRemovalBaseline.has_value();
        if (resumed) {
            removalBaseline = decodeSnapshot(*record.preparationRemovalBaseline);
        } else {
            removalBaseline = TreeCopySession::partialCopySnapshot(staging, source, decodeSnapshot(*record.sourceBaseline),
                                                                   record.sourceIdentity.volumeUUID);
            record.preparationRemovalBaseline = baseline_file::encode(removalBaseline);
            record.preparationRemovalParentIdentity = record.preparationParentIdentity;
            // The write replaces the stored record: it must still be the one proven above.
            requirePreparationLedger(given);
            volumes_.store_->updateTransfer(record);
            faultPoint("volume-cancel.removalRecorded");
        }
        DurableFileIO::syncTree(source, volumeSystemArtifacts(), false, TreeSyncBarrier::fileSystemWhereItCovers);
        volumes_.recheckWriterAdmission();
        MigrationExecution::checkpoint();
        requirePreparationLedger(record);
        const std::string location = removalLocation(staging);
        if (resumed && !TreeCopySession::retainedRemovalPath(location, record.operationID))
            throw TreeCopyError::verificationFailed(location);
        TreeCopySession::removeRetainedCopy(location, removalBaseline, record.operationID,
                                            record.destinationIdentity->volumeUUID, resumed,
                                            TreeCopyProfile::strictData);
        faultPoint("volume-cancel.copyRemoved");
    }
    DurableFileIO::syncDirectory(parent, false);
    restorePreparationMountOptions(record);
    releasePrivateRestoreMount(record);
    requirePreparationLedger(record);
    end(record, std::nullopt);
    invalidateSizeCache(record.originalPath);
    invalidateSizeCache(staging);
}

}  // namespace moorwick
