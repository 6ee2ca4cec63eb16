// The signing journal's records and the two-phase deletion record, in their
// stored form. A journal file steers removals and exchanges after a crash,
// so the decoder refuses any record whose paths could point the recovery at
// something other than the application and its own temporary folder.
#include "core/signing/SignatureOperationRecords.hpp"

#include "core/signing/SignatureCoding.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {
namespace {

namespace rc = record_coding;
namespace sc = signature_coding;
namespace pc = path_components;

constexpr const char* temporaryPrefix = ".Moorwick-signature-";

const std::pair<SignatureOperationRecord::Kind, const char*> kindCases[] = {
    {SignatureOperationRecord::Kind::sign, "sign"},
    {SignatureOperationRecord::Kind::restore, "restore"},
};

// An absolute path in standard form whose last component is a plain name.
bool isPlainAbsolutePath(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || sc::hasNul(path)) return false;
    if (volume_facts::standardizedPath(path) != path) return false;
    const std::string name = pc::lastComponent(path);
    return !name.empty() && name != "." && name != ".." && name != "/";
}

}  // namespace

// ---- Material deletion

plist::Value SignatureMaterialDeletion::encoded() const {
    plist::Value v{plist::Dictionary{{"id", uuid_text::canonical(id)},
                                     {"targetPath", targetPath},
                                     {"parentIdentity", parentIdentity.encoded()},
                                     {"targetIdentity", targetIdentity.encoded()},
                                     {"manifest", manifest.encoded()},
                                     {"moveToTrash", moveToTrash},
                                     {"started", started}}};
    sc::setOptional(v, "recordPath", recordPath);
    sc::setOptional(v, "recordDigest", recordDigest);
    if (recordParentIdentity) v.set("recordParentIdentity", recordParentIdentity->encoded());
    if (targetLocation) v.set("targetLocation", targetLocation->encoded());
    return v;
}

SignatureMaterialDeletion SignatureMaterialDeletion::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw rc::corrupt("deletion");
    SignatureMaterialDeletion d;
    d.id = rc::uuid(value, "id");
    d.targetPath = rc::string(value, "targetPath");
    if (!isPlainAbsolutePath(d.targetPath)) throw rc::corrupt("targetPath");
    d.parentIdentity = sc::identity(value, "parentIdentity");
    d.targetIdentity = sc::identity(value, "targetIdentity");
    d.manifest = SignatureRemovalManifest::decode(rc::require(value, "manifest"));
    d.recordPath = rc::optionalString(value, "recordPath");
    if (d.recordPath && !isPlainAbsolutePath(*d.recordPath)) throw rc::corrupt("recordPath");
    d.recordDigest = rc::optionalString(value, "recordDigest");
    d.moveToTrash = sc::boolean(value, "moveToTrash");
    d.started = sc::boolean(value, "started");
    d.recordParentIdentity = sc::optionalIdentity(value, "recordParentIdentity");
    d.targetLocation = sc::optionalLocation(value, "targetLocation");
    return d;
}

std::string SignatureMaterialDeletion::locatedTargetPath(const std::optional<std::vector<std::string>>& mountedVolumes) const {
    if (!targetLocation) return targetPath;
    const std::string name = pc::lastComponent(targetPath);
    if (name.empty() || name == "." || name == ".." || name == "/" || sc::hasNul(name))
        throw CodeSigningQueries::SigningError::snapshotInvalid();
    return pc::appending(targetLocation->resolve(mountedVolumes), name);
}

// ---- Original backup intent

plist::Value SignatureOriginalBackupIntent::encoded() const {
    plist::Value v{plist::Dictionary{{"recordPath", recordPath},
                                     {"parentIdentity", parentIdentity.encoded()},
                                     {"recordParentIdentity", recordParentIdentity.encoded()},
                                     {"backup", backup.encoded()},
                                     {"completed", completed}}};
    if (snapshotIdentity) v.set("snapshotIdentity", snapshotIdentity->encoded());
    if (removalManifest) v.set("removalManifest", removalManifest->encoded());
    sc::setOptional(v, "movesOriginal", movesOriginal);
    return v;
}

SignatureOriginalBackupIntent SignatureOriginalBackupIntent::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw rc::corrupt("originalBackup");
    SignatureOriginalBackupIntent i;
    i.recordPath = rc::string(value, "recordPath");
    if (!isPlainAbsolutePath(i.recordPath)) throw rc::corrupt("recordPath");
    i.parentIdentity = sc::identity(value, "parentIdentity");
    i.recordParentIdentity = sc::identity(value, "recordParentIdentity");
    i.backup = SignatureBackup::decode(rc::require(value, "backup"));
    i.snapshotIdentity = sc::optionalIdentity(value, "snapshotIdentity");
    i.removalManifest = sc::optionalManifest(value, "removalManifest");
    i.completed = sc::boolean(value, "completed");
    i.movesOriginal = rc::optionalBool(value, "movesOriginal");
    return i;
}

// ---- Recovery requirements

SignatureRecoveryRequirementsRecord SignatureRecoveryRequirementsRecord::of(
    const SignatureRecoveryRequirements& requirements) {
    return {requirements.originalApplicationPath, requirements.originalIdentity, requirements.originalFingerprint,
            requirements.isSandboxed,            requirements.applicationGroups, requirements.keychainAccessGroups};
}

plist::Value SignatureRecoveryRequirementsRecord::encoded() const {
    return plist::Value{plist::Dictionary{{"originalApplicationPath", originalApplicationPath},
                                          {"originalIdentity", originalIdentity.encoded()},
                                          {"originalFingerprint", originalFingerprint},
                                          {"isSandboxed", isSandboxed},
                                          {"applicationGroups", sc::stringArray(applicationGroups)},
                                          {"keychainAccessGroups", sc::stringArray(keychainAccessGroups)}}};
}

SignatureRecoveryRequirementsRecord SignatureRecoveryRequirementsRecord::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw rc::corrupt("recoveryRequirements");
    SignatureRecoveryRequirementsRecord r;
    r.originalApplicationPath = rc::string(value, "originalApplicationPath");
    r.originalIdentity = sc::identity(value, "originalIdentity");
    r.originalFingerprint = rc::string(value, "originalFingerprint");
    r.isSandboxed = sc::boolean(value, "isSandboxed");
    r.applicationGroups = rc::stringArray(value, "applicationGroups");
    r.keychainAccessGroups = rc::stringArray(value, "keychainAccessGroups");
    return r;
}

// ---- Operation record

std::string SignatureOperationRecord::kindText(Kind kind) { return rc::rawText(kind, kindCases); }

std::optional<SignatureOperationRecord::Kind> SignatureOperationRecord::kindFromText(const std::string& text) {
    for (const auto& [value, raw] : kindCases)
        if (text == raw) return value;
    return std::nullopt;
}

std::string SignatureOperationRecord::candidatePath() const {
    return pc::appending(directoryPath, pc::lastComponent(applicationPath));
}

SignatureOperationSummary SignatureOperationRecord::summary() const { return {id, applicationPath, phase}; }

plist::Value SignatureOperationRecord::encoded() const {
    plist::Value v{plist::Dictionary{{"schemaVersion", schemaVersion},
                                     {"id", uuid_text::canonical(id)},
                                     {"kind", kindText(kind)},
                                     {"createdAt", createdAt},
                                     {"applicationPath", applicationPath},
                                     {"applicationIdentity", applicationIdentity.encoded()},
                                     {"applicationParentIdentity", applicationParentIdentity.encoded()},
                                     {"version", version.encoded()},
                                     {"originalFingerprint", originalFingerprint},
                                     {"directoryPath", directoryPath},
                                     {"phase", SignatureOperationSummary::phaseText(phase)},
                                     {"cleanupStarted", cleanupStarted}}};
    if (directoryIdentity) v.set("directoryIdentity", directoryIdentity->encoded());
    if (candidateIdentity) v.set("candidateIdentity", candidateIdentity->encoded());
    sc::setOptional(v, "candidateFingerprint", candidateFingerprint);
    if (pendingFact) v.set("pendingFact", pendingFact->encoded());
    if (oldApplicationManifest) v.set("oldApplicationManifest", oldApplicationManifest->encoded());
    if (cleanupManifest) v.set("cleanupManifest", cleanupManifest->encoded());
    sc::setOptional(v, "legacyRecordPath", legacyRecordPath);
    sc::setOptional(v, "originalSourcePath", originalSourcePath);
    if (originalBackup) v.set("originalBackup", originalBackup->encoded());
    if (recoveryRequirements) v.set("recoveryRequirements", recoveryRequirements->encoded());
    sc::setOptional(v, "updateProtection", updateProtection);
    if (unconfirmedCommand) v.set("unconfirmedCommand", unconfirmedCommand->encoded());
    sc::setOptional(v, "warning", warning);
    return v;
}

SignatureOperationRecord SignatureOperationRecord::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw rc::corrupt("operation");
    SignatureOperationRecord r;
    r.schemaVersion = rc::integer(value, "schemaVersion");
    r.id = rc::uuid(value, "id");
    r.kind = rc::enumeration(value, "kind", kindCases);
    r.createdAt = rc::date(value, "createdAt");
    r.applicationPath = rc::string(value, "applicationPath");
    r.applicationIdentity = sc::identity(value, "applicationIdentity");
    r.applicationParentIdentity = sc::identity(value, "applicationParentIdentity");
    r.version = SignatureAppVersion::decode(rc::require(value, "version"));
    r.originalFingerprint = rc::string(value, "originalFingerprint");
    r.directoryPath = rc::string(value, "directoryPath");
    // The recovery removes and exchanges what these two paths name: only the
    // application and a temporary folder of ours beside it may be named.
    if (!isPlainAbsolutePath(r.applicationPath)) throw rc::corrupt("applicationPath");
    if (!isPlainAbsolutePath(r.directoryPath)) throw rc::corrupt("directoryPath");
    const std::string folderName = pc::lastComponent(r.directoryPath);
    if (folderName.rfind(temporaryPrefix, 0) != 0 || folderName.size() == std::char_traits<char>::length(temporaryPrefix))
        throw rc::corrupt("directoryPath");
    if (pc::parent(r.directoryPath) != pc::parent(r.applicationPath)) throw rc::corrupt("directoryPath");
    r.directoryIdentity = sc::optionalIdentity(value, "directoryIdentity");
    r.candidateIdentity = sc::optionalIdentity(value, "candidateIdentity");
    r.candidateFingerprint = rc::optionalString(value, "candidateFingerprint");
    auto phase = SignatureOperationSummary::phaseFromText(rc::string(value, "phase"));
    if (!phase) throw rc::corrupt("phase");
    r.phase = *phase;
    if (const auto* fact = value.find("pendingFact")) r.pendingFact = SignatureFact::decode(*fact);
    r.oldApplicationManifest = sc::optionalManifest(value, "oldApplicationManifest");
    r.cleanupManifest = sc::optionalManifest(value, "cleanupManifest");
    r.cleanupStarted = sc::boolean(value, "cleanupStarted");
    r.legacyRecordPath = rc::optionalString(value, "legacyRecordPath");
    r.originalSourcePath = rc::optionalString(value, "originalSourcePath");
    if (const auto* intent = value.find("originalBackup")) r.originalBackup = SignatureOriginalBackupIntent::decode(*intent);
    if (const auto* requirements = value.find("recoveryRequirements"))
        r.recoveryRequirements = SignatureRecoveryRequirementsRecord::decode(*requirements);
    if (const auto* protection = value.find("updateProtection")) {
        if (!protection->isDictionary()) throw rc::corrupt("updateProtection");
        r.updateProtection = *protection;
    }
    if (const auto* command = value.find("unconfirmedCommand"))
        r.unconfirmedCommand = ShellCommandProcessReference::decode(*command);
    r.warning = rc::optionalString(value, "warning");
    return r;
}

SignatureOperationRecord SignatureOperationRecord::resolvingApplicationLocation(
    const std::optional<std::vector<std::string>>& mountedVolumes) const {
    if (schemaVersion != 3 || !originalBackup || !originalBackup->backup.applicationParentLocation) return *this;
    const SignatureDirectoryLocation& location = *originalBackup->backup.applicationParentLocation;
    if (!applicationParentIdentity.matchesFilesystemObject(location.identity))
        throw CodeSigningQueries::SigningError::snapshotInvalid();
    const std::string resolved = location.resolve(mountedVolumes);
    const std::string oldParent = pc::parent(applicationPath);
    if (volume_facts::standardizedPath(resolved) == volume_facts::standardizedPath(oldParent)) return *this;
    SignatureOperationRecord moved = *this;
    moved.applicationPath = pc::appending(resolved, pc::lastComponent(applicationPath));
    moved.directoryPath = pc::appending(resolved, temporaryPrefix + uuid_text::canonical(id));
    if (moved.pendingFact && moved.pendingFact->applicationPath == applicationPath)
        moved.pendingFact->applicationPath = moved.applicationPath;
    return moved;
}

}  // namespace moorwick
