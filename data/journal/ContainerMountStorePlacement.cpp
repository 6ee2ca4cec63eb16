// The only ways a transition changes a stored transfer or places a mount
// record or a managed link: what a record has committed to never changes
// behind its back, and no record takes a path another one owns.
#include "data/journal/ContainerMountStore.hpp"

#include "platform/portable/AsciiCase.hpp"

#include <algorithm>

namespace moorwick {
namespace {

using StoreError = ContainerMountStoreError;
using R = DataTransferRecord;

// An absent value accepts anything, including staying absent; a present one accepts only its
// equal. With "/a" stored, offering "/b" or nothing at all fails, so a caller that rebuilds a
// record and forgets a field is refused instead of erasing it.
template <typename T>
bool writeOnce(const std::optional<T>& stored, const std::optional<T>& offered) {
    return !stored || (offered && *offered == *stored);
}

// The same rule as writeOnce, with equality decided by sameUUID instead of a plain string
// comparison.
bool writeOnceUUID(const std::optional<std::string>& stored, const std::optional<std::string>& offered) {
    return !stored || ContainerMountStore::sameUUID(stored, offered);
}

// absent -> absent or true; false -> false or true; true stays true.
bool monotonicFlag(const std::optional<bool>& stored, const std::optional<bool>& offered) {
    if (!stored) return !offered || *offered;
    if (!*stored) return offered.has_value();
    return offered && *offered;
}

// Stricter than writeOnce about the first value: it is accepted only while allowed holds. An
// unchanged value passes whatever allowed says, so a record keeps its value after the window for
// setting it has closed.
template <typename T>
bool fillOnceWhen(const std::optional<T>& stored, const std::optional<T>& offered, bool allowed) {
    return stored == offered || (!stored && offered && allowed);
}

// Every field except the key and the phase keeps to its class.
bool keepsCommitments(const R& s, const R& n) {
    // These may not differ at all, not even from absent to present. That includes the removal
    // time, the cleanup disposition and the rollback time, so the transitions that set those have
    // to write the stored record themselves.
    bool fixed = n.migrationTaskID == s.migrationTaskID && n.mode == s.mode && n.direction == s.direction &&
                 n.sourceID == s.sourceID && n.appName == s.appName && n.bundleIdentifier == s.bundleIdentifier &&
                 n.dataDirType == s.dataDirType && n.originalPath == s.originalPath &&
                 n.destinationPath == s.destinationPath && n.priorOperationID == s.priorOperationID &&
                 n.createdAt == s.createdAt && n.policyVersion == s.policyVersion &&
                 n.retainedCopyRemovedAt == s.retainedCopyRemovedAt && n.cleanupDisposition == s.cleanupDisposition &&
                 n.rollbackCompletedAt == s.rollbackCompletedAt;
    if (!fixed) return false;
    // These can be filled during the transfer but not changed or cleared afterwards. Dropping the
    // snapshots at the end therefore cannot go through replaceTransfer either. The recoverable
    // reason appears in none of the comparisons, which lets callers clear it freely along with a
    // phase change.
    bool once = writeOnce(s.backupPath, n.backupPath) && writeOnce(s.stagingPath, n.stagingPath) &&
                writeOnce(s.preparationPath, n.preparationPath) &&
                writeOnce(s.volumeCreationName, n.volumeCreationName) &&
                writeOnce(s.destinationIdentity, n.destinationIdentity) &&
                writeOnce(s.backupIdentity, n.backupIdentity) &&
                writeOnce(s.preparationParentIdentity, n.preparationParentIdentity) &&
                writeOnce(s.stagingParentIdentity, n.stagingParentIdentity) &&
                writeOnce(s.stagingIdentity, n.stagingIdentity) &&
                writeOnce(s.preparationRemovalParentIdentity, n.preparationRemovalParentIdentity) &&
                writeOnce(s.candidateRemovalMountPointIdentity, n.candidateRemovalMountPointIdentity) &&
                writeOnce(s.baseline, n.baseline) && writeOnce(s.sourceBaseline, n.sourceBaseline) &&
                writeOnce(s.refusedAt, n.refusedAt) &&
                writeOnce(s.preparationRemovalBaseline, n.preparationRemovalBaseline) &&
                writeOnce(s.originalSourceMountFlags, n.originalSourceMountFlags) &&
                writeOnce(s.recoveryMountRecord, n.recoveryMountRecord) &&
                writeOnceUUID(s.createdVolumeUUID, n.createdVolumeUUID) &&
                writeOnceUUID(s.destinationVolumeUUID, n.destinationVolumeUUID) &&
                writeOnceUUID(s.volumeCreationContainerUUID, n.volumeCreationContainerUUID);
    if (!once) return false;
    if (!monotonicFlag(s.candidateActivationAttempted, n.candidateActivationAttempted)) return false;
    if (!ContainerMountStore::validSourceIdentityUpdate(s, n)) return false;
    // Both sides must already be in the cleanup phase, so the update that enters it cannot fill
    // these fields too. requestCleanup has to come first and beginCleanupDeletion second.
    const bool cleaning = s.phase == R::Phase::cleanupRequested && n.phase == R::Phase::cleanupRequested;
    if (!fillOnceWhen(s.cleanupParentIdentity, n.cleanupParentIdentity, cleaning) ||
        !fillOnceWhen(s.cleanupVolumeContainerUUID, n.cleanupVolumeContainerUUID, cleaning))
        return false;
    // Judged on the old and the new record alike: an update that makes the restore count as
    // started cannot also supply the mount point identity.
    const bool unstarted = s.isUnstartedMountRestore() && n.isUnstartedMountRestore();
    if (!fillOnceWhen(s.recoveryMountPointIdentity, n.recoveryMountPointIdentity, unstarted)) return false;
    // Narrower still: the legacy evidence can be filled in only while both source identities also
    // name no more than a volume.
    const bool legacyIntent = unstarted && s.sourceIdentity.isVolumeOnly() && n.sourceIdentity.isVolumeOnly();
    return fillOnceWhen(s.legacyRootOwnership, n.legacyRootOwnership, legacyIntent) &&
           fillOnceWhen(s.legacyMountFlags, n.legacyMountFlags, legacyIntent);
}

}  // namespace

// Overwrites the stored record as a whole, so callers start from a copy of the stored one and
// alter what they need. The record is found by operation ID and is not added when missing; adding
// is left to beginTransfer. All checks come before the assignment, so a refused record leaves the
// stored one as it was.
void ContainerMountStore::replaceTransfer(const R& record, Document& document) {
    auto stored = std::find_if(document.transfers.begin(), document.transfers.end(),
                               [&](const R& t) { return t.operationID == record.operationID; });
    if (stored == document.transfers.end()) throw StoreError::missingTransfer(record.operationID);
    if (!keepsCommitments(*stored, record)) throw StoreError::conflict("Transfer identity or verified baseline changed");
    // This is asked even when the phase stays the same, as in prepareCopy and
    // beginCleanupDeletion, so permits must accept those phases unchanged.
    if (!permits(stored->phase, record.phase)) throw StoreError::invalidState("Invalid transfer phase transition");
    *stored = record;
}

// Keeps one owner per mount point: a record for a known path replaces the stored one if the volume
// is the same, and a record for a new path is appended. Paths are compared with isSamePath, so
// another spelling which that function accepts does not create a second entry.
void ContainerMountStore::putMount(const ContainerMountRecord& record, Document& document) {
    for (auto& stored : document.mounts) {
        if (!DataPathTopology::isSamePath(stored.mountPointPath, record.mountPointPath)) continue;
        if (!sameUUID(stored.volumeUUID, record.volumeUUID))
            throw StoreError::conflict("A different volume already owns this mount point");
        // The ownership policy a volume earned is not given up by a record
        // that does not know of it.
        auto policy = stored.ownershipPolicy;
        // Overwrites the policy as well, which is why it was copied out beforehand.
        stored = record;
        // The stored policy wins over whatever the new record says. With owners stored and no
        // policy offered, owners remains; with none stored, the offered one stands.
        if (policy) stored.ownershipPolicy = policy;
        return;
    }
    document.mounts.push_back(record);
}

// Keeps one link per original path. A free path takes the link, an equal link is left alone, and a
// different link gives way only to a transfer that carries on from it. Without replacingFor, a
// different link is therefore a conflict.
void ContainerMountStore::putLink(const ManagedDataLinkRecord& link, Document& document,
                                  const std::optional<R>& replacingFor) {
    auto found = std::find_if(document.managedLinks.begin(), document.managedLinks.end(), [&](const auto& stored) {
        return DataPathTopology::isSamePath(stored.originalPath, link.originalPath);
    });
    if (found == document.managedLinks.end()) {
        document.managedLinks.push_back(link);
        return;
    }
    // A copy, because the erase below shifts the elements of the vector and the value it compares
    // against must not be one of them.
    const ManagedDataLinkRecord existing = *found;
    if (existing == link) return;
    const R* t = replacingFor ? &*replacingFor : nullptr;
    // The transfer must be a symlink migration that follows the operation behind the stored link
    // and reads from the very object that link leads to. If operation A linked the path to D1, a
    // migration B with prior A and source D1 may take over. One without a prior operation, or with
    // another source, may not.
    bool continues = t && t->mode == R::Mode::symlink && t->direction == R::Direction::migrate && t->priorOperationID &&
                     *t->priorOperationID == existing.operationID &&
                     t->sourceIdentity.matchesFilesystemObject(existing.destinationIdentity) &&
                     t->originalPath == existing.originalPath;
    if (!continues) throw StoreError::conflict("A different managed link owns this source");
    std::erase(document.managedLinks, existing);
    document.managedLinks.push_back(link);
}

}  // namespace moorwick
