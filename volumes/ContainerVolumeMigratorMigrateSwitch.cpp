// The second half of a forward migration: the verified copy onto the volume at
// its staging folder, the proof of the copy and of the unchanged source, the
// original moved aside under its backup name, the volume mounted at the
// folder's own path and the journal committed. The original is never deleted
// here; the completion removes it once the live data is proven.
#include "volumes/ContainerVolumeMigratorMigrateRun.hpp"
#include "data/journal/BaselineFile.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"

#include <algorithm>

namespace moorwick {

using container_volume_migrator_support::putBackHoldingFolderTime;
using container_volume_migrator_support::switchingProgress;

void ContainerVolumeMigrator::Migration::copyVerifyAndSwitch(MigrationRun& run) {
    DataTransferRecord& r = run.record;
    const auto isMountPoint = [this](const std::string& p) { return volumes_.isMountPoint_(p); };

    TreeCopySession session(TreeCopyProfile::strictData);
    TreeCopySession::CopyOptions options;
    options.excludingRootEntries = volumeSystemArtifacts();
    options.finalDestination = run.folder;
    options.validateRelocatedLinks = true;
    options.separatesExternalFileHardlinks = run.filesAndVideosMember;
    options.verifySourceAfterCopy = false;
    options.verifyDestinationAfterCopy = false;
    // The checks before the switch take the digests of this reading.
    options.readBackWhileCopying = true;
    // The copy hashes the source as it reads it: the record holds the
    // scanned baseline before the first node is made (an interrupted copy is
    // proven against it and the unchanged source when the move resumes), and
    // its digests once the copy has read every file.
    options.hashSourceWhileCopying = true;
    const std::string stagingRoot = path_components::parent(run.stagingMountPoint);
    options.scannedHandler = [&](const TreeCopySnapshot& baseline) {
        volumes_.store_->prepareCopy(run.operationID, run.stagingMountPoint, DataPathIdentity::capture(stagingRoot),
                                     baseline);
    };
    options.preparedHandler = [&](const TreeCopySnapshot& baseline) {
        volumes_.store_->completeCopyBaseline(run.operationID, baseline);
    };
    options.destinationCreatedHandler = [&](const DataPathIdentity& identity) {
        DataPathIdentity claimed = identity;
        claimed.volumeUUID = run.volumeUUID;
        volumes_.store_->claimCopyDestination(run.operationID, claimed);
    };
    options.progressHandler = run.progressHandler;
    // The copy is proven while it is forced to storage, and handed back only
    // once both are done.
    DataPathIdentity copyRoot;
    options.besideForcedWrite = [&](const TreeCopySnapshot& copied) {
        faultPoint("volume-migrate.copied");
        // The hooks wrote fields of their own; later writes must keep them.
        if (auto stored = volumes_.store_->transfer(run.operationID)) r = *stored;
        copyRoot = DataPathIdentity::capture(run.stagingMountPoint, run.volumeUUID);

        if (run.progressHandler) run.progressHandler(switchingProgress(copied.logicalBytes()));
        volumes_.safety_->requireNoKnownWriters(
            run.folder, run.bundleIdentifier, false,
            volumes_.isMountPoint_(run.folder) ? volumeSystemArtifacts() : std::set<std::string>{},
            DataOperationSafety::ProcessInspectionMode::writers);
        volumes_.requireExpectedVolume(run.volumeUUID, run.stagingMountPoint);
        // Compared as the scan reaches each object: nothing keeps the copy's snapshot.
        SnapshotComparison::verifyCopy(run.stagingMountPoint, copied, TreeCopyProfile::strictData,
                                       DataTransferVerification::dataBeforeSwitch);
    };
    const TreeCopySnapshot snapshot = session.copy(run.folder, run.stagingMountPoint, options);

    r.baseline = baseline_file::verifiedForm(snapshot, r.sourceBaseline);
    r.destinationIdentity = copyRoot;
    r.phase = DataTransferRecord::Phase::verified;
    volumes_.store_->updateTransfer(r);
    faultPoint("volume-migrate.verified");

    volumes_.unmountVolume(run.stagingMountPoint, false);
    volumes_.removeEmptyDirectoryQuietly(run.stagingMountPoint);
    r.phase = DataTransferRecord::Phase::switching;
    volumes_.store_->updateTransfer(r);
    faultPoint("volume-migrate.switching");

    TreeCopySession::verifyUnchanged(run.folder, snapshot, TreeCopyProfile::strictData,
                                     DataTransferVerification::sourceUnchanged);
    volumes_.safety_->requireToolDirectoryParent(run.folder, run.sourceType, isMountPoint);

    if (auto progress = DataTransferSession::progress()) {
        progress->withLockedState([](DataTransferProgress::Snapshot& state, const auto&) {
            state.tracksEntrySwitchBoundaries = true;
            state.hasEnteredEntrySwitch = true;
            state.unitFraction = std::max(state.unitFraction, 0.88);
        });
    }
    const std::string parent = path_components::parent(run.folder);
    volumes_.moveTree(run.folder, run.backupPath);
    faultPoint("volume-migrate.movedAside");
    DurableFileIO::syncDirectory(parent, false);
    putBackHoldingFolderTime(run.folder, r.holdingFolderModifiedAt);
    r.backupIdentity = DataPathIdentity::capture(run.backupPath);
    if (!r.sourceIdentity.matchesFilesystemObject(*r.backupIdentity)) {
        volumes_.store_->updateTransfer(r);
        throw DataOperationSafetyFailure::conflict(run.backupPath);
    }
    // Nothing is done on disk between the set-aside original's identity and
    // the mount's attempt: one journal write names both before the mount.
    r.candidateActivationAttempted = true;
    volumes_.store_->updateTransfer(r);
    faultPoint("volume-migrate.activating");
    // The original, set aside, still holds what the volume holds: a change
    // made to it since the check before the move refuses the mount, and the
    // rollback puts the original, change included, back at its path.
    TreeCopySession::verifyUnchanged(run.backupPath, snapshot, TreeCopyProfile::strictData,
                                     DataTransferVerification::sourceUnchanged);
    volumes_.mountVolume(run.volumeUUID, run.folder, run.operationID, KnownMountPoint::unknown(), true, false, {});
    faultPoint("volume-migrate.mounted");
    DurableFileIO::syncDirectory(parent, false);
    putBackHoldingFolderTime(run.folder, r.holdingFolderModifiedAt);

    volumes_.store_->commitMigration(run.mountRecord, r);
    faultPoint("volume-migrate.committed");
    if (volumes_.synchronizeAgent_) volumes_.synchronizeAgent_(*volumes_.store_);
    invalidateSizeCache(run.folder);
}

}  // namespace moorwick
