// How far an interrupted verified transfer got: which copy is live, whether
// the local entry already presents the new copy, and whether everything on
// disk is still exactly what the record allows. The decision reads only; the
// resume samples it around its waits and goes on only when both agree.
#include "data/links/DataDirMover.hpp"

#include "core/locks/WriterAdmission.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"
#include "data/links/DataDirMoverSupport.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unistd.h>

namespace moorwick {

namespace {

using data_dir_mover_support::isMountPoint;

using data_dir_mover_support::readLinkText;

std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> result;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        result.push_back(entry.path().filename().string());
    return result;
}

}  // namespace

// Judges the link by the text it holds; a path that is no link, or a text too long for
// readLinkText, gives false. `originallyAt` is for a link moved aside after it was made: its
// relative text still counts from the folder it was made in.
bool DataDirMover::linkPoints(const std::string& link, const std::string& target,
                              const std::optional<std::string>& originallyAt) const {
    const auto text = readLinkText(link);
    if (!text) return false;
    std::string resolved = *text;
    // Example: the text ../ext/Data, made at /a/b/Data and now parked at /a/b/staging/previous, is
    // joined to /a/b and not to /a/b/staging, which would name another place.
    if (text->empty() || text->front() != '/')
        resolved = path_components::appending(path_components::parent(originallyAt ? *originallyAt : link), *text);
    return DataPathTopology::relationship(resolved, target) == DataPathTopology::Relationship::same;
}

// Works in four steps and throws on the first mismatch: the record must be recoverable, the
// journal must hold no rival claim, the entries on disk must fit an allowed stage, and the copies
// must match the recorded identities and, before the switch, the baseline. In the result `source`
// is the old copy and `effective` is where the new copy sits now.
DataDirMover::VerifiedSwitchState DataDirMover::verifiedSwitchState(const DataTransferRecord& record,
                                                                    const TreeCopySnapshot& baseline) {
    using Failure = DataOperationSafetyFailure;
    // ---- Gate
    if (record.mode != DataTransferRecord::Mode::symlink || !record.isVerifiedSwitchRecoverable() ||
        !record.destinationIdentity || !record.backupPath)
        throw Failure::inspection(record.originalPath);
    const std::string original = record.originalPath;
    const std::string backup = *record.backupPath;
    const std::string destination = record.destinationPath;
    const DataDirType type = data_dir_type::fromRawValue(record.dataDirType).value_or(DataDirType::custom);
    const bool restore = record.direction == DataTransferRecord::Direction::restore;
    // No staging path is handled as a plain migration. With one, the direction decides between a
    // restore and a normalization, where the switch replaces only the local link.
    const bool normalization = !restore && record.stagingPath.has_value();
    const auto refuse = [](const std::string& path) { return Failure::conflict(path); };

    if (restore) safety_->requireLocalRestoreParent(original, DataOperationSafety::isMountPoint);
    else safety_->requireNoManagedFileSystemAncestor(original);

    const auto transfers = store_->transfers();
    // A transfer that names this one as its prior was begun on top of it, so this one may no
    // longer be resumed.
    for (const auto& other : transfers)
        if (other.priorOperationID == record.operationID) throw refuse(original);
    const auto ancestors = transferAncestors(record.operationID, transfers);
    // Ancestors are handed to the overlap check below, so each of them must have its data switch
    // complete first.
    for (const auto& other : transfers)
        if (other.operationID != record.operationID && ancestors.count(other.operationID) &&
            !other.isDataSwitchComplete())
            throw refuse(original);
    const auto link = store_->managedLink(original);
    // No managed link is fine. One that exists must come from the prior operation and lead to the
    // copy this transfer reads from, by path and by identity; a record without a prior operation
    // matches no link.
    if (link && (link->operationID != record.priorOperationID ||
                 !link->destinationIdentity.matchesFilesystemObject(record.sourceIdentity) ||
                 link->destinationPath != backup))
        throw refuse(original);
    std::vector<std::string> reserved{original, backup, destination};
    if (record.stagingPath) reserved.push_back(*record.stagingPath);
    std::set<std::string> checked;
    for (const auto& path : reserved) {
        if (!checked.insert(path).second) continue;
        safety_->requireNoOverlap(path, std::nullopt, ancestors,
                                  link ? std::optional<std::string>(link->originalPath) : std::nullopt, path);
    }
    std::optional<DataPathIdentity> localLink;
    if (isSymbolicLink(original)) localLink = DataPathIdentity::capture(original);

    std::string source;
    std::string effective;
    bool switched = false;
    if (!record.stagingPath) {
        // ---- A plain migration
        const std::string expectedBackup = path_components::appending(
            path_components::parent(original),
            DataTransferRecord::migrationBackupName(path_components::lastComponent(original), record.operationID));
        if (backup != expectedBackup || destination == original ||
            path_components::lastComponent(destination) != path_components::lastComponent(original))
            throw refuse(original);
        // The set-aside copy tells the stages apart. Backup and link present: switched. Backup
        // present but nothing at the original: stopped between the two moves, not switched. No
        // backup: nothing moved, and the original is still the source, so it may be neither a link
        // nor a mount point.
        if (entryExists(backup)) {
            source = backup;
            if (entryExists(original)) {
                if (!localLink || !linkPoints(original, destination, std::nullopt)) throw refuse(original);
                switched = true;
            } else {
                // The link sampled a moment ago vanished: it was there, so the switch was made.
                switched = localLink.has_value();
            }
        } else {
            source = original;
            if (localLink || isMountPoint(original)) throw refuse(original);
        }
        effective = destination;
    } else {
        // ---- A restore or a normalization
        const std::string staging = path_components::appending(
            path_components::parent(original),
            (restore ? restoreStagingPrefix : normalizeStagingPrefix) + record.operationID);
        // The staging path is derived from the operation, and the backup must be the very object
        // the transfer read from; a record that says otherwise is refused.
        if (*record.stagingPath != staging || backup == original || !record.backupIdentity ||
            !record.backupIdentity->matchesFilesystemObject(record.sourceIdentity))
            throw refuse(original);
        source = backup;
        const std::string staged = path_components::appending(staging, restore ? stagedDataName : stagedLinkName);
        const std::string previous = path_components::appending(staging, previousEntryName);
        bool decided = false;
        if (restore) {
            if (destination != original) throw refuse(original);
            effective = staged;
            if (!localLink) {
                // A capture that fails leaves the switch undecided. If an entry does stand at the
                // original, the check after this branch refuses it, because it is no link.
                try {
                    if (DataPathIdentity::capture(original).matchesFilesystemObject(*record.destinationIdentity)) {
                        effective = original;
                        switched = true;
                        decided = true;
                    }
                } catch (const std::exception&) {
                }
            }
        } else {
            if (destination == backup || destination == original) throw refuse(original);
            effective = destination;
            if (localLink && linkPoints(original, destination, std::nullopt)) {
                switched = true;
                decided = true;
            }
        }
        // Not switched yet: the original may hold only the old link to the backup, or nothing when
        // that link is already parked.
        if (!decided) {
            if (entryExists(original)) {
                if (!localLink || !linkPoints(original, backup, std::nullopt)) throw refuse(original);
            }
        }
        // ---- The staging folder holds the staged item and the parked link only.
        if (!entryExists(staging)) {
            if (!switched) throw Failure::inspection(staging);
        } else {
            if (!existingDirectory(staging) || isSymbolicLink(staging) || isMountPoint(staging)) throw refuse(staging);
            const auto inside = names(staging);
            const std::string stagedName = restore ? stagedDataName : stagedLinkName;
            for (const auto& name : inside)
                if (name != stagedName && name != previousEntryName) throw refuse(staging);
            const auto has = [&](const std::string& name) {
                return std::find(inside.begin(), inside.end(), name) != inside.end();
            };
            // The switch takes the staged item out of the folder, so finding it there still
            // contradicts a finished switch.
            if (switched && has(stagedName)) throw refuse(staging);
            // The parked link came from the original, so its relative text counts from there.
            // Before the switch it cannot be both parked and still in place.
            if (has(previousEntryName) &&
                (!linkPoints(previous, backup, original) || (localLink && !switched)))
                throw refuse(previous);
            if (normalization && has(stagedLinkName) && !linkPoints(staged, destination, std::nullopt))
                throw refuse(staging);
        }
    }

    // ---- Final verification of the new copy and, unless gone, the old one.
    if (isSymbolicLink(effective) || (restore && isMountPoint(effective))) throw refuse(effective);
    if (!DataPathIdentity::capture(effective).matchesFilesystemObject(*record.destinationIdentity))
        throw refuse(effective);
    const TreeCopySnapshot& snapshot = baseline;
    // After a switched restore the local copy is live and the external one may already be gone, so
    // the source and the markers are not looked at.
    if (!(restore && switched)) {
        if (isSymbolicLink(source)) throw refuse(source);
        if (!DataPathIdentity::capture(source).matchesFilesystemObject(record.sourceIdentity)) throw refuse(source);
        // Content is compared with the baseline only before the switch. Afterwards the new copy is
        // the one in use and may rightly differ, and the old one needs only its identity.
        if (!switched) {
            // In a plain migration the source is the local folder, which may carry no marker; with
            // a staging path it is the external copy, which may carry the one belonging to this
            // link.
            requireMarker(source, original, type, record.stagingPath.has_value());
            if (record.sourceIdentity.volumeUUID)
                TreeCopySession::verifyUnchanged(source, snapshot, *record.sourceIdentity.volumeUUID,
                                                 TreeCopyProfile::strictData, DataTransferVerification::retainedCopy);
            else
                TreeCopySession::verifyUnchanged(source, snapshot, TreeCopyProfile::strictData,
                                                 DataTransferVerification::retainedCopy);
        }
        if (!restore) requireMarker(effective, original, type, true);
    }
    if (!switched)
        TreeCopySession::verifiedCopySnapshot(effective, snapshot, TreeCopyProfile::strictData,
                                              DataTransferVerification::copyResult);
    return VerifiedSwitchState{source, effective, switched, localLink};
}

// Clears what a finished switch leaves in the staging folder. A missing folder counts as done, so
// the call can be repeated after an interruption between its steps.
void DataDirMover::finishRecoveredStaging(const std::string& staging, const std::string& source,
                                          const std::string& original) {
    if (!entryExists(staging)) return;
    const auto inside = names(staging);
    // All names are checked before anything is removed: a single unknown one stops the cleanup
    // with the folder untouched.
    for (const auto& name : inside)
        if (name != previousEntryName) throw DataOperationSafetyFailure::conflict(staging);
    if (!inside.empty()) {
        const std::string previous = path_components::appending(staging, previousEntryName);
        WriterAdmission::recheck(journalDirectory());
        if (!linkPoints(previous, source, original) || files::unlink(previous.c_str()) != 0)
            throw DataOperationSafetyFailure::conflict(previous);
    }
    WriterAdmission::recheck(journalDirectory());
    // rmdir takes only an empty folder, so an entry that appeared since the listing makes this
    // fail instead of being deleted with it.
    if (::rmdir(staging.c_str()) != 0) throw posixError(errno ? errno : EIO, staging);
}

}  // namespace moorwick
