// The proof that a candidate volume belongs to exactly one unfinished
// migration and that nothing else the journal records names the volume or
// reaches into its paths, and the detach of a candidate the system mounted on
// its own under the automatic mount root, re-proved around every wait and
// right before the unmount command.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <cerrno>
#include <dirent.h>

namespace moorwick {

namespace {

// An absent UUID names no volume, so a record without one cannot collide. Case is folded on both
// sides because the same UUID may be written either way: 1a2b and 1A2B both become 1A2B and match.
bool namesVolume(const std::optional<std::string>& uuid, const std::string& candidate) {
    return uuid && ascii_case::uppercased(*uuid) == ascii_case::uppercased(candidate);
}

// A single mention in any role is enough, whether the volume was created, copied from, copied to,
// backed up or mounted for recovery. Optional parts that are absent count as no mention.
bool referencesVolume(const DataTransferRecord& t, const std::string& candidate) {
    return namesVolume(t.createdVolumeUUID, candidate) || namesVolume(t.sourceIdentity.volumeUUID, candidate) ||
           (t.destinationIdentity && namesVolume(t.destinationIdentity->volumeUUID, candidate)) ||
           namesVolume(t.destinationVolumeUUID, candidate) ||
           (t.backupIdentity && namesVolume(t.backupIdentity->volumeUUID, candidate)) ||
           (t.recoveryMountRecord && namesVolume(t.recoveryMountRecord->volumeUUID, candidate));
}

}  // namespace

// The callers judge from this list whether a volume holds anything foreign, so a folder that
// cannot be read to its end throws instead of giving a shorter list. Hidden entries are kept; the
// folder's own two dot entries are left out.
std::vector<std::string> ContainerVolumeMigrator::Rollback::folderEntryNames(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throw posixError(errno, folder);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and errno alone tells the two apart, so
    // it has to be zero before the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Saved before closedir, which may overwrite errno.
    const int failure = errno;
    ::closedir(dir);
    if (failure != 0) throw posixError(failure, folder);
    return names;
}

// Returns only when the journal gives the volume to this transfer alone. It compares UUIDs and
// paths, since another record could reach into the staging path without naming the volume. The
// callers repeat it after each wait because the journal may have changed meanwhile.
void ContainerVolumeMigrator::Rollback::requireExclusiveMigrationCandidate(
    const DataTransferRecord& transfer, const std::optional<std::string>& mountedPath) const {
    Recovery(volumes_).requireRecoveryJournal(transfer);
    // A finished switch means the volume may hold live data, so such a record is refused here. The
    // check also guarantees the created UUID and the staging path that are dereferenced below.
    if (transfer.mode != DataTransferRecord::Mode::mount || transfer.direction != DataTransferRecord::Direction::migrate ||
        transfer.isDataSwitchComplete() || transfer.retainedCopyRemovedAt || !transfer.createdVolumeUUID ||
        !transfer.stagingPath)
        throw DataOperationSafetyFailure::inspection(transfer.originalPath);
    const std::string& volume = *transfer.createdVolumeUUID;
    std::vector<std::string> candidatePaths{*transfer.stagingPath};
    // A candidate the system mounted by itself has a second path besides its staging path, and
    // both must be free of other records. The removal passes none, the detach passes the automatic
    // mount point.
    if (mountedPath) candidatePaths.push_back(*mountedPath);
    auto overlaps = [&](const std::string& path) {
        for (const auto& candidate : candidatePaths)
            if (DataPathTopology::overlaps(DataPathTopology::relationship(candidate, path))) return true;
        return false;
    };
    auto overlapsAny = [&](const std::vector<DataPathTopology::Entry>& entries) {
        for (const auto& entry : entries)
            if (overlaps(entry.path)) return true;
        return false;
    };
    const auto conflict = [&] { return DataOperationSafetyFailure::conflict(*transfer.stagingPath); };

    for (const auto& mount : volumes_.store_->recordsStrict())
        if (namesVolume(mount.volumeUUID, volume) || overlaps(mount.mountPointPath)) throw conflict();
    for (const auto& cleanup : volumes_.store_->legacyCleanups())
        if (namesVolume(cleanup.mountRecord.volumeUUID, volume) || overlaps(cleanup.localPath) ||
            (cleanup.restoreStagingPath && overlaps(*cleanup.restoreStagingPath)))
            throw conflict();
    for (const auto& link : volumes_.store_->managedLinks())
        if (namesVolume(link.destinationIdentity.volumeUUID, volume) || overlapsAny(link.topologyEntries()))
            throw conflict();
    for (const auto& other : volumes_.store_->transfers()) {
        // The transfer's own record names this volume and these paths, so without the skip every
        // call would end in a conflict.
        if (other.operationID == transfer.operationID) continue;
        if (referencesVolume(other, volume) || overlapsAny(other.topologyEntries())) throw conflict();
    }
    // The materials have no validated reader of their own: the whole journal
    // is read and its validation refusal is this read's failure.
    const ContainerMountStore::Inspection journal = volumes_.store_->recordsForInspection();
    if (journal.validationError) throw *journal.validationError;
    for (const auto& material : journal.preservedMaterials) {
        if (namesVolume(material.volumeUUID, volume)) throw conflict();
        for (const auto& path : material.paths)
            if (overlaps(path)) throw conflict();
        // A preserved record is tested like a transfer, but with no exemption for this operation's
        // own ID.
        if (material.recoveryRecord && referencesVolume(*material.recoveryRecord, volume)) throw conflict();
    }
}

// Frees the volume from the automatic mount point so that the removal can mount it at its staging
// path. The path must be a direct child of the mount root, named exactly as the volume was
// created: with root /R and name data, /R/data passes, while /R/data 1 and /R/x/data are refused.
void ContainerVolumeMigrator::Rollback::detachAutomaticallyMountedCandidate(const DataTransferRecord& transfer,
                                                                            const std::string& mountPoint) {
    const auto refused = [&] { return DataOperationSafetyFailure::conflict(mountPoint); };
    const auto& mount = transfer.recoveryMountRecord;
    // A volume adopted after its UUID missed the journal has no mount record
    // yet: it goes by its creation name, and only while nothing was copied.
    if (!transfer.hasNeverActivatedMigrationCandidate() || !transfer.createdVolumeUUID ||
        !transfer.volumeCreationName || (!mount && transfer.destinationIdentity) ||
        (mount && (*transfer.volumeCreationName != mount->volumeName ||
                   !namesVolume(mount->volumeUUID, *transfer.createdVolumeUUID))) ||
        journal_path::parentOfStandardized(mountPoint) != journal_path::standardized(volumes_.automaticMountRootPath_) ||
        path_components::lastComponent(mountPoint) != *transfer.volumeCreationName)
        throw refused();
    const std::string volume = *transfer.createdVolumeUUID;
    // Every value below may reach the privileged unmount's script as an argument.
    if (!uuid_text::isValid(volume) || !journal_path::isValid(mountPoint)) throw refused();
    const std::string& root = volumes_.automaticMountRootPath_;
    // Captured once, so every later round compares against the same root folder and notices one
    // that was replaced in between.
    const DataPathIdentity rootIdentity = DataPathIdentity::capture(root, std::nullopt);

    // A candidate whose copy never began has no recorded root to compare:
    // after a restart the system mounts it all the same, and it is taken down
    // only while it holds nothing but a volume's own entries and, once
    // written, this migration's marker.
    auto requireSameMount = [&] {
        if (Volumes::isSymbolicLink(root) ||
            !rootIdentity.matchesFilesystemObject(DataPathIdentity::capture(root, std::nullopt)))
            throw refused();
        if (transfer.destinationIdentity) {
            if (!transfer.destinationIdentity->matchesFilesystemObject(DataPathIdentity::capture(mountPoint, volume)))
                throw refused();
        } else if (Volumes::isSymbolicLink(mountPoint) ||
                   !Volumes::holdsOnlyVolumeSystemArtifacts(folderEntryNames(mountPoint))) {
            throw refused();
        }
    };
    // Once a copy has a recorded root, the marker is required. Before that it may be missing, but
    // one that exists must match the mount record, and without a mount record to compare it with
    // the detach is refused.
    auto requireMarker = [&] {
        if (transfer.destinationIdentity ||
            Volumes::verifiedResumeEntryExists(mountPoint + "/" + MountMetadataMarker::fileName)) {
            if (!mount) throw refused();
            volumes_.requireVolumeMarker(mountPoint, *mount);
        }
    };
    requireExclusiveMigrationCandidate(transfer, mountPoint);
    requireSameMount();
    requireMarker();

    const std::string source = currentRollbackSource(transfer);
    volumes_.requireExpectedVolume(volume, mountPoint);
    requireNoRecoveryWriters(mountPoint, std::nullopt);
    requireNoRecoveryWriters(source, transfer.bundleIdentifier);
    // The writer checks take time, in which another volume could appear at this path, so the
    // volume and then all the proofs above are checked again.
    volumes_.requireExpectedVolume(volume, mountPoint);
    (void)currentRollbackSource(transfer);
    requireExclusiveMigrationCandidate(transfer, mountPoint);
    requireSameMount();
    requireMarker();

    // Taken after the second round of proofs, so the check before the command compares the source
    // with the state just proved. Whether it is a mount point is kept too: a source volume that
    // went away would leave a plain folder at the same path.
    const DataPathIdentity sourceIdentity = DataPathIdentity::capture(source, std::nullopt);
    const bool sourceWasMountPoint = volumes_.isMountPoint_(source);
    const DiskUtility::DeletionAuthorizationEvidence evidence(volumes_.store_->filePath(), {source, root, mountPoint});
    // The callback repeats the proofs inside the unmount call, and a throw from it refuses the
    // detach. The source is compared with the values captured above.
    volumes_.disk_->unmountCandidate(volume, mountPoint, evidence, [&] {
        volumes_.recheckWriterAdmission();
        requireExclusiveMigrationCandidate(transfer, mountPoint);
        requireSameMount();
        requireMarker();
        if (Volumes::isSymbolicLink(source) || volumes_.isMountPoint_(source) != sourceWasMountPoint ||
            !sourceIdentity.matchesFilesystemObject(DataPathIdentity::capture(source, std::nullopt)))
            throw DataOperationSafetyFailure::conflict(source);
    });

    // The mount and marker proofs are not repeated here, as the volume's root should no longer be
    // at this path.
    requireExclusiveMigrationCandidate(transfer, mountPoint);
    (void)currentRollbackSource(transfer);
    if (volumes_.isMountPoint_(mountPoint)) throw MigrationError::unmountFailed(mountPoint, "");
    // A free path does not prove the volume is unmounted, since it could be mounted elsewhere. The
    // disk is therefore asked by UUID, and a missing or an empty mount point both count as
    // unmounted.
    const DiskUtility::VolumeInfo after = volumes_.disk_->volumeInfo(volume);
    if (!namesVolume(after.volumeUUID, volume) || (after.mountPoint && !after.mountPoint->empty())) throw refused();
}

}  // namespace moorwick
