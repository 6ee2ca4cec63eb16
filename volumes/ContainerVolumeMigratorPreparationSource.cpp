// The source of an interrupted preparation, readable at a known place: the
// original folder of a migration, or the restore's data volume where it is
// already mounted over the folder or at the private recovery mount point,
// else mounted over the folder. The journal is re-proven after every wait and
// before every change to a mount; the journal itself is never written here.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/workspace/RunningApplications.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;

using container_volume_migrator_support::sameUUID;

using container_volume_migrator_support::decodeSnapshot;

// Applications without a bundle identifier are passed over, and the comparison is exact, including
// case.
bool applicationRuns(const std::string& bundleIdentifier) {
    for (const auto& application : workspace::runningApplications())
        if (application.bundleIdentifier && *application.bundleIdentifier == bundleIdentifier) return true;
    return false;
}

}  // namespace

// A migration returns its folder without touching any mount. A restore asks where the volume is
// now, reuses the two expected places or mounts it over the folder, then proves volume, root
// object and contents at the chosen place. Contents are compared only when verifyContents is set
// and the record carries a source baseline.
std::string ContainerVolumeMigrator::Preparation::mountPreparationSource(const DataTransferRecord& transfer,
                                                                         bool verifyContents) {
    requirePreparationLedger(transfer);
    requireUnswitchedMountEntry(transfer);
    const std::string& entry = transfer.originalPath;

    if (transfer.direction == DataTransferRecord::Direction::migrate) {
        if (verifyContents && transfer.sourceBaseline)
            TreeCopySession::verifyUnchanged(entry, decodeSnapshot(*transfer.sourceBaseline),
                                             TreeCopyProfile::strictData, DataTransferVerification::sourceUnchanged);
        // Comparing a whole tree takes time, so both proofs are repeated before the path is handed
        // out.
        requirePreparationLedger(transfer);
        requireUnswitchedMountEntry(transfer);
        return entry;
    }

    if (!transfer.sourceIdentity.volumeUUID || !transfer.backupPath) throw Failure::inspection(entry);
    const std::string uuid = *transfer.sourceIdentity.volumeUUID;
    const std::string& backup = *transfer.backupPath;
    const DiskUtility::VolumeInfo info = volumes_.disk_->volumeInfo(uuid);
    // The volume query is a wait, so its answer is used only once the journal has been proven
    // again.
    requirePreparationLedger(transfer);
    if (!info.volumeUUID || !sameUUID(*info.volumeUUID, uuid)) throw Failure::inspection(backup);

    std::string result;
    // A volume that is not mounted yields an empty string, which the tests below take as
    // unmounted.
    const std::string mountedAt = info.mountPoint.value_or("");
    if (!mountedAt.empty() && (DiskUtility::pathsMatch(entry, mountedAt) || DiskUtility::pathsMatch(backup, mountedAt))) {
        result = mountedAt;
    } else {
        // The mount record kept in the transfer takes precedence; the store is searched by folder
        // path only when there is none. Either one must name this volume.
        std::optional<ContainerMountRecord> record = transfer.recoveryMountRecord;
        if (!record)
            for (const auto& r : volumes_.store_->recordsStrict())
                if (r.mountPointPath == entry) {
                    record = r;
                    break;
                }
        if (!record || !sameUUID(record->volumeUUID, uuid)) throw Failure::inspection(backup);

        KnownMountPoint known = KnownMountPoint::unmounted();
        // With a recorded volume name of Data, only the entry Data directly under the automatic
        // mount root passes; a mount at Data 1 there, or in any other folder, is a conflict.
        if (!mountedAt.empty()) {
            // Only the system's own automatic mount of this very volume may be moved.
            if (path_components::parent(mountedAt) != volumes_.automaticMountRootPath_ ||
                path_components::lastComponent(mountedAt) != record->volumeName)
                throw Failure::conflict(mountedAt);
            volumes_.requireVolumeMarker(mountedAt, *record);
            volumes_.requireExpectedVolume(uuid, mountedAt);
            const bool isMount = volumes_.isMountPoint_(mountedAt);
            // The system's own artifacts are passed along only when the path really is a mount
            // point; otherwise the set is empty.
            volumes_.safety_->requireNoKnownWriters(mountedAt, transfer.bundleIdentifier, isMount,
                                                    isMount ? volumeSystemArtifacts() : std::set<std::string>{},
                                                    DataOperationSafety::ProcessInspectionMode::openFiles);
            // Set only after the marker, the volume and the writers were checked, since this is
            // what tells mountVolume where the volume currently sits.
            known = KnownMountPoint::mounted(mountedAt);
        }
        // This applies to an unmounted volume too, because the mount is about to cover the folder
        // the application uses. Without a bundle identifier there is nothing to look for.
        if (transfer.bundleIdentifier && applicationRuns(*transfer.bundleIdentifier)) throw Failure::occupied(entry);

        // A missing ownership policy means ownership is ignored, but a baseline overrides that.
        // For example, no policy gives true; a baseline without ownershipCompatibility then turns
        // it to false, and mountVolume receives true for the negated argument.
        bool ignoresOwnership = !record->ownershipPolicy.has_value();
        if (transfer.sourceBaseline) {
            const auto baseline = decodeSnapshot(*transfer.sourceBaseline);
            ignoresOwnership = baseline.ownershipCompatibility && baseline.ownershipCompatibility->sourceIgnoresOwnership;
        }
        // The callback holds its own copy of the record, so it does not depend on the caller's
        // reference staying valid.
        const DataTransferRecord guarded = transfer;
        volumes_.mountVolume(uuid, entry, transfer.operationID, known, true, !ignoresOwnership, [this, guarded] {
            requirePreparationLedger(guarded);
            requireUnswitchedMountEntry(guarded);
        });
        result = entry;
    }

    // Both branches meet here, so a mount that was found is proven just like one that was newly
    // made.
    volumes_.requireExpectedVolume(uuid, result);
    const auto& source = transfer.sourceIdentity;
    // When device or inode is missing, or the inode is 0, the UUID check above is the only proof
    // of identity.
    if (source.device && source.inode && *source.inode != 0) {
        DataPathIdentity recorded = source;
        recorded.volumeUUID = uuid;
        if (!DataPathIdentity::capture(result, uuid).matchesFilesystemObject(recorded)) throw Failure::conflict(result);
    }
    if (verifyContents && transfer.sourceBaseline)
        TreeCopySession::verifyUnchanged(result, decodeSnapshot(*transfer.sourceBaseline), uuid,
                                         TreeCopyProfile::strictData, DataTransferVerification::sourceUnchanged);
    // The last proofs follow the content check, so the returned path rests on a journal and a
    // folder examined after the longest wait.
    requirePreparationLedger(transfer);
    requireUnswitchedMountEntry(transfer);
    return result;
}

}  // namespace moorwick
