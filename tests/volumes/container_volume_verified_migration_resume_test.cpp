// A volume migration whose copy was verified is finished from the journal
// after an interruption: from each state a kill of the forward migration
// leaves, and after a kill at each durable step of the resume itself, the
// next resume ends with the volume over the folder, the journal committed and
// the original whole beside it.
#include "tests/volumes/VerifiedResumeFixture.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;

TEST_F(VerifiedResume, AMigrationIsFinishedFromWhereverItsSwitchStopped) {
    struct Case {
        const char* forwardFault;  // where the forward migration died
        const char* way;
    };
    const std::vector<Case> cases = {
        {"volume-migrate.verified", "the whole switch from the staging mount point"},
        {"volume-migrate.switching", "the whole switch, the volume mounted at staging first"},
        {"volume-migrate.movedAside", "the original found at the backup, its identity recorded"},
        {"volume-migrate.activating", "the volume brought to the folder after the recorded move"},
        {"volume-migrate.mounted", "only the commit: the volume is over the folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        std::string path;
        TreeCopySnapshot before;
        const DataTransferRecord t = migrationKilledAt(c.forwardFault, path, before);
        ASSERT_NO_THROW(resumeVerified(*migrator, t.operationID));
        expectMigrationFinished(path, t.operationID, before);
    }
}

namespace {

// Where the forward migration died, then where its resume died.
struct ResumeKill {
    const char* forwardFault;
    const char* resumeFault;
};

const ResumeKill resumeKills[] = {
    {"volume-migrate.switching", "volume-resume-migrate.stagingMounted"},
    {"volume-migrate.verified", "volume-resume-migrate.switching"},
    {"volume-migrate.verified", "volume-resume-migrate.stagingUnmounted"},
    {"volume-migrate.movedAside", "volume-resume-migrate.stagingUnmounted"},
    {"volume-migrate.verified", "volume-resume-migrate.movedAside"},
    {"volume-migrate.verified", "volume-resume-migrate.backupRecorded"},
    {"volume-migrate.verified", "volume-resume-migrate.activating"},
    {"volume-migrate.verified", "volume-resume-migrate.mountedAtEntry"},
    {"volume-migrate.verified", "volume-resume-migrate.committed"},
    {"volume-migrate.activating", "volume-resume-migrate.activating"},
    {"volume-migrate.activating", "volume-resume-migrate.mountedAtEntry"},
    {"volume-migrate.mounted", "volume-resume-migrate.entryConfirmed"},
};

// One pair of kills per case, each in a world of its own: a migration and
// two resumes per pair do not all fit in one test's time on a loaded machine.
class MigrationResumeKilled : public VerifiedResume, public ::testing::WithParamInterface<ResumeKill> {};

}  // namespace

TEST_P(MigrationResumeKilled, IsFinishedByTheNextResume) {
    const ResumeKill& c = GetParam();
    std::string path;
    TreeCopySnapshot before;
    const DataTransferRecord t = migrationKilledAt(c.forwardFault, path, before);
    ASSERT_TRUE(killedAt(c.resumeFault, [&] {
        try {
            resumeVerified(*migrator, t.operationID);
        } catch (...) {
            ::_exit(3);
        }
    }));
    // Wherever it died, the original is whole at one of its two places.
    const bool movedAside = exists(*t.backupPath);
    expectSameTree(movedAside ? *t.backupPath : path, before, "the original after the kill");
    // A committed switch goes to its cleanup, not to another resume.
    if (!store.transfer(t.operationID)->isDataSwitchComplete()) {
        ASSERT_NO_THROW(resumeVerified(*migrator, t.operationID));
    }
    expectMigrationFinished(path, t.operationID, before);
}

INSTANTIATE_TEST_SUITE_P(AKillAtEachStepOfAMigrationResume, MigrationResumeKilled, ::testing::ValuesIn(resumeKills),
                         [](const ::testing::TestParamInfo<ResumeKill>& info) {
                             return std::string(info.param.forwardFault).substr(sizeof("volume-migrate.") - 1) + "_then_" +
                                    std::string(info.param.resumeFault).substr(sizeof("volume-resume-migrate.") - 1);
                         });

TEST_F(VerifiedResume, AfterAPowerCutTheVolumeIsTakenFromWhereTheSystemMountedIt) {
    // The drive comes back with the volume at its own automatic mount point:
    // the resume unmounts it there before anything else moves.
    for (const bool killedThere : {false, true}) {
        SCOPED_TRACE(killedThere ? "killed right after that unmount" : "in one go");
        std::string path;
        TreeCopySnapshot before;
        const DataTransferRecord t = migrationKilledAt("volume-migrate.verified", path, before);
        host({"disk", "power-cut", diskName});
        const auto info = disk->volumeInfo(*t.createdVolumeUUID);
        ASSERT_TRUE(info.mountPoint && !info.mountPoint->empty());
        ASSERT_TRUE(DiskUtility::pathsMatch(*info.mountPoint, "/Volumes/" + t.recoveryMountRecord->volumeName))
            << *info.mountPoint;
        if (killedThere) {
            ASSERT_TRUE(killedAt("volume-resume-migrate.automaticUnmounted", [&] {
                try {
                    resumeVerified(*migrator, t.operationID);
                } catch (...) {
                    ::_exit(3);
                }
            }));
            expectSameTree(path, before, "the original stays in place");
        }
        ASSERT_NO_THROW(resumeVerified(*migrator, t.operationID));
        expectMigrationFinished(path, t.operationID, before);
    }
}
