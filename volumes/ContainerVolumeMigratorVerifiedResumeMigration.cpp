// Finishing a volume migration whose copy was verified, from the journal and
// what the disk shows: the volume already over the folder only needs its
// commit; an original recorded as moved aside needs the volume brought to the
// folder; anything earlier runs the whole switch again. Nothing is undone and
// nothing is logged here: every fact is proven again right before the step
// that relies on it, and the first failure goes to the caller unchanged.
#include "volumes/ContainerVolumeMigratorVerifiedResume.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include <filesystem>

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;
using InspectionMode = DataOperationSafety::ProcessInspectionMode;

using container_volume_migrator_support::sameUUID;

}  // namespace

// The original may be at the folder or at the backup, so the caller names the place. The recorded
// source identity fits both, because moving the folder aside keeps the same file system object.
void ContainerVolumeMigrator::VerifiedResume::VerifiedMigrationResume::originalGuard(
    const std::string& location) const {
    if (Volumes::isSymbolicLink(location)) throw Failure::conflict(location);
    if (!transfer.sourceIdentity.matchesFilesystemObject(DataPathIdentity::capture(location)))
        throw Failure::conflict(location);
    TreeCopySession::verifyUnchanged(location, baseline, TreeCopyProfile::strictData,
                                     DataTransferVerification::sourceUnchanged);
}

// Proves only which object is mounted, not what is in it. Where the content matters, the caller
// adds a verifiedCopySnapshot against the baseline.
void ContainerVolumeMigrator::VerifiedResume::VerifiedMigrationResume::volumeGuard(
    const std::string& mountPoint) const {
    if (Volumes::isSymbolicLink(mountPoint) ||
        !volumeIdentity.matchesFilesystemObject(DataPathIdentity::capture(mountPoint, volumeUUID)))
        throw Failure::conflict(mountPoint);
}

void ContainerVolumeMigrator::VerifiedResume::VerifiedMigrationResume::writersOnOriginal(
    const std::string& location) const {
    migrator.volumes_.safety_->requireNoKnownWriters(location, transfer.bundleIdentifier, false, {},
                                                     InspectionMode::writers);
}

// Asks about open files and not only writers, since the volume is about to be unmounted and a
// reader would keep it busy as well. The system's own artifacts are passed along only if something
// is mounted at the path.
void ContainerVolumeMigrator::VerifiedResume::VerifiedMigrationResume::writersOnVolume(
    const std::string& mountPoint) const {
    const bool mounted = migrator.volumes_.isMountPoint_(mountPoint);
    migrator.volumes_.safety_->requireNoKnownWriters(mountPoint, transfer.bundleIdentifier, mounted,
                                                     mounted ? volumeSystemArtifacts() : std::set<std::string>{},
                                                     InspectionMode::openFiles);
}

// Chooses the way to finish from two facts: whether the folder's path is a mount point, and
// whether the journal recorded a backup identity. Mounted leads to the commit; not mounted with a
// backup identity brings the volume there first; not mounted without one runs the switch.
void ContainerVolumeMigrator::VerifiedResume::resumeVerifiedMountMigration(VerifiedMountResume& state,
                                                                           const TreeCopySnapshot& baseline) {
    // This refers into the state and follows each save, while run.transfer below is a copy that
    // keeps what the resume found.
    const DataTransferRecord& t = state.transfer;
    if (!t.recoveryMountRecord || !t.createdVolumeUUID || !t.destinationIdentity || !t.backupPath || !t.stagingPath)
        throw Failure::inspection(t.originalPath);
    VerifiedMigrationResume run{
        .migrator = *this,
        .baseline = baseline,
        .transfer = t,
        .entry = t.originalPath,
        .backup = *t.backupPath,
        .staging = *t.stagingPath,
        .volumeUUID = *t.createdVolumeUUID,
        .mountRecord = *t.recoveryMountRecord,
        .volumeIdentity = *t.destinationIdentity,
        .requireOwnership =
            !(baseline.ownershipCompatibility && baseline.ownershipCompatibility->destinationIgnoresOwnership),
    };

    if (!volumes_.isMountPoint_(run.entry) && run.transfer.backupIdentity) bringVerifiedMigrationToEntry(run, state);
    // Asked again and not assumed, because the call above may just have mounted the volume here.
    if (volumes_.isMountPoint_(run.entry))
        commitVerifiedMigrationAtEntry(run, state);
    else
        switchVerifiedMigration(run, state);
}

// The journal says the original was moved aside, but the folder's path is no
// mount point: the volume goes there, from its staging or automatic mount
// point or from nowhere.
void ContainerVolumeMigrator::VerifiedResume::bringVerifiedMigrationToEntry(VerifiedMigrationResume& run,
                                                                            VerifiedMountResume& state) {
    signalVerifiedResumeEntrySwitch();
    // A backup already gone is no reason to keep the volume away from the
    // folder: the copy on it was verified and is all that is left.
    if (Volumes::verifiedResumeEntryExists(run.backup)) run.originalGuard(run.backup);
    // The folder's own path is not in the allowed list: the caller has just seen that it is no
    // mount point, so a volume reported there now is a conflict.
    const std::optional<std::string> located = verifiedResumeVolume(run.volumeUUID, {run.staging}, state);
    if (located) {
        run.writersOnVolume(*located);
        volumes_.requireVolumeMarker(*located, run.mountRecord);
        if (!run.volumeIdentity.matchesFilesystemObject(DataPathIdentity::capture(*located, run.volumeUUID)))
            throw Failure::conflict(*located);
    }
    requireVerifiedResumeLedger(state);
    volumes_.safety_->requireLocalRestoreParent(run.entry,
                                                [this](const std::string& p) { return volumes_.isMountPoint_(p); });
    // Recorded before the mount is tried, so that a run stopped in between leaves a journal that
    // admits the volume may already be over the folder.
    DataTransferRecord activating = state.transfer;
    activating.candidateActivationAttempted = true;
    saveVerifiedResume(activating, state);
    faultPoint("volume-resume-migrate.activating");
    signalVerifiedResumeEntrySwitch();

    // Handed to mountVolume to repeat the proofs made above. A missing backup is accepted here
    // too, for the same reason as at the start.
    const auto backupRecheck = [&] {
        requireVerifiedResumeLedger(state);
        requireVerifiedResumeTopology(state);
        if (!Volumes::verifiedResumeEntryExists(run.backup)) return;
        try {
            // A cancellation keeps its own type so that the caller can tell it from a refusal; any
            // other Error becomes a conflict on the backup.
            run.originalGuard(run.backup);
        } catch (const CancellationError&) {
            throw;
        } catch (const Error&) {
            throw Failure::conflict(run.backup);
        }
    };
    // The volume was just looked up, so the call passes on what was found: the place it is
    // mounted, or that it is not mounted at all.
    volumes_.mountVolume(run.volumeUUID, run.entry, run.transfer.operationID,
                         located ? KnownMountPoint::mounted(*located) : KnownMountPoint::unmounted(), true,
                         run.requireOwnership, backupRecheck);
    faultPoint("volume-resume-migrate.mountedAtEntry");
    volumes_.requireVolumeMarker(run.entry, run.mountRecord);
    // A switch stopped right after the volume left staging kept its mount point folder.
    volumes_.removeEmptyDirectoryQuietly(run.staging);
}

// The volume is over the folder: prove it is this transfer's volume and commit.
void ContainerVolumeMigrator::VerifiedResume::commitVerifiedMigrationAtEntry(VerifiedMigrationResume& run,
                                                                             VerifiedMountResume& state) {
    volumes_.requireExpectedVolume(run.volumeUUID, run.entry);
    requireVerifiedResumeLedger(state);
    std::optional<std::string> marker = volumes_.volumeUUIDMarker_(run.entry);
    // Without a UUID marker, the metadata file in the volume's root is the second source. If
    // neither yields a UUID, the commit is refused.
    if (!marker) {
        try {
            marker = MountMetadataMarker::decode(
                         plist::Value::readFile(run.entry + "/" + MountMetadataMarker::fileName))
                         .volumeUUID;
        } catch (const Error&) {
            marker.reset();  // unreadable: proves nothing
        }
    }
    if (!marker || !sameUUID(*marker, run.volumeUUID)) throw Failure::conflict(run.entry);
    // A marker is data that could be copied to another volume, so the mounted root must also be
    // the object recorded for the copy.
    if (!run.volumeIdentity.matchesFilesystemObject(DataPathIdentity::capture(run.entry, run.volumeUUID)))
        throw Failure::conflict(run.entry);
    signalVerifiedResumeEntrySwitch();

    DataTransferRecord switching = state.transfer;
    // The moved original keeps its device and inode.
    if (!switching.backupIdentity) switching.backupIdentity = run.transfer.sourceIdentity;
    // A run may arrive here from an earlier phase, so the record is first brought to the state a
    // completed switch would have left.
    switching.phase = DataTransferRecord::Phase::switching;
    switching.candidateActivationAttempted = true;
    switching.recoverableReason.reset();
    saveVerifiedResume(switching, state);
    faultPoint("volume-resume-migrate.entryConfirmed");

    // Data and directory entry are flushed before the journal is committed; otherwise a power loss
    // could leave a finished migration on record whose files never reached the disk.
    DurableFileIO::syncTree(run.entry, volumeSystemArtifacts(), false, TreeSyncBarrier::fileSystemWhereItCovers);
    DurableFileIO::syncDirectory(path_components::parent(run.entry), false);
    volumes_.store_->commitMigration(run.mountRecord, state.transfer);
    faultPoint("volume-resume-migrate.committed");
}

// The whole switch from wherever it stopped: the volume to its staging mount
// point, the copy and the original proven again, the volume unmounted, the
// original moved aside, the volume mounted over the folder, the journal committed.
void ContainerVolumeMigrator::VerifiedResume::switchVerifiedMigration(VerifiedMigrationResume& run,
                                                                      VerifiedMountResume& state) {
    const std::string& entry = run.entry;
    const std::string& backup = run.backup;
    const std::string& staging = run.staging;
    const std::string& uuid = run.volumeUUID;
    const std::string& operationID = run.transfer.operationID;

    // Remembered once, because the move further down creates the backup and the question would
    // then be answered differently.
    const bool backupExisted = Volumes::verifiedResumeEntryExists(backup);
    // Whatever exists at the backup's name is taken for the original, and the guard below must
    // confirm it. Otherwise the original is still at the folder.
    const std::string source = backupExisted ? backup : entry;
    if (volumes_.isMountPoint_(source)) throw Failure::conflict(source);
    run.originalGuard(source);
    // A recorded backup identity says the move already happened, so a missing or different backup
    // contradicts the journal.
    if (run.transfer.backupIdentity &&
        (!Volumes::verifiedResumeEntryExists(backup) ||
         !run.transfer.backupIdentity->matchesFilesystemObject(DataPathIdentity::capture(backup))))
        throw Failure::conflict(backup);
    run.writersOnOriginal(source);
    requireVerifiedResumeLedger(state);

    std::optional<std::string> located = verifiedResumeVolume(uuid, {entry, staging}, state);
    // With no backup, the original would be lying hidden under the mounted volume, where it can be
    // neither proven nor moved.
    if (located == entry && !backupExisted) throw Failure::conflict(entry);
    // Something is mounted over the folder, but it is not this transfer's volume.
    if (volumes_.isMountPoint_(entry) && located != entry) throw Failure::conflict(entry);

    if (located && *located != entry && *located != staging) {
        // Mounted by the system at its own place: taken away from there first.
        run.writersOnVolume(*located);
        volumes_.requireExpectedVolume(uuid, *located);
        requireVerifiedResumeLedger(state);
        // The writer inspection took time, so the place is worked out afresh before anything is
        // unmounted there.
        if (verifiedResumeAutomaticPath(uuid, state) != located) throw Failure::conflict(*located);
        run.originalGuard(source);
        volumes_.unmountVolume(*located, false);
        faultPoint("volume-resume-migrate.automaticUnmounted");
        requireVerifiedResumeLedger(state);
        if (volumes_.isMountPoint_(*located)) throw MigrationError::unmountFailed(*located, "");
        // Clearing this leads into the next block, which mounts the volume at staging as if it had
        // been found unmounted.
        located.reset();
    }
    if (!located) {
        if (volumes_.isMountPoint_(staging) || Volumes::isSymbolicLink(staging)) throw Failure::conflict(staging);
        run.originalGuard(source);
        std::error_code creation;
        // Only the parent is created here. A parent that already exists is no error for
        // create_directories.
        std::filesystem::create_directories(path_components::parent(staging), creation);
        if (creation) throw posixError(creation.value(), path_components::parent(staging));
        // Handed to mountVolume so that the journal, the paths and the original are proven again
        // close to the mount and not only before it.
        const auto stagingRecheck = [&] {
            requireVerifiedResumeLedger(state);
            requireVerifiedResumeTopology(state);
            if (volumes_.isMountPoint_(source) || volumes_.isMountPoint_(staging)) throw Failure::conflict(source);
            run.originalGuard(source);
        };
        volumes_.mountVolume(uuid, staging, operationID, KnownMountPoint::unknown(), false, run.requireOwnership,
                             stagingRecheck);
        faultPoint("volume-resume-migrate.stagingMounted");
        located = staging;
    }

    volumes_.requireExpectedVolume(uuid, *located);
    run.writersOnVolume(*located);
    // The same check stands on both sides of the writer inspection, so its result surely concerns
    // this volume and not one swapped in meanwhile.
    volumes_.requireExpectedVolume(uuid, *located);
    requireVerifiedResumeLedger(state);
    if (run.requireOwnership) volumes_.requireOwners(*located);
    // First the root object, then the full content against the baseline. The snapshot returned is
    // dropped, since only the exception on a mismatch matters.
    run.volumeGuard(*located);
    (void)TreeCopySession::verifiedCopySnapshot(*located, run.baseline, TreeCopyProfile::strictData,
                                                DataTransferVerification::copyResult);
    run.originalGuard(source);
    DataTransferRecord switching = state.transfer;
    switching.phase = DataTransferRecord::Phase::switching;
    switching.recoverableReason.reset();
    // Covers a run stopped after the original was moved aside but before that was recorded: the
    // backup exists, the journal has no identity for it, and originalGuard has already proven it,
    // so the identity is filled in now.
    if (backupExisted && !switching.backupIdentity) switching.backupIdentity = DataPathIdentity::capture(backup);
    saveVerifiedResume(switching, state);
    faultPoint("volume-resume-migrate.switching");

    // The volume is already over the folder and the original is at the backup, so unmounting,
    // moving and mounting are skipped.
    if (*located == entry) {
        volumes_.requireExpectedVolume(uuid, entry);
    } else {
        // The proofs are repeated after the journal write because the steps from here on take the
        // volume and the folder apart.
        volumes_.requireExpectedVolume(uuid, staging);
        requireVerifiedResumeLedger(state);
        run.volumeGuard(staging);
        (void)TreeCopySession::verifiedCopySnapshot(staging, run.baseline, TreeCopyProfile::strictData,
                                                    DataTransferVerification::copyResult);
        run.originalGuard(source);
        // Flushed while the volume is still mounted, so the copy is on disk before the original
        // leaves its place.
        DurableFileIO::syncTree(staging, volumeSystemArtifacts(), false, TreeSyncBarrier::fileSystemWhereItCovers);
        volumes_.unmountVolume(staging, false);
        faultPoint("volume-resume-migrate.stagingUnmounted");
        requireVerifiedResumeLedger(state);
        if (volumes_.isMountPoint_(staging)) throw MigrationError::unmountFailed(staging, "");
        volumes_.removeEmptyDirectoryQuietly(staging);

        if (!backupExisted) {
            // Never over something that appeared at the backup's name meanwhile.
            if (Volumes::verifiedResumeEntryExists(backup) || volumes_.isMountPoint_(entry))
                throw Failure::conflict(entry);
            // The last proof before the rename, and made at the folder itself, because what is
            // there now is what will be moved.
            requireVerifiedResumeOriginal(entry, run.transfer.sourceIdentity, run.baseline, std::nullopt);
            signalVerifiedResumeEntrySwitch();
            volumes_.moveTree(entry, backup);
            faultPoint("volume-resume-migrate.movedAside");
            // The rename is made durable before the journal mentions it, so that a recorded backup
            // identity does not refer to a move that a power loss took back.
            DurableFileIO::syncDirectory(path_components::parent(entry), false);
            DataTransferRecord moved = state.transfer;
            // Once saved, this identity changes how a later resume starts: it goes straight to
            // bringing the volume to the folder.
            moved.backupIdentity = DataPathIdentity::capture(backup);
            saveVerifiedResume(moved, state);
            faultPoint("volume-resume-migrate.backupRecorded");
        }

        // Applies to a backup found at the start as well as to one just moved there. From here the
        // folder's path is to be covered by the volume, so the original must be intact beside it.
        requireVerifiedResumeOriginal(backup, run.transfer.sourceIdentity, run.baseline, std::nullopt);
        DataTransferRecord activating = state.transfer;
        activating.candidateActivationAttempted = true;
        saveVerifiedResume(activating, state);
        faultPoint("volume-resume-migrate.activating");
        signalVerifiedResumeEntrySwitch();
        // Neither path may be a mount point at this moment: a mount on the folder would be covered
        // by the new one, and one on the backup would hide the original.
        const auto entryRecheck = [&] {
            requireVerifiedResumeLedger(state);
            requireVerifiedResumeTopology(state);
            if (volumes_.isMountPoint_(entry) || volumes_.isMountPoint_(backup)) throw Failure::conflict(entry);
            run.originalGuard(backup);
        };
        volumes_.mountVolume(uuid, entry, operationID, KnownMountPoint::unknown(), false, run.requireOwnership,
                             entryRecheck);
        faultPoint("volume-resume-migrate.mountedAtEntry");
        volumes_.requireExpectedVolume(uuid, entry);
    }

    requireVerifiedResumeLedger(state);
    if (run.requireOwnership) volumes_.requireOwners(entry);
    // Both ways through the block above meet here, so the object at the folder is proven once for
    // both.
    if (!run.volumeIdentity.matchesFilesystemObject(DataPathIdentity::capture(entry, uuid)))
        throw Failure::conflict(entry);
    DurableFileIO::syncTree(entry, volumeSystemArtifacts(), false, TreeSyncBarrier::fileSystemWhereItCovers);
    DurableFileIO::syncDirectory(path_components::parent(entry), false);
    // The commit comes last. A run stopped before it finds the volume mounted over the folder next
    // time and ends through commitVerifiedMigrationAtEntry without repeating the switch.
    volumes_.store_->commitMigration(run.mountRecord, state.transfer);
    faultPoint("volume-resume-migrate.committed");
}

}  // namespace moorwick
