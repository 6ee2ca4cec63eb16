// Putting an application's official signature back, and settling what an
// interrupted signing or restore left in the journal before anything new
// starts on the same application.
//
// A restore copies a proven official bundle beside the application, proves
// the copy byte for byte, and swaps it in with the shared commit machinery.
// Everything that happens before the exchange is thrown after a roll-back;
// everything after it is finished as committed and reported as a warning, so
// the caller is never told that an installed official bundle "failed".
#include "signing/CodeSigner.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/Probe.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/identifiers/UuidText.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace moorwick::signing {

namespace {

using SigningError = moorwick::CodeSigningQueries::SigningError;

// A journal file is only decoded up to this size; a larger one is not ours.
constexpr size_t journalFileReadLimit = 268435456;

// Releases the signing locks on every way out, the signature lock before the
// global one (the reverse of taking them).
class HeldLocks {
public:
    explicit HeldLocks(CodeSigner::Locks locks) : locks_(std::move(locks)) {}
    ~HeldLocks() {
        for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) {
            if (*it) (*it)->release();
        }
    }
    HeldLocks(const HeldLocks&) = delete;
    HeldLocks& operator=(const HeldLocks&) = delete;

private:
    CodeSigner::Locks locks_;
};

// The operation record still in the journal file, or nothing once the file
// is gone (its operation finished). A file that is there but cannot be read
// or decoded is refused with its cause; a cancellation stays one.
std::optional<SignatureOperationRecord> journaledRecord(const std::string& journalFile) {
    try {
        const std::string bytes = SignatureRecordFile::read(journalFile, journalFileReadLimit, false);
        return SignatureOperationStore::decode(bytes, journalFile);
    } catch (const Error& error) {
        if (CancellationError::matches(error)) throw;
        if (error.isPosix(ENOENT)) return std::nullopt;
        auto refusal = SigningError::unreadableOperationRecord(journalFile);
        refusal.withUnderlying(error);
        throw refusal;
    } catch (const std::exception& error) {
        if (CancellationError::matches(error)) throw;
        auto refusal = SigningError::unreadableOperationRecord(journalFile);
        refusal.withUnderlying(Error(SigningError::domain, 0, error.what()));
        throw refusal;
    }
}

std::string lexicallyNormal(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
}

std::string parentFolder(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return std::filesystem::path(p).parent_path().string();
}

}  // namespace

SignatureOperationResult CodeSigner::restoreSignature(const std::string& appBundlePath, const std::string& bundleIdentifier,
                                                      const std::optional<std::string>& originalApplication,
                                                      const std::optional<std::string>& historicalMaterialID) {
    const std::string application = resolveAppPath(appBundlePath);
    prepareServices();
    HeldLocks held(acquireLocks(application));

    if (auto earlier = finishPriorSignatureOperation(application, Kind::restore)) return *earlier;

    facts.reconcileCommittedMetadata(application, operations);
    std::vector<SignatureOperationRecord> records = operationsForApplication(application);

    const bool sourceChosenByCaller = originalApplication.has_value() || historicalMaterialID.has_value();
    if (!sourceChosenByCaller) {
        // An exchanged restore still in the journal is this very request,
        // interrupted after the official bundle went in: finish it rather
        // than copying the same original over itself.
        for (SignatureOperationRecord& record : records) {
            if (record.kind != Kind::restore) continue;
            if (hasExchanged(record)) return finishCommitted(record, std::nullopt);
        }

        // The removal of the backup was begun for the official build that is
        // installed now: only that removal is left to do.
        const std::optional<SignatureBackup> backup = history.read(bundleIdentifier);
        if (backup && backup->cleanup) {
            const std::string installed = SignatureSnapshot::fingerprint(application);
            if (installed == backup->cleanup->applicationFingerprint) {
                SignatureOperationResult result;
                result.applicationPath = application;
                result.committed = true;
                try {
                    const std::string recordFile = history.recordPath(bundleIdentifier);
                    finishBackupCleanup(*backup, recordFile, application, backup->cleanup->applicationFingerprint,
                                        std::nullopt);
                } catch (...) {
                    const std::exception_ptr failure = std::current_exception();
                    logSignatureFailure(failure, nullptr, application, "restored_metadata_cleanup",
                                        "success_with_warning");
                    result.cleanupWarning = failureText(failure);
                }
                return result;
            }
        }
    }

    requireNoPreparation(application, records);

    const RestorationSource source =
        restorationSource(application, bundleIdentifier, originalApplication, historicalMaterialID);
    services.recoveryDependencyCheck(source.requirements);
    services.requireStopped(application, source.applicationVersion.bundleIdentifier);

    SignatureOperationRecord record = startOperation(Kind::restore, application, source.applicationIdentity,
                                                     source.applicationVersion, source.applicationFingerprint);

    // What the restore copies and what it proves, journaled before the first
    // folder is made so that a crash from here on is settled with the source known.
    record.originalSourcePath = source.url;
    record.legacyRecordPath = source.recordPath;
    record.recoveryRequirements = SignatureRecoveryRequirementsRecord::of(source.requirements);
    services.checkpoint(record);
    operations.write(record);

    try {
        createCandidate(record, source.url);

        const std::string candidate = record.candidatePath();
        if (SignatureSnapshot::fingerprint(candidate) != source.requirements.originalFingerprint) {
            throw SigningError::snapshotInvalid();
        }
        // The official original's flags are not carried over: a locked
        // bundle could not be replaced or removed by the next update.
        unlockCandidate(candidate);
        if (source.verifySignature) verifyStrict(candidate);

        const std::string candidateFingerprint = SignatureSnapshot::fingerprint(candidate);
        const SignatureInspection inspection = services.inspectSignature(candidate);
        const std::optional<SignatureFact> current = facts.currentFact(application, true);
        const DataPathIdentity candidateIdentity = DataPathIdentity::capture(candidate);

        SignatureFact fact;
        fact.schemaVersion = 1;
        fact.installationID = current ? current->installationID : uuid_text::random();
        fact.applicationPath = application;
        fact.applicationIdentity = candidateIdentity;
        fact.version = source.applicationVersion;
        fact.originalDeveloper =
            current && current->originalDeveloper ? current->originalDeveloper : inspection.developerIdentity;
        // The candidate is proven to be the official build, so its own
        // fingerprint stands in where the fact never learned the official one.
        fact.originalFingerprint =
            current && current->originalFingerprint ? current->originalFingerprint : std::optional(candidateFingerprint);
        fact.currentFingerprint = candidateFingerprint;
        fact.currentCodeDirectoryHash = inspection.codeDirectoryHash;
        fact.signatureWasReplaced = false;
        fact.legacyBackupRecordPath = std::nullopt;
        fact.lastOperationID = record.id;
        fact.updatedAt = plist::now();
        // A new fact rather than the re-signed one amended: nothing of the
        // ad-hoc signature may linger in keys this build does not know.
        fact.stored = plist::Value(plist::Dictionary{});
        if (fact.currentCodeDirectoryHash) fact.stored.set("currentCodeDirectoryHash", *fact.currentCodeDirectoryHash);
        fact.stored.set("lastOperationID", record.id);

        record.pendingFact = fact;
        record.candidateFingerprint = candidateFingerprint;
        record.phase = Phase::prepared;
        services.synchronizeTree(candidate);
        services.checkpoint(record);
        operations.write(record);

        return commit(record);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // A failing question counts as "not exchanged": the roll-back proves
        // every identity again before it removes anything.
        const bool exchanged = probeOr([&] { return hasExchanged(record); }, false,
                                       logsCause("恢复签名：无法确认应用是否已交换", {{"operation_id", record.id}}));
        if (exchanged) {
            // The official bundle is installed: never roll that back.
            logSignatureFailure(failure, &record, std::nullopt, "post_exchange", "success_with_warning");
            return finishCommitted(record, failureText(failure));
        }
        cleanFailedPreparation(record, failure);
        throw;
    }
}

std::optional<SignatureOperationResult> CodeSigner::finishPriorSignatureOperation(const std::string& application,
                                                                                   Kind kind) {
    const std::vector<SignatureOperationRecord> records = operationsForApplication(application);
    for (SignatureOperationRecord record : records) {
        if (record.phase == Phase::abandoned) {
            // Given up earlier; a roll-back that fails again is left for upkeep
            // and must not keep the application from being worked on.
            probe([&] { return cancelUncommitted(record); },
                  logsCause("恢复签名：已放弃的签名操作仍未撤回", {{"operation_id", record.id}}));
            continue;
        }

        const SignatureOperationResult settled = reconcilePendingSignature(record);

        if (settled.committed && record.kind == kind && record.candidateIdentity) {
            // An application that cannot be read is not taken for the settled one.
            const auto installed = probe([&] { return DataPathIdentity::capture(application); },
                                         logsCause("恢复签名：无法读取应用身份", {{"path", application}}));
            if (installed && record.candidateIdentity->matchesFilesystemObject(*installed)) return settled;
        }

        // A re-signing that committed but has not finished keeping the
        // official original is the only copy of that original: nothing may
        // replace the application until it is kept.
        const std::string journalFile = operations.directoryPath + "/" + uuid_text::canonical(record.id) + ".plist";
        if (lexicallyNormal(parentFolder(journalFile)) != lexicallyNormal(operations.directoryPath)) continue;
        // Only a record that is gone is finished: one that cannot be read
        // may still hold an unkept original, and stops the restore.
        const std::optional<SignatureOperationRecord> stillJournaled = journaledRecord(journalFile);
        if (!stillJournaled) continue;
        if (stillJournaled->originalBackup && !stillJournaled->originalBackup->completed) {
            const std::string detail = settled.cleanupWarning && !settled.cleanupWarning->empty()
                                           ? *settled.cleanupWarning
                                           : localized("正在保留原始签名，请稍后重试。");
            throw SigningError::restoreFailed(detail);
        }
    }
    return std::nullopt;
}

SignatureOperationResult CodeSigner::reconcilePendingSignature(const SignatureOperationRecord& pending) {
    SignatureOperationRecord record = resolveOperationLocation(pending);

    if (record.unconfirmedCommand) {
        if (ProcessCommandRunner::isRunning(*record.unconfirmedCommand)) {
            throw ShellCommandUnconfirmedTermination(*record.unconfirmedCommand);
        }
        record.unconfirmedCommand.reset();
        services.checkpoint(record);
        operations.write(record);
    }

    if (hasExchanged(record)) return finishCommitted(record, std::nullopt);
    if (record.phase == Phase::prepared || record.phase == Phase::switching) return commit(record);
    return cancelUncommitted(record);
}

std::optional<CodeSigner::MatchingBackup> CodeSigner::matchingBackup(const std::string& app,
                                                                     const std::string& fingerprint,
                                                                     const std::optional<SignatureFact>& fact) {
    const std::optional<std::string> identifier = bundleIdentifier(app);
    if (!identifier) return std::nullopt;

    const std::string recordFile = fact && fact->legacyBackupRecordPath ? *fact->legacyBackupRecordPath
                                                                        : history.recordPath(*identifier);
    if (!SignatureSnapshot::entryExists(recordFile)) return std::nullopt;
    SignatureBackup backup = history.readRecord(recordFile);

    const std::optional<std::string> identifierNow = bundleIdentifier(app);
    if (!identifierNow || *identifierNow != backup.bundleIdentifier) return std::nullopt;

    const DataPathIdentity appIdentity = DataPathIdentity::capture(app);
    bool belongs = false;
    if (!backup.applicationIdentity) {
        // An older record knows only the path the application had; it may be
        // a portal now, so compare the real bundles.
        const auto original = probe([&] { return resolveAppPath(backup.originalPath); },
                                    logsCause("恢复签名：备份记录的原应用路径无法解析", {{"path", backup.originalPath}}));
        if (!original) return std::nullopt;
        belongs = DataPathIdentity::capture(*original).matchesFilesystemObject(appIdentity);
    } else if (backup.applicationIdentity->matchesFilesystemObject(appIdentity)) {
        belongs = true;
    } else if (fact && fact->applicationIdentity.matchesFilesystemObject(appIdentity) &&
               fact->legacyBackupRecordPath && *fact->legacyBackupRecordPath == recordFile) {
        belongs = true;
    }
    if (!belongs) return std::nullopt;

    if (backup.version && SignatureAppVersion::read(app) != *backup.version) return std::nullopt;
    if (!backup.schemaVersion || (*backup.schemaVersion != 2 && *backup.schemaVersion != 3)) return std::nullopt;
    if (!backup.restorableFingerprints) return std::nullopt;
    const auto& restorable = *backup.restorableFingerprints;
    if (std::find(restorable.begin(), restorable.end(), fingerprint) == restorable.end()) return std::nullopt;

    history.verifiedSnapshot(backup);
    return MatchingBackup{recordFile, std::move(backup)};
}

}  // namespace moorwick::signing
