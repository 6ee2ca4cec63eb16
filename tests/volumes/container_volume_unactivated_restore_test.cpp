// A restore's local copy that never became the folder's data, removed on real
// volumes of the world once the volume is back over the folder: removed
// against its snapshot whether it was complete or partial, refused (and kept
// whole) when something was added to it, and a removal killed at its
// checkpoint or halfway is finished by the next run; a copy's root stopped
// before it was recorded goes only while empty; the volume's data is whole
// throughout.
#include "core/fs/TreeCopyError.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/VolumeTestSupport.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Migrator = ContainerVolumeMigrator;

namespace {

// Turns the way a removal ended into text the tests can compare. Handlers are tried in order, so
// the two expected failures are named before the general Error. A safety failure keeps its path,
// which lets a test check that the right folder was refused. The "other" text matches no
// expectation, so an unexpected Error fails the comparison and shows its domain and description.
template <typename F>
std::string outcome(F&& body) {
    try {
        body();
    } catch (const DataOperationSafetyFailure& e) {
        return "refused " + e.path();
    } catch (const TreeCopyError&) {
        return "not the copy";
    } catch (const Error& e) {
        return "other " + e.domain() + " " + localizedDescription(e);
    }
    return "removed";
}

// Holds one disk, journal and migrator for a whole test, while path, volumeUUID and onVolume
// describe only the latest interrupted restore. The expect helpers read those fields, so they have
// to run before the next call of interruptedRestore overwrites them.
class UnactivatedRestoreCopy : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = worldDiskUnavailable()) GTEST_SKIP() << *why;
        diskName = attachNumberedWorldDisk("Restore Copy Disk", "512M");
        ASSERT_NO_FATAL_FAILURE(makeMigratorFolders(dir.path()));
        Migrator::Configuration c = worldMigratorConfiguration(disk, store, dir.path());
        migrator = std::make_unique<Migrator>(c);
    }
    // Google Test calls this even after SetUp skipped, when no disk was attached, so a skipped
    // test must return before it reaches the host.
    void TearDown() override {
        if (IsSkipped()) return;
        host({"policy", "volume-deletion", "delete"});
    }

    // A folder on its own volume whose restore, reading it where it is
    // mounted over the folder, was killed at `fault`.
    DataTransferRecord interruptedRestore(const std::string& name, const std::string& fault) {
        path = dir / ("home/Library/Application Support/" + name);
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
        writeFile(path + "/data.txt", std::string(8192, 'd'));
        EXPECT_EQ(::mkdir((path + "/nested").c_str(), 0700), 0);
        writeFile(path + "/nested/deep.txt", "deep", 0600);
        writeFile(path + "/nested/more.txt", "more", 0600);
        DataDirItem item;
        item.path = path;
        item.type = DataDirType::applicationSupport;
        const auto moved = migrator->migrate(item, "/Volumes/" + diskName, name, "com.example." + name, {}, std::nullopt);
        // Taken from the migration's own journal entry before the restore starts, so later checks
        // compare the volume with what was moved onto it and not with anything the restore or the
        // removal left.
        onVolume = baselineOf(*store.transfer(moved.operationID));
        volumeUUID = moved.record.volumeUUID;
        // A restore that throws before it reaches the fault exits at once with 3; otherwise the
        // exception could unwind into the rest of the test.
        EXPECT_TRUE(killedAt(fault, [&] {
            try {
                migrator->restoreRetainingOriginal(moved.record, 0, {}, std::nullopt);
            } catch (...) {
                ::_exit(3);
            }
        })) << fault;
        // Path alone is not enough: the migration of the same folder is journaled too, as its
        // baseline was just read from there. Direction tells the two apart, and the path separates
        // this restore from those of earlier cases in the same test.
        for (const auto& t : store.transfers())
            if (t.direction == DataTransferRecord::Direction::restore && t.originalPath == path) return t;
        ADD_FAILURE() << "no restore journaled for " << path;
        return {};
    }

    // The data in use: the volume, still over the folder, whole.
    void expectVolumeWhole() {
        // An unmounted folder yields an empty string here and fails as a mismatch. The mount is
        // checked as well as the tree, because a plain local folder with the same files would
        // satisfy the comparison below.
        EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), volumeUUID);
        EXPECT_NO_THROW(SnapshotComparison::verifyCopy(path, onVolume, TreeCopyProfile::strictData,
                                                       DataTransferVerification::copyResult));
    }
    // A removal first renames the copy to a hidden name beside the folder, so a missing staging
    // path alone could also mean a removal stopped halfway. Both names have to be gone.
    void expectCopyGone(const DataTransferRecord& t) {
        EXPECT_FALSE(exists(*t.stagingPath));
        EXPECT_TRUE(listedNamesStartingWith(path_components::parent(path), ".moorwick-deleting-").empty());
    }

    // Members are built in this order: the store's path lies inside dir, so dir must come first,
    // and the migrator, declared after the disk and store it uses, is destroyed before them.
    TempDir dir;
    std::shared_ptr<DiskUtility> disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    ContainerMountStore store{dir / "support/container-mounts.plist"};
    std::unique_ptr<Migrator> migrator;
    std::string diskName;
    std::string path;
    std::string volumeUUID;
    TreeCopySnapshot onVolume;
};

}  // namespace

TEST_F(UnactivatedRestoreCopy, RemovedAgainstItsSnapshotAndKeptWhenAFileWasAdded) {
    struct Case {
        const char* what;
        const char* fault;
        bool addFile;
        // Compared with outcome() as it stands, except "refused", to which the staging path is
        // added first.
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a verified copy", "volume-restore.verified", false, "removed"},
        {"a copy not yet verified, proved a part of the volume's data", "volume-restore.copied", false, "removed"},
        {"a copy just begun", "volume-restore.destinationClaimed", false, "removed"},
        {"a copy's root made but not yet recorded", "treecopy.root-created", false, "removed"},
        {"the same root with a file put into it", "treecopy.root-created", true, "refused"},
        {"a verified copy with a file added", "volume-restore.verified", true, "not the copy"},
        {"an unverified copy with a file added", "volume-restore.copied", true, "not the copy"},
        {"another folder in the copy's place", "volume-restore.verified", false, "refused"},
    };
    // Numbers the folders Copy1, Copy2 and so on, so each case has its own path and journal
    // entries although all share one disk and store.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DataTransferRecord t = interruptedRestore("Copy" + std::to_string(++n), c.fault);
        ASSERT_TRUE(t.stagingPath);
        ASSERT_TRUE(exists(*t.stagingPath));
        if (c.addFile) writeFile(*t.stagingPath + "/added.txt", "the user's");
        // An unrecorded root is removed only as the empty folder it was made as.
        const bool unrecordedRoot = std::string(c.fault) == "treecopy.root-created";
        // Marks the case that swaps the folder: "refused" without an added file. The unrecorded
        // root with a file is refused too, but its addFile is true, so it keeps its own folder.
        const bool replaced = c.expected == "refused" && !c.addFile;
        if (replaced) {
            ASSERT_EQ(::rename(t.stagingPath->c_str(), (path + ".aside").c_str()), 0);
            ASSERT_EQ(::mkdir(t.stagingPath->c_str(), 0700), 0);
            writeFile(*t.stagingPath + "/data.txt", std::string(8192, 'd'));
        }
        EXPECT_EQ(
            outcome([&] { ContainerVolumeMigrator::Rollback(migrator->volumes()).removeUnactivatedRestoreCopy(t); }),
            c.expected == "refused" ? "refused " + *t.stagingPath : c.expected);
        expectVolumeWhole();
        if (c.expected == "removed") {
            expectCopyGone(t);
            // Removing the copy does not retire the restore: its record must still be in the
            // journal, now with the baseline the removal worked from.
            const auto after = store.transfer(t.operationID);
            ASSERT_TRUE(after);
            if (!unrecordedRoot)
                EXPECT_TRUE(after->preparationRemovalBaseline) << "the removal was journaled before it began";
        } else {
            if (c.addFile) EXPECT_EQ(readFile(*t.stagingPath + "/added.txt"), "the user's");
            // An unrecorded root was stopped while still empty, so it has no data.txt to look for;
            // its only file is the added one.
            if (!unrecordedRoot) EXPECT_TRUE(exists(*t.stagingPath + "/data.txt")) << "nothing removed";
            if (replaced) EXPECT_TRUE(exists(path + ".aside/data.txt"));
            // Compares the whole record, so a refusal that had already stored a removal baseline,
            // or changed any other compared field, would fail here.
            EXPECT_EQ(store.transfer(t.operationID), t) << "nothing recorded";
        }
    }
}

TEST_F(UnactivatedRestoreCopy, ARemovalKilledAtItsCheckpointOrHalfwayIsFinishedByTheNextRun) {
    // The first step stops once the removal baseline is journaled, the second once the copy has
    // its removal name. retainedRemovalPath has to find the copy in both states, so the rest of
    // the loop need not know which name it bears.
    const std::vector<const char*> steps = {"volume-restore-copy.checkpointed", "treecopy.removal.renamed"};
    int n = 0;
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        const DataTransferRecord t = interruptedRestore("Killed" + std::to_string(++n), "volume-restore.verified");
        ASSERT_TRUE(killedAt(
            step, [&] { ContainerVolumeMigrator::Rollback(migrator->volumes()).removeUnactivatedRestoreCopy(t); }));
        const auto checkpointed = store.transfer(t.operationID);
        ASSERT_TRUE(checkpointed && checkpointed->preparationRemovalBaseline);
        EXPECT_TRUE(TreeCopySession::retainedRemovalPath(*t.stagingPath, t.operationID)) << "the copy is still there";
        expectVolumeWhole();

        // A file slipped into the half-removed copy keeps it from going.
        const std::string remainder = *TreeCopySession::retainedRemovalPath(*t.stagingPath, t.operationID);
        // The journaled baseline does not list late.txt, so the resumed removal must stop with
        // "not the copy" and leave the file. It is unlinked afterwards because the last run can
        // succeed only on a remainder that holds nothing foreign.
        writeFile(remainder + "/late.txt", "late");
        EXPECT_EQ(
            outcome([&] {
                ContainerVolumeMigrator::Rollback(migrator->volumes()).removeUnactivatedRestoreCopy(*checkpointed);
            }),
            "not the copy");
        EXPECT_EQ(readFile(remainder + "/late.txt"), "late");
        ASSERT_EQ(::unlink((remainder + "/late.txt").c_str()), 0);

        // Reads the record again instead of reusing checkpointed, as a later run would, so the
        // removal is finished from what the journal holds after the failed attempt.
        EXPECT_EQ(outcome([&] {
                      ContainerVolumeMigrator::Rollback(migrator->volumes())
                          .removeUnactivatedRestoreCopy(*store.transfer(t.operationID));
                  }),
                  "removed");
        expectCopyGone(t);
        expectVolumeWhole();
    }
}
