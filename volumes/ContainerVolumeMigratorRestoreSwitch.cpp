// The restore's copy and switch: the volume's tree copied into a hidden
// staging folder beside the data folder (its intent journaled before the
// folder exists), both sides proven against the copy's snapshot once the
// volume is mounted read-only where it was, then the switch: the journal lets
// go of the mount, the volume is unmounted, the empty mount point removed and
// the staged copy renamed into the folder's place.
// The volume stays, unmounted and whole, as the retained copy.
#include "volumes/ContainerVolumeMigratorRestoreRun.hpp"
#include "data/journal/BaselineFile.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/IgnoreFailure.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace moorwick {

using container_volume_migrator_support::putBackHoldingFolderTime;
using container_volume_migrator_support::switchingProgress;

void ContainerVolumeMigrator::Restore::requireRestoreSourceUnchangedReadOnly(RestoreRun& run,
                                                                             const TreeCopySnapshot& snapshot) {
    const std::string& uuid = run.record.volumeUUID;
    const std::string& at = run.sourceFolder;
    volumes_.requireExpectedVolume(uuid, at);
    // Without force: the volume is let go only once no file of it is open,
    // so no descriptor taken earlier can write to it any more.
    volumes_.unmountVolume(at, false);
    faultPoint("volume-restore.sourceUnmounted");
    volumes_.mountVolume(uuid, at, run.operationID, KnownMountPoint::unmounted(), false, run.ownershipRequired, {},
                         true);
    faultPoint("volume-restore.sourceReadOnly");
    try {
        // The volume's open files are looked at on the volume's own thread,
        // right before its check: the local copy's proof needs none of it.
        TreeCopySession::verifySourceAndCopy(at, run.stagingPath, snapshot, TreeCopyProfile::strictData, [&] {
            volumes_.requireNoOpenFiles(at, run.record.bundleIdentifier, volumes_.isMountPoint_(at));
        });
    } catch (...) {
        putBackWritableSource(run);
        throw;
    }
}

void ContainerVolumeMigrator::Restore::putBackWritableSource(RestoreRun& run) noexcept {
    ignoreFailure<std::exception>([&] {
        volumes_.unmountVolume(run.sourceFolder, false);
        volumes_.mountVolume(run.record.volumeUUID, run.sourceFolder, run.operationID, KnownMountPoint::unmounted(),
                             false, run.ownershipRequired, {});
    });
}

std::string ContainerVolumeMigrator::Restore::copyAndSwitchRestore(RestoreRun& run) {
    DataTransferRecord& r = run.transfer;
    const auto isMountPoint = [this](const std::string& p) { return volumes_.isMountPoint_(p); };

    r.phase = DataTransferRecord::Phase::copying;
    volumes_.store_->updateTransfer(r);
    faultPoint("volume-restore.copying");

    TreeCopySnapshot snapshot;
    {
        TreeCopySession session(TreeCopyProfile::strictData);
        TreeCopySession::CopyOptions options;
        options.excludingRootEntries = volumeSystemArtifacts();
        options.finalDestination = run.folder;
        options.logicalSourceRoot = run.folder;
        if (r.legacyRootOwnership)
            options.legacyRootOwnership = TreeCopySnapshot::Ownership{r.legacyRootOwnership->uid, r.legacyRootOwnership->gid};
        options.validateRelocatedLinks = true;
        options.separatesExternalFileHardlinks = false;
        options.verifySourceAfterCopy = false;
        options.verifyDestinationAfterCopy = false;
        // The checks before the switch take the digests of this reading.
        options.readBackWhileCopying = true;
        // The copy hashes the source as it reads it: the record holds the
        // scanned baseline before the first node is made (an interrupted copy
        // is proven against it and the unchanged source when the move
        // resumes), and its digests once the copy has read every file.
        options.hashSourceWhileCopying = true;
        options.scannedHandler = [&](const TreeCopySnapshot& baseline) {
            volumes_.store_->prepareCopy(run.operationID, run.stagingPath, DataPathIdentity::capture(run.parent),
                                         baseline);
            faultPoint("volume-restore.copyPrepared");
        };
        options.preparedHandler = [&](const TreeCopySnapshot& baseline) {
            volumes_.store_->completeCopyBaseline(run.operationID, baseline);
        };
        options.destinationCreatedHandler = [&](const DataPathIdentity& identity) {
            volumes_.store_->claimCopyDestination(run.operationID, identity);
            faultPoint("volume-restore.destinationClaimed");
        };
        options.progressHandler = run.progressHandler;
        // The volume is made read-only and proven, with the copy, while the
        // copy is forced to storage; nothing trusts the copy before both are done.
        bool sourceReadOnly = false;
        options.besideForcedWrite = [&](const TreeCopySnapshot& copied) {
            faultPoint("volume-restore.copied");
            // The copy's hooks wrote fields of their own; later writes must keep them.
            if (auto stored = volumes_.store_->transfer(run.operationID)) r = *stored;
            putBackHoldingFolderTime(run.folder, r.holdingFolderModifiedAt);
            if (run.progressHandler) run.progressHandler(switchingProgress(copied.logicalBytes()));

            volumes_.safety_->requireLocalRestoreParent(run.folder, isMountPoint);
            // The volume is checked where nothing can write to it any more, once:
            // a write made after a check of the writable volume would otherwise be
            // left on the retained volume alone, and a second check would be needed.
            requireRestoreSourceUnchangedReadOnly(run, copied);
            sourceReadOnly = true;
        };
        try {
            snapshot = session.copy(run.sourceFolder, run.stagingPath, options);
        } catch (...) {
            // The forced write failed after the volume's check: the copy is
            // not the data, the volume is again.
            if (sourceReadOnly) putBackWritableSource(run);
            throw;
        }
    }
    r.baseline = baseline_file::verifiedForm(snapshot, r.sourceBaseline);
    r.destinationIdentity = DataPathIdentity::capture(run.stagingPath);
    r.backupIdentity = r.sourceIdentity;
    r.phase = DataTransferRecord::Phase::verified;
    volumes_.store_->updateTransfer(r);
    faultPoint("volume-restore.verified");
    volumes_.safety_->requireLocalRestoreParent(run.folder, isMountPoint);
    volumes_.safety_->requireMountPointParentAccess(run.folder);

    if (auto progress = DataTransferSession::progress()) {
        progress->withLockedState([](DataTransferProgress::Snapshot& state, const auto&) {
            state.tracksEntrySwitchBoundaries = true;
            state.hasEnteredEntrySwitch = true;
            state.unitFraction = std::max(state.unitFraction, 0.88);
        });
    }
    // From here the remount pass no longer brings the volume back over the folder.
    volumes_.store_->beginRestore(r, run.record);
    r.phase = DataTransferRecord::Phase::switching;
    faultPoint("volume-restore.switching");
    if (volumes_.synchronizeAgent_) volumes_.synchronizeAgent_(*volumes_.store_);

    volumes_.requireExpectedVolume(run.record.volumeUUID, run.sourceFolder);
    volumes_.safety_->requireMountPointParentAccess(run.folder);
    volumes_.unmountVolume(run.sourceFolder, false);
    faultPoint("volume-restore.unmounted");
    volumes_.safety_->requireLocalRestoreParent(run.folder, isMountPoint);
    if (run.sourceFolder != run.folder) volumes_.removeEmptyDirectoryQuietly(run.sourceFolder);
    struct stat st{};
    if (::stat(run.folder.c_str(), &st) == 0)
        volumes_.removeEmptyMountPoint(run.folder);
    else if (Volumes::isSymbolicLink(run.folder))
        throw DataOperationSafetyFailure::conflict(run.folder);
    faultPoint("volume-restore.placeCleared");
    volumes_.moveTree(run.stagingPath, run.folder);
    faultPoint("volume-restore.moved");
    DurableFileIO::syncDirectory(run.parent, false);
    putBackHoldingFolderTime(run.folder, r.holdingFolderModifiedAt);

    volumes_.store_->finalizeTransfer(run.operationID, *r.baseline);
    faultPoint("volume-restore.finalized");
    invalidateSizeCache(run.folder);
    return run.operationID;
}

}  // namespace moorwick
