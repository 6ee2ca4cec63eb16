// The journal's transitions carry a transfer from its intent to the removal of
// its retained copy, or back out of it, and refuse every change that does not
// follow from what the journal holds.
#include "data/journal/BaselineFile.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "platform/portable/Sha256.hpp"

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The tests share these two paths. For a link migration, the destination is where the copy is
// built and where the data ends up; a link restore swaps their roles.
const std::string original = "/Users/tester/Library/Containers/com.example.notes";
const std::string destination = "/Volumes/External/Moorwick/com.example.notes";

// A link migration advanced by the mover to the point where it switches.
R switchedSymlinkMigration(ContainerMountStore& store) {
    R t = symlinkMigration(original, destination);
    store.beginTransfer(t);
    // The property list is decoded back into a snapshot because prepareCopy takes the parsed form.
    // The pointer and the length come from two separate calls, so both must yield the same bytes;
    // the string copies them before the full expression ends, so temporaries would still be alive.
    TreeCopySnapshot source = TreeCopySnapshot::fromPropertyList(
        std::string(reinterpret_cast<const char*>(snapshotBytes().data()), snapshotBytes().size()));
    // The trailing "/./" is deliberate: it names the same directory in an unnormalized spelling,
    // and the first test checks that the journal holds the plain destination instead.
    store.prepareCopy(opA, destination + "/./", identity(300, volumeX), source);
    store.claimCopyDestination(opA, identity(301, volumeX));
    // The record must be read again here. Preparing and claiming the copy have added the
    // preparation path, source baseline and destination identity to the stored record, and an
    // update built from the old local value would drop them, which updateTransfer refuses for
    // recorded commitments.
    t = *store.transfer(opA);
    t.phase = R::Phase::copying;
    store.updateTransfer(t);
    // The evidence of verification goes in with the phase change, in one update. The second
    // argument of snapshotBytes is 301, the same number as the claimed destination identity; the
    // other tests pair them the same way, 400 with 400 and 500 with 500.
    t.phase = R::Phase::verified;
    t.baseline = snapshotBytes(501, 301);
    t.backupIdentity = identity(100);
    store.updateTransfer(t);
    // Switching is written as a step of its own, since updateTransfer rejects a skipped phase. The
    // commit and restore calls in these tests build on a record that went through copying and
    // verified first.
    t.phase = R::Phase::switching;
    store.updateTransfer(t);
    return *store.transfer(opA);
}

}  // namespace

TEST(JournalTransitions, ALinkMigrationGoesThroughEveryStepToItsRemoval) {
    JournalFixture f;
    R t = switchedSymlinkMigration(f.store);
    EXPECT_EQ(t.preparationPath, destination) << "the preparation path is stored standardized";
    EXPECT_TRUE(t.sourceBaseline);
    // A link has no mount record, hence the empty first argument. The commit does two things
    // together: it adds the managed link and moves the transfer from switching to
    // awaitingUserVerification.
    f.store.commitMigration(std::nullopt, t);
    auto links = f.store.managedLinks();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].operationID, opA);
    EXPECT_EQ(links[0].destinationIdentity, identity(301, volumeX));
    t = *f.store.transfer(opA);
    EXPECT_EQ(t.phase, R::Phase::awaitingUserVerification);

    // The user decides to keep the copy for now, then lets it go.
    f.store.setCleanupDisposition(R::CleanupDisposition::keep, t);
    // The keep decision was stored by the call above, so the local t, which lacks it, is now
    // stale. That sets up both refusals: finishing is blocked while the copy is kept, and t no
    // longer matches the journal.
    EXPECT_EQ(storeError([&] { f.store.finishTransfer(opA, true); }).message(),
              "Cleanup must be explicitly requested and not paused");
    EXPECT_EQ(storeError([&] { f.store.setCleanupDisposition(std::nullopt, t); }).message(),
              "Cleanup decision no longer matches the transfer")
        << "a decision made on a stale copy of the record is refused";
    // An empty disposition withdraws the keep decision. It is passed with a record read at that
    // moment, and cleanup can be requested afterwards.
    f.store.setCleanupDisposition(std::nullopt, *f.store.transfer(opA));

    f.store.requestCleanup(opA);
    EXPECT_EQ(f.store.transfer(opA)->phase, R::Phase::cleanupRequested);
    EXPECT_TRUE(f.store.transfer(opA)->baseline) << "the snapshots stay until the copy is gone";
    // The first call records the parent directory of the retained copy as identity 900. A later
    // call must name the same parent, so 901 is refused and the deletion cannot move to another
    // directory halfway.
    f.store.beginCleanupDeletion(opA, identity(900), std::nullopt);
    EXPECT_EQ(storeError([&] { f.store.beginCleanupDeletion(opA, identity(901), std::nullopt); }).message(),
              "Retained copy parent changed");
    // The second argument says whether the deletion was confirmed. With false the call throws and
    // the record stays in place, which is why the same operation can still be finished with true
    // below.
    EXPECT_EQ(storeError([&] { f.store.finishTransfer(opA, false); }).storeCase(),
              StoreError::Case::deletionNotConfirmed);
    EXPECT_EQ(storeError([&] { f.store.finishTransfer(opC, true); }).storeCase(), StoreError::Case::missingTransfer)
        << "finishing a transfer the journal does not hold is an error";
    f.store.finishTransfer(opA, true);
    EXPECT_FALSE(f.store.transfer(opA)) << "a finished transfer without predecessors is pruned at once";
    EXPECT_EQ(f.store.managedLinks().size(), 1u) << "the link stays: the data is reached through it";
    EXPECT_GE(f.document().schemaVersion, 7);
}

TEST(JournalTransitions, AMountMigrationCommitsItsVolumeAndEarnsTheOwnersPolicy) {
    JournalFixture f;
    R t = mountMigration(original);
    // The volume is named before the intent is stored, so the journal knows which volume the later
    // mount record has to match.
    t.createdVolumeUUID = volumeY;
    f.store.beginTransfer(t);
    t.phase = R::Phase::copying;
    f.store.updateTransfer(t);
    t.phase = R::Phase::verified;
    t.destinationIdentity = identity(400, volumeY);
    t.backupIdentity = identity(200);
    t.baseline = snapshotBytes(501, 400);
    f.store.updateTransfer(t);
    t.phase = R::Phase::switching;
    f.store.updateTransfer(t);

    // Both refused commits leave the journal in the switching phase, so the same t is still
    // current for the commit that succeeds. The first offers volumeX although the transfer names
    // volumeY; the second offers no mount record at all.
    EXPECT_EQ(storeError([&] { f.store.commitMigration(mountRecord(original, volumeX), t); }).message(),
              "Mount does not match the transfer");
    EXPECT_EQ(storeError([&] { f.store.commitMigration(std::nullopt, t); }).message(),
              "Mount migration requires its mount record");
    std::string lowerCase = volumeY;
    // The cast to unsigned char is needed because std::tolower has undefined behaviour for
    // negative values other than EOF, and plain char may be signed.
    for (auto& c : lowerCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    f.store.commitMigration(mountRecord(original, lowerCase), t);
    ASSERT_EQ(f.store.recordsStrict().size(), 1u) << "volume UUIDs are matched ignoring letter case";

    f.store.requestCleanup(opA);
    f.store.beginCleanupDeletion(opA, identity(901), std::nullopt);
    f.store.finishTransfer(opA, true);
    EXPECT_FALSE(f.store.transfer(opA));
    auto mounts = f.store.recordsStrict();
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].ownershipPolicy, ContainerMountRecord::OwnershipPolicy::owners)
        << "a baseline without an ownership-compatibility summary means the volume keeps owners";
}

TEST(JournalTransitions, StaleOrForeignRequestsAreConflictsAndTheFileStaysUnchanged) {
    JournalFixture f;
    R t = symlinkMigration(original, destination);
    f.store.beginTransfer(t);
    EXPECT_NO_THROW(f.store.beginTransfer(t)) << "a repeated intent is accepted";
    // The bytes are taken after the repeated intent, and each refused call below is measured
    // against them.
    const std::string before = f.bytes();

    // These records each depart from the stored intent in one respect. The orphan has its own
    // operation ID and paths, so its unknown predecessor opC is what gets it refused, not a clash
    // with the transfer already held.
    R changed = t;
    changed.appName = "Other";
    R late = t;
    late.phase = R::Phase::copying;
    R stale = t;
    stale.activePath = destination;  // what the caller read earlier
    R orphan = symlinkMigration("/Users/tester/Library/Containers/x", "/Volumes/External/x", opB);
    orphan.priorOperationID = opC;
    // The calls capture the local records by reference and run later in the loop, so those records
    // must outlive the table and stay unmodified. The row for an intent past preparing switches to
    // opB, because opA is already in the journal and would bring the duplicate ID check into play.
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"same id, other intent", [&] { f.store.beginTransfer(changed); }, "Operation ID already has different intent"},
        {"intent past preparing", [&] { f.store.beginTransfer([&] { R r = late; r.operationID = opB; return r; }()); },
         "New intent must be preparing"},
        {"unknown predecessor", [&] { f.store.beginTransfer(orphan); }, "Referenced migration is missing"},
        {"cancel from a stale copy", [&] { f.store.cancelUnstartedMigration(stale, {}); },
         "Migration intent changed, has related operations or already started"},
        {"end from a stale copy", [&] { f.store.endUnswitchedTransfer(stale, std::string("保留"), {}); },
         "Attempt has changed or already switched"},
        {"claim before the copy was planned", [&] { f.store.claimCopyDestination(opA, identity(5)); },
         "Missing copy creation intent"},
        {"keep before the switch", [&] { f.store.setCleanupDisposition(R::CleanupDisposition::keep, t); },
         "Cleanup decision no longer matches the transfer"},
        {"cleanup before the switch", [&] { f.store.requestCleanup(opA); },
         "Only verified retained copies can request cleanup"},
        {"restore with a migration", [&] { f.store.beginRestore(t, std::nullopt); }, "Restore direction required"},
        {"a frozen field changed", [&] { f.store.updateTransfer(changed); },
         "Transfer identity or verified baseline changed"},
        {"a phase skipped", [&] { R r = t; r.phase = R::Phase::verified; f.store.updateTransfer(r); },
         "Invalid transfer phase transition"},
    };
    // The cases share one journal without a reset. The byte comparison therefore also guards the
    // later rows: a refused call that still wrote something would change the state they start
    // from.
    for (const auto& c : cases) {
        EXPECT_EQ(storeError(c.call).message(), c.message) << c.what;
        EXPECT_EQ(f.bytes(), before) << c.what;
    }
    EXPECT_EQ(storeError([&] { f.store.finalizeTransfer(opC, snapshotBytes()); }).storeCase(),
              StoreError::Case::missingTransfer);
}

TEST(JournalTransitions, ReplacementKeepsEveryCommitment) {
    JournalFixture f;
    R base = mountMigration(original);
    base.phase = R::Phase::copying;
    base.destinationIdentity = identity(400, volumeY);
    // This is volumeY in another letter case, so the row that assigns volumeY changes the spelling
    // but not the volume.
    base.createdVolumeUUID = "66666666-7777-4888-8999-aaaaaaaaaaaa";
    // The flag is set to false rather than left empty, so the table can tell a change from false
    // to true, which is accepted, from dropping the flag, which is not.
    base.candidateActivationAttempted = false;
    // Writing the document directly puts the transfer in the copying phase without walking through
    // the earlier calls, and lets each row start from exactly these commitments.
    Document d;
    d.schemaVersion = 12;
    d.transfers = {base};
    // Each row edits a copy of base and says whether updateTransfer takes it. A value that is
    // empty may be filled, as with the baseline, but one already recorded may not be dropped or
    // replaced: destination identity 400 cannot become 401. The active path and the recovery
    // reason stay free to change.
    struct Case {
        const char* what;
        std::function<void(R&)> change;
        bool accepted;
    } cases[] = {
        {"nothing changed", [](R&) {}, true},
        {"free fields", [](R& r) { r.activePath = "/x"; r.recoverableReason = "why"; }, true},
        {"a baseline filled", [](R& r) { r.baseline = snapshotBytes(); }, true},
        {"volume UUID in other case", [](R& r) { r.createdVolumeUUID = volumeY; }, true},
        {"volume UUID dropped", [](R& r) { r.createdVolumeUUID.reset(); }, false},
        {"destination identity changed", [](R& r) { r.destinationIdentity = identity(401, volumeY); }, false},
        {"activation attempted", [](R& r) { r.candidateActivationAttempted = true; r.baseline = snapshotBytes(); }, true},
        {"activation flag dropped", [](R& r) { r.candidateActivationAttempted.reset(); }, false},
        {"cleanup checkpoint outside cleanup", [](R& r) { r.cleanupParentIdentity = identity(9); }, false},
        {"into recovery", [](R& r) { r.phase = R::Phase::needsRecovery; r.recoverableReason = "中断"; }, true},
        {"back to preparing", [](R& r) { r.phase = R::Phase::preparing; }, false},
    };
    for (const auto& c : cases) {
        // The document is rewritten for each row because an accepted change is stored and would
        // otherwise become the starting point of the next row.
        f.writeDocument(d);
        R offered = base;
        c.change(offered);
        bool accepted = true;
        try {
            // A StoreError counts as a refusal. Another kind of exception is not caught here and
            // fails the test instead of passing for an expected rejection.
            f.store.updateTransfer(offered);
        } catch (const StoreError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.what;
    }
    // The phase rule is asked directly for pairs the table does not reach. Recovery can lead back
    // to awaitingUserVerification but not to copying, and a verified transfer cannot reach
    // awaitingUserVerification without passing through switching.
    EXPECT_TRUE(ContainerMountStore::permits(R::Phase::cleanupRequested, R::Phase::needsRecovery));
    EXPECT_TRUE(ContainerMountStore::permits(R::Phase::needsRecovery, R::Phase::awaitingUserVerification));
    EXPECT_FALSE(ContainerMountStore::permits(R::Phase::needsRecovery, R::Phase::copying));
    EXPECT_FALSE(ContainerMountStore::permits(R::Phase::verified, R::Phase::awaitingUserVerification));
}

TEST(JournalTransitions, ALinkRestoreTakesOverTheLinkOfTheMigrationItUndoes) {
    JournalFixture f;
    R migration = switchedSymlinkMigration(f.store);
    f.store.commitMigration(std::nullopt, migration);
    // The restore mirrors the migration. Its source is the migration's destination, so the
    // identity is again 301 on volumeX, and that same external directory also serves as the
    // retained copy once the data is back at the original path. The staging name is derived from
    // the restore's own operation ID, beside the original.
    R restore;
    restore.operationID = opB;
    restore.mode = R::Mode::symlink;
    restore.direction = R::Direction::restore;
    restore.appName = "Notes";
    restore.dataDirType = "container";
    restore.originalPath = original;
    restore.activePath = destination;
    restore.destinationPath = original;
    restore.backupPath = destination;
    restore.stagingPath = "/Users/tester/Library/Containers/" + R::restoreStagingName(opB);
    restore.sourceIdentity = identity(301, volumeX);
    restore.backupIdentity = identity(301, volumeX);
    restore.priorOperationID = opA;
    restore.createdAt = at(30);
    f.store.beginTransfer(restore);
    EXPECT_TRUE(f.store.transfer(opB)->isUnstartedSymlinkRestore());

    restore.phase = R::Phase::copying;
    f.store.updateTransfer(restore);
    restore.phase = R::Phase::verified;
    restore.destinationIdentity = identity(500);
    restore.baseline = snapshotBytes(501, 500);
    f.store.updateTransfer(restore);
    // beginRestore takes the verified record and itself moves the transfer to switching, so no
    // separate update to that phase is made. The mount argument is empty because a link is being
    // replaced.
    f.store.beginRestore(restore, std::nullopt);
    EXPECT_TRUE(f.store.managedLinks().empty()) << "the restore removed the link it replaces";
    EXPECT_EQ(f.store.transfer(opB)->phase, R::Phase::switching);
    restore = *f.store.transfer(opB);
    // Finalizing is given the baseline stored at verification, and it moves the restore from
    // switching to awaitingUserVerification. The location of opA then resolves to opB through the
    // predecessor reference.
    f.store.finalizeTransfer(opB, *restore.baseline);
    EXPECT_EQ(f.store.transfer(opB)->phase, R::Phase::awaitingUserVerification);
    EXPECT_EQ(f.store.completedLocation(opA).operationID, opB) << "the data lives where the restore left it";
}

TEST(JournalTransitions, AnAutomaticRollbackPutsTheMountBackThenRetiresTheRecord) {
    JournalFixture f;
    auto mount = mountRecord(original);
    R restore;
    restore.operationID = opA;
    restore.mode = R::Mode::mount;
    restore.direction = R::Direction::restore;
    restore.appName = "Notes";
    restore.bundleIdentifier = "com.example.notes";
    restore.dataDirType = "container";
    restore.originalPath = original;
    restore.activePath = original;
    restore.destinationPath = original;
    restore.backupPath = "/Users/tester/Library/Containers/.moorwick-backup";
    restore.stagingPath = "/Users/tester/Library/Containers/.moorwick-staging";
    // At first the volume is known but not the object on it, so the other two identity fields are
    // empty. The record counts as an unstarted mount restore in this state.
    restore.sourceIdentity = DataPathIdentity{std::nullopt, std::nullopt, std::string(volumeX)};
    // The restore carries its own copy of the mount record. beginRestore takes the mount out of
    // the journal, and the rollback later has to put an equal one back.
    restore.recoveryMountRecord = mount;
    restore.createdAt = at(40);
    Document d;
    d.schemaVersion = 6;
    d.transfers = {restore};
    d.remountInterventions[volumeX] = "需要密码";
    d.mounts = {mount};
    f.writeDocument(d);
    EXPECT_TRUE(restore.isUnstartedMountRestore());
    // The mover learns the object on the volume, copies and verifies before it switches.
    restore.sourceIdentity = identity(700, volumeX);
    // The full identity is stored while the transfer is still preparing, in a write of its own
    // before the phase advances. It fills in the missing fields and keeps the volume.
    f.store.updateTransfer(restore);
    restore.phase = R::Phase::copying;
    f.store.updateTransfer(restore);
    restore.phase = R::Phase::verified;
    restore.destinationIdentity = identity(701);
    restore.baseline = snapshotBytes(501, 701);
    f.store.updateTransfer(restore);
    f.store.beginRestore(restore, mount);
    restore = *f.store.transfer(opA);
    EXPECT_TRUE(f.store.recordsStrict().empty());

    const std::string staging = *restore.stagingPath;
    // The optional text decides the outcome: with a reason the record is kept for the remaining
    // material, without one it is retired. Paths named as remaining must belong to the transfer,
    // so "/elsewhere" is refused, and retiring with the staging path still listed is refused too.
    // "/tmp/.." arrives in the same argument but fails an earlier check on its form.
    EXPECT_EQ(storeError([&] { f.store.finishAutomaticMountRollback(restore, std::string("清理中"), {"/elsewhere"}, {}); })
                  .message(),
              "Rollback material path is not reserved by the journal");
    EXPECT_EQ(storeError([&] { f.store.finishAutomaticMountRollback(restore, std::nullopt, {staging}, {}); }).message(),
              "Cannot retire rollback while material paths remain");
    EXPECT_EQ(storeError([&] { f.store.finishAutomaticMountRollback(restore, std::string("x"), {"/tmp/.."}, {}); })
                  .message(),
              "Invalid additional rollback material path");
    // The staging path is one the record itself names, so this call is accepted. It restores the
    // mount, stamps the completion time and leaves the transfer in needsRecovery.
    f.store.finishAutomaticMountRollback(restore, std::string("清理中"), {staging}, {});
    auto kept = *f.store.transfer(opA);
    EXPECT_EQ(kept.phase, R::Phase::needsRecovery);
    EXPECT_TRUE(kept.rollbackCompletedAt);
    EXPECT_EQ(f.store.recordsStrict(), std::vector<ContainerMountRecord>{mount}) << "the mount is put back";
    EXPECT_GE(f.document().schemaVersion, 9);

    // Each further call passes the record as last read. A new reason with no remaining paths still
    // keeps the transfer; dropping the reason as well removes it, and the restored mount stays.
    f.store.finishAutomaticMountRollback(kept, std::string("清理失败"), {}, {});
    auto again = *f.store.transfer(opA);
    EXPECT_EQ(again.rollbackCompletedAt, kept.rollbackCompletedAt) << "the first completion time is kept";
    f.store.finishAutomaticMountRollback(again, std::nullopt, {}, {});
    EXPECT_FALSE(f.store.transfer(opA));
    EXPECT_EQ(f.store.recordsStrict().size(), 1u);
}

TEST(JournalTransitions, EndingAnUnswitchedAttemptKeepsItsLeftoversAsMaterial) {
    JournalFixture f;
    R t = symlinkMigration(original, destination);
    f.store.beginTransfer(t);
    TreeCopySnapshot source = TreeCopySnapshot::fromPropertyList(
        std::string(reinterpret_cast<const char*>(snapshotBytes().data()), snapshotBytes().size()));
    // The copy is planned but never claimed. Its destination still has to be listed as a leftover
    // when the attempt ends.
    f.store.prepareCopy(opA, destination, identity(300), source);
    t = *f.store.transfer(opA);
    // An empty string is a supplied but unusable reason and is refused. The transfer stays, so t
    // is still current for the next call.
    EXPECT_EQ(storeError([&] { f.store.endUnswitchedTransfer(t, std::string(), {}); }).message(),
              "Preserved material requires a reason");
    f.store.endUnswitchedTransfer(t, std::string("复制未完成"), {});
    EXPECT_FALSE(f.store.transfer(opA));
    auto material = f.store.preservedMaterial(opA);
    ASSERT_TRUE(material);
    EXPECT_EQ(material->reason, "复制未完成");
    EXPECT_EQ(material->recoveryRecord, t);
    // The expected paths are sorted because the vectors are compared in order.
    std::vector<std::string> expected{*t.backupPath, destination};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(material->paths, expected);

    // The checkpoint stores a removal baseline in the recovery record and returns the updated
    // material. It can be taken once, and it makes the earlier value stale, so the final removal
    // succeeds with checkpointed and not with the material read before.
    auto checkpointed = f.store.checkpointPreservedRemoval(snapshotBytes(), *material);
    EXPECT_TRUE(checkpointed.recoveryRecord->preparationRemovalBaseline);
    EXPECT_EQ(storeError([&] { f.store.checkpointPreservedRemoval(snapshotBytes(), checkpointed); }).message(),
              "Preserved removal checkpoint changed");
    EXPECT_EQ(storeError([&] { f.store.removePreservedMaterialRecord(*material); }).message(),
              "Preserved material summary changed");
    f.store.removePreservedMaterialRecord(checkpointed);
    EXPECT_FALSE(f.store.preservedMaterial(opA));
}

TEST(JournalTransitions, ACopyBaselineTakesItsDigestsOnceAndOnlyForTheTreeItRecorded) {
    JournalFixture f;
    f.store.beginTransfer(symlinkMigration(original, destination));
    const TreeCopySnapshot scanned = TreeCopySnapshot::fromPropertyList(
        std::string(reinterpret_cast<const char*>(snapshotBytes().data()), snapshotBytes().size()));
    // Both variants describe the scanned tree. One is marked as still waiting for its digests, the
    // other has a digest for entry 1, and completion should turn the first into the second.
    TreeCopySnapshot pending = scanned;
    pending.contentDigestsPending = true;
    TreeCopySnapshot digested = scanned;
    digested.entries.setDigest(1, Sha256::digest("abc"));

    EXPECT_EQ(storeError([&] { f.store.completeCopyBaseline(opA, digested); }).message(), "Copy preparation changed")
        << "no baseline recorded yet";
    f.store.prepareCopy(opA, destination, identity(300, volumeX), pending);
    f.store.claimCopyDestination(opA, identity(301, volumeX));
    const std::string journal = readFile(f.store.filePath());

    // Each of these differs from the acceptable baseline in one way. The entry is copied out
    // before the list is cleared, then put back one byte larger behind the unchanged first entry.
    TreeCopySnapshot stillPending = digested;
    stillPending.contentDigestsPending = true;
    TreeCopySnapshot otherSize = digested;
    TreeCopySnapshot::Entry file = otherSize.entries.entry(1);
    file.size += 1;
    otherSize.entries.clear();
    otherSize.entries.push_back(scanned.entries.entry(0));
    otherSize.entries.push_back(file);
    TreeCopySnapshot otherTree = digested;
    TreeCopySnapshot::Entry extra = scanned.entries.entry(1);
    extra.path = "more.bin";
    otherTree.entries.push_back(extra);
    const std::vector<std::pair<const char*, TreeCopySnapshot>> refused = {
        {"its digests still pending", stillPending},
        {"a file of another size", otherSize},
        {"one entry more", otherTree},
    };
    for (const auto& [name, baseline] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(storeError([&] { f.store.completeCopyBaseline(opA, baseline); }).message(), "Copy baseline changed");
        EXPECT_EQ(readFile(f.store.filePath()), journal) << "the journal is unchanged";
    }

    f.store.completeCopyBaseline(opA, digested);
    const R stored = *f.store.transfer(opA);
    ASSERT_TRUE(stored.sourceBaseline);
    EXPECT_EQ(baseline_file::decode(*stored.sourceBaseline),
              digested);
    EXPECT_EQ(stored.destinationIdentity, identity(301, volumeX)) << "the claim is kept";
    const std::string completed = readFile(f.store.filePath());
    // Equal digests are accepted a second time without changing the file, so a caller can repeat
    // the step. The digest of "abd" below shows that the tolerance ends there.
    f.store.completeCopyBaseline(opA, digested);
    EXPECT_EQ(readFile(f.store.filePath()), completed) << "repeating the completion is harmless";
    TreeCopySnapshot otherDigest = scanned;
    otherDigest.entries.setDigest(1, Sha256::digest("abd"));
    EXPECT_EQ(storeError([&] { f.store.completeCopyBaseline(opA, otherDigest); }).message(), "Copy baseline changed")
        << "a baseline takes its digests once";
    // This starts from the stored record and swaps just the source baseline, so the refusal can be
    // put down to that field and not to a stale copy.
    R replaced = stored;
    const std::string other = otherSize.binaryPropertyList();
    replaced.sourceBaseline = plist::Data(other.begin(), other.end());
    EXPECT_EQ(storeError([&] { f.store.updateTransfer(replaced); }).message(),
              "Transfer identity or verified baseline changed")
        << "nor is the completed baseline replaced by another write";
}
