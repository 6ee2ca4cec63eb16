// Finishing a volume restore whose copy was verified: when the folder's path
// already holds the staged copy only the journal is finished; otherwise the
// volume is found (or mounted privately), both the volume and the staged copy
// are proven against the baseline again, the switch is begun in the journal,
// the volume unmounted and the copy moved into the folder's place. The
// volume stays, unmounted, as the retained copy. Nothing is undone and
// nothing is logged, except that mount options this resume switched to honour
// ownership are put back when it fails.
#include "volumes/ContainerVolumeMigratorVerifiedResume.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include <algorithm>
#include <filesystem>

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;
using InspectionMode = DataOperationSafety::ProcessInspectionMode;

using container_volume_migrator_support::sameUUID;

}  // namespace

void ContainerVolumeMigrator::VerifiedResume::VerifiedRestoreResume::stagingCopyGuard() const {
    if (Volumes::isSymbolicLink(staging) || !copyIdentity.matchesFilesystemObject(DataPathIdentity::capture(staging)))
        throw Failure::conflict(staging);
    (void)TreeCopySession::verifiedCopySnapshot(staging, baseline, TreeCopyProfile::strictData,
                                                DataTransferVerification::copyResult);
}

void ContainerVolumeMigrator::VerifiedResume::VerifiedRestoreResume::sourceVolumeGuard(
    const std::string& mountPoint) const {
    if (Volumes::isSymbolicLink(mountPoint) ||
        !transfer.sourceIdentity.matchesFilesystemObject(DataPathIdentity::capture(mountPoint, volumeUUID)))
        throw Failure::conflict(mountPoint);
    TreeCopySession::verifyUnchanged(mountPoint, baseline, volumeUUID, TreeCopyProfile::strictData,
                                     DataTransferVerification::sourceUnchanged);
}

void ContainerVolumeMigrator::VerifiedResume::VerifiedRestoreResume::locationCheck(
    const std::string& mountPoint, const VerifiedMountResume& state) const {
    if (mountPoint == entry || mountPoint == recovery) return;
    if (migrator.verifiedResumeAutomaticPath(volumeUUID, state) == mountPoint) return;
    throw Failure::conflict(mountPoint);
}

void ContainerVolumeMigrator::VerifiedResume::VerifiedRestoreResume::writersOnVolume(
    const std::string& mountPoint) const {
    const bool mounted = migrator.volumes_.isMountPoint_(mountPoint);
    migrator.volumes_.safety_->requireNoKnownWriters(mountPoint, transfer.bundleIdentifier, mounted,
                                                     mounted ? volumeSystemArtifacts() : std::set<std::string>{},
                                                     InspectionMode::openFiles);
}

void ContainerVolumeMigrator::VerifiedResume::VerifiedRestoreResume::writersOnStaging() const {
    migrator.volumes_.safety_->requireNoKnownWriters(
        staging, transfer.bundleIdentifier, false,
        migrator.volumes_.isMountPoint_(staging) ? volumeSystemArtifacts() : std::set<std::string>{},
        InspectionMode::writers);
}

void ContainerVolumeMigrator::VerifiedResume::VerifiedRestoreResume::volumeCheck(const std::string& mountPoint) const {
    migrator.volumes_.requireExpectedVolume(volumeUUID, mountPoint);
}

void ContainerVolumeMigrator::VerifiedResume::beginVerifiedResumeRestore(VerifiedMountResume& state) {
    DataTransferRecord t = state.transfer;
    t.phase = DataTransferRecord::Phase::switching;
    t.recoverableReason.reset();
    const auto listed = std::find_if(state.mounts.begin(), state.mounts.end(),
                                     [&](const ContainerMountRecord& m) { return m.mountPointPath == t.originalPath; });
    if (listed != state.mounts.end()) {
        const ContainerMountRecord& m = *listed;
        const bool ours = sameUUID(m.volumeUUID, t.sourceIdentity.volumeUUID.value_or("")) &&
                          m.appName == t.appName && m.dataDirType == t.dataDirType &&
                          m.bundleIdentifier == t.bundleIdentifier &&
                          (!t.recoveryMountRecord || *t.recoveryMountRecord == m);
        if (!ours) throw Failure::conflict(t.originalPath);
        if (!t.recoveryMountRecord) t.recoveryMountRecord = m;
    }
    if (t.recoveryMountRecord) {
        const ContainerMountRecord kept = *t.recoveryMountRecord;
        requireVerifiedResumeLedger(state);
        volumes_.store_->beginRestore(t, kept);
        state.transfer = t;
        for (auto& other : state.transfers)
            if (other.operationID == t.operationID) other = t;
        std::erase(state.mounts, kept);
    } else {
        saveVerifiedResume(t, state);
    }
    if (volumes_.synchronizeAgent_) volumes_.synchronizeAgent_(*volumes_.store_);
}

void ContainerVolumeMigrator::VerifiedResume::resumeVerifiedMountRestore(VerifiedMountResume& state,
                                                                         const TreeCopySnapshot& baseline) {
    const DataTransferRecord& t = state.transfer;
    if (!t.destinationIdentity || !t.sourceIdentity.volumeUUID || !t.backupPath || !t.stagingPath ||
        !t.backupIdentity || !t.backupIdentity->matchesFilesystemObject(t.sourceIdentity) || !t.baseline)
        throw Failure::inspection(t.originalPath);
    VerifiedRestoreResume run{
        .migrator = *this,
        .baseline = baseline,
        .transfer = t,
        .entry = t.originalPath,
        .staging = *t.stagingPath,
        .recovery = *t.backupPath,
        .volumeUUID = *t.sourceIdentity.volumeUUID,
        .copyIdentity = *t.destinationIdentity,
        .requireOwnership =
            !(baseline.ownershipCompatibility && baseline.ownershipCompatibility->sourceIgnoresOwnership),
        .originalMountOptions = std::nullopt,
    };

    bool switched = false;
    if (!volumes_.isMountPoint_(run.entry) && !Volumes::isSymbolicLink(run.entry)) {
        try {
            switched = run.copyIdentity.matchesFilesystemObject(DataPathIdentity::capture(run.entry));
        } catch (const Error&) {
            switched = false;  // nothing readable there: the switch is still ahead
        }
    }
    if (switched) {
        finishSwitchedVerifiedRestore(run, state);
        return;
    }
    try {
        switchVerifiedRestore(run, state);
    } catch (const Error& failure) {
        if (!run.originalMountOptions) throw;
        const auto& [mountPoint, flags] = *run.originalMountOptions;
        if (!volumes_.isMountPoint_(mountPoint)) throw;
        try {
            volumes_.restoreOriginalMountOptions(mountPoint, run.volumeUUID, flags);
        } catch (const Error& rollback) {
            throw MigrationError::ownershipRollbackFailed(mountPoint, failure, rollback);
        }
        throw;
    }
}

// The staged copy already is the folder: only the journal is finished. The
// volume is not looked at, so a drive that is gone does not block this.
void ContainerVolumeMigrator::VerifiedResume::finishSwitchedVerifiedRestore(VerifiedRestoreResume& run,
                                                                            VerifiedMountResume& state) {
    if (Volumes::verifiedResumeEntryExists(run.staging)) throw Failure::conflict(run.staging);
    requireVerifiedResumeLedger(state);
    volumes_.safety_->requireLocalRestoreParent(run.entry,
                                                [this](const std::string& p) { return volumes_.isMountPoint_(p); });
    signalVerifiedResumeEntrySwitch();
    beginVerifiedResumeRestore(state);
    faultPoint("volume-resume-restore.switching");
    requireVerifiedResumeLedger(state);
    DurableFileIO::syncTree(run.entry, volumeSystemArtifacts(), false, TreeSyncBarrier::fileSystemWhereItCovers);
    DurableFileIO::syncDirectory(path_components::parent(run.entry), false);
    volumes_.store_->finalizeTransfer(run.transfer.operationID, *run.transfer.baseline);
    faultPoint("volume-resume-restore.finalized");
}

std::string ContainerVolumeMigrator::VerifiedResume::requireVerifiedRestoreSourceUnchangedReadOnly(
    VerifiedRestoreResume& run, const std::string& at) {
    const std::string& uuid = run.volumeUUID;
    const std::string& operationID = run.transfer.operationID;
    // The system's own mount point goes with the unmount; the restore's
    // private one stays the restore's.
    const std::string readOnlyAt = (at == run.entry || at == run.recovery) ? at : run.recovery;
    faultPoint("volume-resume-restore.sourceProvenWritable");
    run.volumeCheck(at);
    // Without force: the volume is let go only once no file of it is open,
    // so no descriptor taken earlier can write to it any more.
    volumes_.unmountVolume(at, false);
    faultPoint("volume-resume-restore.sourceUnmounted");
    if (run.originalMountOptions) run.originalMountOptions->first = readOnlyAt;
    volumes_.mountVolume(uuid, readOnlyAt, operationID, KnownMountPoint::unmounted(), false, run.requireOwnership, {},
                         true);
    faultPoint("volume-resume-restore.sourceReadOnly");
    try {
        run.volumeCheck(readOnlyAt);
        run.sourceVolumeGuard(readOnlyAt);
    } catch (const Error&) {
        // Refused: the volume is the data in use again, writable as it was.
        // Should that fail, the recovery finds it read-only and mounts it
        // back with its recorded options.
        ignoreFailure<std::exception>([&] {
            volumes_.unmountVolume(readOnlyAt, false);
            volumes_.mountVolume(uuid, readOnlyAt, operationID, KnownMountPoint::unmounted(), false,
                                 run.requireOwnership, {});
        });
        throw;
    }
    return readOnlyAt;
}

void ContainerVolumeMigrator::VerifiedResume::switchVerifiedRestore(VerifiedRestoreResume& run,
                                                                    VerifiedMountResume& state) {
    const std::string& entry = run.entry;
    const std::string& staging = run.staging;
    const std::string& recovery = run.recovery;
    const std::string& uuid = run.volumeUUID;
    const auto isMountPoint = [this](const std::string& p) { return volumes_.isMountPoint_(p); };

    if (volumes_.isMountPoint_(staging)) throw Failure::conflict(staging);
    run.stagingCopyGuard();
    std::optional<std::string> located = verifiedResumeVolume(uuid, {entry, recovery}, state);
    if (volumes_.isMountPoint_(entry) && located != entry) throw Failure::conflict(entry);
    if (!located) {
        // The volume's tree can only be proven unchanged where it is mounted.
        if (volumes_.isMountPoint_(recovery) || Volumes::isSymbolicLink(recovery)) throw Failure::conflict(recovery);
        run.stagingCopyGuard();
        std::error_code creation;
        std::filesystem::create_directories(path_components::parent(recovery), creation);
        if (creation) throw posixError(creation.value(), path_components::parent(recovery));
        const VerifiedMountResume atMount = state;
        const auto recoveryRecheck = [&] {
            requireVerifiedResumeLedger(atMount);
            requireVerifiedResumeTopology(atMount);
            if (volumes_.isMountPoint_(staging) || volumes_.isMountPoint_(recovery) || volumes_.isMountPoint_(entry))
                throw Failure::conflict(staging);
            if (Volumes::isSymbolicLink(staging) ||
                !run.copyIdentity.matchesFilesystemObject(DataPathIdentity::capture(staging)))
                throw Failure::conflict(staging);
            (void)TreeCopySession::verifiedCopySnapshot(staging, run.baseline, TreeCopyProfile::strictData,
                                                        DataTransferVerification::copyResult);
        };
        volumes_.mountVolume(uuid, recovery, run.transfer.operationID, KnownMountPoint::unknown(), false,
                             run.requireOwnership, recoveryRecheck);
        faultPoint("volume-resume-restore.recoveryMounted");
        located = recovery;
    }
    std::string at = *located;
    run.volumeCheck(at);
    run.writersOnVolume(at);
    run.volumeCheck(at);
    requireVerifiedResumeLedger(state);

    const std::optional<uint32_t> flags = volumes_.mountFlags_(at);
    if (!flags) throw Failure::inspection(at);
    const bool sourceIgnoresOwnership =
        run.baseline.ownershipCompatibility && run.baseline.ownershipCompatibility->sourceIgnoresOwnership;
    if ((*flags & MountFlag::ignoreOwnership) && !sourceIgnoresOwnership) {
        run.originalMountOptions = std::make_pair(at, *flags);
        volumes_.setOwnershipForRestore(at, *flags, true);
        faultPoint("volume-resume-restore.ownershipSwitched");
        run.volumeCheck(at);
    }
    run.writersOnStaging();
    run.volumeCheck(at);

    requireVerifiedResumeLedger(state);
    if (run.requireOwnership) volumes_.requireOwners(at);
    run.sourceVolumeGuard(at);
    run.stagingCopyGuard();
    DurableFileIO::syncTree(staging, volumeSystemArtifacts(), false, TreeSyncBarrier::fileSystemWhereItCovers);
    run.locationCheck(at, state);
    volumes_.safety_->requireLocalRestoreParent(entry, isMountPoint);
    volumes_.safety_->requireMountPointParentAccess(entry);
    if (at != entry) {
        // The folder's path must be an empty folder of our own when the copy
        // arrives; the lease makes it one when nothing is there.
        std::unique_ptr<MountPointLeasing> lease = volumes_.makeMountPointLease_(entry);
        lease->verifyBeforeMount();
    }
    // A write made since the checks above would otherwise be left on the
    // retained volume alone: the volume is checked once more where nothing
    // can write to it any more, before the switch is declared.
    at = requireVerifiedRestoreSourceUnchangedReadOnly(run, at);
    run.locationCheck(at, state);
    beginVerifiedResumeRestore(state);
    faultPoint("volume-resume-restore.switching");
    run.volumeCheck(at);

    requireVerifiedResumeLedger(state);
    run.sourceVolumeGuard(at);
    run.stagingCopyGuard();
    run.locationCheck(at, state);
    volumes_.safety_->requireMountPointParentAccess(entry);
    if (at == entry) signalVerifiedResumeEntrySwitch();
    faultPoint("volume-resume-restore.sourceChecked");
    volumes_.unmountVolume(at, false);
    faultPoint("volume-resume-restore.unmounted");

    requireVerifiedResumeLedger(state);
    if (volumes_.isMountPoint_(at)) throw MigrationError::unmountFailed(at, "");
    volumes_.safety_->requireLocalRestoreParent(entry, isMountPoint);
    // Also when the volume was taken from elsewhere (its automatic place): the
    // private mount point the restore made is empty and no longer needed.
    Rollback(volumes_).removeVacatedRestoreMountPoint(run.transfer.operationID);
    if (Volumes::verifiedResumeEntryExists(entry)) volumes_.removeEmptyMountPoint(entry);
    faultPoint("volume-resume-restore.placeCleared");
    run.stagingCopyGuard();
    signalVerifiedResumeEntrySwitch();
    volumes_.moveTree(staging, entry);
    faultPoint("volume-resume-restore.moved");
    DurableFileIO::syncDirectory(path_components::parent(entry), false);
    requireVerifiedResumeLedger(state);
    volumes_.store_->finalizeTransfer(run.transfer.operationID, *run.transfer.baseline);
    faultPoint("volume-resume-restore.finalized");
}

}  // namespace moorwick
