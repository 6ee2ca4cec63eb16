// The journal's invariants: every rule a document must meet on every validated
// read and before and after every write. Validation never repairs anything; it
// reports the first broken rule. A read sets aside, as stored, each entry
// that breaks a rule of its own or that a rule between entries names, so
// that one damaged entry holds only what it names.
#include "data/journal/ContainerMountStore.hpp"

#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Whitespace.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace moorwick {
namespace {

using StoreError = ContainerMountStoreError;
using R = DataTransferRecord;
using Phase = R::Phase;
using Topology = DataPathTopology;

// An inode of 0 counts as unknown. The volume UUID plays no part here, so an identity that knows
// its volume but not its device and inode is incomplete.
bool isComplete(const DataPathIdentity& id) { return id.device && id.inode && *id.inode != 0; }
bool isComplete(const std::optional<DataPathIdentity>& id) { return id && isComplete(*id); }
// An optional identity may be missing altogether, but one recorded halfway, such as a device
// without an inode, breaks the rule.
bool absentOrComplete(const std::optional<DataPathIdentity>& id) { return !id || isComplete(*id); }

bool overlapping(const std::string& a, const std::string& b) { return Topology::overlaps(Topology::relationship(a, b)); }

bool isMountRestore(const R& t) { return t.mode == R::Mode::mount && t.direction == R::Direction::restore; }
bool isMountMigration(const R& t) { return t.mode == R::Mode::mount && t.direction == R::Direction::migrate; }

// A source normally needs device and inode. A mount restore may still hold a volume-only identity
// while it is preparing or in recovery; once it reaches copying or a later phase, the same record
// fails. validSourceIdentityUpdate accepts the change from the volume-only form to the full one in
// these same two phases.
bool validSourceIdentity(const R& t) {
    if (isComplete(t.sourceIdentity)) return true;
    return isMountRestore(t) && (t.phase == Phase::preparing || t.phase == Phase::needsRecovery) &&
           t.sourceIdentity.isVolumeOnly();
}

// Compares the strings exactly, unlike the isSamePath tests its callers make beside it. Backup and
// staging paths are not working paths.
bool isWorkingPath(const R& t, const std::string& path) {
    return path == t.originalPath || path == t.activePath || path == t.destinationPath;
}

// Returns a pointer into d.transfers, so it holds only as long as that list is unchanged. With
// duplicate IDs the first match would win, which is why validateWhole checks for unique operations
// before any rule follows a chain. Null means the chain leads to an operation that is not among
// the transfers.
const R* recordedTransfer(const ContainerMountStore::Document& d, const std::string& operationID) {
    for (const auto& t : d.transfers)
        if (t.operationID == operationID) return &t;
    return nullptr;
}

// Whether b is a later step of a's chain and the two paths are the same
// working path of a: the one overlap two transfers of a folder may share.
bool lineageAllows(const R& a, const std::string& pathA, const R& b, const std::string& pathB,
                   const ContainerMountStore::Document& d) {
    if (a.originalPath != b.originalPath) return false;
    if (!Topology::isSamePath(pathA, pathB)) return false;
    // Walks backwards from b through priorOperationID until it meets a. With C following B and B
    // following A, asking about a = A and b = C looks up B, then A, and stops there. Each step
    // must also satisfy followsLocation, so a chain of IDs alone is not enough.
    const R* current = &b;
    std::set<std::string> visited;
    while (true) {
        if (!current->priorOperationID) return false;
        const std::string& prior = *current->priorOperationID;
        // Ends the walk when the recorded chain loops. If X names Y and Y names X, the second
        // visit to Y fails to insert and the answer is false; without this the loop would never
        // finish.
        if (!visited.insert(prior).second) return false;
        const R* p = recordedTransfer(d, prior);
        if (!p || !current->followsLocation(*p)) return false;
        if (p->operationID == a.operationID) break;
        current = p;
    }
    // Both paths must be working paths of a, the earlier step. pathA is matched as an exact
    // string, pathB by isSamePath.
    if (!isWorkingPath(a, pathA)) return false;
    if (!(Topology::isSamePath(pathB, a.originalPath) || Topology::isSamePath(pathB, a.activePath) ||
          Topology::isSamePath(pathB, a.destinationPath)))
        return false;
    // A path that is also a's backup or staging path is refused even when it equals one of a's
    // working paths, since the shared place must not be where a keeps a copy aside.
    if (a.backupPath && pathA == *a.backupPath) return false;
    if (a.stagingPath && pathA == *a.stagingPath) return false;
    return true;
}

// The error is built only on failure, but the condition is evaluated before the call. Conditions
// passed here must therefore guard their own dereferences with the order of their && and || terms.
void require(bool condition, StoreError (*make)(std::string), const char* message) {
    if (!condition) throw make(message);
}

// An entry as a rule between entries names it: its index in the list of its
// kind, or its key in one of the two maps.
struct EntryRef {
    JournalEntryKind kind;
    // Position in the list at the time the rule was checked; it goes stale as soon as an earlier
    // entry of that list is erased. It stays 0 for the two maps, where the key finds the entry.
    size_t index = 0;
    std::string key;
};

// A rule broken between entries, with the entries it is about: where one of
// them is plainly the damaged one, that one alone.
struct BrokenBetween {
    StoreError error;
    std::vector<EntryRef> entries;
};

// Throws BrokenBetween, which is not a StoreError, so a handler for StoreError does not catch it.
// That is how setAsideBrokenEntries tells a rule that names its entries from one that names none;
// validate unwraps it for its callers.
void requireBetween(bool condition, StoreError (*make)(std::string), const char* message,
                    std::vector<EntryRef> entries) {
    if (!condition) throw BrokenBetween{make(message), std::move(entries)};
}

EntryRef transferAt(size_t i) { return {JournalEntryKind::transfer, i, {}}; }
EntryRef mountAt(size_t i) { return {JournalEntryKind::mount, i, {}}; }
EntryRef cleanupAt(size_t i) { return {JournalEntryKind::cleanup, i, {}}; }
EntryRef linkAt(size_t i) { return {JournalEntryKind::link, i, {}}; }
EntryRef materialAt(size_t i) { return {JournalEntryKind::material, i, {}}; }

// Count and date must agree. Without a count there may be no date; a count of 0 also forbids one;
// a positive count needs a finite date. So at schema version 11 a count of 2 with a date passes,
// while 2 without a date or 0 with one fails. Before version 11 a count of any value is refused.
void validateRetry(int64_t schemaVersion, const std::optional<int64_t>& count, const std::optional<plist::Date>& next) {
    bool valid;
    if (!count) {
        valid = !next;
    } else {
        valid = schemaVersion >= 11 && *count >= 0 &&
                (*count == 0 ? !next : (next && std::isfinite(plist::secondsSince1970(*next))));
    }
    require(valid, StoreError::invalidState, "Invalid cleanup retry schedule");
}

void validateActivation(int64_t schemaVersion, const R& t) {
    if (t.candidateRemovalMountPointIdentity)
        require(schemaVersion >= 12 && isComplete(*t.candidateRemovalMountPointIdentity) && isMountMigration(t),
                StoreError::invalidState, "Invalid candidate cleanup mount point");
    // The flag is checked in both states. True needs evidence of a verified copy: a baseline, or
    // the fact that the retained copy was removed, which takes the baseline's place. False
    // contradicts a completed data switch, so it is accepted only before one.
    if (t.candidateActivationAttempted) {
        bool valid = schemaVersion >= 12 && isMountMigration(t) &&
                     (*t.candidateActivationAttempted ? (t.baseline || t.retainedCopyRemovedAt)
                                                      : !t.isDataSwitchComplete());
        require(valid, StoreError::invalidState, "Invalid candidate activation evidence");
    }
}

// What the copy was made from and what the record decided about it.
void validateCopyEvidence(const R& t, const TransferBaselineKeys& keys, int64_t v, BaselineValidation& cache) {
    // A decision about the retained copy makes no sense once that copy is gone. Keeping it can be
    // decided only after the data switch is complete; other decisions do not carry that condition.
    if (t.cleanupDisposition)
        require(v >= 10 && !t.retainedCopyRemovedAt &&
                    (*t.cleanupDisposition != R::CleanupDisposition::keep || t.isDataSwitchComplete()),
                StoreError::invalidState, "Invalid retained-copy decision");

    // No result of these three calls is read here, so they can reject the record only by throwing.
    cache.validateLegacyOwnership(t, keys.baseline);
    cache.hasOwnershipCompatibility(t, keys.baseline);
    cache.hasResourceForkContract(t, keys);

    // Any one of the three facts brings in the whole group of conditions. The source baseline must
    // also decode; the cache is asked under the key already computed for it.
    if (t.sourceBaseline || t.preparationPath || t.volumeCreationContainerUUID) {
        bool valid = v >= 7 && (!t.preparationPath || journal_path::isValid(*t.preparationPath)) &&
                     absentOrComplete(t.preparationParentIdentity) && absentOrComplete(t.stagingParentIdentity) &&
                     absentOrComplete(t.stagingIdentity) &&
                     (!t.sourceBaseline || cache.snapshotValidation(*t.sourceBaseline, keys.sourceBaseline).decodes);
        require(valid, StoreError::invalidState, "Invalid copy creation evidence");
    }

    // This checkpoint belongs to the time before the switch: it needs the parent folder's full
    // identity, the source baseline and a destination identity, and a completed data switch rules
    // it out.
    if (t.preparationRemovalBaseline)
        require(isComplete(t.preparationRemovalParentIdentity) && t.sourceBaseline && t.destinationIdentity &&
                    !t.isDataSwitchComplete(),
                StoreError::invalidState, "Invalid preparation deletion checkpoint");
}

// The record's identities and the facts its phase requires.
void validateIdentityAndPhase(const R& t, int64_t v) {
    {
        // Optional UUIDs may be absent but not empty. An operation may not name itself as its
        // predecessor; longer loops are caught by the walk in lineageAllows.
        bool valid = t.policyVersion > 0 && validSourceIdentity(t) &&
                     (!t.createdVolumeUUID || !t.createdVolumeUUID->empty()) &&
                     (!t.destinationVolumeUUID || !t.destinationVolumeUUID->empty()) &&
                     absentOrComplete(t.destinationIdentity) && absentOrComplete(t.backupIdentity) &&
                     (!t.priorOperationID || *t.priorOperationID != t.operationID);
        if (valid)
            for (const auto& e : t.topologyEntries()) valid = valid && journal_path::isValid(e.path);
        require(valid, StoreError::invalidState, "Invalid transfer identity");
    }

    // From verified onwards the record must show what was verified. A recorded removal of the
    // retained copy stands in for the baseline, because the next rule demands that the baseline be
    // gone by then.
    if (t.phase == Phase::verified || t.phase == Phase::switching || t.isDataSwitchComplete())
        require(t.destinationIdentity && ((t.baseline && !t.baseline->empty()) || t.retainedCopyRemovedAt),
                StoreError::invalidState, "Verified phase requires caller-supplied baseline");

    // Once the retained copy is recorded as removed, the snapshots that described it must be gone
    // too and the phase must be cleanupRequested. The source identity must be complete here, so
    // the volume-only form does not suffice.
    if (t.retainedCopyRemovedAt)
        require(v >= 8 && t.phase == Phase::cleanupRequested && t.destinationIdentity && isComplete(t.sourceIdentity) &&
                    !t.baseline && !t.sourceBaseline && !t.preparationRemovalBaseline,
                StoreError::invalidState, "Invalid physical-copy removal fact");

    if (!t.retainedCopyRemovedAt && t.phase == Phase::needsRecovery)
        require(t.recoverableReason && !t.recoverableReason->empty(), StoreError::invalidState,
                "Recovery needs an explanation");

    // A completed rollback is recorded only on a mount transfer still in needsRecovery. It cannot
    // stand beside a started or finished removal of the retained copy, as those belong to a switch
    // that was kept.
    if (t.rollbackCompletedAt)
        require(v >= 9 && t.mode == R::Mode::mount && t.phase == Phase::needsRecovery && !t.cleanupParentIdentity &&
                    !t.retainedCopyRemovedAt,
                StoreError::invalidState, "Invalid rollback completion checkpoint");
}

// The checkpoints of removing the retained copy and of a mount switch's recovery.
void validateCheckpoints(const R& t, int64_t v) {
    // Removal of the retained copy has begun. Testing that backupIdentity exists is enough here,
    // since validateIdentityAndPhase runs earlier and has already refused an incomplete one.
    if (t.cleanupParentIdentity) {
        require(t.backupIdentity && v >= 6 && isComplete(*t.cleanupParentIdentity) &&
                    t.phase == Phase::cleanupRequested && t.backupPath && (t.baseline || t.retainedCopyRemovedAt),
                StoreError::invalidState, "Invalid retained-copy cleanup checkpoint");
        // Deleting a whole volume is a further step of the same cleanup and applies to a mount
        // restore alone. The else branch below refuses this UUID when no parent checkpoint goes
        // with it.
        if (t.cleanupVolumeContainerUUID)
            require(isMountRestore(t) && !t.cleanupVolumeContainerUUID->empty(), StoreError::invalidState,
                    "Invalid volume deletion checkpoint");
    } else {
        require(!t.cleanupVolumeContainerUUID, StoreError::invalidState, "Invalid volume deletion checkpoint");
    }

    if (t.recoveryMountRecord) {
        const auto& m = *t.recoveryMountRecord;
        // The volume in question depends on the direction: a restore reads from the volume, so its
        // UUID is in the source identity, while a migration created it. If the expected UUID is
        // absent or empty, sameUUID is false and the recovery record is refused.
        const std::optional<std::string> expected =
            t.direction == R::Direction::restore ? t.sourceIdentity.volumeUUID : t.createdVolumeUUID;
        require(v >= 6 && t.mode == R::Mode::mount && m.schemaVersion == 1 &&
                    journal_path::isValid(m.externalRootPath) && m.mountPointPath == t.originalPath &&
                    m.appName == t.appName && m.bundleIdentifier == t.bundleIdentifier &&
                    m.dataDirType == t.dataDirType && ContainerMountStore::sameUUID(m.volumeUUID, expected),
                StoreError::invalidState, "Invalid mount switch recovery record");
    }
}

// A transfer may touch a mount only at its own original path, as the owner
// of the mounted volume or a later step of the transfer that created it.
void requireNoForeignMount(size_t ti, const std::vector<Topology::Entry>& entries,
                           const ContainerMountStore::Document& d) {
    // Checks each path of transfer ti against each mount. Paths that do not overlap are skipped;
    // an overlap must pass both the ownership test and the stricter path test after it. The mounts
    // have passed their own rules by the time validateWhole calls this.
    const R& t = d.transfers[ti];
    for (size_t mi = 0; mi < d.mounts.size(); ++mi) {
        const auto& mount = d.mounts[mi];
        for (const auto& e : entries) {
            if (!overlapping(e.path, mount.mountPointPath)) continue;
            // Direct ownership: the transfer created the mounted volume or has it as its source.
            bool owns = t.mode == R::Mode::mount && (ContainerMountStore::sameUUID(t.createdVolumeUUID, mount.volumeUUID) ||
                                                     ContainerMountStore::sameUUID(t.sourceIdentity.volumeUUID,
                                                                                   mount.volumeUUID));
            // Otherwise the transfer may be an earlier step of the chain that led to the mount. r
            // is the migration that created the mounted volume, and lineageAllows walks back from
            // r to t. If A came first, B followed it and C created the volume, A's record may
            // still name the mount point.
            if (!owns)
                for (const auto& r : d.transfers)
                    if (isMountMigration(r) && r.createdVolumeUUID && !r.createdVolumeUUID->empty() &&
                        ascii_case::uppercased(*r.createdVolumeUUID) == ascii_case::uppercased(mount.volumeUUID) &&
                        lineageAllows(t, e.path, r, mount.mountPointPath, d)) {
                        owns = true;
                        break;
                    }
            // Ownership alone is not enough. The overlapping path must be the mount point itself
            // and the transfer's original path, so an owner whose path overlaps the mount point
            // without being the same path is still in conflict.
            bool allowed = owns && Topology::isSamePath(t.originalPath, mount.mountPointPath) &&
                           Topology::isSamePath(e.path, mount.mountPointPath) && isWorkingPath(t, e.path);
            requireBetween(allowed, StoreError::conflict, "Transfer overlaps another mount", {transferAt(ti), mountAt(mi)});
        }
    }
}

// A transfer may touch a managed link only at the link's own paths, as its
// transfer, the one that follows it, or a later step of its chain.
void requireNoForeignLink(size_t ti, const std::vector<Topology::Entry>& entries,
                          const ContainerMountStore::Document& d) {
    // Compares each path of transfer ti with each path of each managed link; every overlapping
    // pair must be allowed by itself, so one permitted overlap does not excuse another.
    const R& t = d.transfers[ti];
    for (size_t li = 0; li < d.managedLinks.size(); ++li) {
        const auto& link = d.managedLinks[li];
        for (const auto& p : link.topologyEntries()) {
            for (const auto& e : entries) {
                if (!overlapping(e.path, p.path)) continue;
                // The link belongs to the transfer that made it or to its direct successor. The
                // successor must also have as its source the very object the link points to, by
                // filesystem identity, so naming the link's operation as its predecessor is not
                // sufficient.
                bool owns = t.mode == R::Mode::symlink &&
                            (t.operationID == link.operationID ||
                             (t.priorOperationID && *t.priorOperationID == link.operationID &&
                              t.sourceIdentity.matchesFilesystemObject(link.destinationIdentity)));
                // As with mounts, an earlier step is accepted too: r is the link's own transfer,
                // and the walk goes back from r to t.
                if (!owns)
                    for (const auto& r : d.transfers)
                        if (r.operationID == link.operationID && lineageAllows(t, e.path, r, p.path, d)) {
                            owns = true;
                            break;
                        }
                // The two paths must be the same place and one of the link's two ends, and the
                // original paths must match as strings.
                bool allowed = owns &&
                               (Topology::isSamePath(e.path, link.originalPath) ||
                                Topology::isSamePath(e.path, link.destinationPath)) &&
                               t.originalPath == link.originalPath && Topology::isSamePath(e.path, p.path);
                requireBetween(allowed, StoreError::conflict, "Transfer overlaps an indexed link",
                               {transferAt(ti), linkAt(li)});
            }
        }
    }
}

// Legacy copies have no ownership exception: any overlap with the copy or with its restore staging
// path is a conflict.
void requireNoLegacyCopy(size_t ti, const std::vector<Topology::Entry>& entries, const ContainerMountStore::Document& d) {
    for (size_t ci = 0; ci < d.cleanups.size(); ++ci) {
        const auto& cleanup = d.cleanups[ci];
        std::vector<std::string> paths{cleanup.localPath};
        if (cleanup.restoreStagingPath) paths.push_back(*cleanup.restoreStagingPath);
        for (const auto& path : paths)
            for (const auto& e : entries)
                requireBetween(!overlapping(e.path, path), StoreError::conflict,
                               "Transfer overlaps a legacy retained copy", {transferAt(ti), cleanupAt(ci)});
    }
}

// --- The rules of one entry alone ---

// The per-record rules of a transfer that read nothing but the record (and
// the journal's version), in their fixed order; the first broken one throws.
void validateTransferAlone(const R& t, const TransferBaselineKeys& keys, int64_t v, BaselineValidation& cache) {
    validateCopyEvidence(t, keys, v, cache);
    validateIdentityAndPhase(t, v);
    // Runs last because it relies on the identities checked just before it.
    validateCheckpoints(t, v);
}

// Kept apart from validateTransferAlone because the whole-document pass checks these for every
// transfer before it turns to anything else. The sieve runs both for one record, in the same
// order.
void validateTransferRetries(const R& t, int64_t v) {
    validateRetry(v, t.retryFailureCount, t.nextAutomaticRetryAt);
    validateActivation(v, t);
}

// The recovery record carried by a material is held to the retry and activation rules here, not to
// the full rules of a live transfer.
void validateMaterialRetries(const DataTransferMaterial& m, int64_t v) {
    validateRetry(v, m.retryFailureCount, m.nextAutomaticRetryAt);
    if (m.recoveryRecord) {
        validateRetry(v, m.recoveryRecord->retryFailureCount, m.recoveryRecord->nextAutomaticRetryAt);
        validateActivation(v, *m.recoveryRecord);
    }
}

void validateMaterialPaths(const DataTransferMaterial& m) {
    bool valid = journal_path::isValid(m.originalPath) && !m.reason.empty();
    for (const auto& p : m.paths) valid = valid && journal_path::isValid(p);
    require(valid, StoreError::invalidState, "Invalid preserved preparation material");
}

// The key must be stored in upper case already, and an explanation of nothing but whitespace
// counts as missing.
void validateInterventionAlone(const std::string& key, const std::string& explanation) {
    require(key == ascii_case::uppercased(key) && !whitespace::trimmed(explanation).empty(), StoreError::invalidState,
            "Invalid remount intervention");
}

// Looks at the journal's version alone; whether a pause names a known mount is decided in
// validateMountNotes.
void validatePauseAlone(int64_t v) { require(v >= 13, StoreError::invalidState, "Invalid manual mount pause"); }

// The UUID must not be empty because sameUUID treats an empty one as matching nothing: two mounts
// without one would slip through the check for a shared volume.
void validateMount(const ContainerMountRecord& m) {
    require(m.schemaVersion == 1 && journal_path::isValid(m.mountPointPath) && journal_path::isValid(m.externalRootPath) &&
                !m.volumeUUID.empty(),
            StoreError::invalidState, "Invalid mount record");
}

void validateCleanupPaths(const ContainerCleanupRecord& c) {
    require(journal_path::isValid(c.localPath) && (!c.restoreStagingPath || journal_path::isValid(*c.restoreStagingPath)),
            StoreError::invalidState, "Invalid legacy cleanup path");
}

void validateLinkIdentity(const ManagedDataLinkRecord& link) {
    require(journal_path::isValid(link.originalPath) && journal_path::isValid(link.destinationPath) &&
                isComplete(link.destinationIdentity),
            StoreError::invalidState, "Invalid managed link identity");
}

// --- The whole document, rule by rule in its fixed order ---

void validateRetriesAndActivations(const ContainerMountStore::Document& d) {
    const int64_t v = d.schemaVersion;
    for (const auto& t : d.transfers) validateTransferRetries(t, v);
    for (const auto& c : d.cleanups) validateRetry(v, c.retryFailureCount, c.nextAutomaticRetryAt);
    for (const auto& m : d.preservedMaterials) validateMaterialRetries(m, v);
}

void validatePreservedMaterials(const ContainerMountStore::Document& d) {
    // Maps each ID to the index where it first appeared, so that a duplicate can name both
    // entries.
    std::map<std::string, size_t> ids;
    for (size_t i = 0; i < d.preservedMaterials.size(); ++i) {
        const auto& m = d.preservedMaterials[i];
        const auto [first, unique] = ids.emplace(m.id, i);
        requireBetween(unique, StoreError::invalidState, "Invalid preserved preparation material",
                       {materialAt(first->second), materialAt(i)});
        validateMaterialPaths(m);
    }
}

// Remount interventions and manual pauses name mounts the journal keeps.
// A mount record that cannot be read still owns those of the volume it names.
// A value that names no mount is the damaged one: it alone is named.
void validateMountNotes(const ContainerMountStore::Document& d) {
    // A null path asks about the volume alone, as interventions do; a pause also passes its path,
    // which must then match exactly. Entries without a volume UUID own nothing.
    auto unreadableMount = [&](const std::string& volume, const std::string* path) {
        return std::any_of(d.unreadableTransfers.begin(), d.unreadableTransfers.end(), [&](const auto& u) {
            return u.kind == JournalEntryKind::mount && !u.volumeUUID.empty() &&
                   ascii_case::uppercased(u.volumeUUID) == ascii_case::uppercased(volume) &&
                   (!path || u.originalPath == *path);
        });
    };
    for (const auto& [key, explanation] : d.remountInterventions) {
        bool owned = unreadableMount(key, nullptr) ||
                     std::any_of(d.mounts.begin(), d.mounts.end(), [&](const ContainerMountRecord& m) {
                         return !m.volumeUUID.empty() && ascii_case::uppercased(m.volumeUUID) == ascii_case::uppercased(key);
                     });
        // Checked before ownership is enforced, so that a malformed note is reported by its own
        // rule first.
        validateInterventionAlone(key, explanation);
        requireBetween(owned, StoreError::invalidState, "Invalid remount intervention",
                       {{JournalEntryKind::remountIntervention, 0, key}});
    }

    if (!d.manualMountPauses.empty()) {
        validatePauseAlone(d.schemaVersion);
        // The key is compared as stored with the upper-cased UUID of a mount, so a lower-case key
        // matches no readable mount. The recorded path must match as well as the volume.
        for (const auto& [key, path] : d.manualMountPauses)
            requireBetween(unreadableMount(key, &path) ||
                               std::any_of(d.mounts.begin(), d.mounts.end(), [&](const ContainerMountRecord& m) {
                                   return ascii_case::uppercased(m.volumeUUID) == key && m.mountPointPath == path;
                               }),
                           StoreError::invalidState, "Invalid manual mount pause",
                           {{JournalEntryKind::manualMountPause, 0, key}});
    }
}

void validateMounts(const ContainerMountStore::Document& d) {
    for (const auto& m : d.mounts) validateMount(m);

    // Starting j after i compares each pair once and never a mount with itself: three mounts give
    // 0-1, 0-2 and 1-2.
    for (size_t i = 0; i < d.mounts.size(); ++i)
        for (size_t j = i + 1; j < d.mounts.size(); ++j)
            requireBetween(!overlapping(d.mounts[i].mountPointPath, d.mounts[j].mountPointPath) &&
                               !ContainerMountStore::sameUUID(d.mounts[i].volumeUUID, d.mounts[j].volumeUUID),
                           StoreError::conflict, "Conflicting mount records", {mountAt(i), mountAt(j)});
}

void requireUniqueOperations(const ContainerMountStore::Document& d) {
    // Each call keeps its own map, so IDs must be unique within the cleanups and within the
    // transfers; a cleanup and a transfer may share one.
    auto unique = [](const auto& records, auto idOf, EntryRef (*at)(size_t)) {
        std::map<std::string, size_t> seen;
        for (size_t i = 0; i < records.size(); ++i) {
            const auto [first, isNew] = seen.emplace(idOf(records[i]), i);
            requireBetween(isNew, StoreError::conflict, "Duplicate operation identity", {at(first->second), at(i)});
        }
    };
    unique(d.cleanups, [](const ContainerCleanupRecord& c) { return c.id; }, cleanupAt);
    unique(d.transfers, [](const R& t) { return t.operationID; }, transferAt);
}

void validateLegacyCleanups(const ContainerMountStore::Document& d) {
    for (const auto& c : d.cleanups) validateCleanupPaths(c);
}

void validateManagedLinks(const ContainerMountStore::Document& d) {
    for (size_t li = 0; li < d.managedLinks.size(); ++li) {
        const auto& link = d.managedLinks[li];
        validateLinkIdentity(link);
        // Unlike a transfer, a link has no ownership exception: overlapping a mount is a conflict
        // whichever transfer made either.
        const auto entries = link.topologyEntries();
        for (size_t mi = 0; mi < d.mounts.size(); ++mi)
            for (const auto& e : entries)
                requireBetween(!overlapping(e.path, d.mounts[mi].mountPointPath), StoreError::conflict,
                               "Managed link overlaps a mount", {linkAt(li), mountAt(mi)});
    }

    for (size_t i = 0; i < d.managedLinks.size(); ++i)
        for (size_t j = i + 1; j < d.managedLinks.size(); ++j) {
            const auto& a = d.managedLinks[i];
            const auto& b = d.managedLinks[j];
            requireBetween(a.operationID != b.operationID, StoreError::conflict, "Duplicate link operation",
                           {linkAt(i), linkAt(j)});
            for (const auto& ea : a.topologyEntries())
                for (const auto& eb : b.topologyEntries())
                    requireBetween(!overlapping(ea.path, eb.path), StoreError::conflict, "Managed links overlap",
                                   {linkAt(i), linkAt(j)});
        }
}

// Two transfers overlap only where one is a later step of the other's chain.
void requireSeparateTransfers(const ContainerMountStore::Document& d) {
    for (size_t i = 0; i < d.transfers.size(); ++i)
        for (size_t j = i + 1; j < d.transfers.size(); ++j) {
            // Lineage is tried in both directions, because the position in the list does not say
            // which transfer came first.
            const R& ti = d.transfers[i];
            const R& tj = d.transfers[j];
            for (const auto& ei : ti.topologyEntries())
                for (const auto& ej : tj.topologyEntries())
                    if (overlapping(ei.path, ej.path))
                        requireBetween(lineageAllows(ti, ei.path, tj, ej.path, d) ||
                                           lineageAllows(tj, ej.path, ti, ei.path, d),
                                       StoreError::conflict, "Transfer paths overlap another operation",
                                       {transferAt(i), transferAt(j)});
        }
}

// Every rule in its fixed order: a rule of one entry throws its StoreError,
// a rule between entries a BrokenBetween.
void validateWhole(const ContainerMountStore::Document& d, BaselineValidation& cache,
                   const std::vector<TransferBaselineKeys>* precomputedKeys) {
    // The order matters. Unique operation IDs come before the transfers, whose chains are looked
    // up by ID, and mounts, cleanups and links are checked before transfers are compared with
    // them.
    validateRetriesAndActivations(d);
    validatePreservedMaterials(d);
    validateMountNotes(d);
    validateMounts(d);
    requireUniqueOperations(d);
    validateLegacyCleanups(d);
    validateManagedLinks(d);

    std::set<BaselineKey> keysInUse;
    for (size_t i = 0; i < d.transfers.size(); ++i) {
        // Precomputed keys are read by index without a check, so they must run parallel to
        // d.transfers. setAsideBrokenEntries keeps them so by erasing from both together.
        const TransferBaselineKeys keys = precomputedKeys ? (*precomputedKeys)[i] : TransferBaselineKeys(d.transfers[i]);
        for (const auto& k : keys.allKeys()) keysInUse.insert(k);
        validateTransferAlone(d.transfers[i], keys, d.schemaVersion, cache);
        const auto entries = d.transfers[i].topologyEntries();
        requireNoForeignMount(i, entries, d);
        requireNoForeignLink(i, entries, d);
        requireNoLegacyCopy(i, entries, d);
    }
    requireSeparateTransfers(d);

    // Reached only when no rule was broken. Results for snapshots no longer in use are dropped
    // then; after a throw the cache is left unpruned, so another round can reuse what was already
    // validated.
    if (!keysInUse.empty()) cache.retainOnly(keysInUse);
    else cache.clearIfNonEmpty();
}

// Why an entry was set aside, as All Pending Items shows it; the broken
// rule stays with it for the log.
Error brokenRuleCause(const StoreError& rule, bool between) {
    Error cause(ContainerMountStore::brokenRuleDomain, between ? 2 : 1,
                between ? textKey("这条记录与另一条记录冲突，无法判断哪一条有误，两条都已保留。")
                        : textKey("这条记录的内容不符合迁移记录的规则，无法安全使用。"));
    cause.withDiagnosticField("store_rule", rule.message());
    cause.withUnderlying(rule);
    return cause;
}

}  // namespace

bool ContainerMountStore::sameUUID(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Ignores ASCII case, and an absent or empty UUID equals nothing, not even another empty one.
    // Testing a for emptiness is enough, since an empty b then differs from it.
    return a && b && !a->empty() && ascii_case::uppercased(*a) == ascii_case::uppercased(*b);
}

bool ContainerMountStore::permits(Phase from, Phase to) {
    // Staying in a phase and falling into needsRecovery are allowed from anywhere,
    // cleanupRequested included, although its own case below returns false. Otherwise a transfer
    // moves one step at a time: preparing to copying is permitted, preparing to verified is not.
    if (to == from || to == Phase::needsRecovery) return true;
    switch (from) {
    case Phase::preparing: return to == Phase::copying;
    case Phase::copying: return to == Phase::verified;
    case Phase::verified: return to == Phase::switching;
    case Phase::switching: return to == Phase::awaitingUserVerification;
    case Phase::awaitingUserVerification: return to == Phase::cleanupRequested;
    case Phase::cleanupRequested: return false;
    // Recovery may resume from verified up to awaitingUserVerification. It leads neither back to
    // preparing or copying nor straight to cleanupRequested.
    case Phase::needsRecovery:
        return to == Phase::verified || to == Phase::switching || to == Phase::awaitingUserVerification;
    }
    return false;
}

bool ContainerMountStore::validSourceIdentityUpdate(const R& current, const R& replacement) {
    // An identity is fixed once recorded, with one exception: a mount restore may replace a
    // volume-only identity by the full one of the same volume, provided the phase stays as it was.
    if (current.sourceIdentity == replacement.sourceIdentity) return true;
    const auto& was = current.sourceIdentity;
    const auto& now = replacement.sourceIdentity;
    return isMountRestore(current) && (current.phase == Phase::preparing || current.phase == Phase::needsRecovery) &&
           replacement.phase == current.phase && was.isVolumeOnly() && now.device && now.inode && *now.inode != 0 &&
           sameUUID(was.volumeUUID, now.volumeUUID);
}

void ContainerMountStore::validate(const Document& d, BaselineValidation& cache,
                                   const std::vector<TransferBaselineKeys>* precomputedKeys) const {
    try {
        // Stops at the first broken rule. A StoreError passes through as it is and a BrokenBetween
        // is reduced to the error it carries, so callers see one type for both kinds of rule.
        validateWhole(d, cache, precomputedKeys);
    } catch (const BrokenBetween& broken) {
        throw broken.error;
    }
}

void ContainerMountStore::setAsideBrokenEntries(Document& d, StoredForms& forms, BaselineValidation& cache,
                                                std::set<std::string>& namedBeside) const {
    // Entries before this index were there when the call began; those from it onwards are set
    // aside here. The end of the function relies on this boundary.
    const size_t undecoded = d.unreadableTransfers.size();
    // Hashed once: a large folder's snapshot is long.
    std::vector<TransferBaselineKeys> keys;
    keys.reserve(d.transfers.size());
    for (const auto& t : d.transfers) keys.emplace_back(t);
    // Only an entry whose stored form was kept can be set aside.
    if (forms[JournalEntryKind::transfer].size() != d.transfers.size() ||
        forms[JournalEntryKind::mount].size() != d.mounts.size() ||
        forms[JournalEntryKind::cleanup].size() != d.cleanups.size() ||
        forms[JournalEntryKind::link].size() != d.managedLinks.size() ||
        forms[JournalEntryKind::material].size() != d.preservedMaterials.size()) {
        // If any list of stored forms differs in length, an index would no longer find the right
        // form. The document is then validated strictly, and the first broken rule throws.
        validate(d, cache, &keys);
        return;
    }
    // Each entry named by a broken rule leaves its list (from the back, so
    // that the indices of the others hold) and is kept as it was stored.
    auto setAside = [&](std::vector<EntryRef> refs, const StoreError& rule, bool between) {
        // With entries 1 and 4 of one list, 4 goes first and 1 is still in place; the other way
        // round, 4 would have moved to 3. References of different kinds may mix, as each kind has
        // its own list.
        std::sort(refs.begin(), refs.end(), [](const EntryRef& a, const EntryRef& b) { return a.index > b.index; });
        for (const EntryRef& ref : refs) {
            plist::Value stored;
            auto take = [&](auto& list) {
                // The stored form and the decoded record leave together, so the two lists keep
                // matching indices for the next entry.
                stored = std::move(forms[ref.kind].at(ref.index));
                forms[ref.kind].erase(forms[ref.kind].begin() + static_cast<std::ptrdiff_t>(ref.index));
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(ref.index));
            };
            auto takeNote = [&](std::map<std::string, std::string>& notes) {
                // Notes have no list of stored forms, so a dictionary holding the single key and
                // value is built instead. The key must still be in the map, since the iterator is
                // used without a test.
                const auto found = notes.find(ref.key);
                stored = plist::Value(plist::Dictionary{});
                stored.mutableDictionary()->emplace(found->first, plist::Value(found->second));
                notes.erase(found);
            };
            switch (ref.kind) {
            case JournalEntryKind::transfer:
                take(d.transfers);
                // Transfers have a third parallel list. Leaving the key behind would pair later
                // transfers with another record's baselines.
                keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(ref.index));
                break;
            case JournalEntryKind::mount: take(d.mounts); break;
            case JournalEntryKind::cleanup: take(d.cleanups); break;
            case JournalEntryKind::link: take(d.managedLinks); break;
            case JournalEntryKind::material: take(d.preservedMaterials); break;
            case JournalEntryKind::remountIntervention: takeNote(d.remountInterventions); break;
            case JournalEntryKind::manualMountPause: takeNote(d.manualMountPauses); break;
            }
            d.unreadableTransfers.push_back(
                unreadableEntry(ref.kind, std::move(stored), filePath_, brokenRuleCause(rule, between)));
        }
    };
    // First every entry on its own, so that a rule between entries never
    // names one that is sound beside one that is damaged in itself.
    auto sieve = [&](JournalEntryKind kind, size_t count, const std::function<void(size_t)>& check) {
        // Goes from the back because setAside erases entry i: with three entries, removing 1 moves
        // 2 into its place, which has already been checked, and 0 is untouched. Testing before
        // decrementing keeps the unsigned index from wrapping when the count is 0.
        for (size_t i = count; i-- > 0;) {
            try {
                check(i);
            } catch (const StoreError& rule) {
                setAside({{kind, i, {}}}, rule, false);
            }
        }
    };
    const int64_t v = d.schemaVersion;
    sieve(JournalEntryKind::transfer, d.transfers.size(), [&](size_t i) {
        validateTransferRetries(d.transfers[i], v);
        validateTransferAlone(d.transfers[i], keys[i], v, cache);
    });
    sieve(JournalEntryKind::mount, d.mounts.size(), [&](size_t i) { validateMount(d.mounts[i]); });
    sieve(JournalEntryKind::cleanup, d.cleanups.size(), [&](size_t i) {
        validateRetry(v, d.cleanups[i].retryFailureCount, d.cleanups[i].nextAutomaticRetryAt);
        validateCleanupPaths(d.cleanups[i]);
    });
    sieve(JournalEntryKind::link, d.managedLinks.size(), [&](size_t i) { validateLinkIdentity(d.managedLinks[i]); });
    sieve(JournalEntryKind::material, d.preservedMaterials.size(), [&](size_t i) {
        validateMaterialRetries(d.preservedMaterials[i], v);
        validateMaterialPaths(d.preservedMaterials[i]);
    });
    auto sieveNotes = [&](JournalEntryKind kind, const std::map<std::string, std::string>& notes,
                          const std::function<void(const std::string&, const std::string&)>& check) {
        // Broken keys are gathered first and removed after the loop, since setAside erases from
        // the very map being walked. One rule serves for them all, as each of the two checks has a
        // single error to throw.
        std::vector<EntryRef> broken;
        std::optional<StoreError> rule;
        for (const auto& [key, value] : notes) {
            try {
                check(key, value);
            } catch (const StoreError& e) {
                broken.push_back({kind, 0, key});
                rule = e;
            }
        }
        if (rule) setAside(std::move(broken), *rule, false);
    };
    sieveNotes(JournalEntryKind::remountIntervention, d.remountInterventions, validateInterventionAlone);
    // The check depends on the version alone, so in a journal older than version 13 every pause is
    // set aside.
    sieveNotes(JournalEntryKind::manualMountPause, d.manualMountPauses,
               [&](const std::string&, const std::string&) { validatePauseAlone(v); });

    // Then the rules between entries, until none is broken: each round sets
    // aside at least one entry. A broken rule that names none stops the read.
    while (true) {
        try {
            // Starts again from the first rule each time, because removing an entry can break
            // another: a transfer taken out of the middle of a chain ends the lineage that allowed
            // two others to overlap. The retry also uses the keys that remain.
            validateWhole(d, cache, &keys);
            break;
        } catch (const BrokenBetween& broken) {
            // A rule that names a single entry, such as a note for an unknown mount, is shown as
            // that entry's own fault and not as a conflict between two.
            setAside(broken.entries, broken.error, broken.entries.size() > 1);
        }
    }
    if (d.unreadableTransfers.size() == undecoded) return;
    nameNotesFolders(d);
    // A snapshot beside the journal that only entries set aside name is
    // theirs now: kept for them, never another record's to keep or share.
    std::set<std::string> asideOnly;
    // Collects the digests named by the newly set aside entries, then strikes out those that a
    // remaining stored form still names. If a set aside entry names X and Y and a kept one names
    // X, only Y is withdrawn from namedBeside.
    for (size_t i = undecoded; i < d.unreadableTransfers.size(); ++i)
        asideOnly.merge(besideDigests(d.unreadableTransfers[i].stored));
    for (const auto& [kind, list] : forms)
        for (const auto& form : list)
            for (const auto& digest : besideDigests(form)) asideOnly.erase(digest);
    for (const auto& digest : asideOnly) namedBeside.erase(digest);
}

}  // namespace moorwick
