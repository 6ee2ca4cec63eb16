// The journal's smaller operations: cleanup retries and their back-off, pauses
// and interventions, lookups by path, legacy records, detaching a link's
// history, pruning finished chains, and grouping transfers into chains.
#include "data/journal/CleanupRetryBackoff.hpp"
#include "data/journal/DataTransferGroup.hpp"
#include "tests/data/journal/JournalFixture.hpp"

using namespace moorwick;
using namespace moorwick::test;

namespace {

const std::string original = "/Users/tester/Library/Containers/com.example.notes";
const std::string destination = "/Volumes/External/Moorwick/com.example.notes";

// Builds a symlink migration that has reached awaitingUserVerification and fills in the identities
// and baseline that go with that phase. A path other than `original` gets a destination ending in
// "-2", so it does not share the default link's destination.
R switchedLink(const std::string& op = opA, const std::string& path = original) {
    R t = symlinkMigration(path, destination + (path == original ? "" : "-2"), op);
    t.phase = R::Phase::awaitingUserVerification;
    t.destinationIdentity = identity(301, volumeX);
    t.backupIdentity = identity(100);
    t.baseline = snapshotBytes();
    return t;
}

// Copies the operation ID, paths and identity from the transfer, so the link and its transfer
// agree when both are stored in one document. The destination identity is dereferenced unchecked,
// so the transfer must already have one, as those from switchedLink do.
ManagedDataLinkRecord linkOf(const R& t) {
    return ManagedDataLinkRecord{t.operationID, t.sourceID, t.originalPath, t.destinationPath, *t.destinationIdentity,
                                 t.appName,     t.bundleIdentifier, t.dataDirType, t.createdAt};
}

}  // namespace

TEST(CleanupRetries, FailuresBackOffAndOneSuccessClearsTheCounters) {
    JournalFixture f;
    R t = switchedLink();
    Document d;
    d.schemaVersion = 8;
    d.transfers = {t};
    d.managedLinks = {linkOf(t)};
    f.writeDocument(d);
    const plist::Date now = at(1000);
    // Each pair is the failure count and the delay in seconds: one minute, five minutes, half an
    // hour, two hours, one day. The count stops at 5, so the sixth and seventh failures repeat the
    // last step. The delay runs from the time passed in, not from the earlier retry time: the
    // second failure gives now + 300, not now + 360.
    const int64_t expected[][2] = {{1, 60}, {2, 300}, {3, 1800}, {4, 7200}, {5, 86400}, {5, 86400}, {5, 86400}};
    for (const auto& [count, delay] : expected) {
        f.store.recordCleanupRetry(CleanupRetryTarget::transfer(opA), true, now, std::string("磁盘忙"));
        auto stored = *f.store.transfer(opA);
        EXPECT_EQ(stored.retryFailureCount, count);
        EXPECT_EQ(stored.nextAutomaticRetryAt, now + std::chrono::seconds(delay));
    }
    EXPECT_EQ(f.store.transfer(opA)->recoverableReason, "磁盘忙") << "a switched transfer carries the failure's reason";
    // The document was written with schema 8, so recording a retry has to raise the version as
    // well as set the counters.
    EXPECT_GE(f.document().schemaVersion, 11);
    f.store.recordCleanupRetry(CleanupRetryTarget::transfer(opA), false, now, std::nullopt);
    EXPECT_FALSE(f.store.transfer(opA)->retryFailureCount);
    EXPECT_FALSE(f.store.transfer(opA)->nextAutomaticRetryAt);

    // An automatic pass defers until the retry time; an interactive one never does.
    t = *f.store.transfer(opA);
    // Only the local copy changes here. shouldDefer judges the record it is given, so the store
    // need not hold this retry time.
    t.nextAutomaticRetryAt = now;
    EXPECT_FALSE(CleanupRetryContext::shouldDefer(t));
    // The returned objects are held in named variables because a discarded temporary would be
    // destroyed at the end of its statement, before the checks that depend on it.
    auto automatic = CleanupRetryContext::bindAutomatic(true);
    auto clock = CleanupRetryContext::bindNow([&] { return now - std::chrono::seconds(1); });
    EXPECT_TRUE(CleanupRetryContext::shouldDefer(t));
    // This binding takes over from the earlier clock. One second before the retry time the record
    // is deferred, and at exactly that time it is not, so the boundary itself already permits a
    // retry.
    auto atTime = CleanupRetryContext::bindNow([&] { return now; });
    EXPECT_FALSE(CleanupRetryContext::shouldDefer(t));

    // A failure is recorded only when nobody changed the counters meanwhile.
    R seen = *f.store.transfer(opA);
    // `seen` was read while the counters were clear, so the first call matches the store and
    // raises the count to 1. The second call passes the same outdated copy, finds the stored count
    // has moved on, and leaves it at 1.
    CleanupRetryContext::recordFailureIfUnchanged(seen, f.store);
    EXPECT_EQ(f.store.transfer(opA)->retryFailureCount, 1);
    CleanupRetryContext::recordFailureIfUnchanged(seen, f.store);
    EXPECT_EQ(f.store.transfer(opA)->retryFailureCount, 1);
    const std::string before = f.bytes();
    f.store.recordCleanupRetry(CleanupRetryTarget::material(opC), true, now, std::nullopt);
    EXPECT_EQ(f.bytes(), before) << "a target that is not in the journal changes nothing";
}

TEST(MountPausesAndLookups, PausesInterventionsAndPathsFollowTheirRules) {
    JournalFixture f;
    auto mount = mountRecord("/Users/tester/Library/Containers/m", volumeY);
    Document d;
    d.schemaVersion = 13;
    d.mounts = {mount};
    f.writeDocument(d);

    auto stale = mount;
    // Only the creation time differs, yet the store refuses the record: a matching mount point is
    // not enough to change the pause. The error's message is the mount point's path.
    stale.createdAt = at(1);
    auto conflict = storeError([&] { f.store.setManuallyUnmounted(true, stale); });
    EXPECT_EQ(conflict.message(), mount.mountPointPath);
    f.store.setManuallyUnmounted(true, mount);
    EXPECT_TRUE(f.store.isManuallyUnmounted(mount));
    auto slashed = mount;
    // The pause check does not overlook a trailing separator, unlike the lookup through record()
    // further down, which finds the same mount with one added.
    slashed.mountPointPath += "/";
    EXPECT_FALSE(f.store.isManuallyUnmounted(slashed));
    R t = mountMigration("/Users/tester/Library/Containers/other");
    // This recovery record has a different mount point from the paused mount and shares only
    // volumeY with it, so the pause reaches the transfer through the volume and not through a
    // path.
    t.recoveryMountRecord = mountRecord(t.originalPath, volumeY);
    EXPECT_TRUE(f.store.manualMountPauseBlocks(t)) << "a transfer whose recovery volume is paused is left alone";

    std::string lower = volumeY;
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Written under the lower-case spelling, the intervention is stored under volumeY's own
    // spelling, and reading with the lower-case one still finds it.
    f.store.setRemountIntervention(lower, std::string("需要输入密码"));
    EXPECT_EQ(f.document().remountInterventions.count(volumeY), 1u);
    EXPECT_EQ(f.store.remountIntervention(lower), "需要输入密码");
    // volumeY does have a recorded mount, so the explanation is the only thing wrong: a blank and
    // a newline count as no text. The next check reverses this, with a usable text for a volume
    // that no mount in the journal has.
    EXPECT_EQ(storeError([&] { f.store.setRemountIntervention(volumeY, std::string(" \n")); }).message(),
              "Intervention requires an explanation");
    EXPECT_EQ(storeError([&] { f.store.setRemountIntervention(volumeX, std::string("x")); }).message(),
              "No recorded mount owns this intervention");

    test::TempDir dir;
    ::mkdir((dir / "real").c_str(), 0700);
    // The alias has to exist on disk, because the two spellings can only be matched by following
    // the link. The last component, "folder", is never created, so the lookup must also cope with
    // a path whose end does not exist.
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    auto link = linkOf(switchedLink(opB, dir / "real/folder"));
    f.store.upsertManagedLink(link);
    EXPECT_EQ(f.store.managedLink(dir / "alias/folder"), link) << "a link is found under every spelling of its path";
    EXPECT_EQ(f.store.record(mount.mountPointPath + "/"), mount);
    // The source path is the same and only the operation ID differs. The upsert refuses to hand
    // the source over to another operation instead of replacing the stored link.
    EXPECT_EQ(storeError([&] {
                  auto other = link;
                  other.operationID = opC;
                  f.store.upsertManagedLink(other);
              }).message(),
              "A different managed link owns this source");
}

TEST(MountPausesAndLookups, RestoresFindTheRecoveryRecordOfTheNewestUnswitchedTransfer) {
    JournalFixture f;
    R older = mountMigration(original, opA);
    older.phase = R::Phase::needsRecovery;
    older.recoverableReason = "中断";
    older.destinationIdentity = identity(400, volumeX);
    older.baseline = snapshotBytes();
    // The document lists no mounts, so this field is the only place from which recordForRestore
    // can take its answer.
    older.recoveryMountRecord = mountRecord(original);
    R newer;
    newer.operationID = opB;
    newer.mode = R::Mode::mount;
    newer.direction = R::Direction::restore;
    newer.appName = "Notes";
    newer.dataDirType = "container";
    newer.originalPath = newer.activePath = newer.destinationPath = original;
    // This is the identity the older transfer gave its destination, and priorOperationID names
    // that transfer, so the two records form one consistent chain.
    newer.sourceIdentity = identity(400, volumeX);
    newer.priorOperationID = opA;
    newer.createdAt = at(30);
    Document d;
    d.schemaVersion = 6;
    d.transfers = {older};
    f.writeDocument(d);
    // The added "/." shows that the path is normalised before it is compared with the transfer's
    // original path.
    EXPECT_EQ(f.store.recordForRestore(original + "/."), older.recoveryMountRecord);
    d.transfers = {older, newer};
    f.writeDocument(d);
    EXPECT_EQ(f.store.recordForRestore(original), std::nullopt)
        << "the newest unswitched transfer decides, even without a recovery record";
}

TEST(LegacyRecords, CleanupsBecomePreservedMaterialsOrFinish) {
    JournalFixture f;
    auto mount = mountRecord(original);
    ContainerCleanupRecord sameAsMount{opA, ContainerCleanupRecord::Kind::restoredVolume, mount, original + "/",
                                       std::nullopt, std::nullopt, std::nullopt};
    ContainerCleanupRecord extra{opB, ContainerCleanupRecord::Kind::migrationBackup, mount,
                                 "/Users/tester/Library/Containers/.kept", std::string("/Users/tester/Library/.stage"),
                                 std::nullopt, std::nullopt};
    auto noVolume = mount;
    noVolume.volumeUUID = "";
    ContainerCleanupRecord blank{opC, ContainerCleanupRecord::Kind::migrationBackup, noVolume,
                                 "/Users/tester/Library/.other", std::nullopt, std::nullopt, std::nullopt};
    Document d;
    d.mounts = {mount};
    d.cleanups = {sameAsMount, extra, blank};
    f.writeDocument(d);
    // The three cleanups end in three ways: opA is dropped because its path is the mount point
    // once the trailing separator is ignored, opB becomes a material holding both of its paths in
    // order, and opC stays where it was.
    f.store.reconcileLegacyCleanups(mount);
    auto stored = f.document();
    ASSERT_EQ(stored.cleanups.size(), 1u) << "a cleanup without a volume is never selected";
    EXPECT_EQ(stored.cleanups[0].id, opC);
    ASSERT_EQ(stored.preservedMaterials.size(), 1u) << "a cleanup that names only the mount point leaves no material";
    EXPECT_EQ(stored.preservedMaterials[0].paths,
              (std::vector<std::string>{"/Users/tester/Library/Containers/.kept", "/Users/tester/Library/.stage"}));
    // A migration backup's material names no volume, while the restored volume finished further
    // down keeps the UUID of its mount.
    EXPECT_FALSE(stored.preservedMaterials[0].volumeUUID);
    const std::string before = f.bytes();
    f.store.reconcileLegacyCleanups(mount);
    EXPECT_EQ(f.bytes(), before);

    ContainerCleanupRecord restored{opA, ContainerCleanupRecord::Kind::restoredVolume, mount,
                                    "/Users/tester/Library/Containers/restored", std::nullopt, std::nullopt, std::nullopt};
    d = Document{};
    d.mounts = {mount};
    d.cleanups = {restored};
    f.writeDocument(d);
    EXPECT_EQ(storeError([&] { f.store.finishCleanup(restored, true, {}); }).message(),
              "Legacy restore still has an active operation")
        << "the volume is still recorded as mounted";
    // `d` is the test's own copy, so the change counts only once it is written back. With the
    // mount gone, the same finishCleanup call that was refused now succeeds.
    d.mounts.clear();
    f.writeDocument(d);
    f.store.finishCleanup(restored, true, {});
    stored = f.document();
    EXPECT_TRUE(stored.cleanups.empty());
    ASSERT_EQ(stored.preservedMaterials.size(), 1u);
    EXPECT_EQ(stored.preservedMaterials[0].volumeUUID, mount.volumeUUID);
}

TEST(LegacyRecords, ALegacyRestoreIsGivenTheOwnershipContractOnce) {
    JournalFixture f;
    auto mount = mountRecord(original);
    R restore;
    restore.operationID = opA;
    restore.mode = R::Mode::mount;
    restore.direction = R::Direction::restore;
    restore.appName = "Notes";
    restore.bundleIdentifier = "com.example.notes";
    restore.dataDirType = "container";
    restore.originalPath = restore.activePath = restore.destinationPath = original;
    restore.backupPath = "/Users/tester/Library/Containers/.kept";
    restore.stagingPath = "/Users/tester/Library/Containers/.staging";
    // Only the volume is known for this source; the first two parts of the identity stay unset.
    restore.sourceIdentity = DataPathIdentity{std::nullopt, std::nullopt, std::string(volumeX)};
    restore.legacyRootOwnership = R::Ownership{::geteuid(), ::getegid()};
    restore.legacyMountFlags = 0x200000;
    // Serialises a snapshot of a directory owned by uid 0 holding one file with the given owner.
    // All else is fixed, so the file's owner alone decides between the refused and the adopted
    // case below.
    auto owned = [](uint32_t fileOwner) {
        TreeCopySnapshot s;
        TreeCopySnapshot::Entry root;
        root.kind = TreeCopySnapshot::Entry::Kind::directory;
        root.uid = 0;
        TreeCopySnapshot::Entry file;
        file.path = "a";
        file.uid = fileOwner;
        file.gid = ::getegid();
        s.entries = {root, file};
        s.restoredRootOwnership = TreeCopySnapshot::Ownership{::geteuid(), ::getegid()};
        std::string bytes = s.binaryPropertyList();
        return plist::Data(bytes.begin(), bytes.end());
    };
    restore.sourceBaseline = owned(::geteuid());
    Document d;
    d.schemaVersion = 7;
    d.mounts = {mount};
    d.transfers = {restore};
    f.writeDocument(d);

    R foreignOwner = restore;
    foreignOwner.sourceBaseline = owned(::geteuid() + 1);
    // A refusal is not an error: the record comes back exactly as it was passed in.
    EXPECT_EQ(f.store.adoptLegacyRestoreOwnership(foreignOwner), foreignOwner) << "another owner's files are not adopted";
    R adopted = f.store.adoptLegacyRestoreOwnership(restore);
    const auto adoptedBytes = adopted.sourceBaseline->load();
    auto snapshot = TreeCopySnapshot::fromPropertyList(
        std::string(reinterpret_cast<const char*>(adoptedBytes->data()), adoptedBytes->size()));
    ASSERT_TRUE(snapshot.ownershipCompatibility);
    EXPECT_TRUE(snapshot.ownershipCompatibility->sourceIgnoresOwnership);
    // The projected owner is the current user, although the snapshot's root entry has uid 0.
    EXPECT_EQ(snapshot.ownershipCompatibility->projectedSourceOwner->uid, ::geteuid());
    EXPECT_EQ(f.store.transfer(opA), adopted);
    EXPECT_EQ(adopted.legacyMountFlags, restore.legacyMountFlags) << "the legacy evidence itself stays";
    const std::string before = f.bytes();
    EXPECT_EQ(f.store.adoptLegacyRestoreOwnership(adopted), adopted);
    EXPECT_EQ(f.bytes(), before) << "a second adoption writes nothing";
}

TEST(SymlinkHistory, DetachingTurnsTheRecordsOfAPathIntoMaterials) {
    JournalFixture f;
    R t = switchedLink();
    auto link = linkOf(t);
    Document d;
    d.transfers = {t};
    d.managedLinks = {link};
    f.writeDocument(d);
    const std::string before = f.bytes();
    // The caller must name the transfers it expects to detach. An empty list does not match the
    // stored one, and an empty reason is refused with the same message; neither attempt alters the
    // journal.
    EXPECT_EQ(storeError([&] { f.store.detachSymlinkHistory(original, {}, link, "只替换了本地链接", {}); }).message(),
              "Symlink history changed or belongs to another path");
    EXPECT_EQ(storeError([&] { f.store.detachSymlinkHistory(original, {t}, link, "", {}); }).message(),
              "Symlink history changed or belongs to another path");
    EXPECT_EQ(f.bytes(), before);
    f.store.detachSymlinkHistory(original, {t}, link, "只替换了本地链接", {});
    auto stored = f.document();
    EXPECT_TRUE(stored.transfers.empty());
    EXPECT_TRUE(stored.managedLinks.empty());
    ASSERT_EQ(stored.preservedMaterials.size(), 1u) << "the link's own transfer stands for it";
    EXPECT_EQ(stored.preservedMaterials[0].reason, "只替换了本地链接");
}

TEST(SymlinkHistory, FinishedChainsArePrunedWholeAndLocationsFollowTheChain) {
    JournalFixture f;
    R first = switchedLink(opA);
    first.phase = R::Phase::cleanupRequested;
    // The migration's own copy is already gone, so from here on the restore's backup is the only
    // copy that keeps the chain in the journal.
    first.retainedCopyRemovedAt = at(50);
    first.baseline.reset();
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
    restore.sourceIdentity = identity(301, volumeX);
    restore.destinationIdentity = identity(500);
    // The restore's source and backup are both identity 301 on volumeX, which switchedLink gave
    // the first transfer as its destination. The data left behind by the restore is thus the
    // migrated copy.
    restore.backupIdentity = identity(301, volumeX);
    restore.priorOperationID = opA;
    restore.createdAt = at(60);
    restore.phase = R::Phase::cleanupRequested;
    restore.baseline = snapshotBytes();
    Document d;
    d.schemaVersion = 8;
    d.transfers = {first, restore};
    f.writeDocument(d);
    // Asked about the first operation, the store follows the chain to its last record and answers
    // with the restore.
    EXPECT_EQ(f.store.completedLocation(opA).operationID, opB);
    EXPECT_EQ(storeError([&] { f.store.completedLocation(opC); }).storeCase(), StoreError::Case::missingTransfer);

    auto groups = DataTransferGroup::groups(f.store.transfers());
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_TRUE(groups[0].isLinear);
    EXPECT_EQ(groups[0].currentTransfer.operationID, opB);
    ASSERT_EQ(groups[0].retainedCopies().size(), 1u);
    EXPECT_EQ(groups[0].retainedCopies()[0].storage, DataTransferGroup::Storage::external);

    f.store.beginCleanupDeletion(opB, identity(77), std::nullopt);
    // Only opB is finished here, but opA goes with it, since no record of the chain has a copy
    // left.
    f.store.finishTransfer(opB, true);
    EXPECT_TRUE(f.store.transfers().empty()) << "a chain whose copies are all removed disappears in one pass";
}

TEST(TransferChains, GroupsAndTaskScopes) {
    R a = symlinkMigration(original, destination, opA);
    R b = symlinkMigration(original + "/", destination, opB);
    b.priorOperationID = opA;
    b.createdAt = at(20);
    R c = symlinkMigration(original, destination, opC);
    // Both `b` and `c` name `a` as their predecessor, which forks the chain. `c` becomes the
    // current transfer because it was created at 30 against 20 for `b`, and a forked group offers
    // nothing to resume.
    c.priorOperationID = opA;
    c.createdAt = at(30);
    auto groups = DataTransferGroup::groups({a, b, c});
    ASSERT_EQ(groups.size(), 1u) << "paths that differ by a trailing separator still link";
    EXPECT_FALSE(groups[0].isLinear) << "two records follow the same record";
    EXPECT_EQ(groups[0].currentTransfer.operationID, opC);
    EXPECT_FALSE(groups[0].resumeTransfer());
    auto single = DataTransferGroup::groups({a});
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].resumeTransfer(), a);
    // The same lone transfer could be resumed a moment ago; deferring its cleanup is enough to
    // withdraw that.
    a.cleanupDisposition = R::CleanupDisposition::deferred;
    EXPECT_FALSE(DataTransferGroup::groups({a})[0].resumeTransfer());

    DataTaskRecoveryScope scope;
    scope.jobID = "99999999-0000-4000-8000-000000000009";
    scope.subjectPaths = {original};
    scope.startedAt = at(10);
    // The task covers the time from 10 to 15. An untagged record on a subject path is claimed from
    // the very start, so one created at 10 belongs to the task and one created at 9 does not.
    scope.elapsed = 5;
    R tagged = symlinkMigration("/Users/tester/Library/Containers/t", "/Volumes/External/t", opB);
    // The tag alone claims this record: its path is not among the scope's subject paths.
    tagged.migrationTaskID = scope.jobID;
    R untagged = symlinkMigration(original, destination, opA);
    untagged.createdAt = at(10);
    R late = untagged;
    late.operationID = opC;
    late.originalPath = "/Users/tester/Library/Containers/late";
    EXPECT_EQ(scope.operationIDs({tagged, untagged}, {}), (std::set<std::string>{opA, opB}));
    DataTransferMaterial sharing = DataTransferMaterial::fromTransfer(late, "x");
    // The material now puts opC on the same folder as opA, so path and time no longer show whose
    // it is and opA is dropped. opB keeps its claim through its tag.
    sharing.originalPath = original;
    EXPECT_EQ(scope.operationIDs({tagged, untagged}, {sharing}), (std::set<std::string>{opB}))
        << "a folder another operation shares is not claimed by time";
    untagged.createdAt = at(9);
    EXPECT_EQ(scope.operationIDs({untagged}, {}), std::set<std::string>{});
    // An explicit list replaces the claim by time: opA is inside the period again but is left out.
    // opC is returned because it is listed, though no record passed in carries it, and the tagged
    // opB still counts.
    scope.dataOperationIDs = std::set<std::string>{opC};
    untagged.createdAt = at(10);
    EXPECT_EQ(scope.operationIDs({tagged, untagged}, {}), (std::set<std::string>{opB, opC}));
}

// A task's time comes back from its history file as a number of seconds; one
// too large for the clock (a damaged file) reads as a task that ran on past
// every record since its start, never as one that ended before it began, and
// a time below nothing of any size as one that claims nothing.
TEST(TransferChains, ATaskScopeOfATimeBeyondTheClockClaimsWhatCameAfterItsStart) {
    struct Case {
        double elapsed;
        // The record is created at 12 and the task starts at 10, so 5 seconds reach it and 1
        // second does not. A 64-bit clock counting microseconds spans about 9.2e12 seconds, so
        // 1e12 fits it and 1e13 does not; one counting nanoseconds holds neither.
        bool claimsTheRecord;
    } cases[] = {{5, true}, {1, false}, {1e12, true}, {1e13, true}, {1e300, true}, {-1, false}, {-1e300, false}};
    for (const auto& c : cases) {
        DataTaskRecoveryScope scope;
        scope.jobID = "99999999-0000-4000-8000-000000000009";
        scope.subjectPaths = {original};
        scope.startedAt = at(10);
        scope.elapsed = c.elapsed;
        R untagged = symlinkMigration(original, destination, opA);
        untagged.createdAt = at(12);
        EXPECT_EQ(scope.operationIDs({untagged}, {}),
                  c.claimsTheRecord ? std::set<std::string>{opA} : std::set<std::string>{})
            << c.elapsed;
    }
}
