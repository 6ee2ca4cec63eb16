/*
 * Converts transfer records to and from property lists, and answers from a record's fields which
 * stage a transfer reached and which paths it claims. Encoding leaves out an optional field that
 * is not set, and decoding reads a missing key back as unset, so the two member lists have to stay
 * in step. The recovery questions combine the phase with the presence or absence of checkpoints,
 * because needsRecovery alone does not say how far a transfer got. The hidden names are built from
 * the operation ID, and some questions rebuild them to test whether the stored paths are the
 * expected ones.
 */
#include "records/DataTransferRecord.hpp"

#include "platform/portable/AsciiCase.hpp"
#include "records/RecordCoding.hpp"

#include <algorithm>
#include <set>

namespace moorwick {
namespace {
using namespace record_coding;
using R = DataTransferRecord;
// These tables serve both directions: encoded() takes the text from them and decode() looks the
// text up. A text changed here no longer matches the journals that already hold the old one.
constexpr std::pair<R::Mode, const char*> modes[] = {{R::Mode::mount, "mount"}, {R::Mode::symlink, "symlink"}};
constexpr std::pair<R::Direction, const char*> directions[] = {{R::Direction::migrate, "migrate"},
                                                                {R::Direction::restore, "restore"}};
// allPhases() is built from this table too, so a phase left out here is also missing there, and
// the order here is the order it returns.
constexpr std::pair<R::Phase, const char*> phases[] = {
    {R::Phase::preparing, "preparing"},
    {R::Phase::copying, "copying"},
    {R::Phase::verified, "verified"},
    {R::Phase::switching, "switching"},
    {R::Phase::awaitingUserVerification, "awaitingUserVerification"},
    {R::Phase::cleanupRequested, "cleanupRequested"},
    {R::Phase::needsRecovery, "needsRecovery"}};
constexpr std::pair<R::CleanupDisposition, const char*> dispositions[] = {{R::CleanupDisposition::deferred, "deferred"},
                                                                           {R::CleanupDisposition::keep, "keep"}};

// An absent key is a valid answer and gives nullopt; a key that is present but does not decode is
// corruption, not absence.
std::optional<DataPathIdentity> optionalIdentity(const plist::Value& value, const char* key) {
    const plist::Value* v = value.find(key);
    if (!v) return std::nullopt;
    try {
        return DataPathIdentity::decode(*v);
    } catch (const Error&) {
        // The failure is thrown again under the outer key, so the error names the identity that is
        // damaged instead of a member inside it.
        throw corrupt(key);
    }
}

// Ownership is all or nothing: a dictionary with a uid but no gid is corrupt, since half an owner
// could not be restored.
std::optional<R::Ownership> optionalOwnership(const plist::Value& value, const char* key) {
    const plist::Value* v = value.find(key);
    if (!v) return std::nullopt;
    if (!v->isDictionary()) throw corrupt(key);
    auto uid = optionalUInt32(*v, "uid");
    auto gid = optionalUInt32(*v, "gid");
    if (!uid || !gid) throw corrupt(key);
    return R::Ownership{*uid, *gid};
}

// Only presence decides: an empty string, a zero or a false that is set is still written, and
// decodes as set again.
template <typename T>
void put(plist::Value& v, const char* key, const std::optional<T>& value) {
    if (value) v.set(key, *value);
}

// Overload resolution prefers this non-template function to the template above for snapshot
// fields, so the stored form is the plain bytes and not the shared holder.
void put(plist::Value& v, const char* key, const std::optional<R::Bytes>& value) {
    // load() may have to read the named file and throws when that file is no longer what the
    // journal names, so encoding a record can fail. The temporary it returns keeps the bytes alive
    // until the statement ends.
    if (value) v.set(key, plist::Value(*value->load()));
}

void putIdentity(plist::Value& v, const char* key, const std::optional<DataPathIdentity>& value) {
    if (value) v.set(key, value->encoded());
}

// Widening to a signed 64-bit integer keeps flags with the top bit set positive: 0x80000000 is
// stored as 2147483648.
void putFlags(plist::Value& v, const char* key, const std::optional<uint32_t>& value) {
    if (value) v.set(key, static_cast<int64_t>(*value));
}

// An inode of 0 counts as missing, so a device with inode 0 does not identify an object here,
// while a device with inode 12 does.
bool isComplete(const DataPathIdentity& id) { return id.device && id.inode && *id.inode != 0; }

bool inPhases(R::Phase phase, std::initializer_list<R::Phase> set) {
    return std::find(set.begin(), set.end(), phase) != set.end();
}

// The parent of the standardized path with `name` appended, as a path text.
std::string besideStandardized(const std::string& path, const std::string& name) {
    std::string parent = journal_path::parentOfStandardized(path);
    // The root needs its own case, or "/Data" would give "//name". Otherwise "/Users/a/Data" with
    // ".x" gives "/Users/a/.x".
    return parent == "/" ? "/" + name : parent + "/" + name;
}

// The parent of the path as written (not standardized) with `name` appended.
std::string besideAsWritten(const std::string& path, const std::string& name) {
    // Trailing slashes go first, because otherwise the last slash would mark the folder itself and
    // not its parent: "/a/b//" becomes "/a/b" and the result is "/a/name". The size test keeps a
    // lone "/" intact, which then gives "/name".
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    // A path without a slash has no parent in its text, so the standardized current folder stands
    // in for it.
    if (slash == std::string::npos) return journal_path::standardized(".") + "/" + name;
    return p.substr(0, slash + 1) + name;
}

// std::unique drops only neighbouring duplicates, so the sort has to come first.
void sortUnique(std::vector<std::string>& paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

}  // namespace

const char* DataTransferRecord::rawValue(Mode mode) { return rawText(mode, modes); }
const char* DataTransferRecord::rawValue(Direction direction) { return rawText(direction, directions); }
const char* DataTransferRecord::rawValue(Phase phase) { return rawText(phase, phases); }

// The list is built once, on the first call, and the returned reference stays valid for later
// callers.
const std::vector<DataTransferRecord::Phase>& DataTransferRecord::allPhases() {
    static const std::vector<Phase> all = [] {
        std::vector<Phase> out;
        for (const auto& [phase, text] : phases) out.push_back(phase);
        return out;
    }();
    return all;
}

// A new field needs a line here and one in decode(); with only one of them, it is lost when the
// record is next written and read, and the copy no longer compares equal. Because snapshots are
// loaded on the way, this throws when a named snapshot file is damaged.
plist::Value DataTransferRecord::encoded() const {
    plist::Value v{plist::Dictionary{}};
    v.set("operationID", operationID);
    put(v, "migrationTaskID", migrationTaskID);
    v.set("mode", rawText(mode, modes));
    v.set("direction", rawText(direction, directions));
    put(v, "sourceID", sourceID);
    v.set("appName", appName);
    put(v, "bundleIdentifier", bundleIdentifier);
    v.set("dataDirType", dataDirType);
    v.set("originalPath", originalPath);
    v.set("activePath", activePath);
    v.set("destinationPath", destinationPath);
    put(v, "backupPath", backupPath);
    put(v, "stagingPath", stagingPath);
    v.set("sourceIdentity", sourceIdentity.encoded());
    putIdentity(v, "destinationIdentity", destinationIdentity);
    put(v, "destinationVolumeUUID", destinationVolumeUUID);
    putIdentity(v, "backupIdentity", backupIdentity);
    put(v, "createdVolumeUUID", createdVolumeUUID);
    put(v, "priorOperationID", priorOperationID);
    v.set("createdAt", createdAt);
    v.set("policyVersion", policyVersion);
    v.set("phase", rawText(phase, phases));
    put(v, "baseline", baseline);
    put(v, "sourceBaseline", sourceBaseline);
    put(v, "preparationPath", preparationPath);
    putIdentity(v, "preparationParentIdentity", preparationParentIdentity);
    putIdentity(v, "stagingParentIdentity", stagingParentIdentity);
    putIdentity(v, "stagingIdentity", stagingIdentity);
    put(v, "volumeCreationContainerUUID", volumeCreationContainerUUID);
    put(v, "volumeCreationName", volumeCreationName);
    putFlags(v, "originalSourceMountFlags", originalSourceMountFlags);
    put(v, "preparationRemovalBaseline", preparationRemovalBaseline);
    putIdentity(v, "preparationRemovalParentIdentity", preparationRemovalParentIdentity);
    // Both members are written together, which is the form optionalOwnership() insists on.
    if (legacyRootOwnership)
        v.set("legacyRootOwnership", plist::Dictionary{{"uid", static_cast<int64_t>(legacyRootOwnership->uid)},
                                                       {"gid", static_cast<int64_t>(legacyRootOwnership->gid)}});
    putFlags(v, "legacyMountFlags", legacyMountFlags);
    putIdentity(v, "recoveryMountPointIdentity", recoveryMountPointIdentity);
    putIdentity(v, "cleanupParentIdentity", cleanupParentIdentity);
    put(v, "cleanupVolumeContainerUUID", cleanupVolumeContainerUUID);
    put(v, "retainedCopyRemovedAt", retainedCopyRemovedAt);
    if (cleanupDisposition) v.set("cleanupDisposition", rawText(*cleanupDisposition, dispositions));
    put(v, "retryFailureCount", retryFailureCount);
    put(v, "nextAutomaticRetryAt", nextAutomaticRetryAt);
    if (recoveryMountRecord) v.set("recoveryMountRecord", recoveryMountRecord->encoded());
    put(v, "rollbackCompletedAt", rollbackCompletedAt);
    put(v, "candidateActivationAttempted", candidateActivationAttempted);
    putIdentity(v, "candidateRemovalMountPointIdentity", candidateRemovalMountPointIdentity);
    put(v, "recoverableReason", recoverableReason);
    put(v, "holdingFolderModifiedAt", holdingFolderModifiedAt);
    put(v, "refusedAt", refusedAt);
    return v;
}

// Fields are read one after another and the first bad one throws, so a caller gets a whole record
// or none, and the error names just the first failing key.
DataTransferRecord DataTransferRecord::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw corrupt("transfer");
    DataTransferRecord r;
    r.operationID = uuid(value, "operationID");
    r.migrationTaskID = optionalUUID(value, "migrationTaskID");
    r.mode = enumeration(value, "mode", modes);
    r.direction = enumeration(value, "direction", directions);
    r.sourceID = optionalString(value, "sourceID");
    r.appName = string(value, "appName");
    r.bundleIdentifier = optionalString(value, "bundleIdentifier");
    r.dataDirType = string(value, "dataDirType");
    r.originalPath = string(value, "originalPath");
    r.activePath = string(value, "activePath");
    r.destinationPath = string(value, "destinationPath");
    r.backupPath = optionalString(value, "backupPath");
    r.stagingPath = optionalString(value, "stagingPath");
    auto source = optionalIdentity(value, "sourceIdentity");
    // The helper accepts absence, but this field does not: without the source's identity the
    // record is rejected.
    if (!source) throw corrupt("sourceIdentity");
    r.sourceIdentity = *source;
    r.destinationIdentity = optionalIdentity(value, "destinationIdentity");
    r.destinationVolumeUUID = optionalString(value, "destinationVolumeUUID");
    r.backupIdentity = optionalIdentity(value, "backupIdentity");
    r.createdVolumeUUID = optionalString(value, "createdVolumeUUID");
    r.priorOperationID = optionalUUID(value, "priorOperationID");
    r.createdAt = date(value, "createdAt");
    r.policyVersion = integer(value, "policyVersion");
    r.phase = enumeration(value, "phase", phases);
    r.baseline = optionalData(value, "baseline");
    r.sourceBaseline = optionalData(value, "sourceBaseline");
    r.preparationPath = optionalString(value, "preparationPath");
    r.preparationParentIdentity = optionalIdentity(value, "preparationParentIdentity");
    r.stagingParentIdentity = optionalIdentity(value, "stagingParentIdentity");
    r.stagingIdentity = optionalIdentity(value, "stagingIdentity");
    r.volumeCreationContainerUUID = optionalString(value, "volumeCreationContainerUUID");
    r.volumeCreationName = optionalString(value, "volumeCreationName");
    r.originalSourceMountFlags = optionalUInt32(value, "originalSourceMountFlags");
    r.preparationRemovalBaseline = optionalData(value, "preparationRemovalBaseline");
    r.preparationRemovalParentIdentity = optionalIdentity(value, "preparationRemovalParentIdentity");
    r.legacyRootOwnership = optionalOwnership(value, "legacyRootOwnership");
    r.legacyMountFlags = optionalUInt32(value, "legacyMountFlags");
    r.recoveryMountPointIdentity = optionalIdentity(value, "recoveryMountPointIdentity");
    r.cleanupParentIdentity = optionalIdentity(value, "cleanupParentIdentity");
    r.cleanupVolumeContainerUUID = optionalString(value, "cleanupVolumeContainerUUID");
    r.retainedCopyRemovedAt = optionalDate(value, "retainedCopyRemovedAt");
    if (value.find("cleanupDisposition")) r.cleanupDisposition = enumeration(value, "cleanupDisposition", dispositions);
    r.retryFailureCount = optionalInteger(value, "retryFailureCount");
    r.nextAutomaticRetryAt = optionalDate(value, "nextAutomaticRetryAt");
    // Unlike the identities, a failure inside this nested record passes through unchanged and is
    // not renamed to the outer key.
    if (const plist::Value* m = value.find("recoveryMountRecord")) r.recoveryMountRecord = ContainerMountRecord::decode(*m);
    r.rollbackCompletedAt = optionalDate(value, "rollbackCompletedAt");
    r.candidateActivationAttempted = optionalBool(value, "candidateActivationAttempted");
    r.candidateRemovalMountPointIdentity = optionalIdentity(value, "candidateRemovalMountPointIdentity");
    r.recoverableReason = optionalString(value, "recoverableReason");
    r.holdingFolderModifiedAt = optionalInteger(value, "holdingFolderModifiedAt");
    r.refusedAt = optionalDate(value, "refusedAt");
    return r;
}

// The three snapshots are moved out first, the other overload decodes what remains, and the
// snapshots are then put into the result. The value is used up even on failure: if the third
// snapshot has the wrong type, the first two have already been taken out of it.
DataTransferRecord DataTransferRecord::decode(plist::Value&& value) {
    plist::Dictionary* members = value.mutableDictionary();
    if (!members) throw corrupt("transfer");
    std::optional<plist::Data> taken[3];
    const char* keys[3] = {"baseline", "sourceBaseline", "preparationRemovalBaseline"};
    for (int i = 0; i < 3; ++i) {
        auto found = members->find(keys[i]);
        if (found == members->end()) continue;
        plist::Data* data = found->second.mutableData();
        // Snapshots are checked before the other fields, so a record with a bad baseline and a bad
        // operationID reports the baseline here, whereas the other overload reports operationID.
        if (!data) throw corrupt(keys[i]);
        taken[i] = std::move(*data);
        members->erase(found);
    }
    DataTransferRecord r = decode(static_cast<const plist::Value&>(value));
    // Presence is tested, not size, so an empty snapshot stays a set field. The bytes are held by
    // the record itself, so referredDigest() gives null for them.
    if (taken[0]) r.baseline = std::move(*taken[0]);
    if (taken[1]) r.sourceBaseline = std::move(*taken[1]);
    if (taken[2]) r.preparationRemovalBaseline = std::move(*taken[2]);
    return r;
}

std::string DataTransferRecord::deletingName(const std::string& operationID) {
    return ".moorwick-deleting-" + operationID;
}

// isUnstartedSymlinkRestore() compares a stored staging path with this name, so a changed prefix
// would make it reject records already in the journal.
std::string DataTransferRecord::restoreStagingName(const std::string& operationID) {
    return ".moorwick-restore-" + operationID;
}

std::string DataTransferRecord::volumeRestoreStagingName(const std::string& operationID) {
    return ".moorwick-restore-staging-" + operationID;
}

// With folder "Caches" and operation "A1" the name is ".moorwick-migration-backup-Caches-A1".
// isUnstartedSymlinkMigration() rebuilds it to check the stored backup path, so the format is
// bound to existing records.
std::string DataTransferRecord::migrationBackupName(const std::string& folderName, const std::string& operationID) {
    return ".moorwick-migration-backup-" + folderName + "-" + operationID;
}

// needsRecovery is accepted both here and in isVerifiedSwitchRecoverable(). The baseline tells
// them apart: this one requires that it is absent, the other that it is present, so a record never
// satisfies both.
bool DataTransferRecord::isPreparationRecoverable() const {
    return inPhases(phase, {Phase::preparing, Phase::copying, Phase::needsRecovery}) && !rollbackCompletedAt && !baseline;
}

// Once a removal of the preparation or a cleanup has left its checkpoint, the switch is no longer
// offered for recovery. A mount migration must also carry its recoveryMountRecord; a symlink
// transfer or a restore does without one.
bool DataTransferRecord::isVerifiedSwitchRecoverable() const {
    return inPhases(phase, {Phase::verified, Phase::switching, Phase::needsRecovery}) && !rollbackCompletedAt &&
           !preparationRemovalBaseline && baseline && destinationIdentity && !cleanupParentIdentity && backupPath &&
           isComplete(sourceIdentity) &&
           (mode == Mode::symlink || direction == Direction::restore || recoveryMountRecord);
}

// The source may be known by its volume alone, but any trace of a result (destination or backup
// identity, baseline, created volume) means the restore got past its start. Active, destination
// and original path must all be equal.
bool DataTransferRecord::isUnstartedMountRestore() const {
    return mode == Mode::mount && direction == Direction::restore &&
           inPhases(phase, {Phase::preparing, Phase::needsRecovery}) &&
           (sourceIdentity.isVolumeOnly() || isComplete(sourceIdentity)) && !destinationIdentity && !backupIdentity &&
           !baseline && !createdVolumeUUID && activePath == originalPath && destinationPath == originalPath &&
           backupPath && stagingPath;
}

// Here the data to restore is itself the backup: active path and backup path are the same, and so
// are source and backup identity.
bool DataTransferRecord::isUnstartedSymlinkRestore() const {
    if (mode != Mode::symlink || direction != Direction::restore) return false;
    if (!inPhases(phase, {Phase::preparing, Phase::copying, Phase::needsRecovery})) return false;
    if (!isComplete(sourceIdentity)) return false;
    if (!backupIdentity || !(*backupIdentity == sourceIdentity)) return false;
    if (destinationIdentity || baseline || cleanupParentIdentity || destinationVolumeUUID || createdVolumeUUID ||
        legacyRootOwnership || legacyMountFlags || recoveryMountPointIdentity)
        return false;
    if (!backupPath || activePath != *backupPath || destinationPath != originalPath || *backupPath == originalPath)
        return false;
    // The staging path is compared as text with one built from the standardized path, so an
    // original path in another spelling is refused.
    if (journal_path::standardized(originalPath) != originalPath) return false;
    // For "/Users/a/Data" and operation "A1" the staging path must be exactly
    // "/Users/a/.moorwick-restore-A1".
    return stagingPath && *stagingPath == besideStandardized(originalPath, restoreStagingName(operationID));
}

// In contrast to the restore, the data is still at its original path, and neither a staging path
// nor a backup identity may be recorded. A destinationVolumeUUID does not rule the record out.
bool DataTransferRecord::isUnstartedSymlinkMigration() const {
    if (mode != Mode::symlink || direction != Direction::migrate) return false;
    if (!inPhases(phase, {Phase::preparing, Phase::copying, Phase::needsRecovery})) return false;
    if (!isComplete(sourceIdentity)) return false;
    if (activePath != originalPath || destinationPath == originalPath) return false;
    if (destinationIdentity || backupIdentity || baseline || createdVolumeUUID || stagingPath || legacyRootOwnership ||
        legacyMountFlags || recoveryMountPointIdentity || cleanupParentIdentity)
        return false;
    if (journal_path::standardized(originalPath) != originalPath ||
        journal_path::standardized(destinationPath) != destinationPath)
        return false;
    // The folder keeps its name when it moves: "/Users/a/Data" may go to "/Volumes/X/Data" but not
    // to "/Volumes/X/Other". For operation "A1" the backup is then
    // "/Users/a/.moorwick-migration-backup-Data-A1".
    const std::string folder = journal_path::lastComponentOfStandardized(originalPath);
    if (folder != journal_path::lastComponentOfStandardized(destinationPath)) return false;
    return backupPath && *backupPath == besideStandardized(originalPath, migrationBackupName(folder, operationID));
}

bool DataTransferRecord::hasNeverActivatedMigrationCandidate() const {
    if (mode != Mode::mount || direction != Direction::migrate) return false;
    if (isDataSwitchComplete() || retainedCopyRemovedAt) return false;
    // The test is for presence, not for the value: a recorded false answers true, a recorded true
    // answers false.
    if (candidateActivationAttempted) return !*candidateActivationAttempted;
    // Without the flag the answer is inferred, and only a record with a source snapshot, no
    // baseline, no backup identity and an early or recovery phase counts as never activated.
    // Anything else answers false.
    return !baseline && sourceBaseline && !backupIdentity &&
           inPhases(phase, {Phase::preparing, Phase::copying, Phase::needsRecovery});
}

// The explicit link by priorOperationID is necessary but not sufficient: the original path must
// match, the predecessor must have got far enough, the kinds of transfer must fit, and the source
// here must be the object the predecessor left as its destination.
bool DataTransferRecord::followsLocation(const DataTransferRecord& p) const {
    if (!priorOperationID || *priorOperationID != p.operationID) return false;
    if (originalPath != p.originalPath) return false;
    if (!p.destinationIdentity) return false;
    // An unfinished predecessor qualifies only as a migration in needsRecovery that has a
    // baseline, that is, one with a recorded copy to continue from.
    if (!(p.isDataSwitchComplete() ||
          (p.phase == Phase::needsRecovery && p.direction == Direction::migrate && p.baseline)))
        return false;
    bool volumeFallbackAllowed;
    if (p.direction == Direction::restore) {
        // After a restore only a new migration can follow, in either mode, and the restored data
        // must be at the original path.
        if (direction != Direction::migrate || !p.isDataSwitchComplete() || p.activePath != p.originalPath ||
            p.destinationPath != p.originalPath)
            return false;
        volumeFallbackAllowed = false;
    } else {
        // After a migration the mode has to stay the same. A second migration is accepted for
        // symlinks alone; a mount migration can be followed only by a restore.
        if (mode != p.mode) return false;
        if (direction == Direction::migrate) {
            if (mode != Mode::symlink) return false;
            volumeFallbackAllowed = false;
        } else {
            volumeFallbackAllowed = true;
        }
    }
    // A match of the filesystem object settles it; the volume comparison below is a weaker proof,
    // left to restores that follow a migration.
    if (p.destinationIdentity->matchesFilesystemObject(sourceIdentity)) return true;
    if (!volumeFallbackAllowed) return false;
    const auto& theirs = p.destinationIdentity->volumeUUID;
    // A mount restore whose source is known by volume only, and which is still preparing or in
    // recovery, may match by volume UUID. Case is ignored, so "ab12" equals "AB12". Keep the order
    // of the conditions: isVolumeOnly() and `theirs` are tested before the two UUIDs are
    // dereferenced.
    return mode == Mode::mount && sourceIdentity.isVolumeOnly() &&
           inPhases(phase, {Phase::preparing, Phase::needsRecovery}) && theirs &&
           ascii_case::uppercased(*theirs) == ascii_case::uppercased(*sourceIdentity.volumeUUID);
}

std::vector<std::string> DataTransferRecord::preparationQuarantinePaths() const {
    std::vector<std::string> out;
    // The deleting names count only once the removal has recorded its snapshot; before that the
    // list is empty.
    if (!preparationRemovalBaseline) return out;
    for (const auto* path : {&stagingPath, &preparationPath})
        if (*path) out.push_back(besideAsWritten(**path, deletingName(operationID)));
    // Staging and preparation folders with the same parent share one deleting name: "/a/s" and
    // "/a/p" with operation "A1" both give "/a/.moorwick-deleting-A1", which is listed once.
    sortUnique(out);
    return out;
}

// The list comes from the record alone, so a path in it need not exist on disk.
std::vector<std::string> DataTransferRecord::materialPaths() const {
    std::vector<std::string> out;
    if (retainedCopyRemovedAt) return out;
    if (preparationPath) out.push_back(*preparationPath);
    if (stagingPath) out.push_back(*stagingPath);
    if (backupPath) out.push_back(*backupPath);
    // A restore has the original path as its destination; listing it would name the live data
    // folder as a leftover.
    if (destinationPath != originalPath) out.push_back(destinationPath);
    for (auto& q : preparationQuarantinePaths()) out.push_back(std::move(q));
    sortUnique(out);
    return out;
}

std::vector<DataPathTopology::Entry> DataTransferRecord::topologyEntries() const {
    using Origin = DataPathTopology::Origin;
    std::vector<DataPathTopology::Entry> out;
    // A completed rollback is tested first. From then on the original, active, destination and
    // backup paths are no longer reserved, only the preparation's remains, and those count as
    // retained whatever the phase.
    if (rollbackCompletedAt) {
        std::vector<std::string> paths;
        if (stagingPath) paths.push_back(*stagingPath);
        if (preparationPath) paths.push_back(*preparationPath);
        for (auto& q : preparationQuarantinePaths()) paths.push_back(std::move(q));
        sortUnique(paths);
        for (auto& p : paths) out.push_back({std::move(p), Origin::retained, operationID, createdVolumeUUID});
        return out;
    }
    const Origin origin = isDataSwitchComplete() ? Origin::retained : Origin::transfer;
    // With the retained copy gone, only the original path stays reserved, and no created volume is
    // tied to it any more.
    if (retainedCopyRemovedAt) {
        out.push_back({originalPath, origin, operationID, std::nullopt});
        return out;
    }
    // Entries here keep the order they are added in and may repeat: a migration whose active path
    // is still the original path yields that path twice.
    auto add = [&](const std::string& path) { out.push_back({path, origin, operationID, createdVolumeUUID}); };
    add(originalPath);
    add(activePath);
    add(destinationPath);
    if (backupPath) add(*backupPath);
    if (stagingPath) add(*stagingPath);
    if (preparationPath) {
        bool insideStaging = false;
        // A preparation folder equal to or below the staging folder is already covered by the
        // staging entry: "/a/s/p" adds nothing beside "/a/s", while "/a/p" gets its own entry.
        if (stagingPath) {
            auto r = DataPathTopology::relationship(*stagingPath, *preparationPath);
            insideStaging = r == DataPathTopology::Relationship::same || r == DataPathTopology::Relationship::ancestor;
        }
        if (!insideStaging) add(*preparationPath);
    }
    return out;
}

}  // namespace moorwick
