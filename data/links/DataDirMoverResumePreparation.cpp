// An interrupted copy of a link-mode transfer: the proof that it may still be
// continued or undone, its promotion when the copy turns out complete, its
// publication at the destination, and the restart that throws it away and
// runs the same transfer again under the same operation identifier.
#include "data/links/DataDirMover.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/fs/DataTreeRelocator.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/CustomDirConfig.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "data/links/DataDirMoverSupport.hpp"
#include "platform/portable/TextKey.hpp"

#include <algorithm>

namespace moorwick {

namespace {

namespace pc = path_components;
using Failure = DataOperationSafetyFailure;

using data_dir_mover_support::decodeSnapshot;

// A raw value this build does not recognise becomes custom instead of stopping the recovery, so
// the marker, the link metadata and a restarted item can all carry custom for such a record.
DataDirType recordedType(const DataTransferRecord& record) {
    return data_dir_type::fromRawValue(record.dataDirType).value_or(DataDirType::custom);
}

}  // namespace

// Returns activePath, the place of the data in use, once the record, the original path and the
// source object agree; a mismatch throws before the caller changes anything. verifyContents also
// compares the source tree with its baseline. checkLedger is false when the undo hands this proof
// to the store as the callback that ends the record.
std::string DataDirMover::preparationSource(const DataTransferRecord& record, bool verifyContents, bool checkLedger) {
    const std::string& originalPath = record.originalPath;
    // Without its contents read it also names the original of a switch
    // being withdrawn: back at its path, never linked; or, for a restore
    // whose switch was never declared, still behind its link.
    const bool restoreBeforeSwitch = record.direction == DataTransferRecord::Direction::restore &&
                                     record.phase != DataTransferRecord::Phase::switching &&
                                     !record.isDataSwitchComplete() && !record.rollbackCompletedAt &&
                                     isSymbolicLink(originalPath);
    // A withdrawn switch is accepted only without content verification and with a baseline
    // recorded. With verifyContents true, isPreparationRecoverable alone decides.
    const bool withdrawn = !verifyContents && record.baseline &&
                           (restoreBeforeSwitch || unswitchedOriginal(record) == std::optional<std::string>(originalPath));
    if (record.mode != DataTransferRecord::Mode::symlink || !(record.isPreparationRecoverable() || withdrawn))
        throw Failure::conflict(originalPath);
    // The caller's record must equal the stored one in full, so a copy held across an
    // updateTransfer no longer passes. Callers therefore run this proof before they write their
    // own changes to the journal.
    if (checkLedger) {
        const auto stored = store_->transfer(record.operationID);
        if (!stored || !(*stored == record)) throw Failure::conflict(originalPath);
        // A later transfer that names this one as its predecessor already builds on its outcome,
        // so this one may no longer be continued or undone.
        const auto transfers = store_->transfers();
        if (std::any_of(transfers.begin(), transfers.end(),
                        [&](const DataTransferRecord& other) { return other.priorOperationID == record.operationID; }))
            throw Failure::conflict(originalPath);
    }
    const std::string original = originalPath;
    const std::string source = record.activePath;
    if (isSymbolicLink(source)) throw Failure::conflict(source);
    if (source == original && DataOperationSafety::isMountPoint(source)) throw Failure::conflict(source);
    // The path alone proves nothing: a folder deleted and recreated under the same name is a
    // different filesystem object and is refused here.
    if (!DataPathIdentity::capture(source).matchesFilesystemObject(record.sourceIdentity))
        throw Failure::conflict(source);

    // True when the data still sits at its original path. Otherwise, for a restore or a move of
    // data already kept elsewhere, the original path may only hold a link to the source or nothing
    // at all.
    const bool inPlaceMigration = record.direction == DataTransferRecord::Direction::migrate && source == original;
    if (inPlaceMigration) {
        // An entry at the backup path means the original may already have been set aside, which is
        // past the point where a preparation can be handled.
        if (!record.backupPath || entryExists(*record.backupPath)) throw Failure::conflict(originalPath);
    } else {
        const bool linked = isSymbolicLink(original);
        if (linked && !linkPoints(original, source, std::nullopt)) throw Failure::conflict(originalPath);
        if (!linked && entryExists(original)) throw Failure::conflict(originalPath);
        // With the link missing, the journal has to vouch for it: its managed link must come from
        // the prior operation and name this same source, by path and by identity. Without a prior
        // operation the comparison is against an empty identifier.
        if (!linked && checkLedger) {
            const auto link = store_->managedLink(original);
            if (!link || link->operationID != record.priorOperationID.value_or("") ||
                link->destinationPath != source || !link->destinationIdentity.matchesFilesystemObject(record.sourceIdentity))
                throw Failure::conflict(originalPath);
        }
    }
    // A transfer stopped before its baseline was recorded passes without a content check, since
    // there is nothing to compare with.
    if (verifyContents && record.sourceBaseline) {
        const TreeCopySnapshot baseline = decodeSnapshot(*record.sourceBaseline);
        if (record.sourceIdentity.volumeUUID)
            TreeCopySession::verifyUnchanged(source, baseline, *record.sourceIdentity.volumeUUID,
                                             TreeCopyProfile::strictData, DataTransferVerification::retainedCopy);
        else
            TreeCopySession::verifyUnchanged(source, baseline, TreeCopyProfile::strictData,
                                             DataTransferVerification::retainedCopy);
    }
    return source;
}

// Can be run again after an interruption. If the preparation still exists, it is proven and
// renamed; if it is gone, an earlier run may have renamed it, and the identity check at the
// destination decides. Restores and transfers without a preparation path return untouched.
void DataDirMover::publishVerifiedPreparation(const DataTransferRecord& record, const TreeCopySnapshot& baseline) {
    if (record.direction != DataTransferRecord::Direction::migrate || !record.preparationPath) return;
    // A copy root that was never recorded cannot be told from a stranger's folder.
    if (!record.destinationIdentity) throw Failure::inspection(*record.preparationPath);
    const std::string preparation = *record.preparationPath;
    const std::string destination = record.destinationPath;
    const std::string original = record.originalPath;

    if (entryExists(preparation)) {
        // What counts as unchanged depends on the staging folder. With one, the original must
        // already be a link to the backup; without one, the original must not be a link yet.
        bool originalChanged;
        if (record.stagingPath)
            originalChanged = !(record.backupPath && isSymbolicLink(original) &&
                                linkPoints(original, *record.backupPath, std::nullopt));
        else
            originalChanged = isSymbolicLink(original);
        const bool destinationTaken = entryExists(destination);
        if (originalChanged || destinationTaken || !record.preparationParentIdentity)
            throw Failure::conflict(destination);
        const std::string parent = pc::parent(preparation);
        if (!DataPathIdentity::capture(parent).matchesFilesystemObject(*record.preparationParentIdentity))
            throw Failure::conflict(parent);
        if (!DataPathIdentity::capture(preparation).matchesFilesystemObject(*record.destinationIdentity))
            throw Failure::conflict(preparation);
        // Called for its exception only; the returned snapshot is not needed.
        TreeCopySession::verifiedCopySnapshot(preparation, baseline, TreeCopyProfile::strictData,
                                              DataTransferVerification::copyResult);
        // The copy is flushed before the rename, so that a crash cannot leave the final name on
        // contents that never reached the disk.
        syncTree(preparation);
        WriterAdmission::recheck(journalDirectory());
        DataTreeRelocator::move(preparation, destination);
        synchronizeParentOf(destination);
        faultPoint("datamover.publish.renamed");
    }

    // Reached with or without the rename above. A rename within a volume keeps the object's
    // identity, so the value recorded for the preparation also proves the destination.
    if (!DataPathIdentity::capture(destination).matchesFilesystemObject(*record.destinationIdentity))
        throw Failure::conflict(destination);
    // The original already leads to the destination, so the switch has happened and nothing is
    // left to publish.
    if (isSymbolicLink(original) && linkPoints(original, destination, std::nullopt)) return;
    if (entryExists(markerPath(destination))) return;
    const DataDirType type = recordedType(record);
    requireMarker(destination, original, type, true);
    try {
        writeManagedLinkMetadata(original, destination, type);
        // Comes after the marker and link metadata, so that the root's recorded metadata is
        // applied over whatever those writes changed on it.
        TreeCopySession::applyRootMetadata(destination, baseline, TreeCopySession::OwnershipRole::destination,
                                           TreeCopyProfile::strictData);
    } catch (const DataDirError& error) {
        // Callers see one failure case for this whole step: an error that already has it passes
        // through unwrapped, others are wrapped in it.
        if (error.failureCase() == DataDirError::Case::metadataWriteFailed) throw;
        throw DataDirError::metadataWriteFailed(error);
    } catch (const std::exception& error) {
        throw DataDirError::metadataWriteFailed(error);
    }
    syncTree(destination);
    faultPoint("datamover.publish.marked");
}

// An empty result means the copy cannot be promoted and a restart is the way on; an exception
// means something is not what the journal recorded. A record with a removal baseline is turned
// away because its copy may already be partly deleted.
std::optional<DataTransferRecord> DataDirMover::promoteCompletePreparation(const DataTransferRecord& record) {
    if (!record.sourceBaseline || !record.destinationIdentity || record.preparationRemovalBaseline ||
        !record.preparationPath || !record.preparationParentIdentity)
        return std::nullopt;
    const std::string source = preparationSource(record, true, true);
    const std::string preparation = *record.preparationPath;
    if (!entryExists(preparation)) return std::nullopt;
    if (!DataPathIdentity::capture(preparation).matchesFilesystemObject(*record.destinationIdentity))
        throw Failure::conflict(preparation);
    const std::string parent = pc::parent(preparation);
    if (!DataPathIdentity::capture(parent).matchesFilesystemObject(*record.preparationParentIdentity))
        throw Failure::conflict(parent);
    const TreeCopySnapshot baseline = decodeSnapshot(*record.sourceBaseline);
    const auto rescan = [&] {
        TreeCopySession::verifiedCopySnapshot(preparation, baseline, TreeCopyProfile::strictData,
                                              DataTransferVerification::copyResult);
    };
    try {
        rescan();
    } catch (const Error& error) {
        // A cancellation must not be taken for an incomplete copy, or stopping the check would
        // lead to the copy being thrown away.
        if (CancellationError::matches(error)) throw;
        // Only part of the copy was written: a restart, not a failure.
        return std::nullopt;
    }
    safety_->requireNoKnownWriters(source, record.bundleIdentifier, false, {},
                                   DataOperationSafety::ProcessInspectionMode::writers);
    // Source and copy are proven again because either may have changed during the first scan and
    // the writer check. This rescan is outside the try block: a copy that was complete a moment
    // ago and now differs is an error, not a reason to restart.
    preparationSource(record, true, true);
    rescan();
    // Flushed before the journal calls the copy verified, so the record never promises more than
    // the disk holds.
    syncTree(preparation);
    DataTransferRecord promoted = record;
    promoted.baseline = record.sourceBaseline;
    promoted.phase = DataTransferRecord::Phase::verified;
    promoted.recoverableReason.reset();
    store_->updateTransfer(promoted);
    faultPoint("datamover.resume.promoted");
    // Callers must go on with this record; the one they passed in no longer equals the stored one.
    return promoted;
}

std::optional<std::string> DataDirMover::restartPreparation(const DataTransferRecord& record,
                                                            const ProgressHandler& progressHandler) {
    // Held until the function returns, covering both the undo and the new attempt.
    const auto claim = claimCompleting(record.originalPath);
    // The undo puts back the holding folder's time: the new attempt journals
    // the time it had before the first one began.
    cancelPreparation(record, false);

    DataDirItem item;
    item.name = pc::lastComponent(record.originalPath);
    item.path = record.originalPath;
    item.type = recordedType(record);
    item.priority = DataDirPriority::recommended;
    item.associatedAppName = record.appName;
    item.associatedBundleIdentifier = record.bundleIdentifier;
    item.status = textKey("本地");
    item.isMigratable = true;
    item.weChatExpectedMemberCount = 2;
    // Taken from the settings as saved now, not from the record: true when no saved configuration
    // matches this pair of paths.
    item.managesExternalSlotDirectory = !CustomDirConfig::matchesSavedConfig(
        record.originalPath, record.destinationPath, std::nullopt, UserDefaults::standard());

    std::string operationID;
    if (record.direction == DataTransferRecord::Direction::restore) {
        operationID = restoreRetainingOriginal(item, progressHandler, record.operationID);
    } else if (record.activePath == record.originalPath) {
        // Takes the folder that will contain the copy, not the copy's own path: /Volumes/A/Data is
        // passed as /Volumes/A.
        operationID = migrateRetainingOriginal(item, pc::parent(record.destinationPath), std::nullopt, progressHandler,
                                               record.operationID);
    } else {
        const auto normalized = normalizeRetainingOriginal(record.originalPath, record.activePath,
                                                           record.destinationPath, "", std::nullopt, progressHandler,
                                                           record.operationID);
        // Without an operation identifier there is no finished transfer to clean up after.
        if (!normalized) return std::nullopt;
        operationID = *normalized;
    }
    // Only the identifier comes from the new attempt; the other fields, phase included, are still
    // those of the interrupted record.
    DataTransferRecord finished = record;
    finished.operationID = operationID;
    return closingCleanup(finished, progressHandler);
}

}  // namespace moorwick
