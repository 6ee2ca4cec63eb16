// The resume of an interrupted link-mode transfer: from its journal record and
// the disk alone it promotes or restarts an interrupted copy, completes a
// verified switch that stopped half way, and removes the retained copies of a
// finished one. It can run any number of times for one record; each run finds
// its place again. After a crash nothing proves the external copy is still the
// one verified, so every removal of a retained copy here first re-verifies the
// data in use.
#include "data/links/DataDirMover.hpp"
#include "data/links/DataDirMoverSupport.hpp"

#include "core/fs/TreeCopyError.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "data/journal/TransferEjectionPause.hpp"
#include "core/fs/DataTreeRelocator.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>

namespace moorwick {

namespace {

namespace pc = path_components;
using Failure = DataOperationSafetyFailure;

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return CancellationError::matches(e);
    } catch (...) {
        return false;
    }
}

FileCopyProgress report(const char* text, DataTransferStage stage) {
    FileCopyProgress progress;
    progress.currentFile = localized(text);
    progress.showsByteProgress = false;
    progress.stage = stage;
    return progress;
}

const char* warningTemplate(DataTransferRecord::Direction direction) {
    return direction == DataTransferRecord::Direction::restore ? "数据已还原到本地，但旧副本尚未全部清理。%@"
                                                               : textKey("迁移已完成，但旧副本尚未全部清理。%@");
}

using data_dir_mover_support::decodeSnapshot;

// The data in use, or its copy, was found unlike the verified baseline.
bool changedSourceRefusal(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TreeCopyError& failure) {
        return failure.errorCase() == TreeCopyError::Case::sourceChanged ||
               failure.errorCase() == TreeCopyError::Case::verificationFailed;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::optional<std::string> DataDirMover::closingCleanup(const DataTransferRecord& record,
                                                        const ProgressHandler& progressHandler) {
    if (progressHandler) progressHandler(report("正在清理旧副本...", DataTransferStage::cleaning));
    try {
        const auto lineage = retainedLineage(record.operationID);
        // After an interruption the copy in use is proven again before the
        // old one goes: an unclean detach may have left it damaged.
        verifyAndCleanUpLineage(lineage, record.operationID, true);
        return std::nullopt;
    } catch (...) {
        const auto error = std::current_exception();
        if (isCancellation(error)) throw;
        return localizedFormat(warningTemplate(record.direction), {"\n" + failureText(error)});
    }
}

std::optional<std::string> DataDirMover::resumeVerifiedTransfer(const std::string& operationID,
                                                                const ProgressHandler& progressHandler) {
    // ---- 1. The record; none means nothing is left to do.
    const auto stored = store_->transfer(operationID);
    if (!stored) return std::nullopt;
    const DataTransferRecord record = *stored;
    // Whatever the resume finishes or undoes, and whatever step the kill
    // interrupted, the holding folder ends with the time the transfer found.
    const data_dir_mover_support::HoldingFolderTimeKept holdingFolderTime(record);

    // ---- 2. The application stays closed while its data moves.
    const std::string locks = pc::appending(journalDirectory(), "launch-locks");
    if (!ApplicationLaunchProtection::contains(record.bundleIdentifier, locks))
        return ApplicationLaunchProtection::run(record.bundleIdentifier, locks,
                                                [&] { return resumeVerifiedTransfer(operationID, progressHandler); });

    // ---- 3. A paused drive is left alone until the user brings it back.
    const DiskEjectionPauseStore pauses(pc::appending(journalDirectory(), DiskEjectionPauseStore::fileName));
    if (ejectionPauseBlocks(pauses.snapshot(), record)) throw DiskEjectionError::paused();

    // ---- 4. The job's bar shows this folder.
    const auto tracker = DataTransferSession::progress();
    if (tracker) {
        tracker->setDirectory(record.originalPath, false);
        tracker->withLockedState([](DataTransferProgress::Snapshot& state, const DataTransferProgress::Clock&) {
            state.tracksEntrySwitchBoundaries = true;
        });
    }

    // ---- 5. The user's decision on the retained copy rules.
    if (record.cleanupDisposition) return std::nullopt;

    // ---- 6. A refusal is final: cut short, its withdrawal is finished, the
    // transfer never, whatever the data holds by now.
    if (record.refusedAt && !record.isDataSwitchComplete()) {
        if (isRunning(RunningSet::migrations, operationID) || isRunning(RunningSet::restores, operationID))
            throw Failure::occupied(record.originalPath);
        const auto claim = claimCompleting(record.originalPath);
        settleRecordedRefusal(record);
    }

    // ---- 6a. An interrupted copy: promoted when complete, else restarted.
    DataTransferRecord current = record;
    if (record.isPreparationRecoverable()) {
        // A restart would try to build the copy again where the drive was.
        if (const auto external = disconnectedExternalSide(record))
            throw DataDirError::externalStorageNotConnected(*external);
        if (progressHandler) progressHandler(report("重试", DataTransferStage::recovering));
        const auto again = store_->transfer(operationID);
        if (!again || !(*again == record)) throw Failure::conflict(record.originalPath);
        // The data in use changed since the copy began: the copy is not
        // finished over it, nor a new one started, whatever the data holds
        // by the next pass; the copy is withdrawn and the refusal stands.
        if (migrationSourceChanged(record)) {
            const auto claim = claimCompleting(record.originalPath);
            withdrawRefusedMigration(
                record, std::make_exception_ptr(TreeCopyError::verificationFailed(record.originalPath)));
        }
        auto promoted = promoteCompletePreparation(record);
        if (!promoted) {
            const auto binding = MigrationExecution::bindDataTaskID(record.migrationTaskID);
            return restartPreparation(record, progressHandler);
        }
        current = *promoted;
    }

    // ---- 6b. The claim; a transfer of this process is not taken over.
    if (current.mode != DataTransferRecord::Mode::symlink || isRunning(RunningSet::migrations, operationID) ||
        isRunning(RunningSet::restores, operationID))
        throw Failure::occupied(current.originalPath);
    const auto claim = claimCompleting(current.originalPath);

    if (current.isDataSwitchComplete()) {
        if (tracker) tracker->observeResumedCopy(true);
        return closingCleanup(current, progressHandler);
    }
    if (migrationSourceChanged(current))
        withdrawRefusedMigration(
            current, std::make_exception_ptr(TreeCopyError::verificationFailed(current.originalPath)));
    if (current.isVerifiedSwitchRecoverable()) {
        if (tracker) tracker->observeResumedCopy(false);
        return completeVerifiedSwitch(current, progressHandler);
    }
    throw Failure::inspection(current.originalPath);
}

std::optional<std::string> DataDirMover::completeVerifiedSwitch(const DataTransferRecord& claimed,
                                                                const ProgressHandler& progressHandler) {
    const bool restore = claimed.direction == DataTransferRecord::Direction::restore;

    // ---- 1-2. The snapshot, and a later transfer that already builds on this one.
    const TreeCopySnapshot snapshot = decodeSnapshot(*claimed.baseline);
    const auto transfers = store_->transfers();
    if (std::any_of(transfers.begin(), transfers.end(),
                    [&](const DataTransferRecord& other) { return other.priorOperationID == claimed.operationID; }))
        return finishRestoredPredecessor(claimed, snapshot, progressHandler);

    // ---- 3.
    const std::string original = claimed.originalPath;
    const std::string backup = *claimed.backupPath;
    DataTransferRecord record = claimed;
    DataTransferRecord expected = claimed;

    try {
        // ---- 4-6. The copy at its place, then how far the switch got.
        publishVerifiedPreparation(record, snapshot);
        faultPoint("datamover.resume.published");
        if (progressHandler) progressHandler(report("重试", DataTransferStage::recovering));
        const VerifiedSwitchState state = verifiedSwitchState(record, snapshot);

        // ---- 7. Nobody writes into either copy while the entry changes.
        if (!state.alreadySwitched) {
            safety_->requireNoKnownWriters(state.source, record.bundleIdentifier, false, {},
                                           DataOperationSafety::ProcessInspectionMode::writers);
            safety_->requireNoKnownWriters(state.destination, record.bundleIdentifier, false, {},
                                           DataOperationSafety::ProcessInspectionMode::writers);
        }

        // ---- 8. Nothing changed while we waited.
        const auto reread = store_->transfer(record.operationID);
        if (!reread || !(*reread == record)) throw Failure::conflict(original);
        if (!(verifiedSwitchState(record, snapshot) == state)) throw Failure::conflict(original);

        // ---- 9-10. The switch is recorded before it happens; a restore's
        // once its link is parked and the external copy checked again there,
        // as the first run records it.
        const auto declareSwitch = [&] {
            record.phase = DataTransferRecord::Phase::switching;
            record.recoverableReason.reset();
            if (restore) store_->beginRestore(record, std::nullopt);
            else store_->updateTransfer(record);
            expected = record;
            faultPoint("datamover.resume.switching");
        };
        const bool switchesParked = restore && record.stagingPath && !state.alreadySwitched;
        if (!switchesParked) {
            declareSwitch();
            if (!(verifiedSwitchState(record, snapshot) == state)) throw Failure::conflict(original);
        }

        // ---- 11.
        if (auto tracker = DataTransferSession::progress()) {
            tracker->withLockedState([](DataTransferProgress::Snapshot& s, const DataTransferProgress::Clock&) {
                s.tracksEntrySwitchBoundaries = true;
                s.hasEnteredEntrySwitch = true;
                s.unitFraction = std::max(s.unitFraction, 0.88);
            });
        }

        if (record.stagingPath) {
            // ---- 12. Restore and normalization switch through their staging folder.
            const std::string staging = *record.stagingPath;
            if (!state.alreadySwitched) {
                if (restore) {
                    switchEntry(original, state.localLinkIdentity, pc::appending(staging, stagedDataName), staging,
                                [&] {
                                    // Nothing writes to the external copy through the folder
                                    // any more: a write since its last look would live on in
                                    // the retained copy alone.
                                    faultPoint("datamover.resume.linkParked");
                                    if (record.sourceIdentity.volumeUUID)
                                        TreeCopySession::verifyUnchanged(
                                            state.source, snapshot, *record.sourceIdentity.volumeUUID,
                                            TreeCopyProfile::strictData, DataTransferVerification::sourceUnchanged);
                                    else
                                        TreeCopySession::verifyUnchanged(state.source, snapshot,
                                                                         TreeCopyProfile::strictData,
                                                                         DataTransferVerification::sourceUnchanged);
                                    declareSwitch();
                                    if (!DataPathIdentity::capture(pc::appending(staging, stagedDataName))
                                             .matchesFilesystemObject(*record.destinationIdentity))
                                        throw Failure::conflict(staging);
                                });
                } else {
                    const std::string newLink = pc::appending(staging, stagedLinkName);
                    if (!entryExists(newLink)) createSymbolicLink(newLink, state.destination);
                    switchEntry(original, state.localLinkIdentity, newLink, staging);
                }
                faultPoint("datamover.resume.entrySwitched");
            }
            finishRecoveredStaging(staging, backup, original);
            record.activePath = restore ? original : record.destinationPath;
        } else {
            // ---- 13. A migration sets the original aside and links to the copy.
            if (state.source == original) {
                WriterAdmission::recheck(journalDirectory());
                DataTreeRelocator::move(original, backup);
                synchronizeParentOf(original);
                faultPoint("datamover.resume.movedAside");
            }
            if (!DataPathIdentity::capture(backup).matchesFilesystemObject(record.sourceIdentity))
                throw Failure::conflict(backup);
            if (!record.backupIdentity) record.backupIdentity = DataPathIdentity::capture(backup);
            store_->updateTransfer(record);
            expected = record;
            faultPoint("datamover.resume.backupRecorded");
            verifiedSwitchState(record, snapshot);
            if (!isSymbolicLink(original)) {
                if (entryExists(original)) throw DataDirError::destinationExists(original);
                createSymbolicLink(original, state.destination);
                faultPoint("datamover.resume.linked");
            }
            record.activePath = record.destinationPath;
        }

        // ---- 14. The entry now shows the new copy, and that is on storage.
        const VerifiedSwitchState confirmed = verifiedSwitchState(record, snapshot);
        if (!confirmed.alreadySwitched) throw Failure::inspection(original);
        syncTree(confirmed.destination);
        synchronizeParentOf(original);

        // ---- 15. Commit.
        if (restore) {
            store_->updateTransfer(record);
            expected = record;
            store_->finalizeTransfer(record.operationID, *record.baseline);
        } else {
            store_->commitMigration(std::nullopt, record);
        }
        faultPoint("datamover.resume.committed");
    } catch (...) {
        auto error = std::current_exception();
        // With the drive pulled, what failed is only the system's word for a
        // missing path; the person (and the record's reason) hears why.
        if (!isCancellation(error))
            if (const auto external = disconnectedExternalSide(record))
                error = std::make_exception_ptr(DataDirError::externalStorageNotConnected(*external));
        const auto now = store_->transfer(record.operationID);
        // A record another operation took over is not marked failed.
        if (!now || !(*now == expected)) std::rethrow_exception(error);
        // The data in use changed before the switch was declared: refused,
        // and withdrawn at once as the first run's refusal is, so that no
        // later pass finishes it once the data changes back.
        if (!isCancellation(error) && changedSourceRefusal(error)) {
            if (!restore) {
                ignoreFailure([&] { putSetAsideOriginalBack(*now); });
                if (migrationSourceChanged(*now)) withdrawRefusedMigration(*now, error);
            } else if (now->phase != DataTransferRecord::Phase::switching) {
                // A link an earlier run parked before it was cut short goes
                // back to the folder's path first, as the first run's would.
                ignoreFailure([&] {
                    if (!now->stagingPath) return;
                    const std::string previous = pc::appending(*now->stagingPath, previousEntryName);
                    if (entryExists(original) || !isSymbolicLink(previous) || !linkPoints(previous, backup, original))
                        return;
                    renameWithoutReplacing(previous, original);
                    synchronizeParentOf(original);
                });
                withdrawRefusedRestore(*now, error);
            }
        }
        DataTransferRecord failed = expected;
        recordFailure(failed, error);
    }

    // ---- 16-17.
    invalidateSizeCache(original);
    invalidateSizeCache(backup);
    if (auto committed = store_->transfer(record.operationID)) record = *committed;
    return closingCleanup(record, progressHandler);
}

}  // namespace moorwick
