// Transfers that go somewhere other than forward to their cleanup: a restore
// that replaces a mount or link, a restore intent re-armed, unstarted intents
// cancelled, attempts ended before their switch, and automatic rollbacks.
#include "data/journal/ContainerMountStore.hpp"

#include "platform/portable/AsciiCase.hpp"

#include <algorithm>

namespace moorwick {
namespace {

using StoreError = ContainerMountStoreError;
using R = DataTransferRecord;
using Document = ContainerMountStore::Document;

// The first stored record with T's identifier, when it still equals T.
R* unchangedRecord(Document& d, const R& t) {
    // The search ends at the first record with the identifier, so a record that has changed gives
    // null just like a missing one. The pointer leads into the transfers vector and is valid until
    // that vector changes.
    for (auto& stored : d.transfers)
        if (stored.operationID == t.operationID) return stored == t ? &stored : nullptr;
    return nullptr;
}

// Guards the removals and the volume rollback: without it, another transfer could be left with a
// prior operation that has disappeared or been undone.
bool unreferenced(const Document& d, const R& t) {
    return std::none_of(d.transfers.begin(), d.transfers.end(),
                        [&](const R& r) { return r.priorOperationID && *r.priorOperationID == t.operationID; });
}

// commitMigration gives a managed link the operation ID of its transfer, so a match here means the
// transfer already has a link in the index.
bool unlinked(const Document& d, const R& t) {
    return std::none_of(d.managedLinks.begin(), d.managedLinks.end(),
                        [&](const ManagedDataLinkRecord& l) { return l.operationID == t.operationID; });
}

// The record must point into d.transfers, because its index is computed from the distance to the
// first element: a pointer to the third record gives offset 2. The pointer must not be used as
// that record afterwards.
void removeRecord(Document& d, const R* record) {
    d.transfers.erase(d.transfers.begin() + (record - d.transfers.data()));
}

// Lets callers pass an empty check when they have nothing to verify.
void run(const ContainerMountStore::Check& check) {
    if (check) check();
}

// Only the first argument is brought to upper case, so the volume must arrive that way. "ab-1"
// names "AB-1", but nothing names a volume passed as "ab-1".
bool names(const std::optional<std::string>& uuid, const std::string& volume) {
    return uuid && ascii_case::uppercased(*uuid) == volume;
}

// Covers the transfer's source, destination, created and backup volumes as well as the mount it
// would recover. A new field that holds a volume UUID belongs here too, otherwise
// adoptCreatedVolume could claim a volume that a transfer already refers to.
bool transferNames(const R& t, const std::string& volume) {
    return names(t.createdVolumeUUID, volume) || names(t.sourceIdentity.volumeUUID, volume) ||
           (t.destinationIdentity && names(t.destinationIdentity->volumeUUID, volume)) ||
           names(t.destinationVolumeUUID, volume) || (t.backupIdentity && names(t.backupIdentity->volumeUUID, volume)) ||
           (t.recoveryMountRecord && names(t.recoveryMountRecord->volumeUUID, volume));
}

// Any record of the journal, of any kind, that names the volume.
bool journalNames(const Document& d, const std::string& volume) {
    for (const auto& m : d.mounts)
        if (names(m.volumeUUID, volume)) return true;
    for (const auto& c : d.cleanups)
        if (names(c.mountRecord.volumeUUID, volume)) return true;
    for (const auto& l : d.managedLinks)
        if (names(l.destinationIdentity.volumeUUID, volume)) return true;
    for (const auto& t : d.transfers)
        if (transferNames(t, volume)) return true;
    for (const auto& m : d.preservedMaterials)
        if (names(m.volumeUUID, volume) || (m.recoveryRecord && transferNames(*m.recoveryRecord, volume))) return true;
    // These two are looked up by the volume string as it is, without names, so their keys have to
    // be in upper case. finishAutomaticMountRollback erases interventions under such a key.
    return d.remountInterventions.count(volume) || d.manualMountPauses.count(volume);
}

}  // namespace

// Takes the link or mount record out of the index and moves the restore to the switching phase
// within one mutation. Without removingMount the restore must not be a mount restore. The given
// transfer replaces the stored one through replaceTransfer, so it has to respect what the stored
// record is committed to.
void ContainerMountStore::beginRestore(const R& transfer, const std::optional<ContainerMountRecord>& removingMount) {
    mutate([&](Document& d) {
        if (transfer.direction != R::Direction::restore) throw StoreError::invalidState("Restore direction required");
        R switching = transfer;
        switching.phase = R::Phase::switching;
        if (!removingMount) {
            if (transfer.mode == R::Mode::mount)
                throw StoreError::invalidState("Mount restore requires its mount record");
            // An original path without a link is accepted. If there is one, the restore must
            // follow the operation that created it and read from the object it leads to.
            auto link = std::find_if(d.managedLinks.begin(), d.managedLinks.end(), [&](const auto& l) {
                return DataPathTopology::isSamePath(l.originalPath, transfer.originalPath);
            });
            if (link != d.managedLinks.end()) {
                const ManagedDataLinkRecord owned = *link;
                if (!transfer.priorOperationID || *transfer.priorOperationID != owned.operationID ||
                    !transfer.sourceIdentity.matchesFilesystemObject(owned.destinationIdentity))
                    throw StoreError::conflict("Restore does not own the indexed link");
                std::erase(d.managedLinks, owned);
            }
        } else {
            const ContainerMountRecord& m = *removingMount;
            if (transfer.mode != R::Mode::mount ||
                !DataPathTopology::isSamePath(m.mountPointPath, transfer.originalPath) ||
                !sameUUID(m.volumeUUID, transfer.sourceIdentity.volumeUUID))
                throw StoreError::conflict("Restore mount does not match source identity");
            // A mount that is already absent is accepted, and the erase below then finds nothing.
            // One that is present must equal the caller's record in full, so a change made since
            // the caller looked is not thrown away.
            auto current = std::find_if(d.mounts.begin(), d.mounts.end(), [&](const auto& c) {
                return DataPathTopology::isSamePath(c.mountPointPath, transfer.originalPath);
            });
            if (current != d.mounts.end() && !(*current == m)) throw StoreError::conflict("Recorded mount changed");
            std::erase(d.mounts, m);
        }
        replaceTransfer(switching, d);
    });
}

// Puts a mount restore that has not started back into the preparing phase, keeping its operation
// ID. The returned record is exactly what was stored. Callers need it for later calls, because
// transitions such as finishAutomaticMountRollback compare the whole record.
R ContainerMountStore::resumeUnstartedMountRestore(const R& transfer, const ContainerMountRecord& record,
                                                   bool useProjectedOwnership) {
    R resumed = transfer;
    mutate([&](Document& d) {
        R* stored = unchangedRecord(d, transfer);
        const auto& source = transfer.sourceIdentity.volumeUUID;
        // Both the intent and the mount record must still be stored unchanged and describe the
        // same app data. The source must name a non-empty volume before the two UUIDs are
        // compared, so a restore that does not know its volume cannot pass as a match.
        bool intact = stored && transfer.isUnstartedMountRestore() &&
                      std::find(d.mounts.begin(), d.mounts.end(), record) != d.mounts.end() &&
                      transfer.originalPath == record.mountPointPath && source && !source->empty() &&
                      sameUUID(source, record.volumeUUID) && transfer.appName == record.appName &&
                      transfer.bundleIdentifier == record.bundleIdentifier &&
                      transfer.dataDirType == record.dataDirType;
        if (!intact) throw StoreError::conflict("Restore intent changed or already started");
        if (transfer.priorOperationID) {
            // A restore that follows a migration must still find it in the journal: a completed
            // mount migration of the same path that created this very volume. A restore without a
            // prior operation skips this test.
            bool lineage = std::any_of(d.transfers.begin(), d.transfers.end(), [&](const R& q) {
                return q.operationID == *transfer.priorOperationID && q.mode == R::Mode::mount &&
                       q.direction == R::Direction::migrate && q.originalPath == transfer.originalPath &&
                       sameUUID(q.createdVolumeUUID, record.volumeUUID) && q.isDataSwitchComplete();
            });
            if (!lineage) throw StoreError::conflict("Restore migration lineage changed");
        }
        R u = transfer;
        // Replaces the legacy ownership evidence, so it is refused once another ownership basis
        // exists: a policy on the mount, a prior migration, a source baseline, or a recorded
        // preparation removal.
        if (useProjectedOwnership) {
            if (record.ownershipPolicy || transfer.priorOperationID || transfer.sourceBaseline ||
                transfer.preparationRemovalBaseline || transfer.preparationRemovalParentIdentity)
                throw StoreError::conflict("Restore ownership contract already exists");
            // Must come before the legacy flags are cleared, or their value would be lost.
            // Original flags that are already present win. With the legacy ownership gone,
            // adoptLegacyRestoreOwnership later returns this record as it is.
            if (!u.originalSourceMountFlags) u.originalSourceMountFlags = u.legacyMountFlags;
            u.legacyRootOwnership.reset();
            u.legacyMountFlags.reset();
        }
        u.phase = R::Phase::preparing;
        u.recoverableReason.reset();
        // Directly, not through replaceTransfer, whose rules keep legacy
        // ownership evidence; validation afterwards still applies.
        *stored = u;
        resumed = u;
    });
    return resumed;
}

// Drops the record without leaving any material behind, so it must be proven that the migration
// has not started, that no transfer refers to it and that no link came from it. Being unchanged
// matters as well: a caller with an old copy might not know that the work has begun.
void ContainerMountStore::cancelUnstartedMigration(const R& transfer, const Check& verifyingFilesystem) {
    mutate([&](Document& d) {
        R* stored = unchangedRecord(d, transfer);
        if (!stored || !transfer.isUnstartedSymlinkMigration() || !unreferenced(d, transfer) || !unlinked(d, transfer))
            throw StoreError::conflict("Migration intent changed, has related operations or already started");
        // Runs between the record checks and the removal. It receives no document, so the pointer
        // found above still holds, and an exception from it keeps the record.
        run(verifyingFilesystem);
        removeRecord(d, stored);
    });
}

// Removes just the restore's own record. A managed link at the original path stays in the index,
// since the data it leads to remains in use when the restore does not take place.
void ContainerMountStore::cancelUnstartedSymlinkRestore(const R& transfer, const Check& verifyingFilesystem) {
    mutate([&](Document& d) {
        R* stored = unchangedRecord(d, transfer);
        if (!stored || !transfer.isUnstartedSymlinkRestore() || !unreferenced(d, transfer) || !unlinked(d, transfer))
            throw StoreError::conflict("Restore intent changed or copying already started");
        auto link = std::find_if(d.managedLinks.begin(), d.managedLinks.end(),
                                 [&](const auto& l) { return l.originalPath == transfer.originalPath; });
        if (link != d.managedLinks.end()) {
            // The link must come from the restore's prior migration, and its destination must be
            // both the restore's backup path and its source object. Otherwise the link has come to
            // stand for other data since the restore was planned.
            bool owns = transfer.priorOperationID && *transfer.priorOperationID == link->operationID &&
                        transfer.backupPath && *transfer.backupPath == link->destinationPath &&
                        link->destinationIdentity.matchesFilesystemObject(transfer.sourceIdentity);
            if (!owns) throw StoreError::conflict("Restore no longer owns the indexed external data");
        }
        run(verifyingFilesystem);
        removeRecord(d, stored);
    });
}

// Records a volume as this migration's own creation after the fact, for a migration that noted its
// creation intent but not the resulting UUID.
void ContainerMountStore::adoptCreatedVolume(const R& transfer, const std::string& volumeUUID,
                                             const Check& verifyingFilesystem) {
    const std::string volume = ascii_case::uppercased(volumeUUID);
    mutate([&](Document& d) {
        R* stored = unchangedRecord(d, transfer);
        // The name and the container must have been recorded beforehand, as evidence that this
        // migration meant to create a volume. No record in the journal may name the volume in any
        // role, including this transfer's own source or destination.
        if (!stored || volume.empty() || !transfer.hasNeverActivatedMigrationCandidate() || transfer.createdVolumeUUID ||
            !transfer.volumeCreationName || !transfer.volumeCreationContainerUUID || journalNames(d, volume))
            throw StoreError::conflict("Created volume is not provably this migration's alone");
        run(verifyingFilesystem);
        // Stored in upper case, whatever spelling the caller used. commitMigration ignores case
        // when it compares the mount with this value.
        stored->createdVolumeUUID = volume;
    });
}

// Ends an attempt whose data switch is not complete. Without a preserving reason the record simply
// goes; with one, it is first turned into preserved material under the same operation ID, so that
// leftover files remain known to the journal.
void ContainerMountStore::endUnswitchedTransfer(const R& transfer, const std::optional<std::string>& preserving,
                                                const Check& verifyingFilesystem) {
    mutate([&](Document& d) {
        R* stored = unchangedRecord(d, transfer);
        if (!stored || transfer.isDataSwitchComplete() || !unreferenced(d, transfer) || !unlinked(d, transfer))
            throw StoreError::conflict("Attempt has changed or already switched");
        run(verifyingFilesystem);
        if (preserving) {
            if (preserving->empty()) throw StoreError::invalidState("Preserved material requires a reason");
            // Clears earlier material with this ID first, so the new entry replaces it and does
            // not become a duplicate.
            std::erase_if(d.preservedMaterials, [&](const auto& m) { return m.id == transfer.operationID; });
            d.preservedMaterials.push_back(DataTransferMaterial::fromTransfer(transfer, *preserving));
        }
        removeRecord(d, stored);
    });
}

// Brings the mount index back to its state before the transfer, then either retires the record or
// keeps it as needing recovery. It can be called again for a kept record: the mount work is
// skipped then, and the call can update the reason or finally retire the record.
void ContainerMountStore::finishAutomaticMountRollback(const R& transfer, const std::optional<std::string>& preserving,
                                                       const std::vector<std::string>& additionalMaterialPaths,
                                                       const Check& verifyingFilesystem) {
    mutate([&](Document& d) {
        R* stored = unchangedRecord(d, transfer);
        if (transfer.mode != R::Mode::mount || transfer.isDataSwitchComplete() || !stored || !unreferenced(d, transfer))
            throw StoreError::conflict("Rollback operation changed or already completed");
        auto current = std::find_if(d.mounts.begin(), d.mounts.end(),
                                    [&](const auto& m) { return m.mountPointPath == transfer.originalPath; });
        // Copied out because putMount and the erase below alter the mounts vector, after which the
        // iterator must not be relied on.
        const std::optional<ContainerMountRecord> c =
            current == d.mounts.end() ? std::nullopt : std::optional<ContainerMountRecord>(*current);
        // A recorded rollback time means the index was already put right. Repeating that work
        // could disturb a mount that has been placed at the path since then.
        if (!transfer.rollbackCompletedAt) {
            if (transfer.direction == R::Direction::restore) {
                // beginRestore took the mount record out of the index, so it comes back from the
                // copy in the transfer. A mount that is present at the path must already equal
                // that copy.
                const auto& r = transfer.recoveryMountRecord;
                if (!r || r->mountPointPath != transfer.originalPath ||
                    !sameUUID(r->volumeUUID, transfer.sourceIdentity.volumeUUID) || (c && !(*c == *r)))
                    throw StoreError::conflict("Rollback no longer owns the original mount");
                putMount(*r, d);
                // The key is in upper case, the form journalNames also looks for.
                d.remountInterventions.erase(ascii_case::uppercased(r->volumeUUID));
            } else if (c) {
                // For a migration, the mount at the path is removed only if it equals the record
                // the transfer holds. With no mount there, nothing needs undoing.
                if (!transfer.recoveryMountRecord || !(*transfer.recoveryMountRecord == *c))
                    throw StoreError::conflict("Rollback cannot remove a different mount");
                std::erase(d.mounts, *c);
                d.remountInterventions.erase(ascii_case::uppercased(c->volumeUUID));
            }
        }
        // Here the check follows the index changes, unlike in the cancelling methods, where it
        // comes before any change.
        run(verifyingFilesystem);
        // putMount may have moved records; find the transfer again.
        stored = unchangedRecord(d, transfer);
        for (const auto& path : additionalMaterialPaths)
            if (!journal_path::isValid(path))
                throw StoreError::invalidState("Invalid additional rollback material path");
        if (!preserving) {
            // Once the record is gone, nothing in it would account for these paths any longer.
            if (!additionalMaterialPaths.empty())
                throw StoreError::invalidState("Cannot retire rollback while material paths remain");
            removeRecord(d, stored);
            return;
        }
        if (preserving->empty()) throw StoreError::invalidState("Preserved material requires a reason");
        R kept = transfer;
        // A second call keeps the time of the first completion.
        if (!kept.rollbackCompletedAt) kept.rollbackCompletedAt = plist::now();
        kept.phase = R::Phase::needsRecovery;
        kept.recoverableReason = *preserving;
        // The additional paths are checked but not stored. Each must overlap a path the kept
        // record already claims, since that record is what continues to account for them.
        const auto entries = kept.topologyEntries();
        for (const auto& path : additionalMaterialPaths) {
            bool reserved = std::any_of(entries.begin(), entries.end(), [&](const DataPathTopology::Entry& e) {
                return DataPathTopology::overlaps(DataPathTopology::relationship(path, e.path));
            });
            if (!reserved) throw StoreError::invalidState("Rollback material path is not reserved by the journal");
        }
        // Directly: rollbackCompletedAt is frozen for replaceTransfer.
        *stored = kept;
        // Raises an older document to 9 and leaves a newer one alone: 8 becomes 9, 10 stays 10.
        d.schemaVersion = std::max<int64_t>(d.schemaVersion, 9);
    });
}

}  // namespace moorwick
