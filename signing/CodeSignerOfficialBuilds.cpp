// Whether an installed application is the official build a backup record
// belongs to. Every removal, move or retirement of backup material rests on
// these answers, so each prefers "no such application" or "not verified"
// over a guess: two places that could be meant, a journal file that cannot
// be read or a volume that does not fit the record all answer no.
#include "signing/CodeSigner.hpp"

#include "core/jobs/Probe.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/DiskRegistry.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <set>

namespace moorwick::signing {

namespace {

using SigningError = moorwick::CodeSigningQueries::SigningError;

using volume_facts::standardized;

// Links resolved where they exist, then standardized.
std::string resolvedPath(const std::string& path) {
    // An empty result falls back to the path as given, so there is still something to standardize
    // and compare.
    auto resolved = path_components::resolvingExistingSymlinks(path);
    return standardized(resolved.empty() ? path : resolved);
}

// An inode of 0 counts as absent. The volume UUID is not asked for, as device and inode are what
// this check needs.
bool usable(const DataPathIdentity& identity) { return identity.device && identity.inode && *identity.inode != 0; }

// The separator test keeps siblings apart: for the folder "/a/Backup", nine characters long,
// "/a/Backup2" has '2' at index 9 and is outside, while "/a/Backup/x" has '/' there and is inside.
// Both paths must already be in the same standardized form.
bool insideOrEqual(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// The recorded developer and the current one name the same developer: the
// same certificate under the same team, or the same non-empty team.
bool developerMatches(const OriginalDeveloperIdentity& recorded, const OriginalDeveloperIdentity& current) {
    // Two absent teams compare equal here, so one certificate without a team on either side still
    // matches.
    if (recorded.certificateSHA256 == current.certificateSHA256 && recorded.teamIdentifier == current.teamIdentifier)
        return true;
    // Lets a renewed certificate through: certificates A and B under team T match. Without a team
    // on record they do not, or all developers lacking one would pass as the same.
    return recorded.teamIdentifier && !recorded.teamIdentifier->empty() &&
           recorded.teamIdentifier == current.teamIdentifier;
}

// An unreadable fact file that may describe the application: by its
// identity when it carries a usable one, else by an absolute path.
bool unreadableFactConcerns(const SignatureFactStore::UnreadableRecord& unreadable, const std::string& application,
                            const DataPathIdentity& identity) {
    // A usable identity decides alone, even when the recorded path says otherwise, because another
    // bundle may occupy that path by now.
    if (unreadable.applicationIdentity && usable(*unreadable.applicationIdentity))
        return unreadable.applicationIdentity->matchesFilesystemObject(identity);
    if (unreadable.applicationPath && !unreadable.applicationPath->empty() &&
        unreadable.applicationPath->front() == '/')
        return resolvedPath(*unreadable.applicationPath) == application;
    return false;
}

}  // namespace

// Gathers possible places from the record itself, the facts and the journal, narrows them to
// exactly one, then tests that one against the bundle identifier, the unreadable facts and the
// recorded volume. Empty means no provable application; an application inside the backup folder is
// thrown as applicationChanged instead.
std::optional<std::string> CodeSigner::associatedApplication(const SignatureBackup& backup,
                                                             const std::string& recordPath,
                                                             const std::optional<std::string>& requested) {
    const std::string backupFolder = resolvedPath(backupDirectoryPath);
    auto inBackupFolder = [&](const std::string& path) { return insideOrEqual(standardized(path), backupFolder); };

    std::vector<std::string> candidates;
    auto addResolved = [&](const std::string& path) {
        try {
            candidates.push_back(moorwick::CodeSigningQueries::resolveAppPath(path));
        } catch (const Error&) {
            // A place that holds no application adds no candidate.
        }
    };
    addResolved(backup.originalPath);
    // Follows the recorded folder to wherever it resolves now and looks there for the bundle under
    // its old name.
    if (backup.applicationParentLocation) {
        try {
            const auto folder = backup.applicationParentLocation->resolve();
            addResolved(path_components::appending(folder, path_components::lastComponent(backup.originalPath)));
        } catch (const Error&) {
            // The recorded folder is not mounted now.
        }
    }

    // Read once, so the candidates, the unreadable check and the confirmation below all judge the
    // same state.
    const auto factInventory = facts.inventory();
    for (const auto& fact : factInventory.facts) {
        if (fact.legacyBackupRecordPath != recordPath) continue;
        try {
            const auto resolved = moorwick::CodeSigningQueries::resolveAppPath(fact.applicationPath);
            const auto identity = DataPathIdentity::capture(resolved);
            // Two missing UUIDs do not count as the same volume. A shared volume is enough to
            // propose a place, so a bundle replaced in place stays a candidate, but it does not
            // confirm it further down.
            const bool sameVolume = fact.applicationIdentity.volumeUUID && identity.volumeUUID &&
                                    *fact.applicationIdentity.volumeUUID == *identity.volumeUUID;
            if (fact.applicationIdentity.matchesFilesystemObject(identity) || sameVolume) candidates.push_back(resolved);
        } catch (const Error&) {
            // A fact whose application is gone adds no candidate.
        }
    }

    // Identities of bundles that a finished restore of this very backup put in place. They back up
    // the volume decision at the end.
    std::vector<DataPathIdentity> confirmed;
    const auto journal = operations.inventory();
    for (const auto& record : journal.records) {
        if (record.kind != Kind::restore || record.legacyRecordPath != recordPath) continue;
        // Only these phases count as a restore that went through; an earlier one may still be
        // rolled back.
        if (record.phase != Phase::committed && record.phase != Phase::cleaning) continue;
        if (record.candidateFingerprint != backup.originalFingerprint) continue;
        if (!record.candidateIdentity) continue;
        try {
            const auto identity = DataPathIdentity::capture(record.applicationPath);
            // The bundle there now must be the object the restore installed, and its folder the
            // recorded one; otherwise something else has since taken the path.
            if (!record.candidateIdentity->matchesFilesystemObject(identity)) continue;
            const auto parent = DataPathIdentity::capture(path_components::parent(record.applicationPath));
            if (!record.applicationParentIdentity.matchesFilesystemObject(parent)) continue;
            candidates.push_back(record.applicationPath);
            confirmed.push_back(identity);
        } catch (const Error&) {
            // Nothing at the recorded place: the restore confirms nothing now.
        }
    }

    // A request can only pick among the places found, never add one. With candidates on two
    // volumes, asking for the second leaves one and settles what would otherwise be ambiguous.
    if (requested) {
        std::string resolved;
        try {
            resolved = moorwick::CodeSigningQueries::resolveAppPath(*requested);
        } catch (const Error&) {
            return std::nullopt;
        }
        if (inBackupFolder(resolved)) throw SigningError::applicationChanged();
        if (std::find(candidates.begin(), candidates.end(), resolved) == candidates.end()) return std::nullopt;
        candidates = {resolved};
    }

    // The set folds repeats: the same path found through the record, a fact and the journal counts
    // once. No candidate at all ends here too.
    const std::set<std::string> distinct(candidates.begin(), candidates.end());
    // Two different places are never settled by preference.
    if (distinct.size() != 1) return std::nullopt;
    const std::string application = *distinct.begin();

    const auto identifier = moorwick::CodeSigningQueries::bundleIdentifier(application);
    if (!identifier || *identifier != backup.bundleIdentifier) return std::nullopt;
    if (inBackupFolder(application)) throw SigningError::applicationChanged();
    // Taken outside any try block, so a failure to read the application reaches the caller as an
    // exception, not as an empty answer.
    const auto identity = DataPathIdentity::capture(application);

    for (const auto& unreadable : factInventory.unreadable) {
        if (unreadableFactConcerns(unreadable, application, identity)) return std::nullopt;
        // Plain path comparison still vetoes when the unreadable fact carries a usable identity of
        // some other object, and it covers the backup's original path as well.
        if (unreadable.applicationPath &&
            (*unreadable.applicationPath == application || *unreadable.applicationPath == backup.originalPath))
            return std::nullopt;
    }

    // Confirmation needs the exact filesystem object, from a fact tied to this record or from a
    // finished restore.
    bool isConfirmed = false;
    for (const auto& fact : factInventory.facts)
        if (fact.legacyBackupRecordPath == recordPath && fact.applicationIdentity.matchesFilesystemObject(identity))
            isConfirmed = true;
    for (const auto& confirmation : confirmed)
        if (confirmation.matchesFilesystemObject(identity)) isConfirmed = true;

    // Without a recorded identity the path is the only hint of the volume. One under /Volumes/
    // needs confirmation, since another disk may be mounted under that name.
    if (!backup.applicationIdentity) {
        if (backup.originalPath.rfind("/Volumes/", 0) == 0) return isConfirmed ? std::optional(application) : std::nullopt;
        std::optional<bool> internal;
        if (auto mountPoint = volume_facts::mountPointContaining(application))
            internal = disk_registry::volumeIsInternal(*mountPoint);
        // An unknown answer is treated like an internal volume; only a volume known to be external
        // needs confirmation.
        if (!internal || *internal || isConfirmed) return application;
        return std::nullopt;
    }
    // With no recorded UUID there is no volume to compare, so the earlier checks decide.
    if (!backup.applicationIdentity->volumeUUID) return application;
    if (!identity.volumeUUID) return isConfirmed ? std::optional(application) : std::nullopt;
    // A different volume is accepted only with confirmation, for example after a restore put the
    // bundle on another disk.
    if (*identity.volumeUUID == *backup.applicationIdentity->volumeUUID || isConfirmed) return application;
    return std::nullopt;
}

// Takes the developer from the record or, failing that, from the backed-up original, and requires
// the application to be signed by the same one. Mismatches return empty, while failing
// verifications leave as exceptions.
std::optional<SignatureInspection> CodeSigner::verifiedOfficialSuccessor(const SignatureBackup& backup,
                                                                         const std::string& application) {
    const auto inspection = services.inspectSignature(application);
    if (inspection.isAdHoc || !inspection.developerIdentity) return std::nullopt;

    OriginalDeveloperIdentity recorded;
    if (backup.originalDeveloper) {
        // A missing validity flag counts as not valid, so the snapshot is consulted only when the
        // original signature was recorded as good.
        recorded = *backup.originalDeveloper;
    } else if (backup.originalSignatureWasValid.value_or(false)) {
        const auto snapshot = history.verifiedSnapshot(backup);
        // The snapshot must pass before its developer is read, or a damaged copy could set the
        // identity that the application is measured against.
        verifyStrict(snapshot);
        const auto original = services.inspectSignature(snapshot);
        if (original.isAdHoc || !original.developerIdentity) return std::nullopt;
        recorded = *original.developerIdentity;
    } else {
        return std::nullopt;
    }

    // The comparison of identities already in hand comes first, so strict verification runs only
    // for a bundle that could pass.
    if (!developerMatches(recorded, *inspection.developerIdentity)) return std::nullopt;
    verifyStrict(application);
    services.requireDeveloperIdentity(recorded, application);
    return inspection;
}

// Facts about the application decide when they name an original developer; backup records are
// consulted only when none does.
bool CodeSigner::isVerifiedOfficialApplication(const std::string& appBundlePath) {
    // What cannot be proven is not official; why is logged, and a
    // cancellation stays one.
    const auto proven = [&]() -> bool {
        const auto application = moorwick::CodeSigningQueries::resolveAppPath(appBundlePath);
        const auto identity = DataPathIdentity::capture(application);
        const auto inspection = services.inspectSignature(application);
        if (inspection.isAdHoc || !inspection.developerIdentity) return false;

        const auto factInventory = facts.inventory();
        for (const auto& unreadable : factInventory.unreadable) {
            if (unreadableFactConcerns(unreadable, application, identity)) return false;
            if (unreadable.applicationPath && *unreadable.applicationPath == application) return false;
        }
        std::vector<OriginalDeveloperIdentity> evidence;
        for (const auto& fact : factInventory.facts) {
            // Path or identity is enough, so facts count for a bundle that moved as well as for
            // one replaced in place.
            const bool concerns = fact.applicationPath == application ||
                                  fact.applicationIdentity.matchesFilesystemObject(identity);
            if (concerns && fact.originalDeveloper) evidence.push_back(*fact.originalDeveloper);
        }

        if (!evidence.empty()) {
            // Facts that disagree on the developer prove nothing, even if one of them fits the
            // current signature.
            for (const auto& other : evidence)
                if (!(other == evidence.front())) return false;
            if (!developerMatches(evidence.front(), *inspection.developerIdentity)) return false;
            verifyStrict(application);
            services.requireDeveloperIdentity(evidence.front(), application);
            // The verification waited on a command: the bundle must be the
            // one that was inspected.
            return DataPathIdentity::capture(application).matchesFilesystemObject(identity);
        }

        for (const auto& recordPath : history.recordInventory().records()) {
            const auto backup = history.readRecord(recordPath);
            // Passing the application as the request asks only whether this record covers it, and
            // lets it settle between several places.
            const auto associated = associatedApplication(backup, recordPath, application);
            if (!associated) continue;
            // The first record that belongs to the application gives the answer, also when that is
            // no; later records are not tried.
            return verifiedOfficialSuccessor(backup, *associated).has_value();
        }
        return false;
    };
    // An exception from any step above, such as one unreadable backup record, becomes false here.
    return probeOr(proven, false, logsCause("无法确认应用为官方版本", {{"path", appBundlePath}}));
}

}  // namespace moorwick::signing
