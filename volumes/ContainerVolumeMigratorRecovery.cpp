// The automatic recovery of an interrupted or failed volume migration or
// restore: the decision (complete a verified switch, cancel an unswitched
// preparation, roll back, or finish an earlier rollback), the run of one
// recovery on a worker of its own under the application's launch lock, the
// error the user sees after a failed operation, the lookup of the pending
// operation at a folder, and the entry of the maintenance pass.
//
// A recovery acts on a record read some time before; every step re-proves it
// against the journal (requireRecoveryJournal) and every fallback re-reads it.
// A changed journal or a cancellation always ends the recovery, never a
// fallback.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/journal/CleanupRetryBackoff.hpp"
#include "platform/portable/PathComponents.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace moorwick {

namespace {

using Direction = DataTransferRecord::Direction;
using Result = ContainerVolumeMigrator::AutomaticRecoveryResult;

Result rolledBack(std::optional<std::string> details) { return Result{Result::Kind::rolledBack, std::move(details)}; }

// A cancellation wins over every fallback and every reported detail.
void checkCancelled() {
    if (TaskContext::isTaskCancelled()) throw CancellationError();
}

// The text a finished rollback keeps when removing what it never activated failed.
std::string retainedDetails(const Error& failure) {
    return localized("原数据入口已恢复；自动清理尚未完成：") + localizedDescription(failure);
}

}  // namespace

// ---- decision ---------------------------------------------------------------

ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::Recovery::recoverMountOperation(
    const DataTransferRecord& record, bool finishPreparedRestore) {
    requireRecoveryJournal(record);
    if (auto progress = DataTransferSession::progress()) progress->setDirectory(record.originalPath, false);
    if (record.isDataSwitchComplete()) return Result{Result::Kind::completed, std::nullopt};
    if (record.rollbackCompletedAt) return cleanupRolledBackOperation(record);

    const std::string& url = record.originalPath;
    // A failed completion falls back to the rollback unless the journal
    // changed, the task was cancelled or (for a migration) the volume is live
    // at the folder's path, where a rollback would pull the data away.
    auto fallBack = [&](const Error& failure, bool recheckMount) {
        checkCancelled();
        if (RecoveryJournalChanged::isContained(failure)) throw;
        if (recheckMount && volumes_.isMountPoint_(url)) throw;
        return rollBackUnfinishedOperation(record);
    };

    if (record.direction == Direction::migrate) {
        if (volumes_.isMountPoint_(url)) {
            finishVerifiedRecovery(record);
            return Result{Result::Kind::completed, std::nullopt};
        }
        if (record.isVerifiedSwitchRecoverable() && (record.backupIdentity || originalMovedAside(record))) {
            try {
                finishVerifiedRecovery(record);
                return Result{Result::Kind::completed, std::nullopt};
            } catch (const Error& failure) {
                return fallBack(failure, true);
            }
        }
        return rollBackUnfinishedOperation(record);
    }

    bool copyInPlace = false;
    if (!volumes_.isMountPoint_(url) && !Volumes::isSymbolicLink(url) && record.destinationIdentity) {
        try {
            copyInPlace = record.destinationIdentity->matchesFilesystemObject(DataPathIdentity::capture(url));
        } catch (const std::exception&) {
            // Nothing provable at the path: not the restored copy.
        }
    }
    if (copyInPlace) {
        finishVerifiedRecovery(record);
        return Result{Result::Kind::completed, std::nullopt};
    }
    if (record.isVerifiedSwitchRecoverable() && finishPreparedRestore) {
        try {
            finishVerifiedRecovery(record);
            return Result{Result::Kind::completed, std::nullopt};
        } catch (const Error& failure) {
            return fallBack(failure, false);
        }
    }
    return rollBackUnfinishedOperation(record);
}

// A kill between moving the original aside and recording it leaves the
// journal without the backup's identity; the very object (it keeps its device
// and inode) at the backup name, and nothing of it at the folder's path, is
// the same fact. Without this the switch is undone instead, and the undoing
// cannot prove a candidate the system mounted on its own once the drive came
// back (that proof needs the original at the folder).
bool ContainerVolumeMigrator::Recovery::originalMovedAside(const DataTransferRecord& record) const {
    if (!record.backupPath || volumes_.isMountPoint_(record.originalPath) ||
        Volumes::verifiedResumeEntryExists(record.originalPath))
        return false;
    const std::string& backup = *record.backupPath;
    if (path_components::parent(backup) != path_components::parent(record.originalPath) ||
        volumes_.isMountPoint_(backup) || Volumes::isSymbolicLink(backup))
        return false;
    try {
        return record.sourceIdentity.matchesFilesystemObject(DataPathIdentity::capture(backup));
    } catch (const std::exception&) {
        return false;  // nothing provable at the backup name
    }
}

ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::Recovery::rollBackUnfinishedOperation(
    const DataTransferRecord& record) {
    DataTransferRecord current = volumes_.store_->transfer(record.operationID).value_or(record);
    if (current.isPreparationRecoverable()) {
        try {
            Preparation preparation(volumes_);
            preparation.withPreparationOwnership(
                current, true, [&] { preparation.cancelPreparationUsingOwners(current, false); });
            return rolledBack(std::nullopt);
        } catch (const Error& failure) {
            checkCancelled();
            if (RecoveryJournalChanged::isContained(failure)) throw;
            // The preparation could not be cancelled: the full rollback of
            // its direction decides from the journal's record as it is now.
            current = volumes_.store_->transfer(record.operationID).value_or(current);
        }
    }
    if (current.direction == Direction::restore) return Rollback(volumes_).rollBackMountRestore(current);
    return Rollback(volumes_).rollBackMountMigration(current);
}

void ContainerVolumeMigrator::Recovery::finishVerifiedRecovery(const DataTransferRecord& record) {
    if (!record.isVerifiedSwitchRecoverable() || !record.baseline)
        throw DataOperationSafetyFailure::inspection(record.originalPath);
    VerifiedMountResume resume{record, volumes_.store_->transfers(), volumes_.store_->recordsStrict(),
                               volumes_.store_->managedLinks(), volumes_.store_->legacyCleanups()};
    VerifiedResume(volumes_).requireVerifiedResumeLedger(resume);
    VerifiedResume(volumes_).requireVerifiedResumeTopology(resume);
    const TreeCopySnapshot baseline =
        baseline_file::decode(*record.baseline);
    try {
        if (record.direction == Direction::restore)
            VerifiedResume(volumes_).resumeVerifiedMountRestore(resume, baseline);
        else
            VerifiedResume(volumes_).resumeVerifiedMountMigration(resume, baseline);
    } catch (const Error&) {
        // A resume that failed because the journal moved on reports the
        // change, not its own symptom.
        try {
            VerifiedResume(volumes_).requireVerifiedResumeLedger(resume);
        } catch (const Error& changed) {
            throw RecoveryJournalChanged(changed);
        }
        throw;
    }
    if (volumes_.synchronizeAgent_) volumes_.synchronizeAgent_(*volumes_.store_);
}

ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::Recovery::cleanupRolledBackOperation(
    const DataTransferRecord& record) {
    std::optional<std::string> details;
    if (record.direction == Direction::restore) Rollback(volumes_).removeVacatedRestoreMountPoint(record.operationID);
    try {
        if (record.direction == Direction::restore)
            Rollback(volumes_).removeUnactivatedRestoreCopy(record);
        else
            Rollback(volumes_).removeUnactivatedMigrationVolume(record);
    } catch (const Error& failure) {
        checkCancelled();
        if (RecoveryJournalChanged::isContained(failure)) throw;
        details = retainedDetails(failure);
    }
    const auto stored = volumes_.store_->transfer(record.operationID);
    if (!stored) return rolledBack(std::nullopt);
    requireRecoveryJournal(*stored);
    volumes_.store_->finishAutomaticMountRollback(*stored, details, {}, [] {});
    return rolledBack(details);
}

// ---- pending operation and maintenance entry ------------------------------------

std::optional<DataTransferRecord> ContainerVolumeMigrator::Recovery::pendingMountTransfer(const std::string& path,
                                                                                          Direction direction) const {
    std::optional<DataTransferRecord> found;
    for (const auto& t : volumes_.store_->transfers()) {
        if (t.mode != DataTransferRecord::Mode::mount || t.direction != direction || t.originalPath != path ||
            t.isDataSwitchComplete() || t.rollbackCompletedAt)
            continue;
        // Picking one of several would act on a guess.
        if (found) throw DataOperationSafetyFailure::conflict(path);
        found = t;
    }
    return found;
}

std::vector<std::string> ContainerVolumeMigrator::Recovery::performAutomaticMaintenance(
    const std::optional<std::string>& only, bool ignoresRetryBackoff, std::function<plist::Date()> now) {
    auto automatic = CleanupRetryContext::bindAutomatic(!ignoresRetryBackoff);
    auto clock = CleanupRetryContext::bindNow(std::move(now));
    return performScheduledMaintenance(only, ignoresRetryBackoff);
}

// ---- one recovery on a worker of its own -----------------------------------

ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::Recovery::recoverWithIndependentBudget(
    const DataTransferRecord& transfer, bool finishPreparedRestore, uint64_t timeoutNanoseconds) {
    const std::string lockDirectory = path_components::appending(volumes_.dataDirectory(), "launch-locks");
    if (!ApplicationLaunchProtection::contains(transfer.bundleIdentifier, lockDirectory))
        return ApplicationLaunchProtection::run(transfer.bundleIdentifier, lockDirectory, [&] {
            return recoverWithIndependentBudget(transfer, finishPreparedRestore, timeoutNanoseconds);
        });
    if (transfer.cleanupDisposition) throw RecoveryPaused();
    const DataTransferRecord record = volumes_.store_->adoptLegacyRestoreOwnership(transfer);

    // The worker inherits only the held launch locks; what the job shows and
    // measures, and the retry context, are bound again inside it. The job's
    // cancellation is deliberately not: a recovery stopped half-way would
    // leave more to repair than the failure it answers.
    const TaskContext& caller = TaskContext::current();
    auto progress = caller.progress;
    auto session = caller.session;
    const bool automatic = caller.cleanupRetryAutomatic;
    auto now = caller.cleanupRetryNow;

    auto recover = [&, automatic, now] {
        auto automaticBinding = CleanupRetryContext::bindAutomatic(automatic);
        auto clockBinding = CleanupRetryContext::bindNow(now);
        return recoverMountOperation(record, finishPreparedRestore);
    };

    return ApplicationLaunchProtection::detached([&]() -> AutomaticRecoveryResult {
        TaskBinding<std::shared_ptr<DataTransferSession>> sessionBinding(&TaskContext::session, session);
        TaskBinding<std::shared_ptr<DataTransferProgress>> progressBinding(&TaskContext::progress, progress);
        if (timeoutNanoseconds == 0) {
            if (session) {
                if (progress) progress->begin(DataTransferStage::recovering);
                return recover();
            }
            return DataTransferSession::run([&] {
                if (progress) progress->begin(DataTransferStage::recovering);
                return recover();
            });
        }

        if (progress) progress->begin(DataTransferStage::recovering);
        // The budget only asks the recovery to stop at its next checkpoint;
        // it is always waited for, so nothing it does outlives the call.
        TaskContext child = TaskContext::child(TaskContext::current());
        auto cancellation = child.cancellation;
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        std::optional<AutomaticRecoveryResult> result;
        std::exception_ptr failure;
        std::thread worker = startThread(std::move(child), [&] {
            try {
                result = recover();
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard guard(lock);
            done = true;
            finished.notify_all();
        });
        bool timedOut = false;
        {
            std::unique_lock guard(lock);
            timedOut = !finished.wait_for(guard, std::chrono::nanoseconds(timeoutNanoseconds), [&] { return done; });
        }
        if (timedOut) cancellation->cancel();
        worker.join();
        if (timedOut) throw AutomaticRecoveryError::timedOut();
        if (failure) std::rethrow_exception(failure);
        return *result;
    });
}

std::optional<DataTransferRecord> ContainerVolumeMigrator::Recovery::recoverFailedMountOperation(
    const std::string& path, Direction direction, const Error& operation) {
    // The operation's error is passed on as thrown: when the caller hands in
    // the exception it is handling, that very object (its own type) goes on.
    auto rethrowOperation = [&]() {
        if (std::exception_ptr handled = std::current_exception()) {
            try {
                std::rethrow_exception(handled);
            } catch (const Error& e) {
                if (&e == &operation) throw;
            } catch (...) {
            }
        }
        throw operation;
    };

    const std::optional<DataTransferRecord> pending = pendingMountTransfer(path, direction);
    if (!pending) rethrowOperation();

    // A restore that failed before its switch was declared (its volume still
    // the folder's recorded mount) ended at a refusal or a failure the person
    // is told about: it is rolled back, never finished in its place.
    const bool switchDeclared = direction != Direction::restore || !volumes_.store_->record(path);
    AutomaticRecoveryResult result;
    try {
        result = recoverWithIndependentBudget(*pending, !operationWasCancelled(operation) && switchDeclared, 0);
    } catch (const Error& recovery) {
        throw AutomaticRecoveryError::incomplete(operation, recovery);
    }
    if (result.kind == Result::Kind::rolledBack) {
        // Undone with nothing kept because the person cancelled: the job
        // ends as cancelled, not as a failure to retry.
        if (operationWasCancelled(operation) && !result.retainedDetails) throw CancellationError();
        throw AutomaticRecoveryError::restored(operation, result.retainedDetails);
    }
    std::optional<DataTransferRecord> stored = volumes_.store_->transfer(pending->operationID);
    if (stored && stored->isDataSwitchComplete()) return stored;
    throw AutomaticRecoveryError::incomplete(operation, DataOperationSafetyFailure::inspection(path));
}

}  // namespace moorwick
