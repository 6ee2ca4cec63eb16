// A volume restore whose copy was verified is finished from the journal
// after an interruption: from each state a kill of the forward restore leaves
// (the volume over the folder, at its private mount point, unmounted; the
// copy staged or already in place), and after a kill at each durable step of
// the resume itself, the next resume ends with the copy in the folder's
// place, the volume unmounted and kept, the journal at its end.
#include "tests/volumes/VerifiedResumeFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace moorwick;
using namespace moorwick::test;

TEST_F(VerifiedResume, ARestoreIsFinishedFromWhereverItsSwitchStopped) {
    struct Case {
        const char* forwardFault;
        bool fromRecovery;
        bool unmountRecovery;  // a reboot took the private mount away
        const char* way;
    };
    const std::vector<Case> cases = {
        {"volume-restore.verified", false, false, "the volume still over the folder"},
        {"volume-restore.verified", true, false, "the volume at the private recovery mount point"},
        {"volume-restore.verified", true, true, "the volume not mounted: mounted privately first"},
        {"volume-restore.switching", false, false, "the switch begun in the journal"},
        {"volume-restore.placeCleared", false, false, "the volume unmounted, the folder's place cleared"},
        {"volume-restore.moved", false, false, "only the journal: the copy is already the folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        std::string path;
        const DataTransferRecord t = restoreKilledAt(c.forwardFault, c.fromRecovery, path);
        if (c.unmountRecovery) {
            ASSERT_TRUE(isMountPoint(*t.backupPath));
            disk->unmount(*t.backupPath, false);
        }
        ASSERT_NO_THROW(resumeVerified(*migrator, t.operationID));
        expectRestoreFinished(path, t.operationID);
    }
}

namespace {

// Where the forward restore died (and where its volume was then), then
// where its resume died.
struct ResumeKill {
    const char* forwardFault;
    bool fromRecovery;
    bool unmountRecovery;
    const char* resumeFault;
};

const ResumeKill resumeKills[] = {
    {"volume-restore.verified", true, true, "volume-resume-restore.recoveryMounted"},
    {"volume-restore.verified", false, false, "volume-resume-restore.sourceUnmounted"},
    {"volume-restore.verified", true, false, "volume-resume-restore.sourceReadOnly"},
    {"volume-restore.verified", false, false, "volume-resume-restore.switching"},
    {"volume-restore.verified", false, false, "volume-resume-restore.unmounted"},
    {"volume-restore.verified", true, false, "volume-resume-restore.placeCleared"},
    {"volume-restore.verified", false, false, "volume-resume-restore.moved"},
    {"volume-restore.verified", false, false, "volume-resume-restore.finalized"},
    {"volume-restore.moved", false, false, "volume-resume-restore.switching"},
};

// One pair of kills per case, each in a world of its own: a restore and two
// resumes per pair do not all fit in one test's time on a loaded machine.
class RestoreResumeKilled : public VerifiedResume, public ::testing::WithParamInterface<ResumeKill> {};

}  // namespace

TEST_P(RestoreResumeKilled, IsFinishedByTheNextResume) {
    const ResumeKill& c = GetParam();
    std::string path;
    const DataTransferRecord t = restoreKilledAt(c.forwardFault, c.fromRecovery, path);
    if (c.unmountRecovery) disk->unmount(*t.backupPath, false);
    const TreeCopySnapshot baseline = baselineOf(t);
    ASSERT_TRUE(killedAt(c.resumeFault, [&] {
        try {
            resumeVerified(*migrator, t.operationID);
        } catch (...) {
            ::_exit(3);
        }
    }));
    // One complete local copy exists at all times: staged or in place.
    expectCopyOf(exists(*t.stagingPath) ? *t.stagingPath : path, baseline, "the local copy after the kill");
    if (!store.transfer(t.operationID)->isDataSwitchComplete()) {
        ASSERT_NO_THROW(resumeVerified(*migrator, t.operationID));
    }
    expectRestoreFinished(path, t.operationID);
}

INSTANTIATE_TEST_SUITE_P(AKillAtEachStepOfARestoreResume, RestoreResumeKilled, ::testing::ValuesIn(resumeKills),
                         [](const ::testing::TestParamInfo<ResumeKill>& info) {
                             return std::string(info.param.forwardFault).substr(sizeof("volume-restore.") - 1) + "_then_" +
                                    std::string(info.param.resumeFault).substr(sizeof("volume-resume-restore.") - 1);
                         });

// A write into the volume after the resume's last check of it would be left
// on the retained volume alone, missing from the restored folder: by then
// the volume is mounted so that nothing can write to it.
TEST_F(VerifiedResume, NothingWritesIntoTheVolumeBetweenTheRestoresLastCheckAndItsSwitch) {
    std::string path;
    const DataTransferRecord t = restoreKilledAt("volume-restore.verified", false, path);
    ASSERT_TRUE(isMountPoint(path));
    bool written = false;
    const auto status = appendWhilePausedAt(
        "volume-resume-restore.sourceChecked", [&] { resumeVerified(*migrator, t.operationID); },
        path + "/data.txt", written);
    ASSERT_TRUE(status) << "never stopped there";
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(written) << "the volume could still be written after its last check";
    const std::string data = readFile(path + "/data.txt");
    if (written) EXPECT_EQ(data.substr(data.size() - 7), "changed") << "the write is missing from the restored folder";
    expectRestoreFinished(path, t.operationID);
}

// A change the read-only check finds refuses the resume and leaves the
// volume over the folder writable again, the change on it.
TEST_F(VerifiedResume, AChangeFoundOnceTheVolumeIsReadOnlyLeavesItWritableWithTheChange) {
    std::string path;
    const DataTransferRecord t = restoreKilledAt("volume-restore.verified", false, path);
    // The killed restore left its volume read-only: its recorded options
    // put back, as the recovery does, it is writable again.
    ASSERT_TRUE(t.originalSourceMountFlags);
    ASSERT_EQ(errorText([&] {
                  migrator->volumes().restoreOriginalMountOptions(path, t.sourceIdentity.volumeUUID.value_or(""),
                                                                  *t.originalSourceMountFlags);
              }),
              "");
    const auto status = exitAfterPauseAt(
        "volume-resume-restore.sourceProvenWritable",
        [&] {
            try {
                resumeVerified(*migrator, t.operationID);
            } catch (...) {
                ::_exit(1);
            }
        },
        [&] { std::ofstream(path + "/data.txt", std::ios::binary | std::ios::app) << "changed"; });
    ASSERT_TRUE(status) << "never stopped there";
    EXPECT_EQ(*status, 1) << "the resume went on without the change";
    EXPECT_EQ(DiskUtility::mountedVolumeUUID(path).value_or(""), t.sourceIdentity.volumeUUID.value_or("-"));
    const std::string data = readFile(path + "/data.txt");
    EXPECT_EQ(data.substr(data.size() - 7), "changed") << "the change is not in use";
    std::ofstream after(path + "/after.txt");
    after << "written";
    after.close();
    EXPECT_FALSE(after.fail()) << "the volume over the folder was left read-only";
    EXPECT_FALSE(store.transfer(t.operationID)->isDataSwitchComplete());
}

TEST_F(VerifiedResume, AfterAPowerCutTheRestoreTakesTheVolumeFromWhereTheSystemMountedIt) {
    std::string path;
    const DataTransferRecord t = restoreKilledAt("volume-restore.verified", true, path);
    host({"disk", "power-cut", diskName});
    const auto info = disk->volumeInfo(*t.sourceIdentity.volumeUUID);
    ASSERT_TRUE(info.mountPoint && !info.mountPoint->empty());
    ASSERT_TRUE(DiskUtility::pathsMatch(*info.mountPoint, "/Volumes/" + t.recoveryMountRecord->volumeName))
        << *info.mountPoint;
    ASSERT_NO_THROW(resumeVerified(*migrator, t.operationID));
    expectRestoreFinished(path, t.operationID, false);
    EXPECT_FALSE(isMountPoint(*t.backupPath));
}
