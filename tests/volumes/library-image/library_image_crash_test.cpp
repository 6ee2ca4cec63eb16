// The library image's mount and unmount killed at each step that changed the
// disks, then the drive's power cut: the next call finishes the work from
// where the disks are, the pause written before a detach is never lost, and
// every file the image held before is there when it is mounted again.
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

void writeDurably(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
}

struct Phase {
    const char* step;
    bool unmounting;
};

class LibraryImageCrash : public ::testing::TestWithParam<Phase> {};

}  // namespace

TEST_P(LibraryImageCrash, TheNextCallFinishesAndAPowerCutLosesNothingThatWasKept) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world with disks";
    const Phase phase = GetParam();
    const std::string driveName = std::string("Crash ") + phase.step;
    const std::string drive = attachWorldDisk(driveName, "256M");
    auto runner = std::make_shared<RecordingRunner>();
    AppLibraryImageService service = worldService(runner);
    TempDir state;
    const DiskEjectionPauseStore pauses(state / DiskEjectionPauseStore::fileName);

    const auto created = service.create(drive, "Kept", 1);
    const auto first = service.mount(created);
    writeDurably("/Volumes/Kept/kept.txt", "kept\n");

    if (phase.unmounting) {
        ASSERT_TRUE(killedAt(phase.step, [&] { service.unmount(first.record, pauses); })) << phase.step;
        EXPECT_EQ(pauses.snapshot().images.size(), 1u) << "the pause came before the detach";
        // The user's request again: it ends what the killed one began.
        service.unmount(first.record, pauses);
        EXPECT_EQ(attachedImageCount(), 0);
    } else {
        service.unmount(first.record, pauses);
        pauses.resumeImage(first.record);
        ASSERT_TRUE(killedAt(phase.step, [&] { service.mount(first.record); })) << phase.step;
        EXPECT_EQ(attachedImageCount(), 1) << "the killed mount left its attachment";
        // A mount goes on from the attachment it finds.
        const auto again = service.mount(first.record);
        EXPECT_EQ(again.libraryPath, "/Volumes/Kept");
        EXPECT_EQ(again.record.volumeUUID, first.record.volumeUUID);
    }

    // The drive loses power: attached or not, the image is gone with it.
    worldHost({"disk", "power-cut", driveName});
    EXPECT_EQ(attachedImageCount(), 0);
    if (phase.unmounting) {
        EXPECT_EQ(pauses.snapshot().images.size(), 1u) << "the pause outlives the power cut";
        EXPECT_TRUE(pauses.snapshot().blocksImage(first.record));
    }
    const auto back = service.mount(first.record);
    EXPECT_EQ(back.libraryPath, "/Volumes/Kept");
    EXPECT_EQ(readFile("/Volumes/Kept/kept.txt"), "kept\n");
    worldHost({"disk", "detach", driveName});
}

INSTANTIATE_TEST_SUITE_P(EachStepThatChangesTheDisks, LibraryImageCrash,
                         ::testing::Values(Phase{"library-image.mount.attached", false},
                                           Phase{"library-image.mount.mounted", false},
                                           Phase{"library-image.unmount.paused", true},
                                           Phase{"library-image.unmount.detached", true}),
                         [](const ::testing::TestParamInfo<Phase>& info) {
                             std::string name = info.param.step;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(LibraryImageRecoveryCrash, ARecoveryKilledAfterItsMountAndThenThePowerCutIsFinishedByTheNextPass) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world with disks";
    const std::string drive = attachWorldDisk("Crash Recovery", "256M");
    auto runner = std::make_shared<RecordingRunner>();
    AppLibraryImageService service = worldService(runner);
    TempDir dir;
    UserDefaults defaults(dir / "defaults.plist");
    namespace recovery = moorwick::AppLibraryImageRecovery;
    // A fresh record, selected before its first mount: nothing of its volume known yet.
    const auto created = service.create(drive, "Kept", 1);
    recovery::save(created, defaults);
    defaults.set(recovery::selectedFolderKey, plist::Value(created.libraryFolder()));

    for (const char* step : {"library-image.mount.attached", "library-image.mount.mounted"}) {
        ASSERT_TRUE(killedAt(step, [&] { recovery::recoverSelected(defaults, service, *runner, {}); })) << step;
        EXPECT_EQ(recovery::loadRecord(defaults), created) << step << ": nothing saved before the mount ended";
        worldHost({"disk", "power-cut", "Crash Recovery"});
        EXPECT_EQ(attachedImageCount(), 0) << step;
    }
    recovery::recoverSelected(defaults, service, *runner, {});
    const auto saved = recovery::loadRecord(defaults);
    ASSERT_TRUE(saved && saved->volumeUUID);
    EXPECT_EQ(saved->libraryPath, "/Volumes/Kept");
    EXPECT_EQ(volume_facts::volumeUUID("/Volumes/Kept"), saved->volumeUUID);
    worldHost({"disk", "detach", "Crash Recovery"});
}
