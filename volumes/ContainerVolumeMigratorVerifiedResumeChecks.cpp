// The proofs every verified resume stands on: one snapshot of the journal
// taken when the resume starts, the check that the journal still says exactly
// that, the one write that keeps journal and snapshot equal, the shape the
// transfer's recorded paths must have, and where its volume may be mounted.
// Only the write changes anything; every refusal leaves disk and journal alone.
#include "volumes/ContainerVolumeMigratorVerifiedResume.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include <algorithm>

namespace moorwick {

namespace {

using container_volume_migrator_support::sameUUID;

}  // namespace

// Without a running progress session this does nothing. Taking the larger fraction lets it be
// called repeatedly on one resume without the bar moving back: 0.40 becomes 0.88, while 0.93 stays
// 0.93.
void signalVerifiedResumeEntrySwitch() {
    if (auto progress = DataTransferSession::progress()) {
        progress->withLockedState([](DataTransferProgress::Snapshot& state, const auto&) {
            state.tracksEntrySwitchBoundaries = true;
            state.hasEnteredEntrySwitch = true;
            state.unitFraction = std::max(state.unitFraction, 0.88);
        });
    }
}

// Copies the four journal lists into one value, which later ledger checks compare with the store.
// The transfer is kept twice, as its own field and as an entry of the list, and both must stay
// equal. An operation ID that no transfer carries is refused.
ContainerVolumeMigrator::Volumes::VerifiedMountResume ContainerVolumeMigrator::VerifiedResume::verifiedMountResume(
    const std::string& operationID) const {
    VerifiedMountResume resume;
    resume.transfers = volumes_.store_->transfers();
    resume.mounts = volumes_.store_->recordsStrict();
    resume.links = volumes_.store_->managedLinks();
    resume.cleanups = volumes_.store_->legacyCleanups();
    const auto found = std::find_if(resume.transfers.begin(), resume.transfers.end(),
                                    [&](const DataTransferRecord& t) { return t.operationID == operationID; });
    if (found == resume.transfers.end()) throw DataOperationSafetyFailure::inspection(operationID);
    resume.transfer = *found;
    return resume;
}

// The comparison uses the lists, not the separate transfer field, which only supplies the path for
// the error. A journal write by the resume itself must therefore be mirrored in the lists, or the
// next call here reports a conflict.
void ContainerVolumeMigrator::VerifiedResume::requireVerifiedResumeLedger(const VerifiedMountResume& resume) const {
    // Whole lists, in order: a record anyone else wrote, reordered or
    // removed means the snapshot is no longer the whole truth.
    const bool unchanged =
        volumes_.store_->transfers() == resume.transfers && volumes_.store_->recordsStrict() == resume.mounts &&
        volumes_.store_->managedLinks() == resume.links && volumes_.store_->legacyCleanups() == resume.cleanups;
    if (!unchanged) throw DataOperationSafetyFailure::conflict(resume.transfer.originalPath);
}

// The check comes first so that the record is not written over a journal somebody else changed.
// The snapshot follows only after the store accepted the write; if that throws, the snapshot still
// holds the earlier record. Mount records are not mirrored here, so this suits only writes that
// change the transfer alone.
void ContainerVolumeMigrator::VerifiedResume::saveVerifiedResume(const DataTransferRecord& record,
                                                                 VerifiedMountResume& state) {
    requireVerifiedResumeLedger(state);
    volumes_.store_->updateTransfer(record);
    state.transfer = record;
    for (auto& t : state.transfers)
        if (t.operationID == record.operationID) t = record;
}

// Rebuilds the expected paths from the operation ID and the folder, and compares them with the
// recorded ones. For folder /a/Data and operation op1, a restore stages at
// /a/.moorwick-restore-staging-op1 and uses recovery-op1 under the mount root; a migration stages
// at op1 under the mount root and moves the original to /a/.moorwick-migration-backup-Data- plus a
// UUID.
void ContainerVolumeMigrator::VerifiedResume::requireVerifiedResumeTopology(const VerifiedMountResume& resume) const {
    const DataTransferRecord& t = resume.transfer;
    const std::string original = journal_path::standardized(t.originalPath);
    const auto conflict = [&] { return DataOperationSafetyFailure::conflict(original); };
    // Later steps use the recorded strings as they are, so a path that standardizing would alter
    // is refused, not repaired.
    if (original != t.originalPath || t.destinationPath != original) throw conflict();
    if (!t.backupPath || !t.stagingPath) throw conflict();
    // Once another transfer names this one as its predecessor, this one is no longer the one to
    // finish.
    for (const auto& other : resume.transfers)
        if (other.priorOperationID && *other.priorOperationID == t.operationID) throw conflict();
    const std::string backup = journal_path::standardized(*t.backupPath);
    const std::string staging = journal_path::standardized(*t.stagingPath);
    if (backup != *t.backupPath || staging != *t.stagingPath) throw conflict();

    const std::string parent = path_components::parent(original);
    const std::string mounts = journal_path::standardized(volumes_.stagingMountRootPath_);
    const auto isMountPoint = [this](const std::string& p) { return volumes_.isMountPoint_(p); };
    // The two paths swap roles with the direction: in a restore the staging path is a local folder
    // and the backup path a mount point, in a migration it is the reverse.
    if (t.direction == DataTransferRecord::Direction::restore) {
        if (staging != path_components::appending(parent, ".moorwick-restore-staging-" + t.operationID))
            throw conflict();
        if (backup != journal_path::standardized(mounts + "/recovery-" + t.operationID)) throw conflict();
        volumes_.safety_->requireLocalRestoreParent(original, isMountPoint);
    } else {
        if (path_components::parent(backup) != parent) throw conflict();
        const std::string prefix = ".moorwick-migration-backup-" + path_components::lastComponent(original) + "-";
        const std::string name = path_components::lastComponent(backup);
        // The prefix test must stay on the left: it ends the expression for a name shorter than
        // the prefix, for which substr could throw out_of_range.
        if (name.rfind(prefix, 0) != 0 || !uuid_text::isValid(name.substr(prefix.size()))) throw conflict();
        if (staging != journal_path::standardized(mounts + "/" + t.operationID)) throw conflict();
        if (!t.recoveryMountRecord || t.recoveryMountRecord->mountPointPath != original ||
            !sameUUID(t.createdVolumeUUID.value_or(""), t.recoveryMountRecord->volumeUUID))
            throw conflict();
        // Once the volume is over the folder, the folder's policy was proven
        // when it was moved and cannot be read through the volume.
        if (!volumes_.isMountPoint_(original))
            volumes_.safety_->requireExistingMigrationPolicy(original, t.bundleIdentifier);
    }

    const std::set<std::string> ancestors = Volumes::transferAncestors(t, resume.transfers);
    std::optional<ContainerMountRecord> mount;
    for (const auto& m : resume.mounts)
        if (m.mountPointPath == t.originalPath) {
            mount = m;
            break;
        }
    // A listed record for this folder has to equal the one the transfer kept. Either may be
    // absent, because a restore takes the record off the list while the transfer still holds it.
    if (mount && t.recoveryMountRecord && !(*mount == *t.recoveryMountRecord)) throw conflict();
    for (const std::string& path : {original, backup, staging}) {
        volumes_.safety_->requireNoOverlap(path, mount, ancestors, std::nullopt, path);
        volumes_.safety_->requireNoManagedFileSystemAncestor(path);
    }
}

// Identity is checked besides content, so another folder with the same files is still refused.
// With a volume UUID the path is read as a volume's root, without one as a local folder.
void ContainerVolumeMigrator::VerifiedResume::requireVerifiedResumeOriginal(
    const std::string& path, const DataPathIdentity& identity, const TreeCopySnapshot& baseline,
    const std::optional<std::string>& volumeUUID) const {
    if (Volumes::isSymbolicLink(path)) throw DataOperationSafetyFailure::conflict(path);
    if (!identity.matchesFilesystemObject(DataPathIdentity::capture(path, volumeUUID)))
        throw DataOperationSafetyFailure::conflict(path);
    if (volumeUUID)
        TreeCopySession::verifyUnchanged(path, baseline, *volumeUUID, TreeCopyProfile::strictData,
                                         DataTransferVerification::sourceUnchanged);
    else
        TreeCopySession::verifyUnchanged(path, baseline, TreeCopyProfile::strictData,
                                         DataTransferVerification::sourceUnchanged);
}

// An empty result means that the volume could not be proven to be at its automatic place, whatever
// the reason; callers then accept only their own mount points.
std::optional<std::string> ContainerVolumeMigrator::VerifiedResume::verifiedResumeAutomaticPath(
    const std::string& volumeUUID, const VerifiedMountResume& state) const {
    const DataTransferRecord& t = state.transfer;
    std::optional<ContainerMountRecord> record = t.recoveryMountRecord;
    if (!record)
        for (const auto& m : state.mounts)
            if (m.mountPointPath == t.originalPath && sameUUID(m.volumeUUID, volumeUUID)) {
                record = m;
                break;
            }
    if (!record || !sameUUID(record->volumeUUID, volumeUUID)) return std::nullopt;
    // A volume name that leads out of the automatic mount root is never followed.
    const std::string candidate =
        journal_path::standardized(volumes_.automaticMountRootPath_ + "/" + record->volumeName);
    // A volume name Data passes, while a/b fails because its parent is a folder below the root.
    // The root is compared as stored, so it has to be in standardized form already.
    if (path_components::parent(candidate) != volumes_.automaticMountRootPath_) return std::nullopt;
    if (Volumes::isSymbolicLink(candidate) || !volumes_.isMountPoint_(candidate)) return std::nullopt;
    // Another volume of the same name could be mounted here, so the UUID decides and not the path.
    const auto marker = volumes_.volumeUUIDMarker_(candidate);
    if (!marker || !sameUUID(*marker, volumeUUID)) return std::nullopt;
    return candidate;
}

// Three outcomes: the place where the volume is mounted, nothing when it is known but not mounted,
// and an exception when it is somewhere the resume does not expect. The result is spelled as in
// the allowed list, not as the disk query reported it, so callers can compare it with ==.
std::optional<std::string> ContainerVolumeMigrator::VerifiedResume::verifiedResumeVolume(
    const std::string& volumeUUID, const std::vector<std::string>& allowed, const VerifiedMountResume& state) const {
    const DiskUtility::VolumeInfo info = volumes_.disk_->volumeInfo(volumeUUID);
    // The disk query takes time in which the journal may change, so the snapshot is proven again
    // before the answer is used.
    requireVerifiedResumeLedger(state);
    if (ascii_case::lowercased(info.filesystemType.value_or("")) != "apfs" || !info.volumeUUID ||
        !sameUUID(*info.volumeUUID, volumeUUID))
        throw DataOperationSafetyFailure::inspection(volumeUUID);
    if (!info.mountPoint || info.mountPoint->empty()) return std::nullopt;
    const std::string& reported = *info.mountPoint;
    const std::optional<std::string> automatic = verifiedResumeAutomaticPath(volumeUUID, state);
    std::optional<std::string> mounted;
    for (const auto& place : allowed)
        if (DiskUtility::pathsMatch(place, reported)) {
            mounted = place;
            break;
        }
    if (!mounted && automatic && DiskUtility::pathsMatch(*automatic, reported)) mounted = automatic;
    if (!mounted) throw DataOperationSafetyFailure::conflict(reported);
    // The topology check covers only the transfer's three recorded paths, so the automatic place
    // gets its overlap checks here.
    if (mounted == automatic) {
        volumes_.safety_->requireNoOverlap(*mounted, std::nullopt, {}, std::nullopt, std::nullopt);
        volumes_.safety_->requireNoManagedFileSystemAncestor(*mounted);
    }
    volumes_.requireExpectedVolume(volumeUUID, *mounted);
    requireVerifiedResumeLedger(state);
    return mounted;
}

}  // namespace moorwick
