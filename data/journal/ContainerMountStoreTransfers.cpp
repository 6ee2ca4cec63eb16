// A data transfer from its intent through copy, verification and switch to
// the removal of the copy it retained. Each operation is one transition.
#include "data/journal/ContainerMountStore.hpp"

#include "platform/portable/AsciiCase.hpp"

#include <algorithm>
#include <array>

namespace moorwick {
namespace {

using StoreError = ContainerMountStoreError;
using R = DataTransferRecord;

// Gives null for an unknown ID. The pointer leads into the transfers vector, so it must not be
// used after records are added or pruned.
R* findTransfer(ContainerMountStore::Document& d, const std::string& operationID) {
    for (auto& t : d.transfers)
        if (t.operationID == operationID) return &t;
    return nullptr;
}

// Whether every digest `snapshot` holds is a whole SHA-256.
bool wholeDigests(const TreeCopySnapshot& snapshot) {
    // Entries without a digest are passed over, so a snapshot that has none at all also succeeds.
    // Whether digests are still missing is told by contentDigestsPending, which callers test
    // separately.
    for (size_t i = 0; i < snapshot.entries.size(); ++i) {
        if (!snapshot.entries.hasDigest(i)) continue;
        const auto digest = snapshot.entries.entry(i).digest;
        if (!digest || digest->size() != 32) return false;
    }
    return true;
}

// Whether `complete` is `pending` with the content digests in: the same
// entries, the same facts of the tree, and nothing left pending.
bool completesPendingBaseline(const TreeCopySnapshot& complete, TreeCopySnapshot pending) {
    // The pending snapshot is taken by value because it is filled in step by step and finally
    // compared as a whole.
    if (!pending.contentDigestsPending || complete.contentDigestsPending) return false;
    // Equal sizes let one index serve both snapshots below. Checking the digests first is also
    // what makes the copy into the fixed 32-byte array fit.
    if (pending.entries.size() != complete.entries.size() || !wholeDigests(complete)) return false;
    for (size_t i = 0; i < complete.entries.size(); ++i) {
        // A pending snapshot that already holds a digest is not in the expected form and is
        // refused, so an existing digest is not overwritten by the offered one.
        if (pending.entries.hasDigest(i)) return false;
        if (!complete.entries.hasDigest(i)) continue;
        const auto digest = complete.entries.entry(i).digest;
        std::array<uint8_t, 32> whole{};
        std::copy(digest->begin(), digest->end(), whole.begin());
        pending.entries.setDigest(i, whole);
    }
    // The finished snapshot has this flag cleared, so leaving it set would make the comparison
    // fail even when every entry matches.
    pending.contentDigestsPending = false;
    // After the digests are filled in, any remaining difference is one of the tree itself, such as
    // a changed owner on one entry, and the completion is refused.
    return pending == complete;
}

}  // namespace

// Adds a new transfer to the journal; the other transitions here expect to find it already stored.
// A repeat succeeds only while the stored record is still equal, so repeating the intent after the
// transfer has advanced is a conflict.
void ContainerMountStore::beginTransfer(const R& record) {
    mutate([&](Document& d) {
        if (const R* stored = findTransfer(d, record.operationID)) {
            // Repeating an intent that is already recorded is harmless.
            if (*stored == record) return;
            throw StoreError::conflict("Operation ID already has different intent");
        }
        if (record.phase != R::Phase::preparing) throw StoreError::invalidState("New intent must be preparing");
        if (record.priorOperationID) {
            const std::string& prior = *record.priorOperationID;
            // A managed link carries the ID of the migration that created it, so it vouches for
            // that migration even when no transfer with the ID is stored.
            bool known = findTransfer(d, prior) ||
                         std::any_of(d.managedLinks.begin(), d.managedLinks.end(),
                                     [&](const ManagedDataLinkRecord& l) { return l.operationID == prior; });
            if (!known) throw StoreError::conflict("Referenced migration is missing");
        }
        d.transfers.push_back(record);
    });
}

// Takes no expected earlier state. What protects newer stored data from an outdated record are the
// rules of replaceTransfer.
void ContainerMountStore::updateTransfer(const R& record) {
    mutate([&](Document& d) { replaceTransfer(record, d); });
}

// While a disposition is set, finishTransfer refuses to complete the cleanup, and passing no value
// lifts that. The expected record must equal the stored one, so the decision applies to the state
// the user was shown.
void ContainerMountStore::setCleanupDisposition(std::optional<R::CleanupDisposition> disposition, const R& expected) {
    mutate([&](Document& d) {
        R* stored = findTransfer(d, expected.operationID);
        // Once the retained copy is gone there is nothing left to decide. Keeping additionally
        // needs a completed data switch; clearing the decision does not, because an absent value
        // differs from keep.
        bool matches = stored && *stored == expected && !expected.retainedCopyRemovedAt &&
                       (disposition != R::CleanupDisposition::keep || expected.isDataSwitchComplete());
        if (!matches) throw StoreError::conflict("Cleanup decision no longer matches the transfer");
        // Frozen for replaceTransfer: the user's decision is the one way it changes.
        stored->cleanupDisposition = disposition;
    });
}

// Records where the copy will be made and what is to be copied. It has to come before
// claimCopyDestination, which asks for the parent identity and the source baseline stored here.
// All three values are write-once, so a second call with another path or tree is refused.
void ContainerMountStore::prepareCopy(const std::string& operationID, const std::string& path,
                                      const DataPathIdentity& parentIdentity, const TreeCopySnapshot& baseline) {
    mutate([&](Document& d) {
        const R* stored = findTransfer(d, operationID);
        if (!stored || !stored->isPreparationRecoverable()) throw StoreError::conflict("Copy preparation changed");
        R copy = *stored;
        // Standardized before the write-once comparison, so that a repeated call is judged by the
        // standardized path and not by its spelling.
        copy.preparationPath = journal_path::standardized(path);
        copy.preparationParentIdentity = parentIdentity;
        copy.sourceBaseline = baseline_file::encode(baseline);
        replaceTransfer(copy, d);
    });
}

// Supplies the content digests for the baseline that prepareCopy recorded as pending. Any other
// difference from that baseline is a conflict. The result is assigned directly, because
// replaceTransfer would refuse to change a source baseline that is already present.
void ContainerMountStore::completeCopyBaseline(const std::string& operationID, const TreeCopySnapshot& baseline) {
    mutate([&](Document& d) {
        R* stored = findTransfer(d, operationID);
        if (!stored || !stored->isPreparationRecoverable() || !stored->sourceBaseline)
            throw StoreError::conflict("Copy preparation changed");
        // Proven against the recorded bytes as a stream (read from their file
        // when nobody holds them), so that a folder's baseline is never held
        // twice.
        const R::Bytes recordedBytes = *stored->sourceBaseline;
        // The usual case, settled without decoding the recorded bytes: they must be the pending
        // form of exactly this finished baseline.
        const bool completes = !baseline.contentDigestsPending && wholeDigests(baseline) &&
                               baseline_file::encodesPendingForm(baseline, recordedBytes);
        if (!completes) {
            // Repeating a completion that is already recorded is harmless.
            if (!baseline.contentDigestsPending && baseline_file::encodes(baseline, recordedBytes)) return;
            // A form the stream does not match byte for byte (a property list
            // of an earlier version) is compared entry by entry.
            const TreeCopySnapshot recorded = baseline_file::decode(recordedBytes);
            if (!baseline.contentDigestsPending && recorded == baseline) return;
            // Reached by bytes that decode to neither a finished equal baseline nor a streamed
            // pending form. They may still be the same pending tree in another encoding, and the
            // new bytes then replace them.
            if (!completesPendingBaseline(baseline, recorded)) throw StoreError::conflict("Copy baseline changed");
        }
        // The one change a recorded baseline takes: its digests, once.
        stored->sourceBaseline = baseline_file::encode(baseline);
    });
}

// Ties the transfer to the object that was created for the copy. The identity is write-once:
// claiming the same object again passes, while a different object is refused.
void ContainerMountStore::claimCopyDestination(const std::string& operationID, const DataPathIdentity& identity) {
    mutate([&](Document& d) {
        const R* stored = findTransfer(d, operationID);
        if (!stored || !stored->isPreparationRecoverable() || !stored->sourceBaseline ||
            !stored->preparationParentIdentity)
            throw StoreError::conflict("Missing copy creation intent");
        R copy = *stored;
        copy.destinationIdentity = identity;
        replaceTransfer(copy, d);
    });
}

// Places the link or mount record in the index and moves the transfer to awaiting verification
// within one mutation. The caller's transfer replaces the stored one, so it must carry all the
// commitments already made.
void ContainerMountStore::commitMigration(const std::optional<ContainerMountRecord>& record, const R& transfer) {
    mutate([&](Document& d) {
        if (transfer.direction != R::Direction::migrate) throw StoreError::invalidState("Migration direction required");
        R switched = transfer;
        switched.phase = R::Phase::awaitingUserVerification;
        if (!record) {
            if (transfer.mode == R::Mode::mount)
                throw StoreError::invalidState("Mount migration requires its mount record");
            // Checked before the link is built, since the link stores the identity by
            // dereferencing it.
            if (!transfer.destinationIdentity)
                throw StoreError::invalidState("Managed link requires destination identity");
            ManagedDataLinkRecord link{transfer.operationID,  transfer.sourceID,       transfer.originalPath,
                                       transfer.destinationPath, *transfer.destinationIdentity, transfer.appName,
                                       transfer.bundleIdentifier, transfer.dataDirType, transfer.createdAt};
            // Passing the transfer allows a link left by its prior migration to be replaced, for
            // example when linked data moves on to another destination.
            putLink(link, d, transfer);
        } else {
            // The created volume must be known by now and be the one in the mount record. An empty
            // UUID on the record is refused before the two are compared.
            bool matches = transfer.mode == R::Mode::mount &&
                           DataPathTopology::isSamePath(record->mountPointPath, transfer.originalPath) &&
                           transfer.createdVolumeUUID && !record->volumeUUID.empty() &&
                           ascii_case::uppercased(record->volumeUUID) == ascii_case::uppercased(*transfer.createdVolumeUUID);
            if (!matches) throw StoreError::conflict("Mount does not match the transfer");
            putMount(*record, d);
        }
        replaceTransfer(switched, d);
    });
}

// Stores the verified baseline and the same phase that commitMigration sets. The baseline is
// write-once, so calling this again with a different one fails.
void ContainerMountStore::finalizeTransfer(const std::string& operationID, const SharedSnapshotBytes& baseline) {
    mutate([&](Document& d) {
        const R* stored = findTransfer(d, operationID);
        if (!stored) throw StoreError::missingTransfer(operationID);
        R copy = *stored;
        copy.baseline = baseline;
        copy.phase = R::Phase::awaitingUserVerification;
        replaceTransfer(copy, d);
    });
}

// Marks the retained copy for removal but changes little: the phase moves on and the reason is
// cleared. The snapshots stay stored until finishTransfer, after the deletion has been confirmed.
void ContainerMountStore::requestCleanup(const std::string& operationID) {
    mutate([&](Document& d, BaselineValidation& cache) {
        const R* stored = findTransfer(d, operationID);
        if (!stored) throw StoreError::missingTransfer(operationID);
        if (!stored->isDataSwitchComplete())
            throw StoreError::invalidState("Only verified retained copies can request cleanup");
        // Prove, before anything is deleted, that the journal stays valid once
        // the copy is gone, its snapshots are dropped and finished
        // predecessors are pruned.
        Document trial = d;
        // Raised in the trial alone, since the trial already holds the state after the removal. A
        // version above 8 is kept.
        trial.schemaVersion = std::max<int64_t>(trial.schemaVersion, 8);
        R* t = findTransfer(trial, operationID);
        t->phase = R::Phase::cleanupRequested;
        if (!t->retainedCopyRemovedAt) t->retainedCopyRemovedAt = plist::now();
        // Clears the same fields as finishTransfer. The two have to stay in step, otherwise this
        // trial would no longer show what the journal will look like after the deletion.
        t->baseline.reset();
        t->sourceBaseline.reset();
        t->preparationRemovalBaseline.reset();
        t->recoverableReason.reset();
        // May take records out of the vector, so the pointer into the trial must not be used from
        // here on.
        pruneRemovedTransfers(trial);
        // On a copy of the cache: the trial drops snapshots the journal
        // still holds, whose answers the write's own validation needs next.
        BaselineValidation trialCache = cache;
        // The result is not used, so a rejection has to arrive as an exception. The real document
        // has not been altered at this point, and nothing has been requested yet.
        validate(trial, trialCache, nullptr);
        R copy = *stored;
        copy.phase = R::Phase::cleanupRequested;
        copy.recoverableReason.reset();
        replaceTransfer(copy, d);
    });
}

// Records which directory, and for a mount restore which container, the deletion will work in. It
// can be called again after an interruption, provided the same parent is presented.
void ContainerMountStore::beginCleanupDeletion(const std::string& operationID, const DataPathIdentity& parentIdentity,
                                               const std::optional<std::string>& volumeContainerUUID) {
    mutate([&](Document& d) {
        const R* stored = findTransfer(d, operationID);
        // An identity without a device and a nonzero inode could not be recognised again on a
        // later call, so it is refused at once.
        if (!stored || stored->phase != R::Phase::cleanupRequested || !parentIdentity.device || !parentIdentity.inode ||
            *parentIdentity.inode == 0)
            throw StoreError::invalidState("Verified cleanup must be requested before deleting");
        R copy = *stored;
        // The first call fills the identity, which replaceTransfer accepts because both records
        // are in the cleanup phase. Later calls must name the same filesystem object.
        if (!copy.cleanupParentIdentity) copy.cleanupParentIdentity = parentIdentity;
        else if (!copy.cleanupParentIdentity->matchesFilesystemObject(parentIdentity))
            throw StoreError::conflict("Retained copy parent changed");
        if (volumeContainerUUID) {
            // A container is accepted for mount restores alone and must agree with one recorded
            // earlier. Leaving it out on a repeated call keeps the recorded value.
            bool valid = copy.mode == R::Mode::mount && copy.direction == R::Direction::restore &&
                         !volumeContainerUUID->empty() &&
                         (!copy.cleanupVolumeContainerUUID ||
                          sameUUID(copy.cleanupVolumeContainerUUID, volumeContainerUUID));
            if (!valid) throw StoreError::conflict("Retained volume container changed");
            copy.cleanupVolumeContainerUUID = volumeContainerUUID;
        }
        copy.recoverableReason.reset();
        replaceTransfer(copy, d);
    });
}

// The last step of a transfer, to be called once the retained copy has been deleted. Without that
// confirmation it throws before the journal is touched.
void ContainerMountStore::finishTransfer(const std::string& operationID, bool deletionConfirmed) {
    if (!deletionConfirmed) throw StoreError::deletionNotConfirmed();
    mutate([&](Document& d) {
        R* stored = findTransfer(d, operationID);
        // A finish for a record the journal does not hold is a caller's
        // mistake; answering with silence would report a deletion nobody recorded.
        if (!stored) throw StoreError::missingTransfer(operationID);
        // A cleanup disposition on the record blocks completion until setCleanupDisposition clears
        // it.
        if (stored->phase != R::Phase::cleanupRequested || stored->cleanupDisposition)
            throw StoreError::invalidState("Cleanup must be explicitly requested and not paused");
        // Derives the ownership policy while the baseline still exists, since it is dropped a few
        // lines below. For a mount migration whose baseline shows no ownership compatibility, the
        // policy is noted on the mount record, where it outlives the baseline and is preserved by
        // putMount.
        if (stored->mode == R::Mode::mount && stored->direction == R::Direction::migrate && stored->baseline &&
            !stored->recoveryMountRecord) {
            // This mutation is not handed a validation cache, so it uses one of its own.
            BaselineValidation ownCache;
            if (!ownCache.hasOwnershipCompatibility(*stored, std::nullopt) && stored->createdVolumeUUID) {
                // Looks for the mount at the transfer's exact path that also holds the volume this
                // migration created. If another volume has taken that place, no policy is set.
                for (auto& m : d.mounts)
                    if (m.mountPointPath == stored->originalPath && !m.volumeUUID.empty() &&
                        ascii_case::uppercased(m.volumeUUID) == ascii_case::uppercased(*stored->createdVolumeUUID)) {
                        m.ownershipPolicy = ContainerMountRecord::OwnershipPolicy::owners;
                        break;
                    }
            }
        }
        // Frozen for replaceTransfer: the removal is recorded directly.
        if (!stored->retainedCopyRemovedAt) stored->retainedCopyRemovedAt = plist::now();
        stored->baseline.reset();
        stored->sourceBaseline.reset();
        stored->preparationRemovalBaseline.reset();
        stored->recoverableReason.reset();
        // Comes last because it may remove records, possibly this one, which would leave the
        // stored pointer unusable.
        pruneRemovedTransfers(d);
    });
}

}  // namespace moorwick
