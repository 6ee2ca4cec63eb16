/*
 * Converts signature backups, application versions and signature facts to and from property lists,
 * and runs the store that keeps facts as one binary file per installation. Backups and facts hold
 * on to the dictionary they were decoded from and encode on top of it, so keys this code does not
 * know survive a rewrite. A lookup lists the fact folder, then matches the application on disk by
 * file system identity and version. For a move, the fact is captured while the application is
 * still at its old place and committed once it stands at the new one, which rewrites path and
 * identity under the same installation id.
 */
#include "core/signing/SignatureStores.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/Probe.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "core/signing/SignatureCoding.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextAffixes.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"
#include "records/RecordCoding.hpp"

#include <cerrno>
#include <unistd.h>
#include <sys/stat.h>

namespace moorwick {
namespace {

namespace rc = record_coding;
namespace sc = signature_coding;

constexpr size_t recordLimit = 268435456;

using text_affix::endsWith;

// Reads with `fromEnd` false, so a file above the limit fails as a whole; the tail of a property
// list could not be parsed.
plist::Value readRecordValue(const std::string& path) {
    return plist::Value::parse(SignatureRecordFile::read(path, recordLimit, false));
}

}  // namespace

// The bundle identifier must be present and not empty, while either version string may be missing.
// The values are returned by position: build and short version have the same type, so swapping
// them would compile and silently make stored versions stop matching.
SignatureAppVersion SignatureAppVersion::read(const std::string& application) {
    auto info = plist::Value::readFile(application + "/Contents/Info.plist");
    if (!info.isDictionary()) throw rc::corrupt("Info.plist");
    auto identifier = info.string("CFBundleIdentifier");
    if (!identifier || identifier->empty()) throw rc::corrupt("CFBundleIdentifier");
    return {*identifier, info.string("CFBundleVersion"), info.string("CFBundleShortVersionString")};
}

// An absent version string leaves its key out, which decodes to an empty optional again, so a
// version compares equal to itself after a round trip.
plist::Value SignatureAppVersion::encoded() const {
    plist::Value v{plist::Dictionary{{"bundleIdentifier", bundleIdentifier}}};
    if (buildVersion) v.set("buildVersion", *buildVersion);
    if (shortVersion) v.set("shortVersion", *shortVersion);
    return v;
}

SignatureAppVersion SignatureAppVersion::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw rc::corrupt("version");
    return {rc::string(value, "bundleIdentifier"), rc::optionalString(value, "buildVersion"),
            rc::optionalString(value, "shortVersion")};
}

// Four fields are required: bundle identifier, signing identity, original path and backup date.
// The others may be absent, but a nested record that is present must decode, or the whole backup
// is refused.
SignatureBackup SignatureBackup::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw rc::corrupt("backup");
    SignatureBackup b;
    b.bundleIdentifier = rc::string(value, "bundleIdentifier");
    b.signingIdentity = rc::string(value, "signingIdentity");
    b.originalPath = rc::string(value, "originalPath");
    b.backupDate = rc::date(value, "backupDate");
    b.schemaVersion = rc::optionalInteger(value, "schemaVersion");
    b.snapshotName = rc::optionalString(value, "snapshotName");
    b.originalFingerprint = rc::optionalString(value, "originalFingerprint");
    b.restorableFingerprints = sc::optionalStringArray(value, "restorableFingerprints");
    b.originalSignatureWasValid = rc::optionalBool(value, "originalSignatureWasValid");
    if (const auto* cleanup = value.find("cleanup")) b.cleanup = SignatureBackupCleanup::decode(*cleanup);
    b.applicationIdentity = sc::optionalIdentity(value, "applicationIdentity");
    if (const auto* version = value.find("version")) b.version = SignatureAppVersion::decode(*version);
    if (const auto* developer = value.find("originalDeveloper"))
        b.originalDeveloper = OriginalDeveloperIdentity::decode(*developer);
    b.originalApplicationGroups = sc::optionalStringArray(value, "originalApplicationGroups");
    b.snapshotLocation = sc::optionalLocation(value, "snapshotLocation");
    // This path is derived from the location and is not written by `encoded`, so changing it alone
    // does not alter the stored record.
    if (b.snapshotLocation) b.snapshotLocationPath = b.snapshotLocation->path;
    b.snapshotIdentity = sc::optionalIdentity(value, "snapshotIdentity");
    b.applicationParentLocation = sc::optionalLocation(value, "applicationParentLocation");
    if (const auto* relocation = value.find("relocation")) b.relocation = SignatureBackupRelocation::decode(*relocation);
    // Keeps the full dictionary, including keys not read above, as the base for `encoded`.
    b.stored = value;
    return b;
}

// Starts from the decoded dictionary and overlays the known fields. A record read with an extra
// key "note" and given a new `snapshotName` is written with both. A backup whose `stored` is not a
// dictionary starts from an empty one. A new field has to be added here, in `decode` and in
// `operator==`.
plist::Value SignatureBackup::encoded() const {
    plist::Value v = stored.isDictionary() ? stored : plist::Value(plist::Dictionary{});
    v.set("bundleIdentifier", bundleIdentifier);
    v.set("signingIdentity", signingIdentity);
    v.set("originalPath", originalPath);
    v.set("backupDate", backupDate);
    sc::setOptional(v, "schemaVersion", schemaVersion);
    sc::setOptional(v, "snapshotName", snapshotName);
    sc::setOptional(v, "originalFingerprint", originalFingerprint);
    sc::setOptional(v, "restorableFingerprints",
                    restorableFingerprints ? std::optional(sc::stringArray(*restorableFingerprints)) : std::nullopt);
    sc::setOptional(v, "originalSignatureWasValid", originalSignatureWasValid);
    sc::setOptional(v, "cleanup", cleanup ? std::optional(cleanup->encoded()) : std::nullopt);
    sc::setOptional(v, "applicationIdentity",
                    applicationIdentity ? std::optional(applicationIdentity->encoded()) : std::nullopt);
    sc::setOptional(v, "version", version ? std::optional(version->encoded()) : std::nullopt);
    sc::setOptional(v, "originalDeveloper",
                    originalDeveloper ? std::optional(originalDeveloper->encoded()) : std::nullopt);
    sc::setOptional(v, "originalApplicationGroups",
                    originalApplicationGroups ? std::optional(sc::stringArray(*originalApplicationGroups))
                                              : std::nullopt);
    sc::setOptional(v, "snapshotLocation",
                    snapshotLocation ? std::optional(snapshotLocation->encoded()) : std::nullopt);
    sc::setOptional(v, "snapshotIdentity", snapshotIdentity ? std::optional(snapshotIdentity->encoded()) : std::nullopt);
    sc::setOptional(v, "applicationParentLocation",
                    applicationParentLocation ? std::optional(applicationParentLocation->encoded()) : std::nullopt);
    sc::setOptional(v, "relocation", relocation ? std::optional(relocation->encoded()) : std::nullopt);
    return v;
}

// Compares the fields that are encoded. `stored` and the derived `snapshotLocationPath` are left
// out, so two backups that differ just in unknown keys count as equal.
bool SignatureBackup::operator==(const SignatureBackup& o) const {
    return bundleIdentifier == o.bundleIdentifier && signingIdentity == o.signingIdentity &&
           originalPath == o.originalPath && backupDate == o.backupDate && schemaVersion == o.schemaVersion &&
           snapshotName == o.snapshotName && originalFingerprint == o.originalFingerprint &&
           restorableFingerprints == o.restorableFingerprints &&
           originalSignatureWasValid == o.originalSignatureWasValid && cleanup == o.cleanup &&
           applicationIdentity == o.applicationIdentity && version == o.version &&
           originalDeveloper == o.originalDeveloper && originalApplicationGroups == o.originalApplicationGroups &&
           snapshotLocation == o.snapshotLocation && snapshotIdentity == o.snapshotIdentity &&
           applicationParentLocation == o.applicationParentLocation && relocation == o.relocation;
}

plist::Value OriginalDeveloperIdentity::encoded() const {
    plist::Value v{plist::Dictionary{{"designatedRequirement", designatedRequirement},
                                     {"certificateSHA256", certificateSHA256}}};
    if (authority) v.set("authority", *authority);
    if (teamIdentifier) v.set("teamIdentifier", *teamIdentifier);
    return v;
}

// The braces fill the struct by position, authority and team first, then the two required texts.
// The last two are both plain strings, so exchanging them would go unnoticed by the compiler.
OriginalDeveloperIdentity OriginalDeveloperIdentity::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw rc::corrupt("originalDeveloper");
    return {rc::optionalString(value, "authority"), rc::optionalString(value, "teamIdentifier"),
            rc::string(value, "designatedRequirement"), rc::string(value, "certificateSHA256")};
}

// Overlays the fields on the decoded dictionary as the backup does, so unknown keys are carried
// through a relocation as well.
plist::Value SignatureFact::encoded() const {
    plist::Value v = stored.isDictionary() ? stored : plist::Value(plist::Dictionary{});
    v.set("schemaVersion", schemaVersion);
    v.set("installationID", installationID);
    v.set("applicationPath", applicationPath);
    v.set("applicationIdentity", applicationIdentity.encoded());
    v.set("version", version.encoded());
    v.set("signatureWasReplaced", signatureWasReplaced);
    // Erasing matters because `v` may begin as a copy of the old record: a fact decoded with a
    // `lastOperationID` that is then cleared would otherwise be written with the old id still in
    // it.
    auto optional = [&](const char* key, const std::optional<std::string>& s) {
        if (s) v.set(key, *s);
        else v.erase(key);
    };
    optional("originalFingerprint", originalFingerprint);
    optional("currentFingerprint", currentFingerprint);
    optional("legacyBackupRecordPath", legacyBackupRecordPath);
    optional("currentCodeDirectoryHash", currentCodeDirectoryHash);
    optional("lastOperationID", lastOperationID);
    if (originalDeveloper) v.set("originalDeveloper", originalDeveloper->encoded());
    else v.erase("originalDeveloper");
    if (updatedAt) v.set("updatedAt", *updatedAt);
    return v;
}

// A fact without a schema version counts as version 1. The installation id is taken here as plain
// text; that it is a UUID is checked in the store's `write`, before it becomes a file name.
SignatureFact SignatureFact::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw rc::corrupt("fact");
    SignatureFact f;
    f.schemaVersion = rc::optionalInteger(value, "schemaVersion").value_or(1);
    f.installationID = rc::string(value, "installationID");
    f.applicationPath = rc::string(value, "applicationPath");
    f.applicationIdentity = DataPathIdentity::decode(rc::require(value, "applicationIdentity"));
    f.version = SignatureAppVersion::decode(rc::require(value, "version"));
    if (const auto* developer = value.find("originalDeveloper")) f.originalDeveloper = OriginalDeveloperIdentity::decode(*developer);
    // Read as optional and then insisted on, so a missing flag is a corrupt record and is never
    // taken to mean "not replaced".
    auto replaced = rc::optionalBool(value, "signatureWasReplaced");
    if (!replaced) throw rc::corrupt("signatureWasReplaced");
    f.signatureWasReplaced = *replaced;
    f.originalFingerprint = rc::optionalString(value, "originalFingerprint");
    f.currentFingerprint = rc::optionalString(value, "currentFingerprint");
    f.legacyBackupRecordPath = rc::optionalString(value, "legacyBackupRecordPath");
    f.currentCodeDirectoryHash = rc::optionalString(value, "currentCodeDirectoryHash");
    f.lastOperationID = rc::optionalUUID(value, "lastOperationID");
    f.updatedAt = rc::optionalDate(value, "updatedAt");
    f.stored = value;
    return f;
}

// Path, file system identity, current fingerprint and the replaced flag are not compared, so a
// fact still describes the same installation after the application was moved or signed again. A
// changed version does break the match. Two missing original fingerprints count as equal.
bool SignatureFact::describesSameInstallation(const SignatureFact& other) const {
    return installationID == other.installationID && version == other.version &&
           originalDeveloper == other.originalDeveloper && originalFingerprint == other.originalFingerprint;
}

// Wraps the encoded fact under the key "fact", giving a self-contained value that can be kept
// until the move is committed.
SignatureFactRelocation SignatureFactRelocation::of(const SignatureFact& fact) {
    return {plist::Value{plist::Dictionary{{"fact", fact.encoded()}}}};
}

// The wrapped fact is decoded on request, so damage inside a relocation shows up as an error here.
SignatureFact SignatureFactRelocation::fact() const {
    if (!stored.isDictionary()) throw rc::corrupt("relocation");
    return SignatureFact::decode(rc::require(stored, "fact"));
}

namespace {

// "<parent>/<name><suffix>" beside the backup folder, or `defaultName` for the default folder.
std::string siblingFolder(const std::optional<std::string>& backupDirectory, const char* defaultName,
                          const char* suffix) {
    // Both paths are standardized before the comparison, so the default folder spelled out by the
    // caller still gets the default name. For facts, a backup folder "/Volumes/Disk/Backups" gives
    // "/Volumes/Disk/Backups-facts", whereas the default folder gives "signature-facts" beside it.
    const std::string standardDefault = volume_facts::standardizedPath(CodeSigningQueries::defaultBackupDirectoryPath());
    const std::string backup = backupDirectory ? volume_facts::standardizedPath(*backupDirectory) : standardDefault;
    const std::string parent = path_components::parent(backup);
    if (backup == standardDefault) return path_components::appending(parent, defaultName);
    return path_components::appending(parent, path_components::lastComponent(backup) + suffix);
}

}  // namespace

// Works out the folder's path; the folder itself is prepared by `write`, and the reading methods
// accept that it is missing.
SignatureOperationStore::SignatureOperationStore(const std::optional<std::string>& backupDirectoryPath)
    : directoryPath(siblingFolder(backupDirectoryPath, "signature-operations", "-operations")) {}

SignatureFactStore::SignatureFactStore(const std::optional<std::string>& backupDirectoryPath)
    : directoryPath(siblingFolder(backupDirectoryPath, "signature-facts", "-facts")) {}

// A folder that does not exist yields an empty inventory, while one that exists but cannot be
// listed throws. A damaged file goes to `unreadable` with its cause and does not stop the listing,
// which leaves it to the caller to decide whether the damage matters.
SignatureFactStore::Inventory SignatureFactStore::inventory() const {
    Inventory out;
    struct stat st{};
    if (files::lstat(directoryPath.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return out;
    for (const auto& path : SignatureRecordFile::children(directoryPath)) {
        if (!endsWith(path, ".plist")) continue;
        try {
            out.facts.push_back(SignatureFact::decode(readRecordValue(path)));
        } catch (const Error& e) {
            // The size stays 0 when the file cannot be examined any more.
            UnreadableRecord issue{path, std::nullopt, std::nullopt, e.description(), 0};
            struct stat fileStatus{};
            if (files::lstat(path.c_str(), &fileStatus) == 0) issue.sizeBytes = fileStatus.st_size;
            // What can still be read of a damaged fact names the application it concerned.
            ignoreFailure([&] {
                // The path is stored before the identity is decoded, so a broken identity still
                // leaves the path as a hint.
                auto partial = readRecordValue(path);
                issue.applicationPath = partial.string("applicationPath");
                if (const auto* identity = partial.find("applicationIdentity"))
                    issue.applicationIdentity = DataPathIdentity::decode(*identity);
            });
            out.unreadable.push_back(std::move(issue));
        }
    }
    return out;
}

// Returns nothing when no fact matches, but throws when a damaged record may concern this
// application. With `verifyContent`, the bundle's present content must also have the recorded
// fingerprint.
std::optional<SignatureFact> SignatureFactStore::currentFact(const std::string& application, bool verifyContent) const {
    // Without any record there is nothing to match: the application is not
    // resolved nor its Info.plist read (a list scan asks this of every row).
    Inventory all = inventory();
    if (all.facts.empty() && all.unreadable.empty()) return std::nullopt;
    // An application that cannot be resolved or read has no current fact.
    const auto resolvedPath = probe([&] { return CodeSigningQueries::resolveAppPath(application); },
                                   logsCause("currentFact: 无法解析应用", {{"app", application}}));
    if (!resolvedPath) return std::nullopt;
    const std::string& real = *resolvedPath;
    // Taken from the resolved path, and outside a probe: an error thrown here reaches the caller
    // instead of reading as "no fact".
    const DataPathIdentity identity = DataPathIdentity::capture(real);
    const auto version = probe([&] { return SignatureAppVersion::read(real); },
                               logsCause("currentFact: 无法读取应用版本", {{"app", real}}));
    if (!version) return std::nullopt;
    // Damaged entries are examined before the readable facts, since answering "no fact" or giving
    // another match would hide that this application's record may be lost. An entry with neither
    // path nor identity matches nothing here.
    for (const auto& issue : all.unreadable) {
        bool concerns = (issue.applicationPath && *issue.applicationPath == real) ||
                        (issue.applicationIdentity && issue.applicationIdentity->matchesFilesystemObject(identity));
        if (concerns)
            throw Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "签名记录无法读取。").withPath(issue.url);
    }
    std::optional<SignatureFact> found;
    // Identity and version decide, and the path merely breaks ties. If two facts match and the
    // first names an old path while the second names `real`, the second replaces the first; if
    // neither names `real`, the first in file name order stays. An application updated in place
    // has another version and so no current fact.
    for (auto& fact : all.facts) {
        if (!fact.applicationIdentity.matchesFilesystemObject(identity) || !(fact.version == *version)) continue;
        if (!found || fact.applicationPath == real) found = fact;
    }
    // The fingerprint is computed only once a match exists and the caller asked for it. A fact
    // without a recorded fingerprint cannot be confirmed and counts as no match.
    if (found && verifyContent &&
        (!found->currentFingerprint || *found->currentFingerprint != SignatureSnapshot::fingerprint(real)))
        return std::nullopt;
    return found;
}

void SignatureFactStore::write(const SignatureFact& fact) const {
    // The installation id names the file: only a UUID may, in its canonical form.
    if (!uuid_text::isValid(fact.installationID)) throw CodeSigningQueries::SigningError::snapshotInvalid();
    // The canonical form gives an id one file name however its letters were written, so a second
    // write replaces the first file.
    const std::string id = uuid_text::canonical(fact.installationID);
    // The fact folder, made when missing; anything but a real folder in its place is refused.
    signature_coding::prepareRecordFolder(directoryPath);
    const std::string target = path_components::appending(directoryPath, id + ".plist");
    // The new file is written before older ones are removed, so an interruption between the steps
    // leaves a duplicate and not an installation without a fact.
    DurableFileIO::write(fact.encoded().serialize(plist::Format::binary), target);
    // Older files of this installation (another name, an earlier place) would
    // answer for a bundle that no longer is there.
    bool removed = false;
    for (const auto& path : SignatureRecordFile::children(directoryPath)) {
        if (path == target || !endsWith(path, ".plist")) continue;
        std::optional<SignatureFact> old;
        // A file that cannot be read is kept: the inventory reports it to every reader.
        ignoreFailure([&] { old = SignatureFact::decode(readRecordValue(path)); });
        // Both ids are compared in canonical form, so a differently written id in an older file is
        // still recognised. Facts of other installations are left alone.
        if (!old || uuid_text::canonical(old->installationID) != id) continue;
        // A file that has vanished meanwhile is as good as removed.
        if (files::unlink(path.c_str()) != 0 && errno != ENOENT) throw lastPosixError(path);
        removed = true;
    }
    // Makes the removals durable, so that an old fact does not reappear after a crash.
    if (removed) DurableFileIO::syncDirectory(directoryPath);
}

// Must run before the application is moved, while its recorded identity still matches. Content is
// verified, so a bundle changed since its fact was written gives no relocation. A damaged record
// that concerns the application makes this throw.
std::optional<SignatureFactRelocation> SignatureFactStore::captureRelocation(const std::string& application) const {
    auto fact = currentFact(application, true);
    if (!fact) return std::nullopt;
    return SignatureFactRelocation::of(*fact);
}

// Call it with the application already at its new place, because path and identity are taken from
// there; a move to another volume gives the bundle a new identity. Installation id, version and
// fingerprints stay as captured, so `write` replaces the file of the same installation and clears
// older ones.
void SignatureFactStore::commitRelocation(const SignatureFactRelocation& relocation,
                                          const std::string& application) const {
    SignatureFact fact = relocation.fact();
    const std::string real = CodeSigningQueries::resolveAppPath(application);
    fact.applicationPath = real;
    fact.applicationIdentity = DataPathIdentity::capture(real);
    fact.updatedAt = plist::now();
    write(fact);
}

}  // namespace moorwick
