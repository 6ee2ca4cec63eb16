// Ad-hoc re-signing of one application: a copy beside it is signed, proven
// and exchanged with it in one step, and the official original it displaces
// is kept as a backup. Every step is journaled first; a crash anywhere is
// settled by the next operation on the application or by the upkeep pass.
#include "signing/CodeSigner.hpp"
#include "signing/EngineHelpers.hpp"

#include "apps/transfer/AppTransferTransaction.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace moorwick::signing {
namespace {

namespace pc = path_components;
using engine::exists;
using engine::trimmed;
using SigningError = moorwick::CodeSigningQueries::SigningError;

constexpr const char* kCodesignTool = "/usr/bin/codesign";
constexpr const char* kExistingBackup = "此应用已有签名原件记录，请先恢复官方签名或清理旧记录：";

bool sameDevice(const std::string& first, const std::string& second) {
    struct stat a {}, b {};
    return ::lstat(first.c_str(), &a) == 0 && ::lstat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

std::string bundleStem(const std::string& application) {
    std::string name = pc::lastComponent(application);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
    return name;
}

// 2. The application as it is now, which must still be the one the caller confirmed.
struct Confirmed {
    DataPathIdentity identity;
    SignatureAppVersion version;
    std::string fingerprint;
};

Confirmed confirmApplication(const std::string& app, const std::optional<std::string>& bundleIdentifier,
                             const std::optional<std::string>& expectedFingerprint,
                             const std::optional<DataPathIdentity>& expectedIdentity) {
    Confirmed confirmed;
    confirmed.identity = DataPathIdentity::capture(app);
    if (expectedIdentity && !expectedIdentity->matchesFilesystemObject(confirmed.identity))
        throw SigningError::applicationChanged();
    confirmed.version = SignatureAppVersion::read(app);
    if (bundleIdentifier && *bundleIdentifier != confirmed.version.bundleIdentifier)
        throw SigningError::applicationChanged();
    confirmed.fingerprint = SignatureSnapshot::fingerprint(app);
    if (expectedFingerprint && *expectedFingerprint != confirmed.fingerprint) throw SigningError::applicationChanged();
    SignatureSnapshot::validateLinksForSigning(app);
    return confirmed;
}

// 3. Its signature: readable entitlements, and no sandbox unless allowed.
SignatureInspection inspectForSigning(CodeSigner& signer, const std::string& app, bool allowSandboxed) {
    SignatureInspection inspection;
    try {
        inspection = signer.services.inspectSignature(app);
    } catch (const CancellationError&) {
        throw;
    } catch (const Error& error) {
        throw SigningError::entitlementsUnavailable(localizedDescription(error));
    }
    if (inspection.sandboxStatus.kind == SignatureSandboxStatus::Kind::unavailable)
        throw SigningError::entitlementsUnavailable(inspection.sandboxStatus.reason);
    if (inspection.sandboxStatus.kind == SignatureSandboxStatus::Kind::sandboxed && !allowSandboxed)
        throw SigningError::sandboxedApplication(app);
    return inspection;
}

// 4. An official build is kept before anything replaces it: where its backup
// goes and the record it gets, journaled with the operation.
SignatureOriginalBackupIntent backupIntent(CodeSigner& signer, const std::string& app, const Confirmed& confirmed,
                                           const SignatureInspection& inspection) {
    const std::string recordPath = signer.history.recordPath(confirmed.version.bundleIdentifier);
    // A second original under the same record would orphan the first
    // one: an earlier backup goes first, and only when the installed
    // official build proves it unneeded.
    if (exists(recordPath)) {
        bool retired = false;
        try {
            retired = signer.retireUnneededBackup(signer.history.readRecord(recordPath), recordPath, app);
        } catch (const CancellationError&) {
            throw;
        } catch (const Error&) {
            retired = false;
        }
        if (!retired || exists(recordPath)) throw SigningError::backupFailed(localized(kExistingBackup) + recordPath);
    }
    bool originalValid = true;
    ignoreFailure<Error>([&] {
        originalValid = false;
        signer.verifyStrict(app);
        originalValid = true;
    });
    const auto space = CodeSigner::temporarySpaceRequirement(app, std::nullopt);
    const SignatureDirectoryLocation destination = signer.services.backupDestination(app, space.requiredAdditionalBytes);
    const bool inBackupFolder =
        volume_facts::standardizedPath(destination.path) == volume_facts::standardizedPath(signer.backupDirectoryPath);

    SignatureBackup backup;
    backup.bundleIdentifier = confirmed.version.bundleIdentifier;
    backup.signingIdentity = inspection.developerIdentity->authority.value_or("");
    backup.originalPath = app;
    backup.backupDate = plist::now();
    backup.schemaVersion = inBackupFolder ? 2 : 3;
    backup.snapshotName = "original-" + bundleStem(app) + "-" + uuid_text::canonical(uuid_text::random()) + ".app";
    backup.originalFingerprint = confirmed.fingerprint;
    backup.restorableFingerprints = std::vector<std::string>{};
    backup.originalSignatureWasValid = originalValid;
    backup.applicationIdentity = confirmed.identity;
    backup.version = confirmed.version;
    backup.originalDeveloper = inspection.developerIdentity;
    backup.originalApplicationGroups = inspection.applicationGroups;
    if (!inBackupFolder) {
        backup.snapshotLocation = destination;
        backup.snapshotLocationPath = destination.path;
        // Where the application lives survives a remount of its volume
        // when that volume has an identity; a folder without one is found by its path.
        ignoreFailure([&] { backup.applicationParentLocation = SignatureDirectoryLocation::capture(pc::parent(app)); });
    }

    SignatureOriginalBackupIntent plan;
    plan.recordPath = recordPath;
    plan.parentIdentity = destination.identity;
    plan.recordParentIdentity = DataPathIdentity::capture(signer.history.directoryPath);
    plan.backup = std::move(backup);
    plan.completed = false;
    plan.movesOriginal = sameDevice(destination.path, pc::parent(app));
    return plan;
}

// 6. What the signature facts say once the signed candidate is in place: the
// installation and its original developer and fingerprint carried over.
SignatureFact signedFact(CodeSigner& signer, const SignatureOperationRecord& record, const std::string& app,
                         const Confirmed& confirmed, const SignatureInspection& inspection,
                         const std::optional<SignatureOriginalBackupIntent>& intent,
                         const std::string& candidate, const std::string& candidateFingerprint,
                         const SignatureInspection& signedInspection) {
    const auto current = signer.facts.currentFact(app, true);
    const DataPathIdentity candidateIdentity = DataPathIdentity::capture(candidate);
    SignatureFact fact;
    fact.schemaVersion = 1;
    fact.installationID = current ? current->installationID : uuid_text::canonical(uuid_text::random());
    fact.applicationPath = app;
    fact.applicationIdentity = candidateIdentity;
    fact.version = confirmed.version;
    fact.originalDeveloper =
        current && current->originalDeveloper ? current->originalDeveloper : inspection.developerIdentity;
    fact.originalFingerprint =
        current && current->originalFingerprint ? current->originalFingerprint : std::optional(confirmed.fingerprint);
    fact.currentFingerprint = candidateFingerprint;
    fact.currentCodeDirectoryHash = signedInspection.codeDirectoryHash;
    fact.signatureWasReplaced = true;
    fact.legacyBackupRecordPath =
        intent ? std::optional(intent->recordPath) : (current ? current->legacyBackupRecordPath : std::nullopt);
    fact.lastOperationID = record.id;
    fact.updatedAt = plist::now();
    return fact;
}

}  // namespace

void CodeSigner::signCandidate(SignatureOperationRecord& record, const std::string& candidate) {
    const UnlockedItems unlocked = unlockCandidate(candidate);
    auto relockQuietly = [&] { ignoreFailure<std::exception>([&] { restoreCandidateLocks(unlocked); }); };
    try {
        stripSigningDetritus(candidate);
    } catch (...) {
        relockQuietly();
        throw;
    }
    try {
        ProcessCommandRunner runner;
        ShellCommandResult result;
        try {
            result = runner.run(kCodesignTool, {"--force", "--deep", "--sign", "-", "--preserve-metadata=entitlements", candidate},
                                static_cast<double>(commandTimeout.count()));
        } catch (const ShellCommandUnconfirmedTermination& unconfirmed) {
            // The process may still write into the candidate: nothing may
            // remove it until its end is confirmed.
            record.unconfirmedCommand = unconfirmed.process();
            ignoreFailure<std::exception>([&] { saveRecord(record); });
            throw;
        }
        if (result.runningProcess) {
            record.unconfirmedCommand = *result.runningProcess;
            ignoreFailure<std::exception>([&] { saveRecord(record); });
            throw ShellCommandUnconfirmedTermination(*result.runningProcess);
        }
        if (result.timedOut) throw SigningError::codesignFailed(localized("codesign 超时，原应用已保留"));
        if (result.status != 0)
            throw SigningError::codesignFailed(trimmed(result.stdoutText() + "\n" + result.stderrText()));
    } catch (...) {
        relockQuietly();
        throw;
    }
    try {
        restoreCandidateLocks(unlocked);
    } catch (...) {
        relockQuietly();
        throw;
    }
    clearCandidateRootLock(candidate);
}

SignatureOperationResult CodeSigner::sign(const std::string& appBundlePath, const std::optional<std::string>& bundleIdentifier,
                                          bool allowSandboxed, const std::optional<std::string>& expectedFingerprint,
                                          const std::optional<DataPathIdentity>& expectedIdentity) {
    const std::string app = moorwick::CodeSigningQueries::resolveAppPath(appBundlePath);
    prepareServices();
    Locks locks = acquireLocks(app);

    // 1. Earlier operations on the application are settled first.
    if (auto prior = finishPriorSignatureOperation(app, Kind::sign)) return *prior;
    facts.reconcileCommittedMetadata(app, operations);
    AppTransferTransaction::reconcileSignatureFacts(app, transferStore(), facts);
    const auto records = operationsForApplication(app);
    requireNoPreparation(app, records);

    const Confirmed confirmed = confirmApplication(app, bundleIdentifier, expectedFingerprint, expectedIdentity);
    const DataPathIdentity& identity = confirmed.identity;
    const SignatureAppVersion& version = confirmed.version;
    const std::string& fingerprint = confirmed.fingerprint;
    const SignatureInspection inspection = inspectForSigning(*this, app, allowSandboxed);
    std::optional<SignatureOriginalBackupIntent> intent;
    if (inspection.developerIdentity.has_value() && !inspection.isAdHoc)
        intent = backupIntent(*this, app, confirmed, inspection);

    // 5. The operation is journaled, then a copy beside the application is
    // made, proven to be the application, signed and verified.
    services.requireStopped(app, version.bundleIdentifier);
    requireUnchangedApplication(app, identity, version, fingerprint);
    SignatureOperationRecord record = startOperation(Kind::sign, app, identity, version, fingerprint);

    try {
        if (intent) {
            record.originalBackup = intent;
            saveRecord(record);
        }
        createCandidate(record, app);
        const std::string candidate = record.candidatePath();
        if (SignatureSnapshot::fingerprint(candidate) != fingerprint) throw SigningError::snapshotInvalid();

        requireUnchangedApplication(app, identity, version, fingerprint);
        signCandidate(record, candidate);
        verifyStrict(candidate);

        const std::string candidateFingerprint = SignatureSnapshot::fingerprint(candidate);
        const SignatureInspection signedInspection = services.inspectSignature(candidate);
        const SignatureFact fact = signedFact(*this, record, app, confirmed, inspection, intent, candidate,
                                              candidateFingerprint, signedInspection);

        // 7. Prepared: the candidate flushed and journaled, then exchanged.
        if (record.originalBackup)
            record.originalBackup->backup.restorableFingerprints = std::vector<std::string>{candidateFingerprint};
        record.pendingFact = fact;
        record.candidateFingerprint = candidateFingerprint;
        record.phase = Phase::prepared;
        services.synchronizeTree(candidate);
        saveRecord(record);
        return commit(record);
    } catch (...) {
        const auto failure = std::current_exception();
        bool exchanged = false;
        // A failing question counts as "not exchanged": the roll-back
        // proves every identity again before it removes anything.
        ignoreFailure<std::exception>([&] { exchanged = hasExchanged(record); });
        if (exchanged) {
            ignoreFailure<std::exception>(
                [&] { logSignatureFailure(failure, &record, std::nullopt, "post_exchange", "success_with_warning"); });
            return finishCommitted(record, failureText(failure));
        }
        ignoreFailure<std::exception>(
            [&] { logSignatureFailure(failure, &record, app, "sign_preparation", "failed"); });
        cleanFailedPreparation(record, failure);
        std::rethrow_exception(failure);
    }
}

}  // namespace moorwick::signing
