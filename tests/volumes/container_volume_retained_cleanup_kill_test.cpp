// A retained copy's removal killed at each of its durable steps, and for the
// old volume a power cut of the external disk right after the kill: the next
// run finishes it. Nothing of the live data is lost, and the retained copy is
// either still recorded or removed, never half-removed and forgotten.
#include "tests/support/PowerCut.hpp"
#include "tests/volumes/RetainedCleanupFixture.hpp"

using namespace moorwick;
using namespace moorwick::test;

namespace {

class RetainedCleanupKill : public RetainedCleanupWorld {
protected:
    bool killedIn(const std::string& fault, const std::string& operationID) {
        return killedAt(fault, [&] {
            try {
                ContainerVolumeMigrator::RetainedCleanup(makeMigrator()->volumes())
                    .performRetainedTransferCleanup(operationID);
            } catch (...) {
                ::_exit(3);
            }
        });
    }
};

}  // namespace

TEST_F(RetainedCleanupKill, AKillAtEachStepOfTheKeptFolderRemovalThenASecondRunFinishes) {
    // The first file of a removal goes under a temporary name inside the folder.
    enum class Kept { whole, partlyRemoved, gone };
    struct Step {
        const char* fault;
        bool deletionRecorded;  // the journal holds the parent's identity
        Kept kept;
        bool closed;
    };
    const std::vector<Step> steps = {
        {"volume-cleanup.folderRequested", false, Kept::whole, false},
        {"volume-cleanup.folderDeletionBegun", true, Kept::whole, false},
        {"treecopy.removal.renamed", true, Kept::partlyRemoved, false},
        {"volume-cleanup.folderRemoved", true, Kept::gone, false},
        {"volume-cleanup.recordClosed", true, Kept::gone, true},
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.fault);
        const Moved moved = migrated("Kept" + std::to_string(++n));
        const std::string kept = *store.transfer(moved.operationID)->backupPath;
        const std::string removing = path_components::appending(path_components::parent(kept),
                                                                ".moorwick-deleting-" + moved.operationID);

        ASSERT_TRUE(killedIn(step.fault, moved.operationID));
        expectLiveData(moved);
        EXPECT_EQ(closed(moved.operationID), step.closed);
        if (!step.closed) {
            const auto record = store.transfer(moved.operationID);
            EXPECT_EQ(record->phase, DataTransferRecord::Phase::cleanupRequested);
            EXPECT_EQ(record->cleanupParentIdentity.has_value(), step.deletionRecorded);
            EXPECT_TRUE(record->baseline) << "still recorded with its snapshot";
        }
        EXPECT_EQ(exists(kept), step.kept != Kept::gone);
        EXPECT_FALSE(exists(removing));

        ContainerVolumeMigrator::RetainedCleanup(makeMigrator()->volumes())
            .performRetainedTransferCleanup(moved.operationID);
        EXPECT_FALSE(exists(kept));
        EXPECT_FALSE(exists(removing));
        EXPECT_TRUE(closed(moved.operationID));
        expectLiveData(moved);
    }
}

namespace {

struct VolumeRemovalStep {
    const char* fault;
    bool deletionRecorded;  // the journal holds the parent and the container
    bool volumePresent;
    bool closed;
};

const VolumeRemovalStep volumeRemovalSteps[] = {
    {"volume-cleanup.automaticMountDetached", false, true, false},
    {"volume-cleanup.volumeMounted", false, true, false},
    {"volume-cleanup.volumeRequested", false, true, false},
    {"volume-cleanup.volumeDeletionBegun", true, true, false},
    {"volume-cleanup.volumeUnmounted", true, true, false},
    {"volume-delete.commandRun", true, false, false},
    {"volume-cleanup.volumeDeleted", true, false, false},
    {"volume-cleanup.recordClosed", true, false, true},
};

// One step per case, each in a world of its own: a restore, a kill and a
// power cut per step do not all fit in one test's time on a loaded machine.
class VolumeRemovalKilled : public RetainedCleanupKill, public ::testing::WithParamInterface<VolumeRemovalStep> {};

}  // namespace

TEST_P(VolumeRemovalKilled, ThenAPowerCutThenASecondRunFinishes) {
    const VolumeRemovalStep& step = GetParam();
    const Moved moved = restored("Volume");
    // The system's own mount under /Volumes is taken down first.
    if (std::string(step.fault) == "volume-cleanup.automaticMountDetached") disk->run({"mount", moved.volumeUUID});

    ASSERT_TRUE(killedIn(step.fault, moved.operationID));
    host({"disk", "power-cut", diskName});
    expectLiveData(moved);
    EXPECT_EQ(volumePresent(moved.volumeUUID), step.volumePresent);
    EXPECT_EQ(closed(moved.operationID), step.closed) << "a deleted volume stays recorded until it is closed";
    if (!step.closed) {
        const auto record = store.transfer(moved.operationID);
        EXPECT_EQ(record->cleanupVolumeContainerUUID.has_value(), step.deletionRecorded);
        EXPECT_EQ(record->cleanupParentIdentity.has_value(), step.deletionRecorded);
    }

    ContainerVolumeMigrator::RetainedCleanup(makeMigrator()->volumes())
        .performRetainedTransferCleanup(moved.operationID);
    EXPECT_FALSE(volumePresent(moved.volumeUUID));
    EXPECT_TRUE(closed(moved.operationID));
    expectLiveData(moved);
}

INSTANTIATE_TEST_SUITE_P(AKillAtEachStepOfTheVolumeRemoval, VolumeRemovalKilled, ::testing::ValuesIn(volumeRemovalSteps),
                         [](const ::testing::TestParamInfo<VolumeRemovalStep>& info) {
                             const std::string fault = info.param.fault;
                             return fault.substr(fault.rfind('.') + 1);
                         });

TEST_F(RetainedCleanupKill, WithItsDrivePulledAnInterruptedVolumeRemovalStaysRecordedUntilTheDriveIsBack) {
    struct Step {
        const char* fault;
        bool volumeDeleted;
    };
    const std::vector<Step> steps = {
        {"volume-cleanup.volumeDeletionBegun", false},
        {"volume-cleanup.volumeDeleted", true},
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.fault);
        const Moved moved = restored("Pulled" + std::to_string(++n));
        ASSERT_TRUE(killedIn(step.fault, moved.operationID));
        const DataTransferRecord interrupted = *store.transfer(moved.operationID);
        host({"disk", "detach", diskName});

        // Gone from sight is not gone: nothing proves the volume left its container.
        EXPECT_NE(errorText([&] {
                      ContainerVolumeMigrator::RetainedCleanup(makeMigrator()->volumes())
                          .performRetainedTransferCleanup(moved.operationID);
                  }),
                  "");
        EXPECT_EQ(store.transfer(moved.operationID), interrupted);
        expectLiveData(moved);

        host({"disk", "attach", diskName});
        EXPECT_EQ(volumePresent(moved.volumeUUID), !step.volumeDeleted);
        ContainerVolumeMigrator::RetainedCleanup(makeMigrator()->volumes())
            .performRetainedTransferCleanup(moved.operationID);
        EXPECT_FALSE(volumePresent(moved.volumeUUID));
        EXPECT_TRUE(closed(moved.operationID));
        expectLiveData(moved);
    }
}
