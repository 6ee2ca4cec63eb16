// A candidate volume that never became the folder's data, deleted on real
// volumes of the world: left at each stage of an interrupted migration, it
// goes with its staging mount point and the original stays whole; a volume the
// journal cannot prove to be this operation's alone, or that holds something
// else, stays; one the system mounted under /Volumes is detached first; and a
// removal killed at each of its steps, the drive's power cut after it, is
// finished by the next run.
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/ContainerVolumeMigratorInternals.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;

namespace {

// Reduces how `body` ended to one string, so a test can compare both the kind of failure and the
// path it names in a single check. A conflict over /a reads "conflict /a"; a safety failure of any
// other case reads "refused /a"; a different `Error` reads "other" with its domain and
// description. Anything that is not one of these two types passes through and fails the test by
// itself.
template <typename F>
std::string outcome(F&& body) {
    try {
        body();
    } catch (const DataOperationSafetyFailure& e) {
        using Case = DataOperationSafetyFailure::Case;
        return std::string(e.failureCase() == Case::conflict ? "conflict " : "refused ") + e.path();
    } catch (const Error& e) {
        return "other " + e.domain() + " " + localizedDescription(e);
    }
    return "done";
}

// Passes every command on and shows each to the test first: the candidate's
// unmount is attempted right after its only information query by device.
class WatchingRunner : public ShellCommandRunning {
public:
    // Called before the command is started, and the command waits for it to return. A hook can
    // therefore change the disk's state just ahead of a command, but a flag it sets on seeing
    // "unmount" is already true while that unmount is still to run. It may be left empty.
    std::function<void(const std::vector<std::string>&)> seen;
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           double timeout) override {
        if (seen) seen(arguments);
        return inner.run(executable, arguments, timeout);
    }
    // Both overloads must report to `seen`; otherwise a command that is given standard input would
    // slip past a test that waits for it.
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::string& standardInput, double timeout) override {
        if (seen) seen(arguments);
        return inner.run(executable, arguments, standardInput, timeout);
    }

private:
    ProcessCommandRunner inner;
};

class CandidateRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once, so `diskName` stays empty and `migrator` null.
        // GoogleTest still calls TearDown after a skip, which is why TearDown checks for it first.
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Candidate Disk", "256M");
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
        Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
        migrator = std::make_unique<Migrator>(c);
    }
    void TearDown() override {
        if (IsSkipped()) return;
        host({"policy", "volume-deletion", "delete"});
    }

    std::string folder(const std::string& name) { return dir / ("home/Library/Application Support/" + name); }

    // A folder whose migration was killed at `fault`: the journal's record of it.
    DataTransferRecord interruptedAt(const std::string& name, const std::string& fault) {
        // The folder name must be new within the test: mkdir reports a repeated one, and the
        // journal lookup below finds the record by this path alone.
        const std::string path = folder(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(4096, 'd'));
        // The nested folder and its file get tighter modes than the top level, so the later
        // comparison has differing permissions and more than one depth to check.
        EXPECT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
        writeFile(path + "/nested/deep.txt", "deep", 0600);
        // Must be taken before the migration starts. Later checks compare the folder with this
        // snapshot, and one taken afterwards would accept damage the migration had already done.
        originals[path] = scan(path);
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        // A false result means the migration was not killed at `fault`, so the state the test
        // wants was never reached. The check is non-fatal, because a function that returns a value
        // cannot use ASSERT.
        EXPECT_TRUE(killedAt(fault, [&] {
            migrator->migrate(item, "/Volumes/" + diskName, name, "com.example." + name, {}, std::nullopt);
        })) << fault;
        // The migration was cut short and hands nothing back, so its record is read from the
        // journal, as a later run would have to do.
        for (const auto& t : store.transfers())
            if (t.originalPath == path) return t;
        ADD_FAILURE() << "no journal record for " << path;
        return {};
    }

    // The mount point check matters by itself: a volume mounted over the original path would hide
    // the folder, and the comparison would then read the volume instead. `t` must come from
    // `interruptedAt`, since indexing `originals` with an unknown path would insert an empty
    // snapshot.
    void expectOriginalWhole(const DataTransferRecord& t) {
        EXPECT_FALSE(isMountPoint(t.originalPath));
        EXPECT_NO_THROW(SnapshotComparison::verifyUnchanged(t.originalPath, originals[t.originalPath],
                                                            TreeCopyProfile::strictData,
                                                            DataTransferVerification::sourceUnchanged));
    }
    // Needs a record that holds both UUIDs, as both are dereferenced unchecked. Where the journal
    // never received the volume's UUID, tests ask `disk` directly with the UUID they looked up by
    // name.
    bool volumePresent(const DataTransferRecord& t) {
        return disk->apfsVolumeIsPresent(*t.createdVolumeUUID, *t.volumeCreationContainerUUID);
    }
    void expectRemoved(const DataTransferRecord& t) {
        // A failed ASSERT leaves only this helper, not the test that called it; here it keeps
        // `volumePresent` from dereferencing a missing UUID.
        ASSERT_TRUE(t.createdVolumeUUID);
        EXPECT_FALSE(volumePresent(t)) << "the candidate volume is deleted";
        EXPECT_FALSE(exists(*t.stagingPath)) << "its staging mount point is gone";
        expectOriginalWhole(t);
    }

    // Declaration order counts: `store` builds its path from `dir`, so `dir` has to come first.
    // Members are destroyed in reverse, so `migrator`, which is configured with `store`, goes
    // before the store and the folder do.
    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::unique_ptr<Migrator> migrator;
    std::string diskName;
    // Keyed by the original folder's path, one snapshot for each `interruptedAt` call, so a test
    // can interrupt several migrations and check each against its own starting state.
    std::map<std::string, TreeCopySnapshot> originals;
};

}  // namespace

TEST_F(CandidateRemoval, ACandidateLeftAtEachStageGoesAndTheOriginalStaysWhole) {
    struct Stage {
        const char* fault;
        bool stagingMounted;
    };
    const std::vector<Stage> stages = {
        {"volume-migrate.volumeRecorded", false},  // not mounted, no staging folder yet
        {"volume-migrate.stagingMounted", true},   // mounted, no marker yet
        {"volume-migrate.copying", true},          // mounted with its marker
        {"volume-migrate.copied", true},           // holding the copy: the never-activated evidence
    };
    int n = 0;
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.fault);
        // Each stage gets a folder of its own, Stage1 to Stage4, so the earlier records left in
        // the journal do not match the lookup by path.
        const DataTransferRecord t = interruptedAt("Stage" + std::to_string(++n), stage.fault);
        ASSERT_TRUE(t.createdVolumeUUID);
        ASSERT_TRUE(volumePresent(t));
        // Proves the kill left the state listed in the table. Without it, a fault that moved
        // within the migration could turn the mounted stages into repeats of the unmounted one
        // unnoticed.
        EXPECT_EQ(isMountPoint(*t.stagingPath), stage.stagingMounted);
        EXPECT_EQ(outcome([&] {
                      ContainerVolumeMigrator::Rollback(migrator->volumes()).removeUnactivatedMigrationVolume(t);
                  }),
                  "done");
        expectRemoved(t);
        EXPECT_TRUE(store.transfer(t.operationID)) << "finishing the record is the caller's";
    }
}

TEST_F(CandidateRemoval, AVolumeWhoseUUIDNeverReachedTheJournalGoesOnlyWhenProvedThisCreation) {
    // Created, but its UUID never reached the journal: the one volume of the
    // recorded name in the recorded container, named by no record and empty,
    // is this creation's; anything less certain stays.
    enum class Doubt { none, mountedBySystem, holdsAFile, mountedHoldingAFile, namedByAnotherRecord, secondOfTheName };
    // The expected text is only the start of the outcome, as the path that follows is not
    // compared. "conflict" is matched against the first 8 characters of "conflict /some/path".
    const std::vector<std::pair<Doubt, std::string>> cases = {
        {Doubt::none, "done"},
        {Doubt::mountedBySystem, "done"},  // as after the drive came back
        {Doubt::holdsAFile, "conflict"},
        {Doubt::mountedHoldingAFile, "refused"},
        {Doubt::namedByAnotherRecord, "refused"},
        {Doubt::secondOfTheName, "refused"},
    };
    int n = 0;
    for (const auto& [doubt, expected] : cases) {
        // The trace shows `n` before it is raised on the next line, so a trace of 2 belongs to the
        // folder Unrecorded3, which is the `holdsAFile` case.
        SCOPED_TRACE(n);
        const DataTransferRecord t = interruptedAt("Unrecorded" + std::to_string(++n), "volume-migrate.created");
        ASSERT_FALSE(t.createdVolumeUUID);
        const std::vector<std::string> named = disk->apfsVolumesNamed(*t.volumeCreationName, *t.volumeCreationContainerUUID);
        // Exactly one match is the starting point for every case. The doubt is added only
        // afterwards, so a refusal can be put down to that doubt and not to a leftover volume of
        // the same name.
        ASSERT_EQ(named.size(), 1u);
        const std::string volume = named.front();
        std::string second;
        if (doubt == Doubt::mountedBySystem || doubt == Doubt::holdsAFile || doubt == Doubt::mountedHoldingAFile) {
            // Mounting by UUID without a mount point leaves the place to the system, which is how
            // the volume would appear after a reconnect. The assertion below pins that place to
            // /Volumes and the recorded name.
            disk->run({"mount", volume});
            const std::string root = *disk->volumeInfo(volume).mountPoint;
            ASSERT_EQ(root, "/Volumes/" + *t.volumeCreationName);
            if (doubt != Doubt::mountedBySystem) writeFile(root + "/kept.txt", "someone's");
            // Unmounted again, so this case differs from `none` only in what the volume contains,
            // which cannot be seen until it is mounted. `mountedHoldingAFile` stays mounted, and
            // the two expect different kinds of failure.
            if (doubt == Doubt::holdsAFile) disk->unmount(root, false);
        } else if (doubt == Doubt::namedByAnotherRecord) {
            // The journal file is replaced as a whole below, so every list is carried over first.
            // Dropping `transfers` would lose the record of the very migration under test.
            const ContainerMountStore::Inspection now = store.recordsForInspection();
            ContainerMountStore::Document d;
            d.schemaVersion = 13;
            d.mounts = now.mounts;
            d.cleanups = now.cleanups;
            d.transfers = now.transfers;
            d.managedLinks = now.managedLinks;
            d.remountInterventions = now.remountInterventions;
            d.preservedMaterials = now.preservedMaterials;
            // Starts as a copy of `t` and then gets its own ID and paths, so that the volume is
            // what the two records contend for. This is the fifth case, so `n` is 5 and the ID
            // ends in 000000000005, a full twelve digits.
            DataTransferRecord earlier = t;
            earlier.operationID = "9E9E9E9E-0000-4000-8000-00000000000" + std::to_string(n);
            earlier.originalPath = earlier.activePath = earlier.destinationPath = folder("Earlier" + std::to_string(n));
            earlier.stagingPath = earlier.preparationPath = dir / ("support/mounts/" + earlier.operationID);
            earlier.backupPath = folder(".earlier-backup");
            // `t` has no volume UUID of its own here, so the claim has to be set explicitly to the
            // volume that was found by name.
            earlier.createdVolumeUUID = volume;
            d.preservedMaterials.push_back(DataTransferMaterial::fromTransfer(earlier, "kept"));
            writeFile(store.filePath(), d.encoded().serialize(plist::Format::binary), 0600);
            // The rewritten journal must still validate; otherwise the removal might refuse
            // because of a broken journal, and the case would pass without testing the claim.
            ASSERT_FALSE(store.recordsForInspection().validationError);
        } else if (doubt == Doubt::secondOfTheName) {
            // The new volume is created through the container reference read from the first one,
            // so both share a container and a name. In another container it would not make the
            // recorded name ambiguous.
            const std::string device = disk->volumeInfo(volume).apfsContainerReference.value_or("");
            disk->createAPFSVolume(device, *t.volumeCreationName, std::nullopt);
        }
        const std::string result = outcome(
            [&] { ContainerVolumeMigrator::Rollback(migrator->volumes()).removeUnactivatedMigrationVolume(t); });
        EXPECT_EQ(result.substr(0, expected.size()), expected) << result;
        const bool proved = doubt == Doubt::none || doubt == Doubt::mountedBySystem;
        // Asked with the UUID found at the start, since `t` never held one. It must be absent in
        // the two proved cases and present in the other four.
        EXPECT_EQ(disk->apfsVolumeIsPresent(volume, *t.volumeCreationContainerUUID), !proved);
        if (proved) {
            // `t` is a copy from before the removal and still lacks the UUID, so adoption can be
            // seen only by reading the journal again.
            const auto adopted = store.transfer(t.operationID);
            ASSERT_TRUE(adopted);
            EXPECT_EQ(adopted->createdVolumeUUID, volume) << "journaled before it was removed";
            EXPECT_FALSE(exists(*t.stagingPath));
        }
        if (doubt == Doubt::mountedHoldingAFile) {
            EXPECT_EQ(readFile("/Volumes/" + *t.volumeCreationName + "/kept.txt"), "someone's");
            disk->unmount("/Volumes/" + *t.volumeCreationName, false);
        }
        // `holdsAFile` is left out on purpose: the test demands that its volume stays, but makes
        // no claim about whether its UUID was journaled before the file was found.
        if (doubt == Doubt::mountedHoldingAFile || doubt == Doubt::namedByAnotherRecord || doubt == Doubt::secondOfTheName)
            EXPECT_FALSE(store.transfer(t.operationID)->createdVolumeUUID) << "nothing adopted";
        expectOriginalWhole(t);
    }
}

TEST_F(CandidateRemoval, AVolumeItCannotProveItsOwnStays) {
    // Something besides the volume's own entries at its root.
    {
        const DataTransferRecord t = interruptedAt("Added", "volume-migrate.copying");
        // Written through the staging mount point, so the file lands on the candidate volume
        // itself, beside what the migration put there.
        writeFile(*t.stagingPath + "/added.txt", "not the migration's");
        EXPECT_EQ(outcome([&] {
                      ContainerVolumeMigrator::Rollback(migrator->volumes()).removeUnactivatedMigrationVolume(t);
                  }),
                  "conflict " + *t.stagingPath);
        EXPECT_TRUE(volumePresent(t));
        EXPECT_TRUE(isMountPoint(*t.stagingPath)) << "left where it was found";
        EXPECT_EQ(readFile(*t.stagingPath + "/added.txt"), "not the migration's");
        expectOriginalWhole(t);
    }
    // Another record of the journal claims the volume.
    {
        const DataTransferRecord t = interruptedAt("Claimed", "volume-migrate.copying");
        const ContainerMountStore::Inspection now = store.recordsForInspection();
        ContainerMountStore::Document d;
        d.schemaVersion = 13;
        d.mounts = now.mounts;
        d.cleanups = now.cleanups;
        d.transfers = now.transfers;
        d.managedLinks = now.managedLinks;
        d.remountInterventions = now.remountInterventions;
        // Here `t` already carries the volume's UUID, so the copy claims the same volume without a
        // further assignment. Only the ID and the paths are replaced, to make it a different
        // operation.
        DataTransferRecord earlier = t;
        earlier.operationID = "9E9E9E9E-0000-4000-8000-000000000009";
        earlier.originalPath = earlier.activePath = earlier.destinationPath = folder("Earlier");
        earlier.stagingPath = earlier.preparationPath = dir / "support/mounts/9E9E9E9E-0000-4000-8000-000000000009";
        earlier.backupPath = folder(".earlier-backup");
        d.preservedMaterials.push_back(DataTransferMaterial::fromTransfer(earlier, "kept"));
        writeFile(store.filePath(), d.encoded().serialize(plist::Format::binary), 0600);
        // As the file was written past the store, this shows that the store accepts it, so the
        // conflict below comes from the second claim.
        ASSERT_FALSE(store.recordsForInspection().validationError);
        EXPECT_EQ(outcome([&] {
                      ContainerVolumeMigrator::Rollback(migrator->volumes()).removeUnactivatedMigrationVolume(t);
                  }),
                  "conflict " + *t.stagingPath);
        EXPECT_TRUE(volumePresent(t));
        EXPECT_TRUE(isMountPoint(*t.stagingPath));
        expectOriginalWhole(t);
    }
}

TEST_F(CandidateRemoval, ACandidateTheSystemMountedUnderVolumesIsDetachedThenDeleted) {
    const DataTransferRecord t = interruptedAt("Automatic", "volume-migrate.copied");
    ASSERT_TRUE(t.recoveryMountRecord);
    // The volume is taken off its staging mount point and mounted again by UUID alone, which puts
    // it under /Volumes as the system would. The UUID check below makes sure that it is this
    // volume at that path, not another of the same name.
    disk->unmount(*t.stagingPath, false);
    disk->run({"mount", *t.createdVolumeUUID});
    const std::string automatic = "/Volumes/" + t.recoveryMountRecord->volumeName;
    ASSERT_EQ(DiskUtility::mountedVolumeUUID(automatic).value_or(""), *t.createdVolumeUUID);

    // Only a mount directly under the root and named as recorded is taken down.
    const std::string renamed = "/Volumes/Other";
    // The two paths each break one half of the rule: `renamed` is directly under /Volumes but has
    // the wrong name, while `deeper` has the recorded name one level too far down, inside the test
    // disk's own path.
    const std::string deeper = "/Volumes/" + diskName + "/" + t.recoveryMountRecord->volumeName;
    EXPECT_EQ(
        outcome([&] {
            ContainerVolumeMigrator::Rollback(migrator->volumes()).detachAutomaticallyMountedCandidate(t, renamed);
        }),
        "conflict " + renamed);
    EXPECT_EQ(outcome([&] {
                  ContainerVolumeMigrator::Rollback(migrator->volumes()).detachAutomaticallyMountedCandidate(t, deeper);
              }),
              "conflict " + deeper);
    EXPECT_TRUE(isMountPoint(automatic)) << "refusals leave the system's mount alone";

    // The same record now goes through the whole removal, which has to find the system's mount by
    // itself: no path is passed in.
    EXPECT_EQ(
        outcome([&] { ContainerVolumeMigrator::Rollback(migrator->volumes()).removeUnactivatedMigrationVolume(t); }),
        "done");
    EXPECT_FALSE(isMountPoint(automatic));
    expectRemoved(t);
}

TEST_F(CandidateRemoval, ARemovalKilledAtEachStepThenAPowerCutIsFinishedByTheNextRun) {
    const std::vector<const char*> steps = {
        "volume-candidate.parentRecorded", "volume-candidate.mountPointMade", "volume-candidate.mounted",
        "volume-candidate.checkpointed",
        "volume-candidate.unmounted",      "volume-candidate.deleted",
    };
    int n = 0;
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        // No staging folder yet: the removal passes every one of its steps.
        DataTransferRecord t = interruptedAt("Killed" + std::to_string(++n), "volume-migrate.volumeRecorded");
        ASSERT_TRUE(t.createdVolumeUUID);
        // With no parent identity recorded, the removal has to start from its first step. A record
        // from a later stage could skip the early steps, and their kill points would never be
        // reached.
        ASSERT_FALSE(t.stagingParentIdentity);
        ASSERT_TRUE(killedAt(
            step, [&] { ContainerVolumeMigrator::Rollback(migrator->volumes()).removeUnactivatedMigrationVolume(t); }));
        // The order is kill first, then the cut, so the next run meets a disk that has been
        // through both. Retrying before the cut would test only the death of the process.
        host({"disk", "power-cut", diskName});
        // Checked before the retry as well as after it, so damage is tied to the interrupted run
        // rather than to the one that finishes it.
        expectOriginalWhole(t);
        // The next run starts from what the journal holds now.
        t = *store.transfer(t.operationID);
        EXPECT_EQ(outcome([&] {
                      ContainerVolumeMigrator::Rollback(migrator->volumes()).removeUnactivatedMigrationVolume(t);
                  }),
                  "done");
        expectRemoved(t);
    }
}

TEST_F(CandidateRemoval, AnUnactivatedDestinationIsProvedWhereverTheVolumeIs) {
    using Internals = ContainerVolumeMigratorInternals;
    // Verified on its staging mount point, not yet switched.
    {
        // Not const, unlike the records in the removal tests: the check may fill in fields of the
        // caller's record, and the tests compare that record with the journal afterwards.
        DataTransferRecord t = interruptedAt("Verified", "volume-migrate.verified");
        ASSERT_TRUE(isMountPoint(*t.stagingPath));
        EXPECT_EQ(outcome([&] { Internals::requireUnactivatedMigrationDestination(*migrator, t); }), "done");
        // The record in memory and the one in the journal must agree after the call; a difference
        // would mean that one was updated without the other.
        EXPECT_EQ(store.transfer(t.operationID), t);
    }
    // Unmounted and its staging folder gone: made again, recorded, mounted, proved.
    {
        DataTransferRecord t = interruptedAt("Unmounted", "volume-migrate.switching");
        // Establishes that the staging folder is really gone, so the mount found there afterwards
        // must have needed a newly made folder.
        ASSERT_FALSE(exists(*t.stagingPath));
        EXPECT_EQ(outcome([&] { Internals::requireUnactivatedMigrationDestination(*migrator, t); }), "done");
        EXPECT_EQ(DiskUtility::mountedVolumeUUID(*t.stagingPath).value_or(""), *t.createdVolumeUUID)
            << "left mounted at its staging mount point for the caller";
        // Set on the caller's own `t`, not just in the journal, so the caller can go on with the
        // same record without reading it again.
        ASSERT_TRUE(t.candidateRemovalMountPointIdentity);
        EXPECT_EQ(store.transfer(t.operationID), t) << "the journal holds the recorded mount point";
        expectOriginalWhole(t);
    }
    // Mounted by the system elsewhere: proved where it is, and a candidate
    // not at its staging mount point is refused.
    {
        DataTransferRecord t = interruptedAt("Elsewhere", "volume-migrate.switching");
        // Mounted before the check runs, so the volume already has a place when the check looks
        // for it. The expected refusal names that place, not the staging path, and the mount must
        // survive it.
        disk->run({"mount", *t.createdVolumeUUID});
        const std::string automatic = "/Volumes/" + t.recoveryMountRecord->volumeName;
        ASSERT_TRUE(isMountPoint(automatic));
        EXPECT_EQ(outcome([&] { Internals::requireUnactivatedMigrationDestination(*migrator, t); }),
                  "refused " + automatic);
        EXPECT_TRUE(isMountPoint(automatic));
    }
}

TEST_F(CandidateRemoval, ADetachThatLeavesTheCandidateMountedAnywhereIsNoSuccess) {
    struct Case {
        const char* name;
        bool mountedElsewhere;  // else its mount point still reads as one
    } cases[] = {{"StillMounted", false}, {"MountedElsewhere", true}};
    // The two ways a detach can fail to detach are produced differently: StillMounted only
    // falsifies what `isMountPoint` answers, while MountedElsewhere really mounts the volume again
    // at a second folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DataTransferRecord t = interruptedAt(c.name, "volume-migrate.copied");
        disk->unmount(*t.stagingPath, false);
        disk->run({"mount", *t.createdVolumeUUID});
        const std::string automatic = "/Volumes/" + t.recoveryMountRecord->volumeName;
        ASSERT_TRUE(isMountPoint(automatic));
        const std::string elsewhere = dir / (std::string("elsewhere-") + c.name);
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);

        // The first command after the unmount finds the volume mounted again
        // at another place.
        bool unmountRan = false, remounted = false;
        auto runner = std::make_shared<WatchingRunner>();
        // `unmountRan` is set just before the unmount starts, so the new mount has to wait for the
        // following command, when the unmount has returned. `remounted` limits it to one time, as
        // later commands would otherwise try again.
        runner->seen = [&](const std::vector<std::string>& arguments) {
            if (!arguments.empty() && arguments[0] == "unmount") {
                unmountRan = true;
            } else if (c.mountedElsewhere && unmountRan && !remounted) {
                remounted = true;
                // Goes through the fixture's `disk`, which has a runner of its own. Sent through
                // the watched one, this command would enter the hook again.
                disk->run({"mount", "-mountPoint", elsewhere, *t.createdVolumeUUID});
            }
        };
        Migrator::Configuration config;
        config.disk = std::make_shared<DiskUtility>(runner, 180);
        config.store = &store;
        config.stagingMountRootPath = dir / "support/mounts";
        config.homeDirectory = dir / "home";
        // Before the unmount every answer is the real one, so the detach passes its earlier
        // checks. Afterwards, in the StillMounted case, only the `automatic` path is reported as
        // mounted regardless of its state; other paths are still read truly.
        config.isMountPoint = [&](const std::string& p) {
            return (!c.mountedElsewhere && unmountRan && p == automatic) || isMountPoint(p);
        };
        // Shares the fixture's store, so it works from the same journal as the interrupted
        // migration. Its hooks refer to locals of this iteration and must not be used after it
        // ends.
        Migrator watched(config);
        // A volume found elsewhere is a safety conflict, whereas a mount point that still reads as
        // one is the migrator's own unmount error. That text is built from the error itself, so
        // rewording the message does not break the test.
        const std::string expected =
            c.mountedElsewhere ? "conflict " + automatic
                               : "other " + std::string(Migrator::MigrationError::domain) + " " +
                                     localizedDescription(Migrator::MigrationError::unmountFailed(automatic, ""));
        EXPECT_EQ(
            outcome([&] {
                ContainerVolumeMigrator::Rollback(watched.volumes()).detachAutomaticallyMountedCandidate(t, automatic);
            }),
            expected);
        // Shows that the failure came after the unmount was sent. An earlier refusal could
        // otherwise give the conflict text without the case being tested.
        EXPECT_TRUE(unmountRan);
        if (c.mountedElsewhere) {
            EXPECT_EQ(DiskUtility::mountedVolumeUUID(elsewhere).value_or(""), *t.createdVolumeUUID);
            // The volume is mounted inside the test's temporary folder, so it is taken off before
            // that folder is cleaned up.
            disk->unmount(elsewhere, false);
        }
        expectOriginalWhole(t);
    }
}

TEST_F(CandidateRemoval, TheDetachIsRefusedWhenTheDataInUseChangedRightBeforeTheUnmount) {
    const DataTransferRecord t = interruptedAt("Watched", "volume-migrate.copied");
    disk->unmount(*t.stagingPath, false);
    disk->run({"mount", *t.createdVolumeUUID});
    const std::string automatic = "/Volumes/" + t.recoveryMountRecord->volumeName;
    ASSERT_TRUE(isMountPoint(automatic));

    // From the unmount attempt on, the original folder reads as a mount point.
    bool attempting = false;
    auto runner = std::make_shared<WatchingRunner>();
    runner->seen = [&](const std::vector<std::string>& arguments) {
        // Matches an information query whose third argument starts with "disk": "disk4s1" sets the
        // flag, while a query by UUID or by a /Volumes path does not. The timing rests on the
        // detach making this query by device just before its unmount, so a change to those queries
        // moves the moment tested here.
        if (arguments.size() == 3 && arguments[0] == "info" && arguments[2].rfind("disk", 0) == 0) attempting = true;
    };
    Migrator::Configuration c;
    c.disk = std::make_shared<DiskUtility>(runner, 180);
    c.store = &store;
    c.stagingMountRootPath = dir / "support/mounts";
    c.homeDirectory = dir / "home";
    c.isMountPoint = [&](const std::string& p) {
        const bool real = isMountPoint(p);
        // Inverts the true answer for the original folder only. It is a plain folder, so false
        // becomes true once `attempting` is set, as if something had been mounted over the data in
        // use between the first checks and the unmount.
        return attempting && p == t.originalPath ? !real : real;
    };
    Migrator watched(c);
    // The conflict must name the original folder, not the candidate's mount: what changed is the
    // data in use, and that alone has to stop the unmount.
    EXPECT_EQ(
        outcome([&] {
            ContainerVolumeMigrator::Rollback(watched.volumes()).detachAutomaticallyMountedCandidate(t, automatic);
        }),
        "conflict " + t.originalPath);
    EXPECT_TRUE(attempting) << "refused at the attempt itself";
    EXPECT_TRUE(isMountPoint(automatic)) << "the candidate stays where the system put it";
    expectOriginalWhole(t);
}
