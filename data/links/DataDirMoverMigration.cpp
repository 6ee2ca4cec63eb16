// The verified migration of one data folder to its external place: guards,
// intent, copy into a hidden staging copy, proof, publication, the original
// moved aside and the link. Nothing is deleted here; the original stays as the
// retained copy, and a failure leaves everything where it was for the resume.
#include "data/links/DataDirMover.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/fs/DataTreeRelocator.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "data/model/CustomDirConfig.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "data/links/DataDirMoverSupport.hpp"
#include "platform/files/ContentDigestMemo.hpp"

#include <algorithm>
#include <cerrno>

namespace moorwick {

namespace {

using volume_facts::standardized;

using data_dir_mover_support::isMountPoint;

FileCopyProgress stageReport(const char* text, DataTransferStage stage, int64_t bytes) {
    FileCopyProgress report;
    report.copiedBytes = bytes;
    report.totalBytes = bytes;
    report.currentFile = localized(text);
    report.showsByteProgress = false;
    report.stage = stage;
    return report;
}

// The entry switch of a tracked job starts here: the job's bar never goes
// back below it.
void enterEntrySwitch() {
    if (auto progress = DataTransferSession::progress()) {
        progress->withLockedState([](DataTransferProgress::Snapshot& state, const DataTransferProgress::Clock&) {
            state.tracksEntrySwitchBoundaries = true;
            state.hasEnteredEntrySwitch = true;
            state.unitFraction = std::max(state.unitFraction, 0.88);
        });
    }
}

void trackDirectory(const std::string& path) {
    if (auto progress = DataTransferSession::progress()) {
        progress->setDirectory(path, false);
        progress->withLockedState([](DataTransferProgress::Snapshot& state, const DataTransferProgress::Clock&) {
            state.tracksEntrySwitchBoundaries = true;
        });
    }
}

DataOperationSafetyFailure markerOverlap(const std::string& marker) { return DataOperationSafetyFailure::conflict(marker); }

// Whether a copy failed because a call its file system does not support was
// needed: no retry on the same drive can go further.
bool destinationCannotHold(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& failure) {
        for (const Error* at = &failure; at; at = at->underlying())
            if (at->isPosix(ENOTSUP) || at->isPosix(EOPNOTSUPP)) return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

TreeCopySnapshot DataDirMover::copy(const std::string& from, const std::string& to, const std::string& finalDestination,
                                    const std::optional<std::string>& operationID, bool verifyDestinationAfterCopy,
                                    const ProgressHandler& progress, const CopyCheck& checkBeforeSwitch) {
    TreeCopySession session(TreeCopyProfile::strictData);
    TreeCopySession::CopyOptions options;
    options.excludingRootEntries = {managedLinkMarkerFileName};
    options.finalDestination = finalDestination;
    options.validateRelocatedLinks = true;
    options.separatesExternalFileHardlinks = false;
    options.verifySourceAfterCopy = false;
    options.verifyDestinationAfterCopy = verifyDestinationAfterCopy;
    // The checks before the switch take the digests of this reading.
    options.readBackWhileCopying = true;
    // The copy hashes the source as it reads it. The record holds the
    // scanned baseline before the first node is made (an interrupted copy is
    // proven against it and the unchanged source when the move resumes), and
    // its digests once the copy has read every file, before anything trusts
    // the copy.
    options.hashSourceWhileCopying = true;
    if (operationID) {
        options.scannedHandler = [&](const TreeCopySnapshot& snapshot) {
            const auto parentIdentity = DataPathIdentity::capture(path_components::parent(standardized(to)));
            store_->prepareCopy(*operationID, standardized(to), parentIdentity, snapshot);
            faultPoint("datamover.copy.prepared");
        };
        options.preparedHandler = [&](const TreeCopySnapshot& snapshot) {
            store_->completeCopyBaseline(*operationID, snapshot);
        };
        options.destinationCreatedHandler = [&](const DataPathIdentity& identity) {
            store_->claimCopyDestination(*operationID, identity);
            faultPoint("datamover.copy.claimed");
        };
    }
    options.progressHandler = progress;
    // The check's own failure is not the copy's: it is held until the copy
    // is done and leaves as it was thrown.
    std::exception_ptr checkFailure;
    if (checkBeforeSwitch) options.checkBesideForcedWrite(checkBeforeSwitch, checkFailure);
    TreeCopySnapshot snapshot;
    try {
        snapshot = session.copy(from, to, options);
    } catch (const std::exception& error) {
        throw DataDirError::copyFailed(error);
    }
    if (checkFailure) std::rethrow_exception(checkFailure);
    return snapshot;
}

std::string DataDirMover::migrateRetainingOriginal(const DataDirItem& item, const std::string& to,
                                                   const std::optional<std::string>& expectedRoot,
                                                   const ProgressHandler& progressHandler,
                                                   const std::optional<std::string>& reusingOperationID) {
    // A file proven unchanged since this move hashed it is not read again.
    content_digest_memo::Scope rememberedDigests;
    // ---- Entry
    const auto bundleIdentifier = launchIdentifier(item);
    trackDirectory(item.path);
    if (progressHandler) progressHandler(stageReport("正在准备数据操作", DataTransferStage::preparing, 0));

    // ---- Guards before the intent: nothing is written when one refuses.
    const std::string source = standardized(item.path);
    const std::string target = standardized(to);
    const std::string destination = standardized(path_components::appending(target, path_components::lastComponent(source)));
    const std::optional<DataDirType> toolSourceType =
        reusingOperationID ? std::nullopt : std::optional<DataDirType>(item.type);
    safety_->requireToolDirectoryParent(source, toolSourceType, DataOperationSafety::isMountPoint);
    requirePolicy(item);
    if (isSymbolicLink(source)) throw DataDirError::destinationExists(source);
    if (isMountPoint(source)) throw DataOperationSafetyFailure::conflict(source);
    if (entryExists(destination)) throw DataDirError::destinationExists(destination);
    requireDataFolderFileSystem(target);
    const std::string sourceMarker = markerPath(source);
    if (entryExists(sourceMarker)) throw DataDirError::metadataWriteFailed(markerOverlap(sourceMarker));
    const auto restoreLineage = completedRestoreLineage(source);
    std::set<std::string> ownedTransfers;
    for (const auto& restore : restoreLineage) ownedTransfers.insert(restore.operationID);

    safety_->requirePolicy(source);
    safety_->requireNoOverlap(source, std::nullopt, ownedTransfers, std::nullopt, std::nullopt);
    if (expectedRoot) {
        if (DataPathTopology::overlaps(DataPathTopology::relationship(source, standardized(*expectedRoot))))
            throw DataOperationSafetyFailure::conflict(standardized(*expectedRoot));
        // The folder holds what earlier moves put there; only a record around it refuses it.
        safety_->requireNoEnclosingRecord(standardized(*expectedRoot));
    }
    safety_->requireNoManagedFileSystemAncestor(source);
    safety_->requireNoManagedDescendants(source);
    safety_->requireNoKnownWriters(source, bundleIdentifier, false, {},
                                   DataOperationSafety::ProcessInspectionMode::writers);

    // ---- Intent
    if (expectedRoot && !ExternalDirectoryNaming::isValidCategoryDestination(target, standardized(*expectedRoot)))
        throw DataDirError::destinationEscapesRoot(target);
    const auto destinationVolumeUUID = preflightWritePermission(target);
    const std::string operationID =
        reusingOperationID ? uuid_text::canonical(*reusingOperationID) : uuid_text::random();
    const std::string staging = standardized(path_components::appending(target, copyStagingPrefix + operationID));
    const std::string backup = path_components::appending(
        path_components::parent(source),
        DataTransferRecord::migrationBackupName(path_components::lastComponent(source), operationID));

    DataTransferRecord record;
    record.operationID = operationID;
    record.migrationTaskID = MigrationExecution::dataTaskID();
    record.mode = DataTransferRecord::Mode::symlink;
    record.direction = DataTransferRecord::Direction::migrate;
    record.sourceID = source;
    record.appName = item.associatedAppName.value_or(item.name);
    record.bundleIdentifier = bundleIdentifier;
    record.dataDirType = data_dir_type::rawValue(item.type);
    record.originalPath = source;
    record.activePath = source;
    record.destinationPath = destination;
    record.backupPath = backup;
    record.sourceIdentity = DataPathIdentity::capture(source);
    record.destinationVolumeUUID = destinationVolumeUUID;
    if (!restoreLineage.empty()) record.priorOperationID = restoreLineage.back().operationID;
    record.createdAt = plist::now();
    record.policyVersion = 1;
    record.phase = DataTransferRecord::Phase::preparing;
    record.preparationPath = staging;
    record.holdingFolderModifiedAt = holding_folder_time::read(path_components::parent(source));
    store_->beginTransfer(record);
    const data_dir_mover_support::HoldingFolderTimeKept holdingFolderTime(record);
    insertRunning(RunningSet::migrations, operationID);
    struct Leave {
        DataDirMover& mover;
        const std::string& id;
        ~Leave() { mover.eraseRunning(RunningSet::migrations, id); }
    } leave{*this, operationID};
    faultPoint("datamover.migrate.intent");

    try {
        // ---- Destination readiness
        if (expectedRoot && !ExternalDirectoryNaming::isValidCategoryDestination(target, standardized(*expectedRoot)))
            throw DataDirError::destinationEscapesRoot(target);
        checkWritePermission(target);
        if (record.destinationVolumeUUID) requireDestinationVolume(target, *record.destinationVolumeUUID);
        record.phase = DataTransferRecord::Phase::copying;
        store_->updateTransfer(record);
        faultPoint("datamover.migrate.copying");

        // ---- Copy, and the proof before the switch while it is forced to storage
        const TreeCopySnapshot snapshot =
            copy(source, staging, destination, operationID, false, progressHandler, [&](const TreeCopySnapshot& copied) {
                if (auto stored = store_->transfer(operationID)) record = *stored;
                faultPoint("datamover.migrate.copied");
                checkMigrationBeforeSwitch(record, copied, bundleIdentifier, progressHandler);
            });
        switchVerifiedMigration(item, record, snapshot, toolSourceType, progressHandler);
    } catch (...) {
        const auto error = restatedForPulledDrive(record, std::current_exception());
        // The person's cancel ends here, as a cancel, not as the failure of
        // the step it stopped; a pass that was finishing an interrupted
        // transfer leaves it for the next one.
        const auto cancellation = reusingOperationID ? std::nullopt : carriedCancellation(error);
        if (removeUnstartedIntentIfSafe(record)) std::rethrow_exception(cancellation.value_or(error));
        if (cancellation && withdrawCancelledTransfer(record, *cancellation)) std::rethrow_exception(*cancellation);
        // Refused before the switch (the data changed, a writer came, a
        // check failed): the copy is withdrawn at once, so that neither a
        // later pass nor the data changing back can finish what the user was
        // told had failed. A pass finishing an interrupted transfer leaves
        // any refusal but a changed source for the next one.
        if (const auto stored = store_->transfer(operationID);
            stored && (migrationSourceChanged(*stored) || (!reusingOperationID && refusedBeforeSwitch(error, *stored))))
            withdrawRefusedMigration(*stored, error);
        // A drive whose file system cannot hold what the folder holds (no
        // ACLs, modes or attributes on exFAT) refuses every later attempt
        // alike: what the copy made goes at once, as a cancel's does.
        if (destinationCannotHold(error) && withdrawCancelledTransfer(record, error)) std::rethrow_exception(error);
        recordFailure(record, error);
    }

    // ---- After the commit: nothing here fails the migration.
    if (ensureReadme_) {
        ignoreFailure<std::exception>([&] {
            const bool slot = item.managesExternalSlotDirectory &&
                              !CustomDirConfig::matchesSavedConfig(source, destination, std::nullopt,
                                                                   UserDefaults::standard());
            ensureReadme_(item.type, destination, source, slot);
        });
    }
    invalidateSizeCache(source);
    invalidateSizeCache(destination);
    return operationID;
}

void DataDirMover::checkMigrationBeforeSwitch(const DataTransferRecord& record, const TreeCopySnapshot& snapshot,
                                              const std::optional<std::string>& bundleIdentifier,
                                              const ProgressHandler& progressHandler) {
    const std::string source = record.originalPath;
    const std::string staging = *record.preparationPath;
    const std::string sourceMarker = markerPath(source);
    if (entryExists(sourceMarker)) throw DataDirError::metadataWriteFailed(markerOverlap(sourceMarker));
    if (progressHandler)
        progressHandler(stageReport("正在切换本地入口...", DataTransferStage::switching, snapshot.logicalBytes()));
    // The source's writers and identity are looked at on the source's
    // thread, right before its check: the copy's proof needs neither.
    TreeCopySession::verifySourceAndCopy(source, staging, snapshot, TreeCopyProfile::strictData, [&] {
        safety_->requireNoKnownWriters(source, bundleIdentifier, false, {},
                                       DataOperationSafety::ProcessInspectionMode::writers);
        if (!DataPathIdentity::capture(source).matchesFilesystemObject(record.sourceIdentity))
            throw DataOperationSafetyFailure::conflict(source);
        if (entryExists(sourceMarker)) throw DataDirError::metadataWriteFailed(markerOverlap(sourceMarker));
    });
}

void DataDirMover::switchVerifiedMigration(const DataDirItem& item, DataTransferRecord& record,
                                           const TreeCopySnapshot& snapshot,
                                           const std::optional<DataDirType>& toolSourceType,
                                           const ProgressHandler& progressHandler) {
    const std::string source = record.originalPath;
    const std::string destination = record.destinationPath;
    const std::string staging = *record.preparationPath;
    const std::string backup = *record.backupPath;
    const std::string sourceMarker = markerPath(source);
    const std::string journal = journalDirectory();
    const int64_t bytes = snapshot.logicalBytes();

    // ---- Before the switch: the proof made while the copy was forced to
    // storage (the source still the copied folder, unchanged, the copy
    // matching it) stands; its parent is looked at once more.
    safety_->requireToolDirectoryParent(source, toolSourceType, DataOperationSafety::isMountPoint);
    record.baseline = baseline_file::verifiedForm(snapshot, record.sourceBaseline);
    record.phase = DataTransferRecord::Phase::verified;
    store_->updateTransfer(record);
    faultPoint("datamover.migrate.verified");

    // ---- The copy takes its final name and carries the link's marker.
    WriterAdmission::recheck(journal);
    DataTreeRelocator::move(staging, destination);
    synchronizeParentOf(destination);
    faultPoint("datamover.migrate.published");
    requireMarker(destination, source, item.type, true);
    try {
        writeManagedLinkMetadata(source, destination, item.type);
    } catch (const std::exception& error) {
        throw DataDirError::metadataWriteFailed(error);
    }
    try {
        TreeCopySession::applyRootMetadata(destination, snapshot, TreeCopySession::OwnershipRole::destination,
                                           TreeCopyProfile::strictData);
    } catch (const std::exception& error) {
        throw DataDirError::metadataWriteFailed(error);
    }
    syncTree(destination);
    // From here the switch runs to its end: a cancel that comes now is
    // answered once the folder is linked, never halfway, where only a later
    // pass could finish it.
    TaskContextScope uninterrupted(TaskContext::uncancellable());
    record.phase = DataTransferRecord::Phase::switching;
    store_->updateTransfer(record);
    faultPoint("datamover.migrate.switching");
    enterEntrySwitch();

    // ---- The original moves aside.
    WriterAdmission::recheck(journal);
    try {
        // A move whose rename went through but whose flush failed has set
        // the original aside too.
        DataTreeRelocator::move(source, backup);
        synchronizeParentOf(source);
        faultPoint("datamover.migrate.movedAside");
        if (!DataPathIdentity::capture(backup).matchesFilesystemObject(record.sourceIdentity))
            throw DataOperationSafetyFailure::conflict(backup);
        record.backupIdentity = DataPathIdentity::capture(backup);
        store_->updateTransfer(record);
        faultPoint("datamover.migrate.backupRecorded");
        if (progressHandler) progressHandler(stageReport("正在创建符号链接...", DataTransferStage::switching, bytes));
        const std::string backupMarker = markerPath(backup);
        if (entryExists(backupMarker)) throw DataDirError::metadataWriteFailed(markerOverlap(backupMarker));
        TreeCopySession::verifyUnchanged(backup, snapshot, TreeCopyProfile::strictData,
                                         DataTransferVerification::sourceUnchanged);
    } catch (...) {
        // Refused with the original set aside: it goes back to its path
        // before anything else, so the folder is never missing there.
        // Should that fail too, the original stays under the recorded
        // name beside its path, where the resume looks for it.
        ignoreFailure([&] { putSetAsideOriginalBack(record); });
        throw;
    }

    // ---- The link; the only step whose failure undoes a change on disk.
    try {
        createSymbolicLink(source, destination);
    } catch (const std::exception& linkError) {
        if (entryExists(source)) throw DataDirError::symlinkFailed(linkError);
        WriterAdmission::recheck(journal);
        DataTreeRelocator::move(backup, source);
        throw DataDirError::symlinkFailed(linkError);
    }
    record.activePath = destination;
    synchronizeParentOf(source);
    faultPoint("datamover.migrate.linked");
    store_->commitMigration(std::nullopt, record);
    faultPoint("datamover.migrate.committed");
}

}  // namespace moorwick
