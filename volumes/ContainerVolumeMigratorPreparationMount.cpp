// Leaving the data folder as it was after work on a restore preparation: the
// source volume's ownership mode put back, and the restore's private recovery
// mount released. Each change happens only after the journal, the mount and
// the folders involved were proven again behind the last wait; nothing that
// is not the recorded empty mount-point folder is ever removed.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"
#include "platform/portable/PathComponents.hpp"

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;
using Flag = ContainerVolumeMigrator::Volumes::MountFlag;

// This mask is narrower in purpose than Flag::compared: flag words that differ only outside it
// count as the same state. For instance 0x0030001D and 0x0010001D both reduce to 0x0010001D.
constexpr uint32_t kOwnershipStateMask = 0x0010001D;

// The recorded flags get dontBrowse set before masking, so a recorded value without it compares
// the same as one with it. The current flags are masked as they are read, without that addition.
uint32_t originalState(uint32_t flags) { return (flags | Flag::dontBrowse) & Flag::compared; }
uint32_t ownershipState(uint32_t flags) { return (flags | Flag::dontBrowse) & kOwnershipStateMask; }

// A volume's root object on both sides: a volume-only identity proves no root.
bool sameRootObject(const DataPathIdentity& a, const DataPathIdentity& b) {
    // An inode of 0 counts as not recorded, so an identity holding only a volume UUID fails here
    // even when compared with itself.
    const auto complete = [](const DataPathIdentity& i) { return i.device && i.inode && *i.inode != 0; };
    return complete(a) && complete(b) && a.matchesFilesystemObject(b);
}

}  // namespace

// The flags now in force decide the outcome: already in the original state returns, exactly the
// ownership state is switched back, and anything else is a conflict. The volume is identified
// before its flags are read, because the flags of another volume at this path would prove nothing.
void ContainerVolumeMigrator::Preparation::restoreFreshPreparationOwnership(const DataTransferRecord& transfer,
                                                                            const std::string& mountPoint,
                                                                            uint32_t originalFlags) {
    if (!volumes_.isMountPoint_(mountPoint)) return;
    if (!transfer.sourceIdentity.volumeUUID) throw Failure::inspection(mountPoint);
    const std::string uuid = *transfer.sourceIdentity.volumeUUID;
    volumes_.requireExpectedVolume(uuid, mountPoint);
    auto current = volumes_.mountFlags_(mountPoint);
    if (!current) throw Failure::inspection(mountPoint);
    // A repeated call ends here, before the journal is consulted or the mount touched.
    if ((*current & Flag::compared) == originalState(originalFlags)) return;
    if ((*current & Flag::compared) != ownershipState(originalFlags)) throw Failure::conflict(mountPoint);

    // Only the journal's own restore of this volume may have switched it.
    const auto stored = volumes_.store_->transfer(transfer.operationID);
    // Unlike requirePreparationLedger, this compares only the path, the direction and the source's
    // root object, so a passed record that differs from the stored one in other fields is still
    // accepted.
    if (!stored || stored->originalPath != transfer.originalPath ||
        stored->direction != DataTransferRecord::Direction::restore ||
        !sameRootObject(stored->sourceIdentity, transfer.sourceIdentity))
        throw Failure::conflict(mountPoint);
    // The UUID was matched above; this also ties the mounted root itself, by its filesystem
    // object, to the recorded source.
    if (!sameRootObject(DataPathIdentity::capture(mountPoint, uuid), transfer.sourceIdentity))
        throw Failure::conflict(mountPoint);

    volumes_.restoreOriginalMountOptions(mountPoint, uuid, originalFlags);
    volumes_.requireExpectedVolume(uuid, mountPoint);
    // Success is judged by the flags read back from the mount, after the volume there has been
    // identified again.
    current = volumes_.mountFlags_(mountPoint);
    if (!current || (*current & Flag::compared) != originalState(originalFlags)) throw Failure::inspection(mountPoint);
}

void ContainerVolumeMigrator::Preparation::restorePreparationMountOptions(const DataTransferRecord& transfer) {
    const std::string& entry = transfer.originalPath;
    // The older field counts only when originalSourceMountFlags is absent. A recorded value of 0
    // is still a value, and leads to the return below because its ignoreOwnership bit is clear.
    const auto original = transfer.originalSourceMountFlags ? transfer.originalSourceMountFlags : transfer.legacyMountFlags;
    if (!original) return;
    const uint32_t flags = *original;
    // A source that was not ignoring ownership when recorded has nothing to be put back.
    if (!(flags & Flag::ignoreOwnership) || !volumes_.isMountPoint_(entry) || !transfer.sourceIdentity.volumeUUID)
        return;
    const std::string uuid = *transfer.sourceIdentity.volumeUUID;
    volumes_.requireExpectedVolume(uuid, entry);
    auto current = volumes_.mountFlags_(entry);
    if (!current) throw Failure::inspection(entry);
    if (*current & Flag::ignoreOwnership) return;
    // Only the ownership bit may differ from the recorded mount.
    if ((*current & kOwnershipStateMask) != ((flags | Flag::dontBrowse) & kOwnershipStateMask))
        throw Failure::conflict(entry);
    // The journal is proven after the volume checks and directly before the remount, so a record
    // that changed meanwhile stops the change.
    requirePreparationLedger(transfer);
    volumes_.restoreOriginalMountOptions(entry, uuid, flags);
    // The check afterwards is made over Flag::compared, not just over the ownership mask used
    // before the change.
    current = volumes_.mountFlags_(entry);
    if (!current || (*current & Flag::compared) != originalState(flags)) throw Failure::inspection(entry);
}

// The work goes from the parent folder inwards and back out: prove the parent, unmount the volume,
// remove the bare folder, then synchronize the parent. An interrupted run can be repeated, since a
// step whose object is already gone is skipped while the closing proofs and the synchronization
// still run.
void ContainerVolumeMigrator::Preparation::releasePrivateRestoreMount(const DataTransferRecord& transfer) {
    if (!transfer.backupPath) return;
    const std::string& mountPoint = *transfer.backupPath;
    const std::string root = path_components::parent(mountPoint);
    bool present = Volumes::verifiedResumeEntryExists(mountPoint);
    // Without a recorded parent no removal can be proven. That is fine only when no mount point
    // was recorded and none exists; otherwise it is a conflict.
    if (!transfer.stagingParentIdentity) {
        if (!transfer.recoveryMountPointIdentity && !present) return;
        throw Failure::conflict(root);
    }
    // The argument only chooses the path named in the error; the folder checked is always the
    // parent.
    const auto requireParent = [&](const std::string& refusal) {
        if (!DataPathIdentity::capture(root).matchesFilesystemObject(*transfer.stagingParentIdentity))
            throw Failure::conflict(refusal);
    };
    requireParent(root);

    if (present) {
        // An entry at this path that the journal never recorded is left untouched.
        if (!transfer.recoveryMountPointIdentity) throw Failure::inspection(mountPoint);
        if (volumes_.isMountPoint_(mountPoint)) {
            if (!transfer.sourceIdentity.volumeUUID) throw Failure::inspection(mountPoint);
            const std::string uuid = *transfer.sourceIdentity.volumeUUID;
            volumes_.requireExpectedVolume(uuid, mountPoint);
            requirePreparationLedger(transfer);
            requireUnswitchedMountEntry(transfer);
            requireParent(root);
            const auto& source = transfer.sourceIdentity;
            // A volume-only identity has no root object to compare, so the UUID check above has to
            // suffice.
            if (source.device && source.inode && *source.inode != 0 &&
                !DataPathIdentity::capture(mountPoint, uuid).matchesFilesystemObject(source))
                throw Failure::conflict(mountPoint);
            volumes_.unmountVolume(mountPoint, false);
        }
        // Looked up again because the folder may have gone together with the mount.
        present = Volumes::verifiedResumeEntryExists(mountPoint);
        if (present) {
            volumes_.recheckWriterAdmission();
            // The admission recheck may have taken time, so a volume mounted here since then must
            // be ruled out before the folder is removed.
            if (volumes_.isMountPoint_(mountPoint)) throw Failure::conflict(mountPoint);
            requireParent(mountPoint);
            // This comparison works only after the unmount: while a volume is mounted, the path
            // shows the volume's root and not the folder beneath it.
            if (!DataPathIdentity::capture(mountPoint).matchesFilesystemObject(*transfer.recoveryMountPointIdentity))
                throw Failure::conflict(mountPoint);
            volumes_.removeEmptyMountPoint(mountPoint);
        }
    }

    // These proofs also cover the case where the folder was already absent, so its removal is
    // still synchronized to the parent.
    requirePreparationLedger(transfer);
    requireUnswitchedMountEntry(transfer);
    requireParent(root);
    volumes_.synchronizeCleanupParent_(root);
    requireParent(root);
    // An entry that reappeared during the synchronization means the release cannot be reported as
    // done.
    if (Volumes::verifiedResumeEntryExists(mountPoint)) throw Failure::conflict(root);
}

}  // namespace moorwick
