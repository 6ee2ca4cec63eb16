// The removal of a candidate volume that never became the folder's data: a
// migration cancelled or rolled back before its switch leaves the volume it
// created and the empty staging mount point it made. Nothing is unmounted or
// deleted before the volume has been proved, again after every wait, to be
// this operation's alone (the journal), this operation's volume (UUID,
// container, mount), holding only what this operation put there, with no
// writers, and with the data the user relies on (the rollback source) flushed
// and unchanged right up to the deletion command. What the removal records
// before it acts lets a later run take it up where it stopped.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/BaselineFile.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include <algorithm>
#include <filesystem>

namespace moorwick {

namespace {

using container_volume_migrator_support::sameUUID;

}  // namespace

// The working values of one removal of a candidate volume, shared by its two
// halves, and the proofs both of them repeat.
struct ContainerVolumeMigrator::Rollback::CandidateRemoval {
    CandidateRemoval(Rollback& owner, DataTransferRecord record) : migrator(owner), r(std::move(record)) {}

    Rollback& migrator;
    DataTransferRecord r;  // the call's copy of the record, changed as the journal is
    std::string volume;
    std::string container;
    std::string staging;
    std::string stagingParent;
    std::string source;  // where the data the user relies on lives now
    std::optional<DataPathIdentity> parentIdentity;
    std::optional<TreeCopySnapshot> snapshot;

    void exclusive() const { migrator.requireExclusiveMigrationCandidate(r, std::nullopt); }
    void requireParent() const;
    void removePlaceholder() const;
    void requireCandidate() const;
};

void ContainerVolumeMigrator::Rollback::CandidateRemoval::requireParent() const {
    if (!r.stagingParentIdentity || Volumes::isSymbolicLink(stagingParent) ||
        !r.stagingParentIdentity->matchesFilesystemObject(DataPathIdentity::capture(stagingParent, std::nullopt)))
        throw DataOperationSafetyFailure::conflict(stagingParent);
}

// The empty mount-point folder goes only while it is the folder this
// operation made or adopted; once it is gone, a begun removal still
// proves and flushes the folder that held it.
void ContainerVolumeMigrator::Rollback::CandidateRemoval::removePlaceholder() const {
    if (Volumes::verifiedResumeEntryExists(staging)) {
        requireParent();
        const std::optional<DataPathIdentity>& expected =
            r.candidateRemovalMountPointIdentity ? r.candidateRemovalMountPointIdentity : r.stagingIdentity;
        if (!expected || migrator.volumes_.isMountPoint_(staging) || Volumes::isSymbolicLink(staging) ||
            !expected->matchesFilesystemObject(DataPathIdentity::capture(staging, std::nullopt)))
            throw DataOperationSafetyFailure::conflict(staging);
        migrator.volumes_.removeEmptyMountPoint(staging);
        migrator.volumes_.synchronizeCleanupParent_(stagingParent);
        requireParent();
    } else if (r.preparationRemovalParentIdentity || r.candidateRemovalMountPointIdentity) {
        requireParent();
        migrator.volumes_.synchronizeCleanupParent_(stagingParent);
        requireParent();
    }
}

// What is on the volume must be nothing, or what this operation put there.
void ContainerVolumeMigrator::Rollback::CandidateRemoval::requireCandidate() const {
    requireParent();
    if (Volumes::isSymbolicLink(staging)) throw DataOperationSafetyFailure::conflict(staging);
    if (!r.destinationIdentity) {
        if (!Volumes::holdsOnlyVolumeSystemArtifacts(folderEntryNames(staging)))
            throw DataOperationSafetyFailure::conflict(staging);
    } else {
        if (!r.destinationIdentity->matchesFilesystemObject(DataPathIdentity::capture(staging, volume)))
            throw DataOperationSafetyFailure::conflict(staging);
        if (r.hasNeverActivatedMigrationCandidate()) {
            const bool evidence =
                r.preparationPath && *r.preparationPath == staging && r.sourceBaseline &&
                r.preparationParentIdentity &&
                r.preparationParentIdentity->matchesFilesystemObject(
                    DataPathIdentity::capture(stagingParent, std::nullopt)) &&
                r.recoveryMountRecord && r.volumeCreationName &&
                *r.volumeCreationName == r.recoveryMountRecord->volumeName;
            if (!evidence) throw DataOperationSafetyFailure::inspection(staging);
            migrator.volumes_.requireVolumeMarker(staging, *r.recoveryMountRecord);
        } else if (!snapshot) {
            throw DataOperationSafetyFailure::inspection(staging);
        } else if (r.baseline) {
            (void)TreeCopySession::verifiedCopySnapshot(staging, *snapshot, TreeCopyProfile::strictData,
                                                        DataTransferVerification::copyResult);
        } else {
            // The original may have changed since the copy read it (that is
            // what refused the migration): the baseline and the original as
            // it is now must account for every node of the volume.
            (void)TreeCopySession::partialCopyOfChangedSourceSnapshot(staging, source, *snapshot);
        }
    }
    const std::string markerPath = staging + "/" + MountMetadataMarker::fileName;
    if (Volumes::verifiedResumeEntryExists(markerPath)) {
        bool ours = false;
        try {
            ours = !Volumes::isSymbolicLink(markerPath) &&
                   sameUUID(MountMetadataMarker::decode(plist::Value::readFile(markerPath)).volumeUUID, volume);
        } catch (const Error&) {
            ours = false;  // unreadable: not proved ours
        }
        if (!ours) throw DataOperationSafetyFailure::conflict(staging);
    }
}

void ContainerVolumeMigrator::Rollback::removeUnactivatedMigrationVolume(const DataTransferRecord& transfer) {
    CandidateRemoval run(*this, transfer);
    DataTransferRecord& r = run.r;
    Recovery(volumes_).requireRecoveryJournal(r);
    (void)currentRollbackSource(r);

    if (!r.createdVolumeUUID) {
        if (!r.volumeCreationContainerUUID) return;
        if (!r.volumeCreationName) throw DataOperationSafetyFailure::inspection(r.originalPath);
        if (!volumes_.disk_->hasAPFSVolume(*r.volumeCreationName, *r.volumeCreationContainerUUID)) {
            Recovery(volumes_).requireRecoveryJournal(r);
            return;
        }
        // The volume may have been made without its UUID reaching the journal:
        // one of the recorded name stays unless it is proved this creation's.
        if (!adoptUnrecordedMigrationVolume(r)) throw DataOperationSafetyFailure::inspection(*r.volumeCreationName);
    }

    run.volume = *r.createdVolumeUUID;
    const std::string& volume = run.volume;
    if (!r.volumeCreationContainerUUID || !r.stagingPath ||
        *r.stagingPath != path_components::appending(volumes_.stagingMountRootPath_, r.operationID))
        throw DataOperationSafetyFailure::inspection(volume);
    run.container = *r.volumeCreationContainerUUID;
    run.staging = *r.stagingPath;
    run.stagingParent = path_components::parent(run.staging);
    const std::string& container = run.container;
    const std::string& staging = run.staging;
    const std::string& stagingParent = run.stagingParent;
    run.exclusive();

    if (!volumes_.disk_->apfsVolumeIsPresent(volume, container)) {
        run.exclusive();
        (void)currentRollbackSource(r);
        run.removePlaceholder();
        return;
    }

    run.source = currentRollbackSource(r);
    if (!sameUUID(volumes_.disk_->apfsContainerUUID(volume), container))
        throw DataOperationSafetyFailure::conflict(volume);
    {
        const DiskUtility::VolumeInfo info = volumes_.disk_->volumeInfo(volume);
        if (!info.filesystemType || ascii_case::lowercased(*info.filesystemType) != "apfs" ||
            !sameUUID(info.volumeUUID, volume))
            throw DataOperationSafetyFailure::conflict(volume);
        if (info.mountPoint && !info.mountPoint->empty() && !DiskUtility::pathsMatch(*info.mountPoint, staging))
            detachAutomaticallyMountedCandidate(r, *info.mountPoint);
    }

    std::optional<DataPathIdentity>& parentIdentity = run.parentIdentity;
    parentIdentity = r.stagingParentIdentity;
    if (!parentIdentity) {
        if (r.destinationIdentity) throw DataOperationSafetyFailure::conflict(stagingParent);
        std::error_code creation;
        std::filesystem::create_directories(stagingParent, creation);
        if (creation) throw posixError(creation.value(), stagingParent);
        parentIdentity = DataPathIdentity::capture(stagingParent, std::nullopt);
        r.stagingParentIdentity = parentIdentity;
        volumes_.store_->updateTransfer(r);
        faultPoint("volume-candidate.parentRecorded");
    }
    if (Volumes::isSymbolicLink(stagingParent) ||
        !parentIdentity->matchesFilesystemObject(DataPathIdentity::capture(stagingParent, std::nullopt)))
        throw DataOperationSafetyFailure::conflict(stagingParent);

    std::optional<TreeCopySnapshot>& snapshot = run.snapshot;
    if (const auto& bytes = r.baseline ? r.baseline : r.sourceBaseline)
        snapshot = container_volume_migrator_support::parsedSnapshot(*bytes);
    run.exclusive();
    (void)currentRollbackSource(r);

    if (volumes_.isMountPoint_(staging)) {
        volumes_.requireExpectedVolume(volume, staging);
    } else {
        prepareCandidateCleanupMountPoint(r, staging);
        const bool requireOwnership =
            snapshot ? !(snapshot->ownershipCompatibility && snapshot->ownershipCompatibility->destinationIgnoresOwnership)
                     : (r.recoveryMountRecord &&
                        r.recoveryMountRecord->ownershipPolicy == ContainerMountRecord::OwnershipPolicy::owners);
        volumes_.mountVolume(volume, staging, r.operationID, KnownMountPoint::unknown(), false, requireOwnership, {});
        faultPoint("volume-candidate.mounted");
        volumes_.requireExpectedVolume(volume, staging);
    }
    deleteUnactivatedMigrationVolume(run);
}

// The proof of what is on the mounted candidate, the checkpoint, the unmount
// and the deletion, each after the same proofs again.
void ContainerVolumeMigrator::Rollback::deleteUnactivatedMigrationVolume(CandidateRemoval& run) {
    DataTransferRecord& r = run.r;
    const std::string& volume = run.volume;
    const std::string& container = run.container;
    const std::string& staging = run.staging;
    const std::string& stagingParent = run.stagingParent;
    const std::string& source = run.source;
    const std::optional<DataPathIdentity>& parentIdentity = run.parentIdentity;
    requireNoRecoveryWriters(staging, std::nullopt);
    requireNoRecoveryWriters(source, r.bundleIdentifier);
    run.exclusive();
    run.requireCandidate();

    // The checkpoint: a later run knows a removal began even when the
    // placeholder is already gone.
    if (!r.preparationRemovalParentIdentity) r.preparationRemovalParentIdentity = parentIdentity;
    volumes_.store_->updateTransfer(r);
    faultPoint("volume-candidate.checkpointed");
    if (r.hasNeverActivatedMigrationCandidate()) DurableFileIO::syncDirectory(source, false);
    else DurableFileIO::syncTree(source, volumeSystemArtifacts(), false, TreeSyncBarrier::fileSystemWhereItCovers);
    const DataPathIdentity sourceIdentity = DataPathIdentity::capture(source, std::nullopt);
    const bool sourceWasMountPoint = volumes_.isMountPoint_(source);
    volumes_.requireExpectedVolume(volume, staging);

    run.exclusive();
    (void)currentRollbackSource(r);
    run.requireCandidate();

    volumes_.unmountVolume(staging, false);
    faultPoint("volume-candidate.unmounted");

    run.exclusive();
    (void)currentRollbackSource(r);
    run.requireParent();
    if (volumes_.isMountPoint_(staging)) throw MigrationError::unmountFailed(staging, "");
    {
        const DiskUtility::VolumeInfo info = volumes_.disk_->volumeInfo(volume);
        if (!sameUUID(info.volumeUUID, volume) || (info.mountPoint && !info.mountPoint->empty()) ||
            !sameUUID(volumes_.disk_->apfsContainerUUID(volume), container))
            throw DataOperationSafetyFailure::conflict(volume);
    }

    run.exclusive();
    // The UUID reaches a privileged deletion's script as an argument.
    if (!uuid_text::isValid(volume)) throw DataOperationSafetyFailure::inspection(volume);
    const DiskUtility::DeletionAuthorizationEvidence evidence(volumes_.store_->filePath(), {source, stagingParent});
    if (auto progress = DataTransferSession::progress()) progress->begin(DataTransferStage::cleaning);
    volumes_.recheckWriterAdmission();
    volumes_.disk_->deleteAPFSVolume(volume, true, evidence, [&] {
        volumes_.recheckWriterAdmission();
        run.exclusive();
        const bool unchanged =
            !volumes_.isMountPoint_(staging) && !Volumes::isSymbolicLink(source) &&
            volumes_.isMountPoint_(source) == sourceWasMountPoint &&
            sourceIdentity.matchesFilesystemObject(DataPathIdentity::capture(source, std::nullopt)) &&
            r.stagingParentIdentity &&
            r.stagingParentIdentity->matchesFilesystemObject(DataPathIdentity::capture(stagingParent, std::nullopt));
        if (!unchanged) throw DataOperationSafetyFailure::conflict(staging);
    });
    faultPoint("volume-candidate.deleted");
    if (volumes_.disk_->apfsVolumeIsPresent(volume, container)) throw DataOperationSafetyFailure::inspection(volume);
    run.removePlaceholder();
}

bool ContainerVolumeMigrator::Rollback::adoptUnrecordedMigrationVolume(DataTransferRecord& r) {
    if (!r.hasNeverActivatedMigrationCandidate() || r.createdVolumeUUID || !r.volumeCreationName ||
        !r.volumeCreationContainerUUID || r.recoveryMountRecord || r.destinationIdentity || !r.stagingPath)
        return false;
    const std::string& name = *r.volumeCreationName;
    const std::string& container = *r.volumeCreationContainerUUID;
    // A name proves nothing by itself: the volume must be the only one of
    // exactly that name in the recorded container, an APFS volume named by no
    // record of the journal, and either unmounted (its root is then read at
    // this operation's private mount point before any removal step) or
    // mounted where the system mounts a drive's volumes by itself, holding
    // nothing but a volume's own entries. A marker there cannot be this
    // attempt's: it is written only after the UUID is journaled.
    const std::string automaticMountPoint = path_components::appending(volumes_.automaticMountRootPath_, name);
    auto provedVolume = [&]() -> std::optional<std::string> {
        const std::vector<std::string> named = volumes_.disk_->apfsVolumesNamed(name, container);
        if (named.size() != 1 || !uuid_text::isValid(named.front())) return std::nullopt;
        const std::string& volume = named.front();
        if (!sameUUID(volumes_.disk_->apfsContainerUUID(volume), container)) return std::nullopt;
        const DiskUtility::VolumeInfo info = volumes_.disk_->volumeInfo(volume);
        if (!sameUUID(info.volumeUUID, volume) || !info.filesystemType ||
            ascii_case::lowercased(*info.filesystemType) != "apfs" || info.volumeName != name)
            return std::nullopt;
        if (info.mountPoint && !info.mountPoint->empty()) {
            if (name.find('/') != std::string::npos ||
                !DiskUtility::pathsMatch(*info.mountPoint, automaticMountPoint) ||
                Volumes::isSymbolicLink(automaticMountPoint) || !volumes_.isMountPoint_(automaticMountPoint))
                return std::nullopt;
            volumes_.requireExpectedVolume(volume, automaticMountPoint);
            const std::vector<std::string> entries = folderEntryNames(automaticMountPoint);
            if (!Volumes::holdsOnlyVolumeSystemArtifacts(entries) ||
                std::find(entries.begin(), entries.end(), MountMetadataMarker::fileName) != entries.end())
                return std::nullopt;
        }
        return volume;
    };
    // What fails in the proof leaves the volume unproved; a changed journal
    // or a changed folder in use is the caller's to see.
    auto proved = [&]() -> std::optional<std::string> {
        try {
            return provedVolume();
        } catch (const DataOperationSafetyFailure&) {
            return std::nullopt;
        } catch (const MigrationError&) {
            return std::nullopt;
        }
    };
    const std::optional<std::string> volume = proved();
    if (!volume) return false;
    Recovery(volumes_).requireRecoveryJournal(r);
    (void)currentRollbackSource(r);
    for (const auto& other : volumes_.store_->transfers())
        if (other.operationID != r.operationID && other.mode == DataTransferRecord::Mode::mount &&
            other.volumeCreationName == r.volumeCreationName && !other.createdVolumeUUID)
            return false;  // another attempt's creation of that name may be this volume
    if (proved() != volume) return false;
    try {
        volumes_.store_->adoptCreatedVolume(r, *volume, {});
    } catch (const ContainerMountStoreError&) {
        return false;
    }
    faultPoint("volume-candidate.adopted");
    r.createdVolumeUUID = *volume;
    Recovery(volumes_).requireRecoveryJournal(r);
    return true;
}

std::optional<std::string> ContainerVolumeMigrator::Rollback::retainedRestoreStaging(const DataTransferRecord& transfer,
                                                                                     const std::string& path) {
    try {
        return TreeCopySession::retainedRemovalPath(path, transfer.operationID);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace moorwick
