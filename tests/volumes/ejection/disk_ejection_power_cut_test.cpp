// An ejection killed after its pause was written, and after the Finder was
// asked, then the home folder's power cut: the pause is never lost, so
// nothing remounts the drive behind the user, and asking again by the
// pause's id finishes what the killed request began.
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"
#include "volumes/ejection/DiskEjectionService.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

bool mounted(const std::string& path) { return DiskUtility::mountedVolumePath(path + "/") == path; }

struct Phase {
    const char* step;
    bool ejected;  // the Finder had ejected the drive when the process died
};

class EjectionKilled : public ::testing::TestWithParam<Phase> {};

}  // namespace

TEST_P(EjectionKilled, ThePauseOutlivesTheKillAndThePowerCutAndARetryFinishes) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world with disks";
    if (const auto why = homePowerCutUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const Phase phase = GetParam();
    const std::string name = std::string("Killed Eject ") + (phase.ejected ? "After" : "Before");
    const std::string volume = attachPhysicalWorldDisk(name, "128M");
    // The pause file lies in the home folder, whose power is cut.
    const std::string support = std::string(std::getenv("HOME")) + "/Ejection State " + (phase.ejected ? "B" : "A");
    ASSERT_EQ(shell("mkdir -p '" + support + "'"), 0);
    ContainerMountStore store(support + "/container-mounts.plist");
    DiskEjectionService::Configuration c;
    c.store = &store;
    c.selectedImage = [] { return std::nullopt; };
    c.imageService = worldService(std::make_shared<RecordingRunner>());
    const DiskEjectionService ejection(std::move(c));

    ASSERT_TRUE(killedAt(phase.step, [&] { ejection.request(volume, std::nullopt); })) << phase.step;
    EXPECT_EQ(mounted(volume), !phase.ejected);
    ASSERT_EQ(ejection.pauses.snapshot().pauses.size(), 1u) << "the pause came before the Finder";

    ASSERT_EQ(cutHomePower(), "");
    const auto kept = ejection.pauses.snapshot();
    ASSERT_EQ(kept.pauses.size(), 1u) << "the pause outlives the power cut";
    EXPECT_TRUE(kept.blocks({}, {volume + "/Apps"}, std::nullopt));

    if (!phase.ejected) {
        // Asked again, the same drive goes.
        const auto done = ejection.request(std::nullopt, kept.pauses[0].id);
        EXPECT_EQ(done.pause, kept.pauses[0]);
        EXPECT_FALSE(mounted(volume));
    }
    attachPhysicalWorldDisk(name, "");
    EXPECT_TRUE(ejection.pauses.reconcile(ejection.inventory()).pauses.empty()) << "plugged in again, it is free";
    detachWorldDisk(name);
}

INSTANTIATE_TEST_SUITE_P(EachStepOfTheRequest, EjectionKilled,
                         ::testing::Values(Phase{"disk-ejection.paused", false},
                                           Phase{"disk-ejection.requested", true}),
                         [](const ::testing::TestParamInfo<Phase>& info) {
                             return std::string(info.param.ejected ? "AfterTheFinder" : "BeforeTheFinder");
                         });
