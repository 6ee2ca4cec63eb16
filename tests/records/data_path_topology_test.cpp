// How paths relate across their spellings, the paths a transfer reserves and
// leaves behind, and the questions the rest of the system asks a record.
#include "records/DataTransferMaterial.hpp"
#include "records/DataTransferRecord.hpp"
#include "records/ManagedDataLinkRecord.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using Rel = DataPathTopology::Relationship;
using R = DataTransferRecord;

namespace {
// Fixed so that the tests can spell out the reserved names that contain it. Its upper case
// matters: a name with the lower-case form is not recognized.
const char* op = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// A symlink migration that has not begun: the data is still active at its original place, no
// staging path is set, and the backup path is only reserved. Tests change single fields from here
// to leave that state.
R migration(const std::string& original, const std::string& destination) {
    R t;
    t.operationID = op;
    t.mode = R::Mode::symlink;
    t.direction = R::Direction::migrate;
    t.originalPath = t.activePath = original;
    t.destinationPath = destination;
    t.sourceIdentity = DataPathIdentity{1, 2, std::nullopt};
    // The backup lies beside the original: for /Users/u/Library/Foo the parent is
    // /Users/u/Library, and the name is made from Foo and the operation id.
    const std::string parent = journal_path::parentOfStandardized(original);
    t.backupPath = parent + "/" + R::migrationBackupName(journal_path::lastComponentOfStandardized(original), op);
    return t;
}
}  // namespace

TEST(DataPathTopology, RelatesPathsByComponentsAcrossTheirSpellings) {
    test::TempDir dir;
    ::mkdir((dir / "real").c_str(), 0700);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    // Gives the cases a link whose target is missing.
    ASSERT_EQ(::symlink("/nonexistent", (dir / "real/dangling").c_str()), 0);
    // Whole components are compared, so /ab is a sibling of /a and not inside it. Upper and lower
    // case stay distinct, while the two encodings of an accent are one name. Links are resolved as
    // far as the path exists and the rest is appended, which makes alias/not/yet and real/not/yet
    // the same. A link without a target is not followed, so a path below it has nothing to do with
    // /nonexistent.
    struct Case {
        std::string a, b;
        Rel expected;
    } cases[] = {
        {"/a/b", "/a/b/", Rel::same},
        {"/a/./b", "/a/c/../b", Rel::same},
        {"/a", "/a/b", Rel::ancestor},
        {"/a/b", "/a", Rel::descendant},
        {"/ab", "/a/b", Rel::disjoint},
        {"/ab", "/a", Rel::sibling},
        {"/", "/Users/tester", Rel::ancestor},
        {"/a/Data", "/a/data", Rel::sibling},
        {"/a/caf\xC3\xA9", "/a/cafe\xCC\x81", Rel::same},  // precomposed and decomposed accent
        {dir / "alias/not/yet", dir / "real/not/yet", Rel::same},
        {dir / "alias", dir / "real/child", Rel::ancestor},
        {dir / "real/dangling", dir / "real/dangling", Rel::same},
        {dir / "real/dangling/x", "/nonexistent/x", Rel::disjoint},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DataPathTopology::relationship(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Siblings share a parent but no content, so a transfer next to another one is no conflict.
    EXPECT_FALSE(DataPathTopology::overlaps(Rel::sibling));
    EXPECT_FALSE(DataPathTopology::overlaps(Rel::disjoint));
}

TEST(DataPathTopology, ConflictsComeInEntryOrderAndExemptionsNeedTheSameRoot) {
    using Origin = DataPathTopology::Origin;
    // The entries are deliberately given in another order than the one expected back. Four share a
    // path, so origin and then volume decide their order; the fifth lies elsewhere and must not be
    // reported.
    DataPathTopology topology({{"/data/x", Origin::transfer, std::string(op), std::nullopt},
                               {"/data/x", Origin::link, std::string(op), std::nullopt},
                               {"/data/x", Origin::retained, std::nullopt, std::string("V")},
                               {"/data/x", Origin::retained, std::nullopt, std::nullopt},
                               {"/elsewhere", Origin::mount, std::nullopt, std::nullopt}});
    auto conflicts = topology.conflicts("/data/x/inner", {});
    ASSERT_EQ(conflicts.size(), 4u);
    EXPECT_EQ(conflicts[0].entry.origin, Origin::link);
    EXPECT_EQ(conflicts[1].entry.volumeUUID, std::nullopt) << "no volume sorts before a volume";
    EXPECT_EQ(conflicts[3].entry.origin, Origin::transfer);
    // Describes the asked path as seen from the entry: /data/x/inner lies below /data/x.
    EXPECT_EQ(conflicts[0].relationship, Rel::descendant);
    EXPECT_TRUE(DataPathTopology().conflicts("/data", {}).empty());
    // The transfer and the link carry the operation id and drop out. The two retained entries
    // carry none, so they stay: 4 - 2 = 2.
    EXPECT_EQ(topology.conflicts("/data/x", {{op, "/data/x"}}).size(), 2u) << "the operation's own entries are exempt";
    EXPECT_EQ(topology.conflicts("/data/x/inner", {{op, "/data/x"}}).size(), 4u)
        << "an exemption for another root exempts nothing";
}

TEST(TransferPredicates, UnstartedShapesFollowTheReservedNames) {
    R t = migration("/Users/u/Library/Foo", "/Volumes/X/Foo");
    EXPECT_EQ(*t.backupPath, "/Users/u/Library/.moorwick-migration-backup-Foo-E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_TRUE(t.isUnstartedSymlinkMigration());
    // Only the last component differs, Bar instead of Foo.
    R renamed = migration("/Users/u/Library/Foo", "/Volumes/X/Bar");
    EXPECT_FALSE(renamed.isUnstartedSymlinkMigration()) << "the external folder keeps the folder's name";
    R trailing = t;
    // Refers to the same folder, but the predicate compares stored text and does not tidy it
    // first.
    trailing.originalPath = trailing.activePath = "/Users/u/Library/Foo/";
    EXPECT_FALSE(trailing.isUnstartedSymlinkMigration()) << "a path not stored standardized is never unstarted";
    R lower = t;
    // Lowers the whole path, operation id included; reserved names are compared exactly. The cast
    // to unsigned char is needed because tolower is undefined for negative values.
    for (auto& c : *lower.backupPath) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(lower.isUnstartedSymlinkMigration());

    // For a restore the roles turn round: the external copy is the active data and also the
    // backup, the destination is the folder's old place, and the staging folder lies beside that
    // destination.
    R restore = t;
    restore.direction = R::Direction::restore;
    restore.backupPath = restore.activePath = "/Volumes/X/Foo";
    restore.destinationPath = "/Users/u/Library/Foo";
    restore.backupIdentity = restore.sourceIdentity;
    restore.stagingPath = "/Users/u/Library/.moorwick-restore-E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    EXPECT_TRUE(restore.isUnstartedSymlinkRestore());
    // A known destination identity means that something already stands at the destination, so the
    // restore has started.
    restore.destinationIdentity = DataPathIdentity{1, 3, std::nullopt};
    EXPECT_FALSE(restore.isUnstartedSymlinkRestore());

    R mount;
    mount.mode = R::Mode::mount;
    mount.direction = R::Direction::restore;
    // In a mount restore the three paths are one, since the volume is mounted at the folder's own
    // place. The source is therefore identified by its volume alone, without device or inode.
    mount.originalPath = mount.activePath = mount.destinationPath = "/Users/u/Library/Foo";
    mount.backupPath = "/x";
    mount.stagingPath = "/y";
    mount.sourceIdentity = DataPathIdentity{std::nullopt, std::nullopt, std::string("V")};
    EXPECT_TRUE(mount.isUnstartedMountRestore());
    mount.phase = R::Phase::copying;
    EXPECT_FALSE(mount.isUnstartedMountRestore());
}

TEST(TransferPredicates, RecoverabilityAndCandidates) {
    R t = migration("/Users/u/Library/Foo", "/Volumes/X/Foo");
    // Mount mode is what makes the recovery record necessary in the first check; phase, baseline
    // and destination identity are already in place, so the record is all that is missing.
    t.mode = R::Mode::mount;
    t.phase = R::Phase::verified;
    t.baseline = plist::Data{1};
    t.destinationIdentity = DataPathIdentity{1, 3, std::nullopt};
    EXPECT_FALSE(t.isVerifiedSwitchRecoverable()) << "a volume migration needs the mount record to roll back to";
    t.recoveryMountRecord = ContainerMountRecord{};
    EXPECT_TRUE(t.isVerifiedSwitchRecoverable());
    // A recorded cleanup parent rules out the switch recovery although nothing else has changed.
    t.cleanupParentIdentity = DataPathIdentity{1, 4, std::nullopt};
    EXPECT_FALSE(t.isVerifiedSwitchRecoverable());
    t.cleanupParentIdentity.reset();
    t.phase = R::Phase::needsRecovery;
    // A finished rollback leaves nothing to recover, neither the switch nor the preparation.
    t.rollbackCompletedAt = plist::now();
    EXPECT_FALSE(t.isVerifiedSwitchRecoverable());
    EXPECT_FALSE(t.isPreparationRecoverable());

    // Copied from the record above, so it keeps mode, baseline and identities.
    R c = t;
    c.rollbackCompletedAt.reset();
    // The recorded attempt outweighs the early phase, and below, a flag of false holds even in the
    // later verified phase: the flag decides, not the phase.
    c.candidateActivationAttempted = true;
    c.phase = R::Phase::preparing;
    EXPECT_FALSE(c.hasNeverActivatedMigrationCandidate());
    c.candidateActivationAttempted = false;
    c.phase = R::Phase::verified;
    EXPECT_TRUE(c.hasNeverActivatedMigrationCandidate());
}

TEST(TransferPredicates, FollowingALocationNeedsThePredecessorsIdentity) {
    R p = migration("/Users/u/Library/Foo", "/Volumes/X/Foo");
    p.mode = R::Mode::mount;
    p.phase = R::Phase::awaitingUserVerification;
    // Lower case here and upper case in the restore below: the volume UUIDs still have to match.
    p.destinationIdentity = DataPathIdentity{std::nullopt, std::nullopt, std::string("abcd-ef")};
    // Starts as a copy so that all paths agree; only the operation, direction, phase and source
    // differ.
    R t = p;
    t.operationID = "11111111-1111-4111-8111-111111111111";
    t.direction = R::Direction::restore;
    t.phase = R::Phase::preparing;
    t.sourceIdentity = DataPathIdentity{std::nullopt, std::nullopt, std::string("ABCD-EF")};
    EXPECT_FALSE(t.followsLocation(p)) << "without a recorded predecessor nothing follows";
    t.priorOperationID = p.operationID;
    EXPECT_TRUE(t.followsLocation(p)) << "a volume restore follows the volume its migration created";
    // Once copying has begun, the restore no longer counts as following its predecessor's
    // location.
    t.phase = R::Phase::copying;
    EXPECT_FALSE(t.followsLocation(p));
}

TEST(TransferPredicates, ReservedAndLeftoverPaths) {
    R t = migration("/Users/u/Library/Foo", "/Volumes/X/Foo");
    t.stagingPath = "/Volumes/X/.stage";
    t.preparationPath = "/Volumes/X/.stage/Foo";
    auto entries = t.topologyEntries();
    ASSERT_EQ(entries.size(), 5u) << "a preparation inside the staging folder is covered by it";
    // Moved out of the staging folder, the preparation needs an entry of its own, hence six
    // instead of five.
    t.preparationPath = "/Volumes/X/.prep";
    EXPECT_EQ(t.topologyEntries().size(), 6u);
    EXPECT_TRUE(t.preparationQuarantinePaths().empty());
    // The quarantine name is reserved only when a removal baseline exists. It lies beside the
    // preparation path, so /Volumes/X/.prep leads to a name in /Volumes/X.
    t.preparationRemovalBaseline = plist::Data{1};
    EXPECT_EQ(t.preparationQuarantinePaths(),
              std::vector<std::string>{"/Volumes/X/.moorwick-deleting-E621E1F8-C36C-495A-93FC-0C247A3E6E5F"});
    // With the retained copy gone, of six entries only the original path stays reserved.
    t.retainedCopyRemovedAt = plist::now();
    EXPECT_TRUE(t.materialPaths().empty());
    ASSERT_EQ(t.topologyEntries().size(), 1u);
    EXPECT_EQ(t.topologyEntries()[0].path, t.originalPath);

    // The path /b occurs as original, destination and staging, and two more paths are handed in.
    // The result is sorted and names /b once.
    R m = migration("/b", "/b");
    m.backupPath.reset();
    m.stagingPath = "/b";
    auto material = DataTransferMaterial::fromTransfer(m, "kept", {"/a", "/c"});
    EXPECT_EQ(material.paths, (std::vector<std::string>{"/a", "/b", "/c"}));
    m.recoveryMountRecord = ContainerMountRecord{};
    m.recoveryMountRecord->volumeName = "Data";
    EXPECT_EQ(DataTransferMaterial::fromTransfer(m, "kept").volumeName, "Data");

    ManagedDataLinkRecord link{op, std::nullopt, "/same", "/same", DataPathIdentity{1, 2, std::nullopt}, "A",
                               std::nullopt, "t", plist::now()};
    // Both ends have the same path, yet each keeps its own entry; nothing is merged here as it is
    // in the material's paths.
    EXPECT_EQ(link.topologyEntries().size(), 2u);
}
