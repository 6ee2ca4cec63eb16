// The verified restore of a linked data folder: the external tree is copied
// into a hidden staging folder beside the local path, proven, and swapped in
// for the link in one guarded switch. The external folder is never written
// or removed here: it stays as the restore's retained copy.
#include "data/links/DataDirMover.hpp"

#include "core/fs/MadeFolderMark.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "data/links/DataDirMoverSupport.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace moorwick {

namespace {

using volume_facts::standardized;

// Whether a migration's recorded copy is the external object found now. The
// device number may change with a remount; the volume UUID decides when both
// sides know it.
bool sameExternalObject(const DataPathIdentity& recorded, const DataPathIdentity& found) {
    if (!recorded.device || !recorded.inode || !found.device || !found.inode) return false;
    if (*recorded.inode == 0 || *found.inode == 0 || *recorded.inode != *found.inode) return false;
    if (recorded.volumeUUID && found.volumeUUID)
        return !recorded.volumeUUID->empty() &&
               ascii_case::uppercased(*recorded.volumeUUID) == ascii_case::uppercased(*found.volumeUUID);
    return *recorded.device == *found.device;
}

using data_dir_mover_support::readLinkText;

}  // namespace

struct DataDirMover::RestorePreflight {
    // The restore that already brought this very folder back: nothing more to do.
    std::optional<std::string> alreadyRestored;
    std::optional<std::string> bundleIdentifier;
    std::string local;
    std::string parent;
    std::string external;
    // The local link as found (none: the link is gone and the journal names the external copy).
    std::optional<DataPathIdentity> expectedLink;
    DataPathIdentity externalIdentity;
    std::optional<std::string> priorOperationID;
};

DataDirMover::RestorePreflight DataDirMover::preflightRestore(const DataDirItem& item,
                                                              const ProgressHandler& progressHandler) {
    using Failure = DataOperationSafetyFailure;
    RestorePreflight p;
    p.bundleIdentifier = launchIdentifier(item);
    if (auto progress = DataTransferSession::progress()) {
        progress->setDirectory(item.path, false);
        progress->withLockedState([](DataTransferProgress::Snapshot& state, const DataTransferProgress::Clock&) {
            state.tracksEntrySwitchBoundaries = true;
        });
    }
    if (progressHandler) {
        FileCopyProgress report;
        report.currentFile = localized("正在准备数据操作");
        report.showsByteProgress = false;
        report.stage = DataTransferStage::preparing;
        progressHandler(report);
    }
    p.local = standardized(item.path);
    p.parent = path_components::parent(p.local);
    const std::string& local = p.local;
    const std::string& parent = p.parent;
    finishUnstartedRestoreIfNeeded(local);
    const auto link = store_->managedLink(local);
    const auto transfers = store_->transfers();
    const bool localIsLink = isSymbolicLink(local);

    // A folder this very restore already brought back is not restored again.
    if (!localIsLink && !link) {
        for (auto it = transfers.rbegin(); it != transfers.rend(); ++it) {
            if (it->direction != DataTransferRecord::Direction::restore || it->originalPath != local ||
                !it->isDataSwitchComplete())
                continue;
            try {
                if (it->destinationIdentity &&
                    it->destinationIdentity->matchesFilesystemObject(DataPathIdentity::capture(local)))
                    p.alreadyRestored = it->operationID;
                if (p.alreadyRestored) return p;
            } catch (const std::exception&) {
            }
            break;
        }
    }

    std::string& external = p.external;
    std::optional<DataPathIdentity>& expectedLink = p.expectedLink;
    if (!localIsLink) {
        if (!link || entryExists(local)) throw DataDirError::notASymlink(local);
        external = standardized(link->destinationPath);
    } else {
        expectedLink = DataPathIdentity::capture(local);
        if (!link) {
            if (const auto text = readLinkText(local)) {
                const std::string target =
                    standardized(text->front() == '/' ? *text : path_components::appending(parent, *text));
                if (DataDirItem::isSandboxHomeEntryLink(local, target)) throw DataDirError::sandboxSystemLink(local);
            }
        }
        external = standardized(path_components::resolvingSymlinks(local));
    }
    if (!link && DataDirItem::isSandboxHomeEntryLink(local, external)) throw DataDirError::sandboxSystemLink(local);
    struct stat status {};
    if (::stat(external.c_str(), &status) != 0 || isSymbolicLink(external)) throw DataDirError::externalNotFound(external);
    p.externalIdentity = DataPathIdentity::capture(external);
    const DataPathIdentity& externalIdentity = p.externalIdentity;
    if (link && (DataPathTopology::relationship(link->destinationPath, external) != DataPathTopology::Relationship::same ||
                 !link->destinationIdentity.matchesFilesystemObject(externalIdentity)))
        throw Failure::conflict(external);
    requireMarker(external, local, item.type, true);

    std::optional<std::string>& priorOperationID = p.priorOperationID;
    if (link) {
        priorOperationID = link->operationID;
    } else {
        for (auto it = transfers.rbegin(); it != transfers.rend(); ++it) {
            if (it->direction == DataTransferRecord::Direction::migrate && it->originalPath == local &&
                it->destinationIdentity && sameExternalObject(*it->destinationIdentity, externalIdentity)) {
                priorOperationID = it->operationID;
                break;
            }
        }
    }
    const std::set<std::string> owned =
        priorOperationID ? transferAncestors(*priorOperationID, transfers) : std::set<std::string>{};
    const std::optional<std::string> ownedLinkPath =
        link ? std::optional<std::string>(link->originalPath) : std::nullopt;
    safety_->requireNoOverlap(local, std::nullopt, owned, ownedLinkPath, std::nullopt);
    safety_->requireNoOverlap(external, std::nullopt, owned, ownedLinkPath, std::nullopt);
    safety_->requireLocalRestoreParent(local, DataOperationSafety::isMountPoint);
    safety_->requireNoKnownWriters(external, p.bundleIdentifier, false, {},
                                   DataOperationSafety::ProcessInspectionMode::writers);
    return p;
}

void DataDirMover::copyAndSwitchRestore(const DataDirItem& item, DataTransferRecord& record, const RestorePreflight& p,
                                        const std::string& staging, const std::string& copyPath,
                                        const ProgressHandler& progressHandler) {
    using Failure = DataOperationSafetyFailure;
    const std::string& local = p.local;
    const std::string& parent = p.parent;
    const std::string& external = p.external;
    const DataPathIdentity& externalIdentity = p.externalIdentity;
    const std::optional<DataPathIdentity>& expectedLink = p.expectedLink;
    // The record is read back from the journal below: the identifier is held apart.
    const std::string operationID = record.operationID;
    // ---- Staging: its parent and name are journaled with the intent; it is
    // made marked as this transfer's, so that a kill before its identity
    // reaches the journal leaves a folder the undo can tell from any other.
    made_folder_mark::make(staging, 0777);
    faultPoint("datamover.restore.stagingMade");
    synchronize(parent);
    record.stagingIdentity = DataPathIdentity::capture(staging);
    store_->updateTransfer(record);
    made_folder_mark::clear(staging);
    faultPoint("datamover.restore.stagingCreated");
    record.phase = DataTransferRecord::Phase::copying;
    store_->updateTransfer(record);
    faultPoint("datamover.restore.copying");

    // ---- Copy
    const TreeCopySnapshot snapshot = copy(external, copyPath, local, operationID, false, progressHandler);
    if (auto stored = store_->transfer(operationID)) record = *stored;
    faultPoint("datamover.restore.copied");

    // ---- Re-check and verify after the waits.
    // The external copy's writers, identity and marker are looked at on its
    // own thread, right before its check: the local copy's proof needs none.
    TreeCopySession::verifySourceAndCopy(external, copyPath, snapshot, TreeCopyProfile::strictData, [&] {
        safety_->requireNoKnownWriters(external, record.bundleIdentifier, false, {},
                                       DataOperationSafety::ProcessInspectionMode::writers);
        if (!DataPathIdentity::capture(external).matchesFilesystemObject(externalIdentity))
            throw Failure::conflict(external);
        requireMarker(external, local, item.type, true);
    });
    record.baseline = baseline_file::verifiedForm(snapshot, record.sourceBaseline);
    record.phase = DataTransferRecord::Phase::verified;
    store_->updateTransfer(record);
    faultPoint("datamover.restore.verified");

    // ---- Switch
    safety_->requireLocalRestoreParent(local, DataOperationSafety::isMountPoint);
    // The copy's root must be the object the copy recorded; a record
    // without that identity proves nothing and is no pass.
    if (!record.destinationIdentity) throw Failure::inspection(copyPath);
    // From here the switch runs to its end: a cancel that comes now is
    // answered once the folder is back, never halfway.
    TaskContextScope uninterrupted(TaskContext::uncancellable());
    if (auto progress = DataTransferSession::progress()) {
        progress->withLockedState([](DataTransferProgress::Snapshot& state, const DataTransferProgress::Clock&) {
            state.tracksEntrySwitchBoundaries = true;
            state.hasEnteredEntrySwitch = true;
            state.unitFraction = std::max(state.unitFraction, 0.88);
        });
    }
    switchEntry(local, expectedLink, copyPath, staging, [&] {
        // The link is parked: nothing writes to the external copy through
        // the folder any more. A write made since the verification would
        // otherwise live on in the retained copy alone, so the external copy
        // is checked once more before the switch is declared; a change puts
        // the link back and refuses the restore.
        faultPoint("datamover.restore.linkParked");
        if (record.sourceIdentity.volumeUUID)
            TreeCopySession::verifyUnchanged(external, snapshot, *record.sourceIdentity.volumeUUID,
                                             TreeCopyProfile::strictData, DataTransferVerification::sourceUnchanged);
        else
            TreeCopySession::verifyUnchanged(external, snapshot, TreeCopyProfile::strictData,
                                             DataTransferVerification::sourceUnchanged);
        store_->beginRestore(record, std::nullopt);
        record.phase = DataTransferRecord::Phase::switching;
        faultPoint("datamover.restore.switching");
        if (!DataPathIdentity::capture(copyPath).matchesFilesystemObject(*record.destinationIdentity))
            throw Failure::conflict(copyPath);
    });
    faultPoint("datamover.restore.switched");
    record.activePath = local;
    syncTree(local);
    store_->updateTransfer(record);
    faultPoint("datamover.restore.recorded");
    store_->finalizeTransfer(operationID, *record.baseline);
    faultPoint("datamover.restore.finalized");
}

std::string DataDirMover::restoreRetainingOriginal(const DataDirItem& item, const ProgressHandler& progressHandler,
                                                   const std::optional<std::string>& reusingOperationID) {
    // A file proven unchanged since this move hashed it is not read again.
    content_digest_memo::Scope rememberedDigests;
    // ---- Resolution and preflight: nothing is written.
    const RestorePreflight p = preflightRestore(item, progressHandler);
    if (p.alreadyRestored) return *p.alreadyRestored;
    const std::string& local = p.local;
    const std::string& parent = p.parent;
    const std::string& external = p.external;
    const DataPathIdentity& externalIdentity = p.externalIdentity;

    // ---- Intent
    const std::string operationID =
        reusingOperationID ? uuid_text::canonical(*reusingOperationID) : uuid_text::random();
    const std::string staging = path_components::appending(parent, restoreStagingPrefix + operationID);
    const std::string copyPath = path_components::appending(staging, stagedDataName);

    DataTransferRecord record;
    record.operationID = operationID;
    record.migrationTaskID = MigrationExecution::dataTaskID();
    record.mode = DataTransferRecord::Mode::symlink;
    record.direction = DataTransferRecord::Direction::restore;
    record.sourceID = local;
    record.appName = item.associatedAppName.value_or(item.name);
    record.bundleIdentifier = p.bundleIdentifier;
    record.dataDirType = data_dir_type::rawValue(item.type);
    record.originalPath = local;
    record.activePath = external;
    record.destinationPath = local;
    record.backupPath = external;
    record.stagingPath = staging;
    record.sourceIdentity = externalIdentity;
    record.backupIdentity = externalIdentity;
    record.priorOperationID = p.priorOperationID;
    record.createdAt = plist::now();
    record.policyVersion = 1;
    record.phase = DataTransferRecord::Phase::preparing;
    record.preparationPath = copyPath;
    record.stagingParentIdentity = DataPathIdentity::capture(parent);
    record.holdingFolderModifiedAt = holding_folder_time::read(parent);
    store_->beginTransfer(record);
    const data_dir_mover_support::HoldingFolderTimeKept holdingFolderTime(record);
    insertRunning(RunningSet::restores, operationID);
    struct Leave {
        DataDirMover& mover;
        const std::string& id;
        ~Leave() { mover.eraseRunning(RunningSet::restores, id); }
    } leave{*this, operationID};
    faultPoint("datamover.restore.intent");

    try {
        copyAndSwitchRestore(item, record, p, staging, copyPath, progressHandler);
    } catch (...) {
        const auto error = restatedForPulledDrive(record, std::current_exception());
        // The person's cancel ends here, as a cancel, not as the failure of
        // the step it stopped; a pass that was finishing an interrupted
        // transfer leaves it for the next one.
        const auto cancellation = reusingOperationID ? std::nullopt : carriedCancellation(error);
        if (removeUnstartedRestoreIntentIfSafe(record)) std::rethrow_exception(cancellation.value_or(error));
        if (cancellation && withdrawCancelledTransfer(record, *cancellation)) std::rethrow_exception(*cancellation);
        // Refused before the switch: the local copy is withdrawn at once and
        // the folder stays behind its link, as the user was told.
        if (const auto stored = store_->transfer(operationID);
            stored && !reusingOperationID && refusedBeforeSwitch(error, *stored))
            withdrawRefusedRestore(*stored, error);
        recordFailure(record, error);
    }

    invalidateSizeCache(local);
    invalidateSizeCache(external);
    return operationID;
}

}  // namespace moorwick
