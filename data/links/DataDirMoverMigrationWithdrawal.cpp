// The withdrawal of a link migration refused because its data changed before
// the link took the folder's place: the original, with the change, is put
// back at its path first; the copy on the drive loses its marker, goes back
// to its staging name and is removed there once it is proven a whole copy of
// the baseline; the record ends. Each step leaves a state the resume knows and
// withdraws in the same way, so that neither a later pass nor the data
// changing back finishes what the user was told had failed.
// A transfer the person cancelled before its switch is withdrawn alike: the
// cancel is final, no later pass finishes or restarts what the person
// stopped, and the same transfer can start again at once. From the switch on
// the cancel waits for the switch's end or its resume.
#include "data/links/DataDirMover.hpp"

#include "core/fs/DataTreeRelocator.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "data/links/DataDirMoverSupport.hpp"

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;
using data_dir_mover_support::decodeSnapshot;

// What the person reads once a refusal was withdrawn whole: a changed
// source is told as withdrawn, not as a copy kept.
std::exception_ptr withdrawnRefusal(const std::exception_ptr& refusal) {
    try {
        std::rethrow_exception(refusal);
    } catch (const Error& error) {
        for (const Error* at = &error; at; at = at->underlying())
            if (at->domain() == TreeCopyError::domain)
                if (const auto* copy = dynamic_cast<const TreeCopyError*>(at)) {
                    const TreeCopyError told = copy->withdrawn();
                    if (told.sourceText() != copy->sourceText()) return std::make_exception_ptr(told);
                }
    } catch (...) {
    }
    return refusal;
}

// A refusal journaled by an earlier run, thrown again as its recorded text.
Error recordedRefusal(const DataTransferRecord& record) {
    return Error("Moorwick.DataTransferRefusal", 1, "%@",
                 {record.recoverableReason.value_or(record.originalPath)});
}

bool matches(const std::string& path, const DataPathIdentity& recorded) {
    return DataPathIdentity::capture(path).matchesFilesystemObject(recorded);
}

bool isInPlaceMigration(const DataTransferRecord& record) {
    return record.mode == DataTransferRecord::Mode::symlink &&
           record.direction == DataTransferRecord::Direction::migrate && record.activePath == record.originalPath &&
           !record.stagingPath && record.backupPath && record.sourceBaseline;
}

}  // namespace

std::optional<std::string> DataDirMover::unswitchedOriginal(const DataTransferRecord& record) {
    if (!isInPlaceMigration(record) || record.isDataSwitchComplete() || record.rollbackCompletedAt ||
        record.cleanupParentIdentity)
        return std::nullopt;
    const std::string& original = record.originalPath;
    const std::string& backup = *record.backupPath;
    if (isSymbolicLink(original) || DataOperationSafety::isMountPoint(original)) return std::nullopt;
    if (entryExists(original)) {
        if (entryExists(backup) || !matches(original, record.sourceIdentity)) return std::nullopt;
        return original;
    }
    // Set aside and not linked yet: only a switch that got that far.
    if (!record.baseline || !entryExists(backup) || isSymbolicLink(backup) || !matches(backup, record.sourceIdentity))
        return std::nullopt;
    return backup;
}

bool DataDirMover::migrationSourceChanged(const DataTransferRecord& record) {
    std::optional<std::string> at;
    try {
        at = unswitchedOriginal(record);
    } catch (const Error& error) {
        if (CancellationError::matches(error)) throw;
        // Unreadable is not proven changed.
        return false;
    }
    if (!at) return false;
    // A withdrawal already under way was decided on this same proof.
    if (record.baseline && record.preparationRemovalBaseline) return true;
    const TreeCopySnapshot baseline = decodeSnapshot(record.baseline ? *record.baseline : *record.sourceBaseline);
    try {
        if (record.sourceIdentity.volumeUUID)
            TreeCopySession::verifyUnchanged(*at, baseline, *record.sourceIdentity.volumeUUID,
                                             TreeCopyProfile::strictData, DataTransferVerification::sourceUnchanged);
        else
            TreeCopySession::verifyUnchanged(*at, baseline, TreeCopyProfile::strictData,
                                             DataTransferVerification::sourceUnchanged);
    } catch (const TreeCopyError&) {
        return true;
    } catch (const Error& error) {
        if (CancellationError::matches(error)) throw;
        return false;
    }
    return false;
}

void DataDirMover::putSetAsideOriginalBack(const DataTransferRecord& record) {
    const std::string& original = record.originalPath;
    if (!record.backupPath || entryExists(original)) return;
    const std::string& backup = *record.backupPath;
    if (isSymbolicLink(backup) || !matches(backup, record.sourceIdentity)) throw Failure::conflict(backup);
    WriterAdmission::recheck(journalDirectory());
    DataTreeRelocator::move(backup, original);
    synchronizeParentOf(original);
    faultPoint("datamover.withdraw.originalBack");
}

void DataDirMover::withdrawRefusedMigration(const DataTransferRecord& record, const std::exception_ptr& refusal) {
    const bool withdrawn = withdrawMigrationCopy(record, refusal);
    std::rethrow_exception(withdrawn ? withdrawnRefusal(refusal) : refusal);
}

bool DataDirMover::withdrawMigrationCopy(const DataTransferRecord& given, const std::exception_ptr& refusal) {
    DataTransferRecord record = given;
    bool withdrawn = false;
    try {
        // ---- 0. The refusal is journaled before anything moves.
        noteRefusal(record, refusal);
        // ---- 1. The data in use is back at its path before anything else.
        putSetAsideOriginalBack(record);
        // ---- 2. A published copy goes back to its staging name, unmarked.
        if (record.baseline) {
            const std::string& destination = record.destinationPath;
            if (!record.preparationPath || !record.destinationIdentity) throw Failure::inspection(destination);
            const std::string& preparation = *record.preparationPath;
            if (entryExists(destination) && !entryExists(preparation)) {
                if (isSymbolicLink(destination) || !matches(destination, *record.destinationIdentity))
                    throw Failure::conflict(destination);
                if (entryExists(markerPath(destination))) {
                    requireMarker(destination, record.originalPath,
                                  data_dir_type::fromRawValue(record.dataDirType).value_or(DataDirType::custom), true);
                    removeManagedLinkMetadata(destination);
                }
                WriterAdmission::recheck(journalDirectory());
                DataTreeRelocator::move(destination, preparation);
                synchronizeParentOf(destination);
                faultPoint("datamover.withdraw.unpublished");
            }
        }
        // ---- 3. The copy goes against the baseline, and the record ends.
        undoPreparation(record, true);
        withdrawn = true;
    } catch (const Error& error) {
        if (CancellationError::matches(error)) throw;
        // What could not be proven stays with the record, whose reason is
        // still the refusal the caller hears.
        AppLogger::shared().logContext("无法移除被拒绝迁移的副本，副本与记录仍保留",
                                       AppLogger::errorDetails(error, "error"), LogLevel::error);
    }
    return withdrawn;
}

void DataDirMover::withdrawRefusedRestore(const DataTransferRecord& given, const std::exception_ptr& refusal) {
    DataTransferRecord record = given;
    bool withdrawn = false;
    try {
        // The refusal is journaled before anything goes; the copy is proven
        // against the baseline and the external data as it is now, which
        // the refusal may have found changed.
        noteRefusal(record, refusal);
        undoPreparation(record, true);
        withdrawn = true;
    } catch (const Error& error) {
        if (CancellationError::matches(error)) throw;
        AppLogger::shared().logContext("无法移除被拒绝还原的副本，副本与记录仍保留",
                                       AppLogger::errorDetails(error, "error"), LogLevel::error);
    }
    std::rethrow_exception(withdrawn ? withdrawnRefusal(refusal) : refusal);
}

void DataDirMover::settleRecordedRefusal(const DataTransferRecord& record) {
    const auto refusal = std::make_exception_ptr(recordedRefusal(record));
    if (record.direction == DataTransferRecord::Direction::migrate) withdrawRefusedMigration(record, refusal);
    withdrawRefusedRestore(record, refusal);
}

bool DataDirMover::refusedBeforeSwitch(const std::exception_ptr& error, const DataTransferRecord& stored) {
    if (stored.mode != DataTransferRecord::Mode::symlink || stored.isDataSwitchComplete() ||
        stored.phase == DataTransferRecord::Phase::switching || stored.rollbackCompletedAt)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const DataDirError& failure) {
        return failure.failureCase() != DataDirError::Case::externalStorageNotConnected;
    } catch (const Error&) {
        return !carriedCancellation(error);
    } catch (...) {
        return true;
    }
}

std::optional<std::exception_ptr> DataDirMover::carriedCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& failure) {
        // A step that wraps what stopped it (the copy) still carries the cancel.
        for (const Error* at = &failure; at; at = at->underlying())
            if (CancellationError::matches(*at))
                return at == &failure ? error : std::make_exception_ptr(Error(*at));
    } catch (...) {
        // Not a program error, so no cancel: the caller still holds it.
    }
    return std::nullopt;
}

bool DataDirMover::withdrawCancelledTransfer(const DataTransferRecord& given,
                                             const std::exception_ptr& cancellation) {
    const auto stored = store_->transfer(given.operationID);
    // Verified, not yet switching: the copy is whole, perhaps published.
    const bool beforeSwitch = stored && (stored->isPreparationRecoverable() ||
                                         stored->phase == DataTransferRecord::Phase::verified);
    if (!beforeSwitch || stored->mode != DataTransferRecord::Mode::symlink) return false;
    // The cancel has reached this thread already; the undo is what it asked
    // for and runs to its end.
    TaskContextScope uncancellable(TaskContext::uncancellable());
    if (stored->direction == DataTransferRecord::Direction::migrate && stored->baseline) {
        // A verified copy, published perhaps: the same withdrawal as a
        // refusal's, the copy back under its staging name first; the caller
        // throws the cancellation once it is done.
        (void)withdrawMigrationCopy(*stored, cancellation);
        return true;
    }
    DataTransferRecord record = *stored;
    try {
        noteRefusal(record, cancellation);
        undoPreparation(record, false);
    } catch (const std::exception& error) {
        // What could not be proven stays with the record for the next pass.
        AppLogger::shared().logContext("取消后未能移除还原的副本，副本与记录仍保留",
                                       {{"operation_id", record.operationID}, {"error", error.what()}}, LogLevel::error);
    }
    return true;
}

}  // namespace moorwick
