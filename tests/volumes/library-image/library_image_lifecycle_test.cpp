// The library image on real world disks: created with either disk image tool,
// mounted at its folder in /Volumes, taken offline with its remounting
// paused, and brought back with everything on it; and what is refused before
// anything is attached, and what a failed mount takes back.
#include "core/l10n/Localization.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;
using Service = AppLibraryImageService;

namespace {

// Gives the text a user would see, which lets a test tell refusals apart by their wording. The
// fallback text matches none of the expected messages, so a step that wrongly succeeds fails the
// comparison.
std::string failureText(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& e) {
        return localizedDescription(e);
    }
    return "no failure";
}

// Gives each test a fresh external drive with an Images folder, and a service whose disk commands
// are recorded. Taking the drive away afterwards also takes the images a test left attached.
class LibraryImageLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world with disks";
        // Static, so the count goes on from test to test: Image Drive 1, then Image Drive 2. No
        // test meets the name of an earlier drive.
        static int drives = 0;
        driveName = "Image Drive " + std::to_string(++drives);
        drive = attachWorldDisk(driveName, "256M");
        ASSERT_EQ(shell("mkdir '" + drive + "/Images'"), 0);
    }
    // Runs after a skipped SetUp too, when driveName is still empty; hence the check for an empty
    // name. "Apps" is the second drive one of the tests attaches. In the others that detach may
    // fail, so its output is dropped.
    void TearDown() override {
        // The drive goes with every image on it, as a pulled cable takes them.
        for (const auto& name : {driveName, std::string("Apps")})
            if (!name.empty()) shell("\"$MOORWICK_HOST\" disk detach '" + name + "' >/dev/null 2>&1");
        // One test switches the world to hdiutil. The policy outlives that test, so it is put back
        // here for the next one.
        if (worldCanAttachDisks()) worldHost({"policy", "disk-image-tool", "diskutil"});
    }
    std::string driveName;
    // Must stay above service: members are initialized in the order of their declaration, and
    // service is built from this runner.
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    Service service = worldService(runner);
    std::string drive;
};

}  // namespace

TEST_F(LibraryImageLifecycle, EitherToolCreatesADetachedImageWhoseLocationIsCaptured) {
    for (const std::string tool : {"diskutil", "hdiutil"}) {
        worldHost({"policy", "disk-image-tool", tool});
        runner->clear();
        // The tool is part of the name because both images are created in the same folder, where a
        // second one of the same name would be refused.
        const std::string name = "Apps " + tool;
        const auto record = service.create(drive + "/Images", name, 1);
        // The size of 1 GiB reaches diskutil in bytes, 1024 × 1024 × 1024 = 1073741824, and
        // hdiutil as 1g.
        EXPECT_TRUE(runner->ran(tool == "diskutil" ? "/usr/sbin/diskutil image create blank --plist --format UDSB --size 1073741824 --fs APFS --volumeName " + name
                                                   : "/usr/bin/hdiutil create -size 1g -type SPARSEBUNDLE -fs APFS -volname " + name))
            << tool;
        EXPECT_EQ(record.imagePath, drive + "/Images/" + name + ".sparsebundle");
        EXPECT_EQ(record.mountPath, "/Volumes/" + name);
        EXPECT_EQ(record.backingVolumeUUID, volume_facts::volumeUUID(drive));
        // The path is kept relative to the drive. Together with the drive's UUID it still
        // identifies the image if the drive is mounted under another name.
        EXPECT_EQ(record.imageRelativePath, "Images/" + name + ".sparsebundle");
        // The volume UUID and the library path become known with the first mount, so both are
        // empty here.
        EXPECT_FALSE(record.volumeUUID);
        EXPECT_FALSE(record.libraryPath);
        EXPECT_EQ(attachedImageCount(), 0) << tool << ": creation leaves the image detached";
    }
}

TEST_F(LibraryImageLifecycle, CreationRefusesBadPlacesAndNamesBeforeAnyToolRuns) {
    TempDir internal;
    // The target does not exist, so the name counts as taken because of the link itself.
    ASSERT_EQ(::symlink((drive + "/nowhere").c_str(), (drive + "/Images/Taken.sparsebundle").c_str()), 0);
    ASSERT_EQ(shell("mkdir '" + drive + "/Images/Old.sparsebundle'"), 0);
    struct Case {
        const char* name;
        std::string folder, image;
        std::string expected;
    } cases[] = {
        {"a folder on the internal disk", internal.path(), "Apps", localized("请选择已挂载的外部存储或 SMB 共享目录。")},
        {"a folder that does not exist: the child's failure", drive + "/Missing", "Apps", localized("无法打开文件。")},
        {"a dangling link of the name", drive + "/Images", "Taken", localized("该位置已有同名文件，请更换名称或打开已有映像。")},
        {"an image of the name", drive + "/Images", "Old", localized("该位置已有同名文件，请更换名称或打开已有映像。")},
        {"a name with a slash", drive + "/Images", "A/B", localized("请输入有效的磁盘名称和 1–65536 GiB 的最大容量。")},
    };
    for (const auto& c : cases) {
        runner->clear();
        EXPECT_EQ(failureText([&] { service.create(c.folder, c.image, 1); }), c.expected) << c.name;
        // Shows that the refusal came before any disk command, so nothing has to be cleaned up.
        EXPECT_TRUE(runner->lines().empty()) << c.name << ": no disk tool ran";
    }
}

TEST_F(LibraryImageLifecycle, AnImageIsMountedTakenOfflineWithItsPauseAndBroughtBackWithItsFiles) {
    const auto created = service.create(drive + "/Images", "Apps", 1);
    const auto mounted = service.mount(created);
    EXPECT_EQ(mounted.libraryPath, "/Volumes/Apps");
    EXPECT_EQ(mounted.record.mountPath, "/Volumes/Apps");
    EXPECT_EQ(mounted.record.libraryPath, "/Volumes/Apps");
    ASSERT_TRUE(mounted.record.volumeUUID);
    EXPECT_EQ(volume_facts::volumeUUID("/Volumes/Apps"), mounted.record.volumeUUID);
    EXPECT_EQ(mounted.record.backingVolumeUUID, created.backingVolumeUUID);
    // The sync writes the file out to the image before it is detached, so the last check does not
    // depend on cached data.
    ASSERT_EQ(shell("mkdir -p /Volumes/Apps/Tool.app/Contents && echo payload > /Volumes/Apps/Tool.app/Contents/file && sync -f /Volumes/Apps"), 0);

    // Mounted already: nothing is attached or mounted again.
    runner->clear();
    const auto again = service.mount(mounted.record);
    EXPECT_EQ(again.record, mounted.record);
    EXPECT_FALSE(runner->ran("/usr/bin/hdiutil attach") || runner->ran("/usr/sbin/diskutil image attach") ||
                 runner->ran("/usr/sbin/diskutil mount"));

    // Offline: paused first, then detached.
    TempDir state;
    DiskEjectionPauseStore pauses(state / DiskEjectionPauseStore::fileName);
    service.unmount(mounted.record, pauses);
    EXPECT_EQ(attachedImageCount(), 0);
    const auto snapshot = pauses.snapshot();
    ASSERT_EQ(snapshot.images.size(), 1u);
    EXPECT_EQ(snapshot.images.front().imagePath, created.imagePath);
    // The pause holds the volume and its mount path besides the image path, so remounting can be
    // recognised by any of the three.
    EXPECT_TRUE(snapshot.images.front().volumeUUIDs.count(*mounted.record.volumeUUID));
    EXPECT_TRUE(snapshot.images.front().mountPaths.count("/Volumes/Apps"));
    EXPECT_TRUE(snapshot.blocksImage(mounted.record));
    // Offline again: nothing to detach, the pause stays.
    service.unmount(mounted.record, pauses);
    EXPECT_EQ(pauses.snapshot().images.size(), 1u);

    // Back at its folder with what it held.
    const auto back = service.mount(mounted.record);
    // Mount is given no pause store, so a pause does not stop this direct call.
    EXPECT_EQ(back.libraryPath, "/Volumes/Apps");
    EXPECT_EQ(back.record.volumeUUID, mounted.record.volumeUUID);
    EXPECT_EQ(readFile("/Volumes/Apps/Tool.app/Contents/file"), "payload\n");
}

TEST_F(LibraryImageLifecycle, AMountThatCannotProveItsVolumeDetachesWhatItAttached) {
    const auto created = service.create(drive + "/Images", "Apps", 1);
    auto wrongVolume = created;
    // A freshly created record has no UUID. This one names a volume that is not in the image,
    // which shows up only after attaching.
    wrongVolume.volumeUUID = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(failureText([&] { service.mount(wrongVolume); }), localized("映像操作未完成，已有文件会保留。"));
    EXPECT_EQ(lastLoggedCheck(), "214");
    EXPECT_EQ(attachedImageCount(), 0) << "the attachment of the failed call was taken back";

    // Attached before the call: a failure leaves it as it was.
    ASSERT_EQ(shell("hdiutil attach -nomount '" + created.imagePath + "' >/dev/null"), 0);
    EXPECT_EQ(failureText([&] { service.mount(wrongVolume); }), localized("映像操作未完成，已有文件会保留。"));
    EXPECT_EQ(attachedImageCount(), 1);

    // Its folder mounted elsewhere while the record names its library: 108.
    const auto mounted = service.mount(created);
    auto elsewhere = mounted.record;
    elsewhere.libraryPath = "/Volumes/Other";
    EXPECT_EQ(failureText([&] { service.mount(elsewhere); }), localized("映像操作未完成，已有文件会保留。"));
    // The user sees the same text as for the wrong volume, so the logged check number is what
    // tells the two failures apart.
    EXPECT_EQ(lastLoggedCheck(), "108");
    EXPECT_EQ(volume_facts::volumeUUID("/Volumes/Apps"), mounted.record.volumeUUID) << "left mounted";
}

TEST_F(LibraryImageLifecycle, ATakenMountPointOrAnInvalidRecordStopsTheMountBeforeAnyAttach) {
    const auto created = service.create(drive + "/Images", "Apps", 1);
    attachWorldDisk("Apps", "64M");  // its volume takes /Volumes/Apps
    runner->clear();
    EXPECT_EQ(failureText([&] { service.mount(created); }),
              localizedFormat("映像挂载位置已被占用，请在 Finder 中检查后重试。\n\n%@", {"/Volumes/Apps"}));
    EXPECT_FALSE(runner->ran("/usr/bin/hdiutil attach") || runner->ran("/usr/sbin/diskutil image attach"));
    EXPECT_EQ(attachedImageCount(), 0);

    // The target must be a plain folder directly below /Volumes. Refused are a slash at the end, a
    // deeper folder, another way of writing the root, and a path with ".." that really means
    // /Apps.
    for (const std::string target : {"/Volumes/Apps/", "/Volumes/X/Apps", "/private/Volumes/Apps", "/Volumes/../Apps"}) {
        auto bad = created;
        bad.mountPath = target;
        runner->clear();
        EXPECT_EQ(failureText([&] { service.mount(bad); }), localized("映像记录无效，请重新打开映像。")) << target;
        EXPECT_FALSE(runner->ran("/usr/bin/hdiutil attach") || runner->ran("/usr/sbin/diskutil image attach")) << target;
    }
}
