// Choosing the bundle a restore takes the official signature from, and
// proving it before anything is journaled: the installed application is read
// anew, a backup record must belong to it, a chosen original must be the same
// application in the same two versions by the same developer and pass the
// strict verification, and neither bundle may change while this runs.
// Nothing here writes to disk.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/Probe.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationBlockage.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "signing/CodeSigner.hpp"

#include <exception>

namespace moorwick::signing {

namespace {

using SigningError = moorwick::CodeSigningQueries::SigningError;

// Same certificate, and the same team or none on both sides.
bool sameDeveloper(const OriginalDeveloperIdentity& expected, const OriginalDeveloperIdentity& found) {
    return expected.certificateSHA256 == found.certificateSHA256 && expected.teamIdentifier == found.teamIdentifier;
}

// Runs a proof whose failure means "not the official original"; a
// cancellation stays a cancellation, the command's own error is logged and
// carried under the refusal.
template <typename Proof>
void requireOriginal(Proof&& proof, const std::string& source) {
    try {
        proof();
    } catch (const std::exception& failure) {
        if (CancellationError::matches(failure)) throw;
        logsCause("恢复签名：所选原件未通过验证", {{"path", source}})(failure);
        auto refusal = SigningError::originalApplicationMismatch();
        if (auto* error = dynamic_cast<const Error*>(&failure)) refusal.withUnderlying(*error);
        throw refusal;
    }
}

}  // namespace

CodeSigner::RestorationSource CodeSigner::restorationSource(const std::string& app, const std::string& bundleIdentifier,
                                                            const std::optional<std::string>& originalApplication,
                                                            const std::optional<std::string>& historicalMaterialID) {
    // The installed application as it is now.
    const DataPathIdentity startIdentity = DataPathIdentity::capture(app);
    const SignatureAppVersion startVersion = SignatureAppVersion::read(app);
    if (startVersion.bundleIdentifier != bundleIdentifier) throw SigningError::applicationChanged();
    const std::string startFingerprint = SignatureSnapshot::fingerprint(app);
    const std::optional<SignatureFact> fact = facts.currentFact(app, true);

    // The backup record, decided before a chosen original is looked at.
    std::optional<SignatureBackup> record;
    std::optional<std::string> recordFile;
    if (historicalMaterialID) {
        auto selected = history.selectedRecord(*historicalMaterialID);
        if (!selected) throw SigningError::snapshotInvalid();
        recordFile = selected->first;
        record = std::move(selected->second);
    } else if (originalApplication) {
        // A chosen original needs no record: one that cannot be read only
        // names no developer and cleans nothing afterwards.
        std::optional<SignatureBackup> own =
            probeOr([&] { return history.read(bundleIdentifier); }, std::optional<SignatureBackup>(),
                    logsCause("恢复签名：无法读取应用的备份记录", {{"bundle_identifier", bundleIdentifier}}));
        if (own) {
            recordFile = history.recordURL(bundleIdentifier);
            record = std::move(own);
        }
    } else if (fact && fact->legacyBackupRecordPath) {
        // The record the fact is bound to wins over the one named after the identifier.
        recordFile = *fact->legacyBackupRecordPath;
        record = history.readRecord(*recordFile);
    } else {
        record = history.read(bundleIdentifier);
        if (record) recordFile = history.recordURL(bundleIdentifier);
    }

    auto belongsToApplication = [&] {
        return history.belongs(*record, app, startFingerprint, fact, recordFile);
    };

    std::string source;
    DataPathIdentity sourceIdentity;
    std::string sourceFingerprint;
    bool verifySignature = false;

    if (!originalApplication) {
        if (!record) throw SigningError::noBackupFound();
        if (record->relocation) {
            OperationBlockage::Fields blocked;
            blocked.reason = OperationBlockage::Reason::backupRelocation;
            blocked.applicationPath = app;
            blocked.recordPath = recordFile;
            blocked.blockingPhase = "relocating";
            throw OperationBlockage(std::move(blocked));
        }
        const std::optional<std::string> snapshot = history.snapshotURL(*record);
        // Without the record's identifier a pending deletion of its material
        // could go unseen: the material is then no source.
        std::optional<std::string> materialID;
        try {
            materialID = history.materialID(*recordFile);
        } catch (const Error& error) {
            if (CancellationError::matches(error)) throw;
            auto refusal = SigningError::snapshotInvalid();
            refusal.withUnderlying(error);
            throw refusal;
        }
        const auto inventory = history.deletionInventory();
        if (history.hasPendingDeletion(*recordFile, snapshot, materialID, inventory))
            throw SigningError::snapshotInvalid();

        source = history.verifiedSnapshot(*record);
        sourceIdentity = DataPathIdentity::capture(source);
        sourceFingerprint = SignatureSnapshot::fingerprint(source);
        if (!belongsToApplication()) throw SigningError::applicationChanged();
        // A backup puts back only the very version that is installed.
        if (!(SignatureAppVersion::read(source) == startVersion)) throw SigningError::applicationChanged();
        if (record->originalSignatureWasValid.value_or(false)) {
            verifyStrict(source);
            verifySignature = true;
        }
    } else {
        source = resolveAppURL(*originalApplication);
        if (volume_facts::standardizedPath(source) == volume_facts::standardizedPath(app))
            throw SigningError::originalApplicationMismatch();
        if (!(SignatureAppVersion::read(source) == startVersion)) throw SigningError::originalApplicationMismatch();
        sourceIdentity = DataPathIdentity::capture(source);
        sourceFingerprint = SignatureSnapshot::fingerprint(source);

        const SignatureInspection first = services.inspectSignature(source);
        if (!first.developerIdentity) throw SigningError::originalApplicationMismatch();

        // Who the original must come from: what the fact remembers, else the
        // verified kept original, else the installed application itself.
        std::optional<OriginalDeveloperIdentity> expected;
        if (fact && fact->originalDeveloper) expected = fact->originalDeveloper;
        if (!expected && record) {
            // A kept original that cannot be proven names no developer; the
            // installed application may still.
            const std::optional<std::string> snapshot = probeOr(
                [&]() -> std::optional<std::string> {
                    if (belongsToApplication() && record->originalSignatureWasValid.value_or(false))
                        return history.verifiedSnapshot(*record);
                    return std::nullopt;
                },
                std::optional<std::string>(), logsCause("恢复签名：备份的原件无法证明", {{"path", app}}));
            if (snapshot) {
                verifyStrict(*snapshot);
                expected = services.inspectSignature(*snapshot).developerIdentity;
            }
        }
        if (!expected) {
            const std::optional<SignatureInspection> installed =
                probe([&] { return services.inspectSignature(app); },
                      logsCause("恢复签名：无法读取已安装应用的签名", {{"path", app}}));
            if (installed && installed->developerIdentity) {
                verifyStrict(app);
                expected = installed->developerIdentity;
            }
        }
        if (!expected) throw SigningError::originalIdentityUnavailable();
        if (!sameDeveloper(*expected, *first.developerIdentity)) throw SigningError::originalApplicationMismatch();

        requireOriginal([&] { verifyStrict(source); }, source);
        requireOriginal([&] { services.requireDeveloperIdentity(*expected, source); }, source);
        verifySignature = true;
    }

    // Common finish: readable entitlements, nothing changed meanwhile.
    SignatureInspection inspection;
    try {
        inspection = services.inspectSignature(source);
    } catch (...) {
        if (CancellationError::matches(std::current_exception())) throw;
        throw SigningError::entitlementsUnavailable(failureText(std::current_exception()));
    }
    if (inspection.sandboxStatus.kind == SignatureSandboxStatus::Kind::unavailable)
        throw SigningError::entitlementsUnavailable(inspection.sandboxStatus.reason);

    requireUnchangedApplication(app, startIdentity, startVersion, startFingerprint);
    // The source is held to the installed application's version, not to its own.
    requireUnchangedApplication(source, sourceIdentity, startVersion, sourceFingerprint);

    SignatureRecoveryRequirements requirements;
    requirements.applicationURL = app;
    requirements.originalApplicationURL = source;
    requirements.originalIdentity = sourceIdentity;
    requirements.originalFingerprint = sourceFingerprint;
    requirements.bundleIdentifier = startVersion.bundleIdentifier;
    requirements.isSandboxed = inspection.sandboxStatus.kind == SignatureSandboxStatus::Kind::sandboxed;
    requirements.applicationGroups = inspection.applicationGroups;
    requirements.keychainAccessGroups = inspection.keychainAccessGroups;

    // The record's material may be cleaned after the restore only when it
    // belongs to this application and nothing else still needs it.
    std::optional<std::string> cleanableRecord;
    if (record) {
        const bool belongs = probeOr(belongsToApplication, false,
                                     logsCause("恢复签名：无法确认备份记录属于此应用", {{"path", app}}));
        if (belongs && canCleanHistoricalOriginal(*record, *recordFile, sourceFingerprint))
            cleanableRecord = recordFile;
    }

    RestorationSource result;
    result.url = source;
    result.recordURL = cleanableRecord;
    result.applicationIdentity = startIdentity;
    result.applicationVersion = startVersion;
    result.applicationFingerprint = startFingerprint;
    result.requirements = std::move(requirements);
    result.verifySignature = verifySignature;
    return result;
}

}  // namespace moorwick::signing
