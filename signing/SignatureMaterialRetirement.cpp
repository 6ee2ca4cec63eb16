// Finishing two-phase deletions of signature material, retiring backup
// records that can no longer restore anything, and following a journaled
// operation's application to where its volume is mounted now. None of these
// removes anything that is not provably the recorded object: identities are
// captured afresh and compared before every removal, and a deletion marks
// itself started durably before its first destructive step.
#include "signing/CodeSigner.hpp"

#include "apps/transfer/AppUpdateProtectionRelocation.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"

namespace moorwick::signing {

namespace {

using SigningError = moorwick::CodeSigningQueries::SigningError;

bool stillMatches(const DataPathIdentity& recorded, const std::string& path) {
    return recorded.matchesFilesystemObject(DataPathIdentity::capture(path));
}

std::string standardizedFolder(const std::string& path) {
    const std::string plain = path_components::withoutTrailingSlashes(path);
    const std::string resolved = path_components::resolvingExistingSymlinks(plain);
    return resolved.empty() ? plain : resolved;
}

}  // namespace

SignatureOperationRecord CodeSigner::resolveOperationLocation(const SignatureOperationRecord& record) {
    SignatureOperationRecord resolved = record.resolvingApplicationLocation();
    std::optional<AppUpdateProtectionRelocation> protectionRecord;
    if (resolved.updateProtection) protectionRecord = AppUpdateProtectionRelocation::decode(*resolved.updateProtection);
    if (resolved.applicationPath == record.applicationPath &&
        (!protectionRecord || protectionRecord->path == resolved.applicationPath))
        return resolved;

    // The application moved with its volume: what stands there now must be
    // the recorded folder and the recorded bundle (or the candidate, when
    // the exchange had already happened).
    if (!stillMatches(resolved.applicationParentIdentity, path_components::parent(resolved.applicationPath)))
        throw SigningError::applicationChanged();
    const DataPathIdentity found = DataPathIdentity::capture(resolved.applicationPath);
    if (!resolved.applicationIdentity.matchesFilesystemObject(found) &&
        !(resolved.candidateIdentity && resolved.candidateIdentity->matchesFilesystemObject(found)))
        throw SigningError::applicationChanged();
    if (protectionRecord) {
        const AppUpdateProtectionRelocation rebased = protection().rebaseExchangePath(
            *protectionRecord, resolved.applicationPath, resolved.applicationParentIdentity);
        resolved.updateProtection = rebased.encoded();
    }
    if (services.checkpoint) services.checkpoint(resolved);
    operations.write(resolved);
    return resolved;
}

SignatureOperationResult CodeSigner::finishMaterialDeletion(const SignatureMaterialDeletion& deletion) {
    SignatureMaterialDeletion d = deletion;
    const auto refuse = [] { throw SigningError::snapshotInvalid(); };

    if (d.targetLocation) d.targetLocation->resolve();
    const std::string target = d.locatedTargetPath();
    const std::string parent = path_components::parent(target);
    if (!stillMatches(d.parentIdentity, parent)) refuse();

    if (SignatureSnapshot::entryExists(target)) {
        if (!stillMatches(d.targetIdentity, target)) refuse();
        const bool wasStarted = d.started;
        // A resumed trash move must find the whole tree: the Trash keeps it,
        // so nothing of it may be missing.
        d.manifest.verifyAndSnapshotStats(target, wasStarted && !d.moveToTrash);
        d.started = true;
        history.writeDeletion(d);
        faultPoint("signature.deletion.started");
        requireWriterAdmission();
        if (d.moveToTrash)
            services.trashHistoricalMaterial(target);
        else
            d.manifest.remove(target, wasStarted, true);
        faultPoint("signature.deletion.target-removed");
        if (SignatureSnapshot::entryExists(target)) refuse();
    } else if (!d.started) {
        // Gone before the deletion began: someone else removed or moved it.
        refuse();
    }
    synchronizeConfirmedDirectory(parent, d.parentIdentity);

    if (d.recordPath && *d.recordPath != d.targetPath) {
        const std::string recordPath = *d.recordPath;
        if (!history.containsRecord(recordPath)) refuse();
        const std::string recordParent = path_components::parent(recordPath);
        if (!d.recordParentIdentity) {
            if (standardizedFolder(recordParent) == standardizedFolder(parent)) {
                d.recordParentIdentity = d.parentIdentity;
            } else {
                if (!SignatureSnapshot::entryExists(recordPath)) refuse();
                if (!d.recordDigest || *d.recordDigest != history.materialID(recordPath)) refuse();
                d.recordParentIdentity = DataPathIdentity::capture(recordParent);
            }
            history.writeDeletion(d);
            faultPoint("signature.deletion.record-parent");
        }
        if (!stillMatches(*d.recordParentIdentity, recordParent)) refuse();
        if (SignatureSnapshot::entryExists(recordPath)) {
            if (!d.recordDigest || *d.recordDigest != history.materialID(recordPath)) refuse();
            requireWriterAdmission();
            services.deleteBackupRecordFile(recordPath);
            faultPoint("signature.deletion.record-removed");
        }
        synchronizeConfirmedDirectory(recordParent, *d.recordParentIdentity);
    }

    if (!stillMatches(d.parentIdentity, parent)) refuse();
    requireWriterAdmission();
    history.removeDeletion(d);

    SignatureOperationResult result;
    result.operationID = d.id;
    result.committed = true;
    if (d.moveToTrash) result.cleanupWarning = localized("已移入废纸篓，仍占存储空间。");
    return result;
}

bool CodeSigner::retireUnrecoverableRecord(const SignatureBackup& backup, const std::string& recordPath) {
    if (backup.cleanup || backup.relocation) return false;
    if (!history.snapshotIsMissing(backup)) return false;
    {
        std::optional<std::string> recordID;
        try {
            recordID = history.materialID(recordPath);
        } catch (const std::exception& error) {
            if (CancellationError::matches(error)) throw;
        }
        if (history.hasPendingDeletion(recordPath, history.snapshotPath(backup), recordID, history.deletionInventory()))
            return false;
    }
    const auto app = associatedApplication(backup, recordPath, std::nullopt);
    if (!app) return false;
    const std::vector<std::string> groups =
        backup.originalApplicationGroups ? *backup.originalApplicationGroups : std::vector<std::string>{};
    if (hasBackupDependencies(backup, recordPath, *app, groups, std::nullopt)) return false;

    const DataPathIdentity applicationIdentity = DataPathIdentity::capture(*app);
    const SignatureInspection inspection = services.inspectSignature(*app);
    const std::optional<SignatureFact> current = facts.currentFact(*app, true);
    const SignatureFactStore::Inventory factInventory = facts.inventory();

    // A fact of another installation bound to this record means the record
    // may still be another installation's way back.
    for (const auto& fact : factInventory.facts) {
        if (fact.legacyBackupRecordPath != recordPath) continue;
        if (!current || fact.installationID != current->installationID) return false;
    }

    bool factEvidence = false;
    if (current && current->originalDeveloper) {
        const bool sameDeveloper = backup.originalDeveloper
                                       ? *current->originalDeveloper == *backup.originalDeveloper
                                       : current->originalDeveloper->authority == backup.signingIdentity;
        const bool boundHere = current->legacyBackupRecordPath == recordPath ||
                               (backup.originalFingerprint && current->originalFingerprint == backup.originalFingerprint);
        factEvidence = sameDeveloper && boundHere;
    }
    if (!factEvidence) {
        if (inspection.isAdHoc || !inspection.developerIdentity) return false;
        verifyStrict(*app);
        if (backup.originalDeveloper)
            services.requireDeveloperIdentity(*backup.originalDeveloper, *app);
        else if (inspection.developerIdentity->authority != backup.signingIdentity)
            return false;
    }

    // The waits above let other calls run: everything that matters is checked again.
    const SignatureRemovalManifest manifest = SignatureRemovalManifest::capture(recordPath);
    const std::string recordFolder = path_components::parent(recordPath);
    const DataPathIdentity recordFolderIdentity = DataPathIdentity::capture(recordFolder);
    if (!stillMatches(applicationIdentity, *app)) throw SigningError::applicationChanged();
    if (services.inspectSignature(*app).codeDirectoryHash != inspection.codeDirectoryHash)
        throw SigningError::applicationChanged();
    if (history.readRecord(recordPath).encoded() != backup.encoded()) throw SigningError::applicationChanged();
    if (!history.snapshotIsMissing(backup) || hasBackupDependencies(backup, recordPath, *app, groups, std::nullopt))
        throw SigningError::applicationChanged();
    if (current && current->legacyBackupRecordPath == recordPath) {
        SignatureFact unbound = *current;
        unbound.legacyBackupRecordPath.reset();
        facts.write(unbound);
        faultPoint("signature.retire.fact-unbound");
    }
    requireWriterAdmission();
    manifest.remove(recordPath, false, false);
    synchronizeConfirmedDirectory(recordFolder, recordFolderIdentity);

    AppLogger::shared().logContext("已清理不可恢复的旧签名记录", {{"bundle_id", backup.bundleIdentifier}}, LogLevel::info);
    if (services.recordsDidChange) services.recordsDidChange();
    return true;
}

}  // namespace moorwick::signing
