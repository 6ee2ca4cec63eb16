// The journal's invariants: every rule a document must meet on every validated
// read and before and after every write. Validation never repairs anything; it
// reports the first broken rule.
#include "data/journal/ContainerMountStore.hpp"

#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Whitespace.hpp"

#include <cmath>
#include <set>

namespace moorwick {
namespace {

using StoreError = ContainerMountStoreError;
using R = DataTransferRecord;
using Phase = R::Phase;
using Topology = DataPathTopology;

bool isComplete(const DataPathIdentity& id) { return id.device && id.inode && *id.inode != 0; }
bool isComplete(const std::optional<DataPathIdentity>& id) { return id && isComplete(*id); }
bool absentOrComplete(const std::optional<DataPathIdentity>& id) { return !id || isComplete(*id); }

bool overlapping(const std::string& a, const std::string& b) { return Topology::overlaps(Topology::relationship(a, b)); }

bool isMountRestore(const R& t) { return t.mode == R::Mode::mount && t.direction == R::Direction::restore; }
bool isMountMigration(const R& t) { return t.mode == R::Mode::mount && t.direction == R::Direction::migrate; }

bool validSourceIdentity(const R& t) {
    if (isComplete(t.sourceIdentity)) return true;
    return isMountRestore(t) && (t.phase == Phase::preparing || t.phase == Phase::needsRecovery) &&
           t.sourceIdentity.isVolumeOnly();
}

bool isWorkingPath(const R& t, const std::string& path) {
    return path == t.originalPath || path == t.activePath || path == t.destinationPath;
}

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
    const R* current = &b;
    std::set<std::string> visited;
    while (true) {
        if (!current->priorOperationID) return false;
        const std::string& prior = *current->priorOperationID;
        if (!visited.insert(prior).second) return false;
        const R* p = recordedTransfer(d, prior);
        if (!p || !current->followsLocation(*p)) return false;
        if (p->operationID == a.operationID) break;
        current = p;
    }
    if (!isWorkingPath(a, pathA)) return false;
    if (!(Topology::isSamePath(pathB, a.originalPath) || Topology::isSamePath(pathB, a.activePath) ||
          Topology::isSamePath(pathB, a.destinationPath)))
        return false;
    if (a.backupPath && pathA == *a.backupPath) return false;
    if (a.stagingPath && pathA == *a.stagingPath) return false;
    return true;
}

void require(bool condition, StoreError (*make)(std::string), const char* message) {
    if (!condition) throw make(message);
}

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
    if (t.candidateActivationAttempted) {
        bool valid = schemaVersion >= 12 && isMountMigration(t) &&
                     (*t.candidateActivationAttempted ? (t.baseline || t.retainedCopyRemovedAt)
                                                      : !t.isDataSwitchComplete());
        require(valid, StoreError::invalidState, "Invalid candidate activation evidence");
    }
}

// What the copy was made from and what the record decided about it.
void validateCopyEvidence(const R& t, const TransferBaselineKeys& keys, int64_t v, BaselineValidation& cache) {
    if (t.cleanupDisposition)
        require(v >= 10 && !t.retainedCopyRemovedAt &&
                    (*t.cleanupDisposition != R::CleanupDisposition::keep || t.isDataSwitchComplete()),
                StoreError::invalidState, "Invalid retained-copy decision");

    cache.validateLegacyOwnership(t, keys.baseline);
    cache.hasOwnershipCompatibility(t, keys.baseline);
    cache.hasResourceForkContract(t, keys);

    if (t.sourceBaseline || t.preparationPath || t.volumeCreationContainerUUID) {
        bool valid = v >= 7 && (!t.preparationPath || journal_path::isValid(*t.preparationPath)) &&
                     absentOrComplete(t.preparationParentIdentity) && absentOrComplete(t.stagingParentIdentity) &&
                     absentOrComplete(t.stagingIdentity) &&
                     (!t.sourceBaseline || cache.snapshotValidation(*t.sourceBaseline, keys.sourceBaseline).decodes);
        require(valid, StoreError::invalidState, "Invalid copy creation evidence");
    }

    if (t.preparationRemovalBaseline)
        require(isComplete(t.preparationRemovalParentIdentity) && t.sourceBaseline && t.destinationIdentity &&
                    !t.isDataSwitchComplete(),
                StoreError::invalidState, "Invalid preparation deletion checkpoint");
}

// The record's identities and the facts its phase requires.
void validateIdentityAndPhase(const R& t, int64_t v) {
    {
        bool valid = t.policyVersion > 0 && validSourceIdentity(t) &&
                     (!t.createdVolumeUUID || !t.createdVolumeUUID->empty()) &&
                     (!t.destinationVolumeUUID || !t.destinationVolumeUUID->empty()) &&
                     absentOrComplete(t.destinationIdentity) && absentOrComplete(t.backupIdentity) &&
                     (!t.priorOperationID || *t.priorOperationID != t.operationID);
        if (valid)
            for (const auto& e : t.topologyEntries()) valid = valid && journal_path::isValid(e.path);
        require(valid, StoreError::invalidState, "Invalid transfer identity");
    }

    if (t.phase == Phase::verified || t.phase == Phase::switching || t.isDataSwitchComplete())
        require(t.destinationIdentity && ((t.baseline && !t.baseline->empty()) || t.retainedCopyRemovedAt),
                StoreError::invalidState, "Verified phase requires caller-supplied baseline");

    if (t.retainedCopyRemovedAt)
        require(v >= 8 && t.phase == Phase::cleanupRequested && t.destinationIdentity && isComplete(t.sourceIdentity) &&
                    !t.baseline && !t.sourceBaseline && !t.preparationRemovalBaseline,
                StoreError::invalidState, "Invalid physical-copy removal fact");

    if (!t.retainedCopyRemovedAt && t.phase == Phase::needsRecovery)
        require(t.recoverableReason && !t.recoverableReason->empty(), StoreError::invalidState,
                "Recovery needs an explanation");

    if (t.rollbackCompletedAt)
        require(v >= 9 && t.mode == R::Mode::mount && t.phase == Phase::needsRecovery && !t.cleanupParentIdentity &&
                    !t.retainedCopyRemovedAt,
                StoreError::invalidState, "Invalid rollback completion checkpoint");
}

// The checkpoints of removing the retained copy and of a mount switch's recovery.
void validateCheckpoints(const R& t, int64_t v) {
    if (t.cleanupParentIdentity) {
        require(t.backupIdentity && v >= 6 && isComplete(*t.cleanupParentIdentity) &&
                    t.phase == Phase::cleanupRequested && t.backupPath && (t.baseline || t.retainedCopyRemovedAt),
                StoreError::invalidState, "Invalid retained-copy cleanup checkpoint");
        if (t.cleanupVolumeContainerUUID)
            require(isMountRestore(t) && !t.cleanupVolumeContainerUUID->empty(), StoreError::invalidState,
                    "Invalid volume deletion checkpoint");
    } else {
        require(!t.cleanupVolumeContainerUUID, StoreError::invalidState, "Invalid volume deletion checkpoint");
    }

    if (t.recoveryMountRecord) {
        const auto& m = *t.recoveryMountRecord;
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
void requireNoForeignMount(const R& t, const std::vector<Topology::Entry>& entries,
                           const ContainerMountStore::Document& d) {
    for (const auto& mount : d.mounts) {
        for (const auto& e : entries) {
            if (!overlapping(e.path, mount.mountPointPath)) continue;
            bool owns = t.mode == R::Mode::mount && (ContainerMountStore::sameUUID(t.createdVolumeUUID, mount.volumeUUID) ||
                                                     ContainerMountStore::sameUUID(t.sourceIdentity.volumeUUID,
                                                                                   mount.volumeUUID));
            if (!owns)
                for (const auto& r : d.transfers)
                    if (isMountMigration(r) && r.createdVolumeUUID && !r.createdVolumeUUID->empty() &&
                        ascii_case::uppercased(*r.createdVolumeUUID) == ascii_case::uppercased(mount.volumeUUID) &&
                        lineageAllows(t, e.path, r, mount.mountPointPath, d)) {
                        owns = true;
                        break;
                    }
            bool allowed = owns && Topology::isSamePath(t.originalPath, mount.mountPointPath) &&
                           Topology::isSamePath(e.path, mount.mountPointPath) && isWorkingPath(t, e.path);
            require(allowed, StoreError::conflict, "Transfer overlaps another mount");
        }
    }
}

// A transfer may touch a managed link only at the link's own paths, as its
// transfer, the one that follows it, or a later step of its chain.
void requireNoForeignLink(const R& t, const std::vector<Topology::Entry>& entries,
                          const ContainerMountStore::Document& d) {
    for (const auto& link : d.managedLinks) {
        for (const auto& p : link.topologyEntries()) {
            for (const auto& e : entries) {
                if (!overlapping(e.path, p.path)) continue;
                bool owns = t.mode == R::Mode::symlink &&
                            (t.operationID == link.operationID ||
                             (t.priorOperationID && *t.priorOperationID == link.operationID &&
                              t.sourceIdentity.matchesFilesystemObject(link.destinationIdentity)));
                if (!owns)
                    for (const auto& r : d.transfers)
                        if (r.operationID == link.operationID && lineageAllows(t, e.path, r, p.path, d)) {
                            owns = true;
                            break;
                        }
                bool allowed = owns &&
                               (Topology::isSamePath(e.path, link.originalPath) ||
                                Topology::isSamePath(e.path, link.destinationPath)) &&
                               t.originalPath == link.originalPath && Topology::isSamePath(e.path, p.path);
                require(allowed, StoreError::conflict, "Transfer overlaps an indexed link");
            }
        }
    }
}

void requireNoLegacyCopy(const std::vector<Topology::Entry>& entries, const ContainerMountStore::Document& d) {
    for (const auto& cleanup : d.cleanups) {
        std::vector<std::string> paths{cleanup.localPath};
        if (cleanup.restoreStagingPath) paths.push_back(*cleanup.restoreStagingPath);
        for (const auto& path : paths)
            for (const auto& e : entries)
                require(!overlapping(e.path, path), StoreError::conflict, "Transfer overlaps a legacy retained copy");
    }
}

// The per-record rules, in their fixed order; the first broken one throws.
void validateTransfer(const R& t, const TransferBaselineKeys& keys, const ContainerMountStore::Document& d,
                      BaselineValidation& cache) {
    validateCopyEvidence(t, keys, d.schemaVersion, cache);
    validateIdentityAndPhase(t, d.schemaVersion);
    validateCheckpoints(t, d.schemaVersion);
    const auto entries = t.topologyEntries();
    requireNoForeignMount(t, entries, d);
    requireNoForeignLink(t, entries, d);
    requireNoLegacyCopy(entries, d);
}

void validateRetriesAndActivations(const ContainerMountStore::Document& d) {
    const int64_t v = d.schemaVersion;
    for (const auto& t : d.transfers) {
        validateRetry(v, t.retryFailureCount, t.nextAutomaticRetryAt);
        validateActivation(v, t);
    }
    for (const auto& c : d.cleanups) validateRetry(v, c.retryFailureCount, c.nextAutomaticRetryAt);
    for (const auto& m : d.preservedMaterials) {
        validateRetry(v, m.retryFailureCount, m.nextAutomaticRetryAt);
        if (m.recoveryRecord) {
            validateRetry(v, m.recoveryRecord->retryFailureCount, m.recoveryRecord->nextAutomaticRetryAt);
            validateActivation(v, *m.recoveryRecord);
        }
    }
}

void validatePreservedMaterials(const ContainerMountStore::Document& d) {
    std::set<std::string> ids;
    for (const auto& m : d.preservedMaterials) {
        bool valid = ids.insert(m.id).second && journal_path::isValid(m.originalPath) && !m.reason.empty();
        for (const auto& p : m.paths) valid = valid && journal_path::isValid(p);
        require(valid, StoreError::invalidState, "Invalid preserved preparation material");
    }
}

// Remount interventions and manual pauses name mounts the journal keeps.
// A mount record that cannot be read still owns those of the volume it names.
void validateMountNotes(const ContainerMountStore::Document& d) {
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
        bool valid = key == ascii_case::uppercased(key) && owned && !whitespace::trimmed(explanation).empty();
        require(valid, StoreError::invalidState, "Invalid remount intervention");
    }

    if (!d.manualMountPauses.empty()) {
        bool valid = d.schemaVersion >= 13;
        for (const auto& [key, path] : d.manualMountPauses)
            valid = valid && (unreadableMount(key, &path) ||
                              std::any_of(d.mounts.begin(), d.mounts.end(), [&](const ContainerMountRecord& m) {
                                  return ascii_case::uppercased(m.volumeUUID) == key && m.mountPointPath == path;
                              }));
        require(valid, StoreError::invalidState, "Invalid manual mount pause");
    }
}

void validateMounts(const ContainerMountStore::Document& d) {
    for (const auto& m : d.mounts)
        require(m.schemaVersion == 1 && journal_path::isValid(m.mountPointPath) &&
                    journal_path::isValid(m.externalRootPath) && !m.volumeUUID.empty(),
                StoreError::invalidState, "Invalid mount record");

    for (size_t i = 0; i < d.mounts.size(); ++i)
        for (size_t j = i + 1; j < d.mounts.size(); ++j)
            require(!overlapping(d.mounts[i].mountPointPath, d.mounts[j].mountPointPath) &&
                        !ContainerMountStore::sameUUID(d.mounts[i].volumeUUID, d.mounts[j].volumeUUID),
                    StoreError::conflict, "Conflicting mount records");
}

void requireUniqueOperations(const ContainerMountStore::Document& d) {
    std::set<std::string> cleanupIDs, transferIDs;
    bool unique = true;
    for (const auto& c : d.cleanups) unique = unique && cleanupIDs.insert(c.id).second;
    for (const auto& t : d.transfers) unique = unique && transferIDs.insert(t.operationID).second;
    require(unique, StoreError::conflict, "Duplicate operation identity");
}

void validateLegacyCleanups(const ContainerMountStore::Document& d) {
    for (const auto& c : d.cleanups)
        require(journal_path::isValid(c.localPath) &&
                    (!c.restoreStagingPath || journal_path::isValid(*c.restoreStagingPath)),
                StoreError::invalidState, "Invalid legacy cleanup path");
}

void validateManagedLinks(const ContainerMountStore::Document& d) {
    for (const auto& link : d.managedLinks) {
        require(journal_path::isValid(link.originalPath) && journal_path::isValid(link.destinationPath) &&
                    isComplete(link.destinationIdentity),
                StoreError::invalidState, "Invalid managed link identity");
        const auto entries = link.topologyEntries();
        for (const auto& m : d.mounts)
            for (const auto& e : entries)
                require(!overlapping(e.path, m.mountPointPath), StoreError::conflict, "Managed link overlaps a mount");
    }

    for (size_t i = 0; i < d.managedLinks.size(); ++i)
        for (size_t j = i + 1; j < d.managedLinks.size(); ++j) {
            const auto& a = d.managedLinks[i];
            const auto& b = d.managedLinks[j];
            require(a.operationID != b.operationID, StoreError::conflict, "Duplicate link operation");
            for (const auto& ea : a.topologyEntries())
                for (const auto& eb : b.topologyEntries())
                    require(!overlapping(ea.path, eb.path), StoreError::conflict, "Managed links overlap");
        }
}

// Two transfers overlap only where one is a later step of the other's chain.
void requireSeparateTransfers(const ContainerMountStore::Document& d) {
    for (size_t i = 0; i < d.transfers.size(); ++i)
        for (size_t j = i + 1; j < d.transfers.size(); ++j) {
            const R& ti = d.transfers[i];
            const R& tj = d.transfers[j];
            for (const auto& ei : ti.topologyEntries())
                for (const auto& ej : tj.topologyEntries())
                    if (overlapping(ei.path, ej.path))
                        require(lineageAllows(ti, ei.path, tj, ej.path, d) || lineageAllows(tj, ej.path, ti, ei.path, d),
                                StoreError::conflict, "Transfer paths overlap another operation");
        }
}

}  // namespace

bool ContainerMountStore::sameUUID(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && !a->empty() && ascii_case::uppercased(*a) == ascii_case::uppercased(*b);
}

bool ContainerMountStore::permits(Phase from, Phase to) {
    if (to == from || to == Phase::needsRecovery) return true;
    switch (from) {
    case Phase::preparing: return to == Phase::copying;
    case Phase::copying: return to == Phase::verified;
    case Phase::verified: return to == Phase::switching;
    case Phase::switching: return to == Phase::awaitingUserVerification;
    case Phase::awaitingUserVerification: return to == Phase::cleanupRequested;
    case Phase::cleanupRequested: return false;
    case Phase::needsRecovery:
        return to == Phase::verified || to == Phase::switching || to == Phase::awaitingUserVerification;
    }
    return false;
}

bool ContainerMountStore::validSourceIdentityUpdate(const R& current, const R& replacement) {
    if (current.sourceIdentity == replacement.sourceIdentity) return true;
    const auto& was = current.sourceIdentity;
    const auto& now = replacement.sourceIdentity;
    return isMountRestore(current) && (current.phase == Phase::preparing || current.phase == Phase::needsRecovery) &&
           replacement.phase == current.phase && was.isVolumeOnly() && now.device && now.inode && *now.inode != 0 &&
           sameUUID(was.volumeUUID, now.volumeUUID);
}

void ContainerMountStore::validate(const Document& d, BaselineValidation& cache,
                                   const std::vector<TransferBaselineKeys>* precomputedKeys) const {
    validateRetriesAndActivations(d);
    validatePreservedMaterials(d);
    validateMountNotes(d);
    validateMounts(d);
    requireUniqueOperations(d);
    validateLegacyCleanups(d);
    validateManagedLinks(d);

    std::set<BaselineKey> keysInUse;
    for (size_t i = 0; i < d.transfers.size(); ++i) {
        const TransferBaselineKeys keys = precomputedKeys ? (*precomputedKeys)[i] : TransferBaselineKeys(d.transfers[i]);
        for (const auto& k : keys.allKeys()) keysInUse.insert(k);
        validateTransfer(d.transfers[i], keys, d, cache);
    }
    requireSeparateTransfers(d);

    if (!keysInUse.empty()) cache.retainOnly(keysInUse);
    else cache.clearIfNonEmpty();
}

}  // namespace moorwick
