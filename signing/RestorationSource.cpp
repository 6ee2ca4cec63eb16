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

// 1. The installed application as it is now.
struct Installed {
    DataPathIdentity identity;
    SignatureAppVersion version;
    std::string fingerprint;
    std::optional<SignatureFact> fact;
};

Installed readInstalled(CodeSigner& signer, const std::string& app, const std::string& bundleIdentifier) {
    Installed installed;
    installed.identity = DataPathIdentity::capture(app);
    installed.version = SignatureAppVersion::read(app);
    if (installed.version.bundleIdentifier != bundleIdentifier) throw SigningError::applicationChanged();
    installed.fingerprint = SignatureSnapshot::fingerprint(app);
    installed.fact = signer.facts.currentFact(app, true);
    return installed;
}

// 2. The backup record, decided before a chosen original is looked at.
struct ChosenRecord {
    std::optional<SignatureBackup> record;
    std::optional<std::string> file;
};

ChosenRecord chooseRecord(CodeSigner& signer, const std::string& bundleIdentifier, const Installed& installed,
                          const std::optional<std::string>& originalApplication,
                          const std::optional<std::string>& historicalMaterialID) {
    auto& history = signer.history;
    ChosenRecord chosen;
    if (historicalMaterialID) {
        auto selected = history.selectedRecord(*historicalMaterialID);
        if (!selected) throw SigningError::snapshotInvalid();
        chosen.file = selected->first;
        chosen.record = std::move(selected->second);
    } else if (originalApplication) {
        // A chosen original needs no record: one that cannot be read only
        // names no developer and cleans nothing afterwards.
        std::optional<SignatureBackup> own =
            probeOr([&] { return history.read(bundleIdentifier); }, std::optional<SignatureBackup>(),
                    logsCause("恢复签名：无法读取应用的备份记录", {{"bundle_identifier", bundleIdentifier}}));
        if (own) {
            chosen.file = history.recordPath(bundleIdentifier);
            chosen.record = std::move(own);
        }
    } else if (installed.fact && installed.fact->legacyBackupRecordPath) {
        // The record the fact is bound to wins over the one named after the identifier.
        chosen.file = *installed.fact->legacyBackupRecordPath;
        chosen.record = history.readRecord(*chosen.file);
    } else {
        chosen.record = history.read(bundleIdentifier);
        if (chosen.record) chosen.file = history.recordPath(bundleIdentifier);
    }
    return chosen;
}

bool belongsToApplication(CodeSigner& signer, const std::string& app, const Installed& installed,
                          const ChosenRecord& chosen) {
    return signer.history.belongs(*chosen.record, app, installed.fingerprint, installed.fact, chosen.file);
}

// The bundle the signature is taken from, as first seen.
struct Source {
    std::string url;
    DataPathIdentity identity;
    std::string fingerprint;
    bool verifySignature = false;
};

// 3a. The record's kept original: not being moved, not being deleted, the
// installed application's own, in its very version.
Source backupSource(CodeSigner& signer, const std::string& app, const Installed& installed, const ChosenRecord& chosen) {
    auto& history = signer.history;
    if (!chosen.record) throw SigningError::noBackupFound();
    const SignatureBackup& record = *chosen.record;
    if (record.relocation) {
        OperationBlockage::Fields blocked;
        blocked.reason = OperationBlockage::Reason::backupRelocation;
        blocked.applicationPath = app;
        blocked.recordPath = chosen.file;
        blocked.blockingPhase = "relocating";
        throw OperationBlockage(std::move(blocked));
    }
    const std::optional<std::string> snapshot = history.snapshotPath(record);
    // Without the record's identifier a pending deletion of its material
    // could go unseen: the material is then no source.
    std::optional<std::string> materialID;
    try {
        materialID = history.materialID(*chosen.file);
    } catch (const Error& error) {
        if (CancellationError::matches(error)) throw;
        auto refusal = SigningError::snapshotInvalid();
        refusal.withUnderlying(error);
        throw refusal;
    }
    const auto inventory = history.deletionInventory();
    if (history.hasPendingDeletion(*chosen.file, snapshot, materialID, inventory)) throw SigningError::snapshotInvalid();

    Source source;
    source.url = history.verifiedSnapshot(record);
    source.identity = DataPathIdentity::capture(source.url);
    source.fingerprint = SignatureSnapshot::fingerprint(source.url);
    if (!belongsToApplication(signer, app, installed, chosen)) throw SigningError::applicationChanged();
    // A backup puts back only the very version that is installed.
    if (!(SignatureAppVersion::read(source.url) == installed.version)) throw SigningError::applicationChanged();
    if (record.originalSignatureWasValid.value_or(false)) {
        signer.verifyStrict(source.url);
        source.verifySignature = true;
    }
    return source;
}

// Who a chosen original must come from: what the fact remembers, else the
// verified kept original, else the installed application itself.
std::optional<OriginalDeveloperIdentity> expectedDeveloper(CodeSigner& signer, const std::string& app,
                                                           const Installed& installed, const ChosenRecord& chosen) {
    std::optional<OriginalDeveloperIdentity> expected;
    if (installed.fact && installed.fact->originalDeveloper) expected = installed.fact->originalDeveloper;
    if (!expected && chosen.record) {
        // A kept original that cannot be proven names no developer; the
        // installed application may still.
        const std::optional<std::string> snapshot = probeOr(
            [&]() -> std::optional<std::string> {
                if (belongsToApplication(signer, app, installed, chosen) &&
                    chosen.record->originalSignatureWasValid.value_or(false))
                    return signer.history.verifiedSnapshot(*chosen.record);
                return std::nullopt;
            },
            std::optional<std::string>(), logsCause("恢复签名：备份的原件无法证明", {{"path", app}}));
        if (snapshot) {
            signer.verifyStrict(*snapshot);
            expected = signer.services.inspectSignature(*snapshot).developerIdentity;
        }
    }
    if (!expected) {
        const std::optional<SignatureInspection> inspected =
            probe([&] { return signer.services.inspectSignature(app); },
                  logsCause("恢复签名：无法读取已安装应用的签名", {{"path", app}}));
        if (inspected && inspected->developerIdentity) {
            signer.verifyStrict(app);
            expected = inspected->developerIdentity;
        }
    }
    return expected;
}

// 3b. An original the person chose: another bundle of the same two versions
// by the same developer, passing the strict verification.
Source chosenOriginal(CodeSigner& signer, const std::string& app, const std::string& originalApplication,
                      const Installed& installed, const ChosenRecord& chosen) {
    Source source;
    source.url = CodeSigner::resolveAppPath(originalApplication);
    if (volume_facts::standardizedPath(source.url) == volume_facts::standardizedPath(app))
        throw SigningError::originalApplicationMismatch();
    if (!(SignatureAppVersion::read(source.url) == installed.version)) throw SigningError::originalApplicationMismatch();
    source.identity = DataPathIdentity::capture(source.url);
    source.fingerprint = SignatureSnapshot::fingerprint(source.url);

    const SignatureInspection first = signer.services.inspectSignature(source.url);
    if (!first.developerIdentity) throw SigningError::originalApplicationMismatch();
    const std::optional<OriginalDeveloperIdentity> expected = expectedDeveloper(signer, app, installed, chosen);
    if (!expected) throw SigningError::originalIdentityUnavailable();
    if (!sameDeveloper(*expected, *first.developerIdentity)) throw SigningError::originalApplicationMismatch();

    requireOriginal([&] { signer.verifyStrict(source.url); }, source.url);
    requireOriginal([&] { signer.services.requireDeveloperIdentity(*expected, source.url); }, source.url);
    source.verifySignature = true;
    return source;
}

// 4. Readable entitlements of the source, and what the restored copy must keep.
SignatureRecoveryRequirements requirementsOf(CodeSigner& signer, const std::string& app, const Installed& installed,
                                             const Source& source) {
    SignatureInspection inspection;
    try {
        inspection = signer.services.inspectSignature(source.url);
    } catch (...) {
        if (CancellationError::matches(std::current_exception())) throw;
        throw SigningError::entitlementsUnavailable(failureText(std::current_exception()));
    }
    if (inspection.sandboxStatus.kind == SignatureSandboxStatus::Kind::unavailable)
        throw SigningError::entitlementsUnavailable(inspection.sandboxStatus.reason);

    SignatureRecoveryRequirements requirements;
    requirements.applicationPath = app;
    requirements.originalApplicationPath = source.url;
    requirements.originalIdentity = source.identity;
    requirements.originalFingerprint = source.fingerprint;
    requirements.bundleIdentifier = installed.version.bundleIdentifier;
    requirements.isSandboxed = inspection.sandboxStatus.kind == SignatureSandboxStatus::Kind::sandboxed;
    requirements.applicationGroups = inspection.applicationGroups;
    requirements.keychainAccessGroups = inspection.keychainAccessGroups;
    return requirements;
}

}  // namespace

CodeSigner::RestorationSource CodeSigner::restorationSource(const std::string& app, const std::string& bundleIdentifier,
                                                            const std::optional<std::string>& originalApplication,
                                                            const std::optional<std::string>& historicalMaterialID) {
    const Installed installed = readInstalled(*this, app, bundleIdentifier);
    const ChosenRecord chosen = chooseRecord(*this, bundleIdentifier, installed, originalApplication, historicalMaterialID);
    const Source source = originalApplication ? chosenOriginal(*this, app, *originalApplication, installed, chosen)
                                              : backupSource(*this, app, installed, chosen);
    SignatureRecoveryRequirements requirements = requirementsOf(*this, app, installed, source);

    // 5. Nothing changed meanwhile.
    requireUnchangedApplication(app, installed.identity, installed.version, installed.fingerprint);
    // The source is held to the installed application's version, not to its own.
    requireUnchangedApplication(source.url, source.identity, installed.version, source.fingerprint);

    // 6. The record's material may be cleaned after the restore only when it
    // belongs to this application and nothing else still needs it.
    std::optional<std::string> cleanableRecord;
    if (chosen.record) {
        const bool belongs = probeOr([&] { return belongsToApplication(*this, app, installed, chosen); }, false,
                                     logsCause("恢复签名：无法确认备份记录属于此应用", {{"path", app}}));
        if (belongs && canCleanHistoricalOriginal(*chosen.record, *chosen.file, source.fingerprint))
            cleanableRecord = chosen.file;
    }

    RestorationSource result;
    result.url = source.url;
    result.recordPath = cleanableRecord;
    result.applicationIdentity = installed.identity;
    result.applicationVersion = installed.version;
    result.applicationFingerprint = installed.fingerprint;
    result.requirements = std::move(requirements);
    result.verifySignature = source.verifySignature;
    return result;
}

}  // namespace moorwick::signing
