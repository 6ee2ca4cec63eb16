// Removing a backup once the installed application carries an official
// signature again. The removal is journaled inside the backup record itself
// (its `cleanup`), written at three points only, so that a run cut off
// anywhere is finished by the next run and never deletes anything it did not
// capture first. Every destructive step is preceded by fresh identity and
// fingerprint checks, because other processes can still change the files
// while the signing locks are held.
#include "signing/CodeSigner.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/locks/OperationBlockage.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"

#include <algorithm>

namespace moorwick::signing {

namespace {

using SigningError = moorwick::CodeSigningQueries::SigningError;

// Compares the encoded forms, so a change to the journal counts as a difference just as a change
// to the backup's facts does.
bool sameRecord(const SignatureBackup& first, const SignatureBackup& second) {
    return first.encoded() == second.encoded();
}

// Captures the identity of whatever is at the path now, so a different object put at the same path
// no longer matches.
bool matches(const DataPathIdentity& recorded, const std::string& path) {
    return recorded.matchesFilesystemObject(DataPathIdentity::capture(path));
}

// Each group once, in first-seen order.
std::vector<std::string> unionOfGroups(const std::optional<std::vector<std::string>>& recorded,
                                       const std::vector<std::string>* inspected) {
    // An absent list adds nothing. Recorded {A, B} with inspected {B, C} gives A, B, C.
    std::vector<std::string> groups;
    auto add = [&](const std::vector<std::string>& list) {
        for (const auto& group : list)
            if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    };
    if (recorded) add(*recorded);
    if (inspected) add(*inspected);
    return groups;
}

// Whether `path` is the folder or lies inside it, also after resolving links
// on the way, so that a link cannot disguise the backup's own folder.
bool liesWithin(const std::string& path, const std::string& folder) {
    auto inside = [](const std::string& p, const std::string& f) {
        // The added slash keeps siblings apart: "/x/kept2" does not lie in "/x/kept", while
        // "/x/kept/a.app" does.
        return p == f || p.rfind(f + "/", 0) == 0;
    };
    const std::string p = path_components::withoutTrailingSlashes(path);
    const std::string f = path_components::withoutTrailingSlashes(folder);
    if (inside(p, f)) return true;
    const std::string rp = path_components::resolvingExistingSymlinks(p);
    const std::string rf = path_components::resolvingExistingSymlinks(f);
    return !rp.empty() && !rf.empty() && inside(rp, rf);
}

OperationBlockage dependencyBlockage(const std::string& application, const std::string& recordPath) {
    OperationBlockage::Fields fields;
    fields.reason = OperationBlockage::Reason::backupDependency;
    fields.applicationPath = application;
    fields.recordPath = recordPath;
    return OperationBlockage(fields);
}

}  // namespace

// Foretells whether finishBackupCleanup could accept this backup, without writing or deleting
// here. Failures other than cancellation become false, so a caller gets a plain no instead of an
// error.
bool CodeSigner::canCleanHistoricalOriginal(const SignatureBackup& backup, const std::string& recordPath,
                                            const std::string& restoredFingerprint) {
    try {
        std::optional<std::string> recordID;
        try {
            // A record whose ID cannot be read is still checked for a pending deletion, by its
            // path and its snapshot, with the ID left empty.
            recordID = history.materialID(recordPath);
        } catch (const std::exception& error) {
            if (CancellationError::matches(error)) throw;
        }
        const auto snapshot = history.snapshotPath(backup);
        if (history.hasPendingDeletion(recordPath, snapshot, recordID, history.deletionInventory())) return false;

        if (!backup.cleanup) {
            if (backup.schemaVersion != 2 && backup.schemaVersion != 3) return false;
            // With no journal yet, the restored application must be exactly the recorded original.
            // An official successor is not accepted on this route.
            if (!backup.originalFingerprint || *backup.originalFingerprint != restoredFingerprint) return false;
            // Called for its exception alone: a kept original that fails verification lands in the
            // outer catch and gives false.
            history.verifiedSnapshot(backup);
            return true;
        }
        const SignatureBackupCleanup& cleanup = *backup.cleanup;
        // A journal belongs to one state of the application, so another fingerprint is refused
        // here even if that application is official too.
        if (cleanup.applicationFingerprint != restoredFingerprint || !snapshot) return false;
        // Presence is enough at this point, because finishBackupCleanup checks identity and
        // contents again before it removes anything.
        if (SignatureSnapshot::entryExists(*snapshot)) return true;
        // Gone: acceptable only when an earlier run removed it under a manifest.
        return cleanup.removalManifest && cleanup.actualDeletionStarted == true && cleanup.snapshotIdentity;
    } catch (const std::exception& error) {
        if (CancellationError::matches(error)) throw;
        return false;
    }
}

// Ordinary reasons to keep the backup return false, whereas finishBackupCleanup throws when
// something changes under it. True is returned after both the kept original and its record have
// been dealt with.
bool CodeSigner::retireUnneededBackup(const SignatureBackup& backup, const std::string& recordPath,
                                      const std::optional<std::string>& appBundlePath) {
    if ((backup.schemaVersion != 2 && backup.schemaVersion != 3) || backup.relocation || !backup.originalFingerprint)
        return false;
    const auto application = associatedApplication(backup, recordPath, appBundlePath);
    if (!application) return false;
    // An ad-hoc signature cannot be the developer's, so this leaves before the whole application
    // is fingerprinted.
    if (backup.originalDeveloper && services.inspectSignature(*application).isAdHoc) return false;

    const std::string fingerprint = SignatureSnapshot::fingerprint(*application);
    std::vector<std::string> groups;
    // An unchanged original needs just its recorded groups. A newer official version may share
    // data through further groups, so those are joined in before dependencies are tested.
    if (fingerprint == *backup.originalFingerprint) {
        groups = unionOfGroups(backup.originalApplicationGroups, nullptr);
    } else {
        const auto successor = verifiedOfficialSuccessor(backup, *application);
        if (!successor) return false;
        groups = unionOfGroups(backup.originalApplicationGroups, &successor->applicationGroups);
    }
    // Asked here as well as in finishBackupCleanup so that a dependency ends in a quiet false
    // rather than a thrown blockage.
    if (hasBackupDependencies(backup, recordPath, *application, groups, std::nullopt)) return false;
    finishBackupCleanup(backup, recordPath, *application, fingerprint, std::nullopt);
    return true;
}

// Runs in a fixed order: prove that nothing changed, complete the record's facts, journal the
// decision, remove the kept original, then delete the record. The record goes last because it
// holds the journal; without it, a run cut off halfway would leave nothing to resume from. The
// caller passes the fingerprint it judged, and each later check compares the application with that
// value.
void CodeSigner::finishBackupCleanup(const SignatureBackup& backup, const std::string& recordPath,
                                     const std::string& app, const std::string& applicationFingerprint,
                                     const std::optional<std::string>& excludingOperation) {
    // Proof that the backup, the application and the record still agree.
    const std::string folder = history.snapshotParent(backup);
    const std::string application = resolveAppPath(app);
    // An application inside the backup folder could be the kept original itself, and then the
    // removal would destroy the very copy that justifies it.
    if (liesWithin(application, folder)) throw SigningError::applicationChanged();
    if ((backup.schemaVersion != 2 && backup.schemaVersion != 3) || backup.relocation)
        throw SigningError::applicationChanged();
    if (!associatedApplication(backup, recordPath, application)) throw SigningError::applicationChanged();
    const auto identifier = bundleIdentifier(application);
    if (!identifier || *identifier != backup.bundleIdentifier) throw SigningError::applicationChanged();
    if (SignatureSnapshot::fingerprint(application) != applicationFingerprint) throw SigningError::applicationChanged();
    // The record on disk must still equal the caller's copy, or the writes below would overwrite
    // what another process has stored since.
    if (!sameRecord(history.readRecord(recordPath), backup)) throw SigningError::applicationChanged();
    {
        std::optional<std::string> recordID;
        try {
            recordID = history.materialID(recordPath);
        } catch (const std::exception& error) {
            if (CancellationError::matches(error)) throw;
        }
        if (history.hasPendingDeletion(recordPath, history.snapshotPath(backup), recordID, history.deletionInventory()))
            throw SigningError::applicationChanged();
    }
    // Both identities are captured once and serve as the reference for the checks before the
    // removal and before the record is deleted.
    const DataPathIdentity applicationIdentity = DataPathIdentity::capture(application);
    const DataPathIdentity folderIdentity = DataPathIdentity::capture(folder);

    SignatureBackup working = backup;
    // Once removal has started the kept original may be incomplete and full verification would
    // fail. The recorded manifest takes over that check further down.
    const bool removalHadStarted = working.cleanup && working.cleanup->actualDeletionStarted == true;
    if (!removalHadStarted) history.verifiedSnapshot(backup);

    // Proof that the installed application is official, and the record's facts completed.
    const bool isOriginal = working.originalFingerprint && *working.originalFingerprint == applicationFingerprint;
    std::optional<SignatureInspection> successor;
    if (!isOriginal) {
        successor = verifiedOfficialSuccessor(working, application);
        if (!successor) throw SigningError::applicationChanged();
    }
    // Groups are needed for the dependency test. A missing developer matters only if the original
    // signature was recorded as valid.
    const bool factsNeeded = !working.originalApplicationGroups ||
                             (!working.originalDeveloper && working.originalSignatureWasValid == true);
    if (factsNeeded) {
        // A successor's own signature says nothing about the original: the
        // facts come from the kept original then.
        const std::string source = isOriginal ? application : history.verifiedSnapshot(working);
        const SignatureInspection inspection = services.inspectSignature(source);
        // Unreadable entitlements could hide a shared group, so the cleanup stops rather than test
        // dependencies against an incomplete list.
        if (inspection.sandboxStatus.kind == SignatureSandboxStatus::Kind::unavailable)
            throw SigningError::entitlementsUnavailable(inspection.sandboxStatus.reason);
        working.originalApplicationGroups = inspection.applicationGroups;
        if (!inspection.isAdHoc && inspection.developerIdentity && working.originalSignatureWasValid == true) {
            // The developer enters the record only after strict verification of the source, which
            // throws before the assignment if it fails.
            verifyStrict(source);
            working.originalDeveloper = *inspection.developerIdentity;
        }
    }

    // Dependency test.
    const std::vector<std::string> groups =
        unionOfGroups(working.originalApplicationGroups, successor ? &successor->applicationGroups : nullptr);
    if (hasBackupDependencies(working, recordPath, application, groups, excludingOperation))
        throw dependencyBlockage(application, recordPath);

    // Journal of the removal.
    if (working.cleanup) working.cleanup->applicationFingerprint = applicationFingerprint;
    // Writes only if facts or fingerprint changed. A resumed run with nothing new leaves the
    // record untouched.
    if (!sameRecord(working, backup)) {
        history.write(working, recordPath);
        faultPoint("signature.cleanup.facts-written");
    }
    const auto snapshot = history.snapshotPath(working);
    if (working.snapshotName && !snapshot) throw SigningError::snapshotInvalid();
    if (working.cleanup) {
        // On resuming, the folder must be the same object as when the removal was decided, not
        // another one now found at that path.
        if (!working.cleanup->parentIdentity.matchesFilesystemObject(folderIdentity))
            throw SigningError::snapshotInvalid();
    } else {
        std::optional<DataPathIdentity> snapshotIdentity;
        if (snapshot) {
            snapshotIdentity = DataPathIdentity::capture(history.verifiedSnapshot(working));
            // If the kept original and the installed application were one object, removing the
            // first would delete the second.
            if (snapshotIdentity->matchesFilesystemObject(applicationIdentity))
                throw SigningError::applicationChanged();
        }
        // The decision is stored with neither manifest nor started flag, so a run cut off here is
        // resumed with full verification of the kept original.
        working.cleanup = SignatureBackupCleanup{folderIdentity, snapshotIdentity, applicationFingerprint,
                                                 std::nullopt, std::nullopt};
        history.write(working, recordPath);
        faultPoint("signature.cleanup.decided");
    }
    SignatureBackupCleanup& cleanup = *working.cleanup;

    // Removal of the kept original.
    bool alreadyRemoved = false;
    // Covers a run cut off between removing the kept original and deleting its record. Without the
    // started flag, manifest and identity, the absence is unexplained and the record stays.
    if (snapshot && !SignatureSnapshot::entryExists(*snapshot)) {
        if (cleanup.actualDeletionStarted == true && cleanup.removalManifest && cleanup.snapshotIdentity)
            alreadyRemoved = true;
        else
            throw SigningError::snapshotInvalid();
    }
    if (snapshot && !alreadyRemoved) {
        const DataPathIdentity current = DataPathIdentity::capture(*snapshot);
        if (!cleanup.snapshotIdentity || !cleanup.snapshotIdentity->matchesFilesystemObject(current) ||
            current.matchesFilesystemObject(applicationIdentity))
            throw SigningError::snapshotInvalid();
        // Read before the flag is set below: false on the first attempt, when every item must be
        // present, and true on a resumed one, when some may already be gone.
        const bool partialAllowed = cleanup.actualDeletionStarted == true;
        SignatureRemovalManifest manifest;
        // The first attempt captures the manifest right after full verification. Later attempts
        // reuse the recorded one, since a fresh capture would accept whatever is there now.
        if (!cleanup.removalManifest) {
            history.verifiedSnapshot(working);
            manifest = SignatureRemovalManifest::capture(*snapshot);
        } else {
            manifest = *cleanup.removalManifest;
            manifest.verifyAndSnapshotStats(*snapshot, partialAllowed);
        }
        cleanup.removalManifest = manifest;
        cleanup.actualDeletionStarted = true;
        // Has to precede the removal: a partly deleted original is accepted later only if the
        // record already holds the manifest and the started flag.
        history.write(working, recordPath);
        faultPoint("signature.cleanup.removal-started");

        if (!matches(folderIdentity, folder) || !matches(applicationIdentity, application) ||
            SignatureSnapshot::fingerprint(application) != applicationFingerprint)
            throw SigningError::applicationChanged();
        // Asked a second time because a dependency may have appeared since the first test, and
        // this is the last chance to keep the original.
        if (hasBackupDependencies(working, recordPath, application, groups, excludingOperation))
            throw dependencyBlockage(application, recordPath);

        requireWriterAdmission();
        if (services.trashBackupSnapshot)
            services.trashBackupSnapshot(*snapshot);
        else
            manifest.remove(*snapshot, partialAllowed, true);
        faultPoint("signature.cleanup.snapshot-removed");
        // If the entry is still there, the throw leaves the record with its started flag, so a
        // later run can continue.
        if (SignatureSnapshot::entryExists(*snapshot)) throw SigningError::snapshotInvalid();
    }

    // Removal of the record file.
    synchronizeConfirmedDirectory(folder, cleanup.parentIdentity);
    // The record is compared with the working copy, not with the caller's, because the journal
    // writes above have changed it.
    if (!matches(folderIdentity, folder) || !matches(applicationIdentity, application) ||
        SignatureSnapshot::fingerprint(application) != applicationFingerprint ||
        !sameRecord(history.readRecord(recordPath), working))
        throw SigningError::applicationChanged();
    requireWriterAdmission();
    services.deleteBackupRecordFile(recordPath);
    services.synchronizeDirectory(path_components::parent(recordPath));
    if (services.recordsDidChange) services.recordsDidChange();
}

}  // namespace moorwick::signing
