// The commit of a signing or restore operation and what follows it: the
// exchange, the facts and update protection moved to the new bundle, the
// official original kept, the temporary material removed; and the roll-back
// of an operation that never reached its exchange.
#include "signing/CodeSigner.hpp"
#include "signing/EngineHelpers.hpp"

#include "apps/transfer/AppTransferStore.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace moorwick::signing {
namespace {

namespace pc = path_components;
using engine::exists;
using SigningError = moorwick::CodeSigningQueries::SigningError;

constexpr const char* kCancelledAfterCommit =
    "应用替换已完成；取消到达提交之后，Moorwick 会自动补记状态并完成清理。";
constexpr const char* kPreparationCancelled = "签名准备已取消，原应用未替换。Moorwick 会自动清理本次暂存数据。";
// The path of the kept folder is appended directly after the colon.
constexpr const char* kUnconfirmedMaterialKept = "临时签名材料的身份无法确认，已保留：";

// Rethrows the stored failure to get at its type. The pointer must not be null, which
// cleanFailedPreparation tests before calling.
bool isCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return CancellationError::matches(error);
    }
}

// Decodes the protection data from the journal record itself, so an operation resumed after a
// crash has the same data as the commit that began it.
std::optional<AppUpdateProtectionRelocation> carriedProtection(const SignatureOperationRecord& record) {
    if (!record.updateProtection) return std::nullopt;
    return AppUpdateProtectionRelocation::decode(*record.updateProtection);
}

// Moves a tree to a place where nothing may be yet.
void moveWithoutReplacing(const std::string& from, const std::string& to) {
    // A caller's earlier look at the destination cannot cover something that appears in between;
    // the exclusive rename then fails instead of overwriting it.
    if (fs_calls::renameExclusive(AT_FDCWD, from, AT_FDCWD, to) != 0) throw lastPosixError(to);
}

}  // namespace

// Repeats the guards on folder, candidate and installed application, journals the switch,
// exchanges the two bundles and hands over to finishCommitted. A failure up to and including the
// exchange is thrown; after that, finishCommitted turns failures into warnings. The method's own
// cancellation check comes first, before anything is changed.
SignatureOperationResult CodeSigner::commit(SignatureOperationRecord& record) {
    TaskContext::checkCancellation();
    requireParent(record);
    requireCandidate(record);
    requireUnchangedApplication(record.applicationPath, record.applicationIdentity, record.version,
                                record.originalFingerprint);
    const std::string candidate = record.candidatePath();
    if (!record.candidateFingerprint) throw SigningError::incompletePreparation();
    // The candidate is hashed again, because it may have been altered since its fingerprint was
    // recorded. A record without a fingerprint never finished its preparation.
    if (SignatureSnapshot::fingerprint(candidate) != *record.candidateFingerprint)
        throw SigningError::applicationChanged();
    services.requireStopped(record.applicationPath, record.version.bundleIdentifier);

    const auto protectionRecord = carriedProtection(record);
    // Stands outside the try block: if the suspension itself fails, no switch has been journaled
    // and the handler below does not run.
    if (protectionRecord) protection().suspendForExchange(*protectionRecord, record.applicationPath);
    try {
        // The phase is saved before the exchange, so a crash during it leaves a record showing
        // that the bundles may already have changed places.
        record.phase = Phase::switching;
        saveRecord(record);
        services.exchangeApplications(record.applicationPath, candidate);
    } catch (...) {
        // The installed bundle stays: it gets its protection back at once.
        bool stillInstalled = false;
        // If hasExchanged itself throws, the flag stays false and the protection stays suspended,
        // since it is then unknown which bundle is installed.
        ignoreFailure<std::exception>([&] { stillInstalled = !hasExchanged(record); });
        if (protectionRecord && stillInstalled)
            ignoreFailure<std::exception>([&] { protection().resume(record.applicationPath, false); });
        throw;
    }
    record.phase = Phase::committed;
    return finishCommitted(record, std::nullopt);
}

// Completes an operation whose exchange has been made, whether it was made just now or by an
// earlier run. The result is marked committed from the start, and a failure inside the block
// becomes its cleanupWarning while the journal record keeps the unfinished work. A prior warning
// is only logged, once everything has succeeded.
SignatureOperationResult CodeSigner::finishCommitted(SignatureOperationRecord& record,
                                                     const std::optional<std::string>& priorWarning) {
    SignatureOperationResult result;
    result.applicationPath = record.applicationPath;
    result.operationID = record.id;
    result.committed = true;
    try {
        if (!hasExchanged(record)) throw SigningError::applicationChanged();
        // Flushes the exchanged folder entries before the journal write below, so that this write
        // does not run ahead of what is on disk.
        services.synchronizeDirectory(pc::parent(record.applicationPath));
        // A clean-up being resumed keeps its phase instead of stepping back to committed.
        if (record.phase != Phase::cleaning) record.phase = Phase::committed;
        saveRecord(record);
        facts.finishCommittedMetadata(record);
        // A cancellation seen here leaves the fact, the protection and the clean-up undone. The
        // record stays in the journal with its warning, so a later run can take them up.
        if (TaskContext::isTaskCancelled()) {
            const std::string text = localized(kCancelledAfterCommit);
            record.warning = text;
            ignoreFailure([&] { saveRecord(record); });
            result.cleanupWarning = text;
            return result;
        }
        // The fact and the protection must be settled before cleanupCommitted, which ends by
        // removing the record that carries both.
        if (record.pendingFact) facts.write(*record.pendingFact);
        if (auto protectionRecord = carriedProtection(record))
            protection().commitExchange(*protectionRecord, record.applicationPath);
        cleanupCommitted(record);
        if (priorWarning)
            AppLogger::shared().logContext("签名提交已重新对账并完成清理",
                                           {{"operation_id", record.id}, {"recovered_error", *priorWarning}});
        return result;
    } catch (...) {
        const auto failure = std::current_exception();
        // The new bundle is in place: what is left is recorded, not thrown.
        ignoreFailure<std::exception>(
            [&] { logSignatureFailure(failure, &record, std::nullopt, "committed_cleanup", "success_with_warning"); });
        const std::string text = failureText(failure);
        record.warning = text;
        ignoreFailure<std::exception>([&] { saveRecord(record); });
        result.cleanupWarning = text;
        return result;
    }
}

// Keeps the official original that a signing displaced. After the exchange the original lies at
// the candidate's path, so candidatePath here names the old bundle, not the newly signed one. The
// original is moved or copied into the backup folder, checked, and only then given a backup
// record. Each step looks for what an interrupted run left, so the method can be run again.
void CodeSigner::keepOriginal(SignatureOperationRecord& record) {
    if (record.kind != Kind::sign || !record.originalBackup || record.originalBackup->completed) return;
    SignatureOriginalBackupIntent& intent = *record.originalBackup;
    SignatureBackup& backup = intent.backup;
    if (!backup.snapshotName || !backup.originalFingerprint) throw SigningError::snapshotInvalid();

    const std::string folder = history.snapshotParent(backup);
    // The folder must still be the one seen when the intent was recorded; another folder now at
    // the same path is refused.
    if (!intent.parentIdentity.matchesFilesystemObject(DataPathIdentity::capture(folder)))
        throw SigningError::applicationChanged();
    const std::string snapshot = pc::appending(folder, *backup.snapshotName);
    const std::string displaced = record.candidatePath();

    // An absent choice counts as false and takes the copying route.
    if (intent.movesOriginal.value_or(false)) {
        // A snapshot already in place means an earlier run made the move, and the checks after
        // both routes decide whether it is the right one.
        if (!exists(snapshot)) {
            const DataPathIdentity original = DataPathIdentity::capture(displaced);
            if (!record.applicationIdentity.matchesFilesystemObject(original)) throw SigningError::applicationChanged();
            if (!intent.snapshotIdentity) {
                // A rename keeps the tree's identity, so it can be saved before the move. If it
                // were saved afterwards, a crash in between would leave a snapshot without a
                // recorded identity, which the check below rejects.
                intent.snapshotIdentity = original;
                saveRecord(record);
            }
            moveWithoutReplacing(displaced, snapshot);
            // Both folders are flushed, because the move adds an entry to one and takes it from
            // the other.
            services.synchronizeDirectory(folder);
            services.synchronizeDirectory(record.directoryPath);
        }
    } else {
        // The folder made just before a crash, before its identity was
        // recorded, is still empty: its name is this operation's own.
        if (!intent.snapshotIdentity && exists(snapshot) && ::rmdir(snapshot.c_str()) == 0)
            services.synchronizeDirectory(folder);
        if (exists(snapshot)) {
            // Only a copy this operation began may be taken up again; an
            // unfinished one is removed and made anew.
            if (!intent.snapshotIdentity ||
                !intent.snapshotIdentity->matchesFilesystemObject(DataPathIdentity::capture(snapshot)))
                throw SigningError::snapshotInvalid();
            // Example: a crash halfway through copyApplication leaves a folder with the recorded
            // identity but the wrong fingerprint. It is removed here and copied afresh below. A
            // complete copy has the right fingerprint and is used as it stands.
            if (SignatureSnapshot::fingerprint(snapshot) != *backup.originalFingerprint) {
                SignatureSnapshot::remove(snapshot);
                services.synchronizeDirectory(folder);
            }
        }
        if (!exists(snapshot)) {
            const DataPathIdentity original = DataPathIdentity::capture(displaced);
            if (!record.applicationIdentity.matchesFilesystemObject(original)) throw SigningError::applicationChanged();
            // The empty folder is made first and its identity saved before any content arrives, so
            // a partial copy can later be recognised as this operation's own.
            if (files::mkdir(snapshot.c_str(), 0700) != 0) throw lastPosixError(snapshot);
            intent.snapshotIdentity = DataPathIdentity::capture(snapshot);
            saveRecord(record);
            services.copyApplication(displaced, snapshot);
            services.synchronizeTree(snapshot);
        }
    }
    // From here both routes share the same proof: the snapshot must be the recorded object and its
    // content must match the original's fingerprint.
    const DataPathIdentity kept = DataPathIdentity::capture(snapshot);
    if (!intent.snapshotIdentity || !intent.snapshotIdentity->matchesFilesystemObject(kept))
        throw SigningError::snapshotInvalid();
    if (SignatureSnapshot::fingerprint(snapshot) != *backup.originalFingerprint) throw SigningError::snapshotInvalid();
    backup.snapshotIdentity = kept;

    if (!intent.recordParentIdentity.matchesFilesystemObject(DataPathIdentity::capture(history.directoryPath)))
        throw SigningError::applicationChanged();
    // The record is written only for a proven snapshot, and completed is set after it. After a
    // crash between the two, the next run finds the snapshot, proves it again and writes to the
    // same record path.
    history.write(backup, intent.recordPath);
    intent.completed = true;
    saveRecord(record);
}

// Keeps the original, removes the temporary folder, cleans up the backup a restore has made
// needless, and lastly drops the journal record. The order matters: the temporary folder holds the
// displaced original until keepOriginal has secured it.
void CodeSigner::cleanupCommitted(SignatureOperationRecord& record) {
    keepOriginal(record);
    requireWriterAdmission();
    const bool folderExists = exists(record.directoryPath);
    if (!record.cleanupStarted) {
        if (folderExists) {
            // Before the first removal the folder must be the very one this operation made;
            // without a recorded identity nothing is deleted.
            if (!record.directoryIdentity ||
                !record.directoryIdentity->matchesFilesystemObject(DataPathIdentity::capture(record.directoryPath)))
                throw SigningError::applicationChanged();
            // Captured once and saved before the deletion starts. A resumed run uses the saved
            // manifest, so files that appeared later are not added to the list.
            record.cleanupManifest = SignatureRemovalManifest::capture(record.directoryPath);
        }
        record.phase = Phase::cleaning;
        record.cleanupStarted = true;
        saveRecord(record);
    } else if (record.phase != Phase::cleaning) {
        record.phase = Phase::cleaning;
        saveRecord(record);
    }
    if (folderExists) {
        // What the manifest captured is removed, and nothing that took its place.
        if (!record.cleanupManifest) throw SigningError::snapshotInvalid();
        requireWriterAdmission();
        // The first true allows a partly removed tree, as an interrupted deletion leaves one; the
        // second lets lock flags copied from the application be cleared.
        services.deleteTemporaryTree(record.directoryPath, *record.cleanupManifest, true, true);
        services.synchronizeDirectory(pc::parent(record.applicationPath));
    }
    if (record.kind == Kind::restore && record.legacyRecordPath) {
        const std::string recordPath = *record.legacyRecordPath;
        // The backup record may already be gone if an earlier run stopped after removing it; then
        // only the journal record is left to drop.
        if (exists(recordPath)) {
            const SignatureBackup backup = history.readRecord(recordPath);
            const std::string restored =
                record.candidateFingerprint ? *record.candidateFingerprint : SignatureSnapshot::fingerprint(record.applicationPath);
            // The operation's own identifier goes along, because its record is still in the
            // journal at this point.
            if (canCleanHistoricalOriginal(backup, recordPath, restored))
                finishBackupCleanup(backup, recordPath, record.applicationPath, restored, record.id);
        }
    }
    // Comes last, so that a crash or failure in any earlier step leaves a record to resume from.
    operations.remove(record);
}

// Rolls back an operation that was never exchanged: removes its temporary folder, gives the
// application its update protection back and drops the record. It throws, leaving the record in
// place, when a command may still be running or the exchange seems to have happened.
SignatureOperationResult CodeSigner::cancelUncommitted(SignatureOperationRecord& record) {
    requireWriterAdmission();
    requireParent(record);
    // A command whose end was not confirmed may still be writing to the candidate, so nothing is
    // deleted while it runs.
    if (record.unconfirmedCommand && ProcessCommandRunner::isRunning(*record.unconfirmedCommand))
        throw ShellCommandUnconfirmedTermination(*record.unconfirmedCommand);

    const std::string candidate = record.candidatePath();
    // An operation whose candidate already took the application's place is
    // never rolled back: the official original would be what gets removed.
    if (record.candidateIdentity && exists(record.applicationPath) &&
        record.candidateIdentity->matchesFilesystemObject(DataPathIdentity::capture(record.applicationPath)))
        throw SigningError::applicationChanged();
    // The same test from the other side: the original application at the candidate's path also
    // shows an exchange, even if no candidate identity was recorded.
    if (exists(candidate) && record.applicationIdentity.matchesFilesystemObject(DataPathIdentity::capture(candidate)))
        throw SigningError::applicationChanged();

    // Saved before anything is removed, so an interrupted roll-back is found in the journal as
    // one.
    if (record.phase != Phase::cancelling) {
        record.phase = Phase::cancelling;
        saveRecord(record);
    }
    std::optional<std::string> kept;
    if (exists(record.directoryPath)) {
        const DataPathIdentity folder = DataPathIdentity::capture(record.directoryPath);
        bool confirmed = record.directoryIdentity && record.directoryIdentity->matchesFilesystemObject(folder);
        // A known candidate replaced by some other object makes the whole folder unconfirmed. A
        // candidate that is missing, or was never recorded, does not.
        if (confirmed && record.candidateIdentity && exists(candidate) &&
            !record.candidateIdentity->matchesFilesystemObject(DataPathIdentity::capture(candidate)))
            confirmed = false;
        // A crash between making the folder and recording it leaves it
        // empty: an empty folder holds nothing to lose, and rmdir removes
        // nothing else, so it need not wait for a person.
        if (!record.directoryIdentity && ::rmdir(record.directoryPath.c_str()) == 0) {
            services.synchronizeDirectory(pc::parent(record.applicationPath));
        } else if (confirmed) {
            // Unlike in cleanupCommitted, the manifest is not saved; a repeated roll-back captures
            // whatever is left.
            const SignatureRemovalManifest manifest = SignatureRemovalManifest::capture(record.directoryPath);
            requireWriterAdmission();
            services.deleteTemporaryTree(record.directoryPath, manifest, true, true);
            services.synchronizeDirectory(pc::parent(record.applicationPath));
        } else {
            // The folder stays on disk but the operation still ends. As the record is removed
            // below, the path reaches the caller through the result's cleanupWarning.
            kept = localized(kUnconfirmedMaterialKept) + record.directoryPath;
            record.warning = kept;
            saveRecord(record);
        }
    }
    // Done before the record is removed, so a failure here leaves the record for another attempt.
    if (record.updateProtection) protection().resume(record.applicationPath, false);
    operations.remove(record);

    SignatureOperationResult result;
    result.applicationPath = record.applicationPath;
    result.operationID = record.id;
    result.committed = false;
    result.cleanupWarning = kept;
    return result;
}

// Rolls back after a failed preparation and logs a failed roll-back instead of throwing it, so the
// caller can still report the first failure.
void CodeSigner::cleanFailedPreparation(const SignatureOperationRecord& record, const std::exception_ptr& failure) {
    const bool cancelled = failure && isCancellation(failure);
    try {
        // The roll-back is what a cancellation asks for: it runs to its end.
        std::optional<TaskContextScope> uncancelled;
        if (cancelled) uncancelled.emplace(TaskContext{});
        // Works on the journal's copy, which may be newer than the caller's; if there is none,
        // nothing is left to roll back.
        auto current = operations.read(record.id);
        if (!current) return;
        if (cancelled) {
            // Saved before the roll-back, so the reason remains in the journal if the roll-back
            // fails.
            current->warning = localized(kPreparationCancelled);
            saveRecord(*current);
        }
        cancelUncommitted(*current);
    } catch (...) {
        const auto cleanupFailure = std::current_exception();
        ignoreFailure<std::exception>([&] {
            logSignatureFailure(cleanupFailure, &record, std::nullopt,
                                cancelled ? "cancel_cleanup" : "preparation_cleanup", "failed");
        });
    }
}

}  // namespace moorwick::signing
