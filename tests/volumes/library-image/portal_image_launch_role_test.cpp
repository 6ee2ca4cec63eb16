// The --prepare-image-launch role as a stub's launcher starts it: the
// program installed in the user's Applications folder, a library image on a
// real drive of the world, and a stub that names both.
#include "core/locks/OperationLock.hpp"
#include "platform/system/UserPaths.hpp"
#include "tests/support/InstalledProgram.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"
#include "volumes/library-image/PortalImageLaunchPreparation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace moorwick;
using namespace moorwick::test;
using Preparation = moorwick::library_image::PortalImageLaunchPreparation;

namespace {

// A log that does not exist yet reads as an empty string, since a stream that failed to open is at
// its end at once; a snapshot taken before the first run is therefore still a valid `before` for
// logSince.
std::string programLog() {
    std::ifstream in(user_paths::applicationSupport() + "/Moorwick_Log.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the log gained since `before` (the whole log when it was rotated).
std::string logSince(const std::string& before) {
    const std::string now = programLog();
    // With `before` "ab" and a log of "abcd" this gives "cd". A log now shorter than `before`, or
    // starting differently, fails the prefix comparison and is returned whole.
    return now.compare(0, before.size(), before) == 0 ? now.substr(before.size()) : now;
}

// Each test starts with the image mounted and a stub that names it, then changes one of these
// before calling role(). The role runs as a separate process, so tests see its work only through
// its exit status, the mount state and the log file.
class LaunchRole : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp with driveName still empty. TearDown runs even so, and takes the
        // empty name as the sign that there is nothing to undo.
        if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world with disks";
        // Static, so the number outlives the fixture, which is built anew for each test: the first
        // gets "Role Drive 1" and "Role Apps 1", the next "Role Drive 2" and "Role Apps 2".
        static int count = 0;
        driveName = "Role Drive " + std::to_string(++count);
        const std::string drive = attachWorldDisk(driveName, "256M");
        record = service.mount(service.create(drive, "Role Apps " + std::to_string(count), 1)).record;
        target = record.libraryFolder() + "/Notes.app";
        ASSERT_EQ(shell("mkdir -p '" + target + "/Contents'"), 0);
        // The program as the user installs it.
        helper = installedProgram(MOORWICK_PROGRAM, user_paths::home() + "/Applications");
        installed = bundleOf(helper);
        writeStub(record);
    }
    void TearDown() override {
        if (driveName.empty()) return;
        // The image lies on the drive, so it is detached before the drive goes.
        detachImage();
        detachWorldDisk(driveName);
        shell("rm -rf '" + installed + "'");
    }

    // Replaces the whole stub, so a test may call it again to change what the stub names. Without
    // an image the record key is left out altogether; with an empty `real` the stub points at the
    // application inside the image.
    void writeStub(const std::optional<LibraryImageRecord>& image, const std::string& real = "") {
        plist::Dictionary info{{"CFBundleExecutable", "launcher"},
                               {"CFBundleIdentifier", "com.example.notes.moorwick.stub"},
                               {"MoorwickTargetBundleIdentifier", "com.example.notes"},
                               {Preparation::helperPathKey, helper}};
        if (image) {
            const std::string encoded = image->encoded();
            info[Preparation::imageRecordKey] = plist::Data(encoded.begin(), encoded.end());
        }
        shell("rm -rf '" + stub + "' && mkdir -p '" + stub + "/Contents/Resources'");
        writeFile(stub + "/Contents/Info.plist", plist::Value(info).serialize(plist::Format::xml));
        writeFile(stub + "/Contents/Resources/real_app_path.txt", (real.empty() ? target : real) + "\n");
    }
    // Taken away as the system would, without a pause: the machine restarted,
    // or the user ejected the image's volume in the Finder.
    void detachImage() {
        // Does nothing when the image has no devices, so TearDown may call this after a test has
        // already detached it.
        if (const auto devices = service.imageDevices(record.imagePath))
            service.detachOwnedImage(record.imagePath, *devices);
    }
    // Attached devices alone are not enough: the application must also be reachable at the path
    // the stub gives.
    bool imageMounted() const { return service.imageDevices(record.imagePath).has_value() && exists(target); }
    static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

    int role(const std::vector<std::string>& arguments) {
        // This local runner hides the fixture's recording one, so the role's start is not among
        // the commands recorded for `service`.
        ProcessCommandRunner runner;
        std::vector<std::string> all{Preparation::roleSwitch};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runner.run(helper, all, 120).status;
    }

    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    // Members are initialized in the order they are declared: `service` needs `runner` before it,
    // and `stub` needs `dir`.
    AppLibraryImageService service = worldService(runner);
    TempDir dir;
    std::string stub = dir / "Notes.app";
    std::string driveName, installed, helper, target;
    LibraryImageRecord record;
};

}  // namespace

TEST_F(LaunchRole, TheRoleTakesExactlyOneStubAndLeavesOtherCommandLinesAlone) {
    const std::string before = programLog();
    EXPECT_EQ(role({}), 1);
    EXPECT_EQ(role({stub, stub}), 1);
    EXPECT_EQ(logSince(before).find("启动应用前接回映像失败"), std::string::npos) << "nothing is logged";
    // Called in the test's own process: false means the command line was not the role's, so the
    // program would go on as usual.
    EXPECT_FALSE(Preparation::runIfRequested({"Moorwick"}));
    EXPECT_FALSE(Preparation::runIfRequested({"Moorwick", "--inspect-library-image", stub}));
}

TEST_F(LaunchRole, ADetachedImageIsMountedAgainAndAMountedOneGoesAheadWithoutTheLock) {
    detachImage();
    ASSERT_FALSE(imageMounted());
    EXPECT_EQ(role({stub}), 0);
    EXPECT_TRUE(imageMounted()) << "the application is where its stub says";

    // Prepared already: no wait for an operation another process holds.
    OperationLock held(OperationLock::defaultFilePath(), [] {});
    // The lock is held by the test's process while the role runs in another, so exit status 0
    // below shows that the role did not need it.
    ASSERT_TRUE(held.tryAcquire());
    const std::string before = programLog();
    EXPECT_EQ(role({stub}), 0);
    EXPECT_NE(logSince(before).find("启动准备：映像及数据已就绪，跳过操作锁"), std::string::npos);

    // Not prepared and the lock held: refused after five seconds, with the reason.
    detachImage();
    // A fresh snapshot keeps the "ready" entry of the previous run out of what is searched next.
    const std::string waited = programLog();
    EXPECT_EQ(role({stub}), 1);
    const std::string entry = logSince(waited);
    EXPECT_NE(entry.find("启动准备未取得操作锁，映像或数据尚未就绪"), std::string::npos) << entry;
    EXPECT_NE(entry.find("reason: globalLockBusy"), std::string::npos) << entry;
    EXPECT_NE(entry.find("waited_seconds: 5"), std::string::npos) << entry;
    EXPECT_FALSE(imageMounted());
}

TEST_F(LaunchRole, ATargetOutsideEveryImageNeedsNothingAndAPausedImageIsNotMounted) {
    // Nothing in an image: answered at once, the lock not even asked for.
    OperationLock held(OperationLock::defaultFilePath(), [] {});
    ASSERT_TRUE(held.tryAcquire());
    // This target is never created; the role is asked only about a path outside the image, with no
    // image record in the stub. Status 2 sets that answer apart from success (0) and refusal (1).
    writeStub(std::nullopt, dir / "Elsewhere/Notes.app");
    EXPECT_EQ(role({stub}), 2);
    // Released before the paused case: with the image unmounted, a held lock would also end the
    // role with 1 and hide whether the pause was the cause.
    held.release();

    // The user took the image away from the sidebar: its pause holds.
    writeStub(record);
    // Unlike detachImage, this goes through the pause store kept beside the journal, the same one
    // that resumeImage clears below.
    service.unmount(record, DiskEjectionPauseStore::besideJournal(ContainerMountStore::shared().filePath()));
    EXPECT_EQ(role({stub}), 1);
    EXPECT_FALSE(imageMounted());
    DiskEjectionPauseStore::besideJournal(ContainerMountStore::shared().filePath()).resumeImage(record);
    EXPECT_EQ(role({stub}), 0);
    EXPECT_TRUE(imageMounted());
}

TEST_F(LaunchRole, AStubAnotherUserCouldChangeIsRefusedWithItsReason) {
    detachImage();
    // Group write permission on the Info.plist is the only thing changed; the same stub with its
    // default mode is accepted in the other tests.
    ASSERT_EQ(shell("chmod g+w '" + stub + "/Contents/Info.plist'"), 0);
    const std::string before = programLog();
    EXPECT_EQ(role({stub}), 1);
    const std::string entry = logSince(before);
    EXPECT_NE(entry.find("启动应用前接回映像失败"), std::string::npos) << entry;
    EXPECT_NE(entry.find(Preparation::Untrusted::domain), std::string::npos) << entry;
    EXPECT_FALSE(imageMounted()) << "nothing the stub names is mounted";
}

TEST_F(LaunchRole, ARecordedDataVolumeThatIsNoVolumeOfTheImageStopsTheLaunch) {
    detachImage();
    ContainerMountRecord data;
    data.appName = "Notes";
    data.bundleIdentifier = "com.example.notes";
    data.dataDirType = "container";
    data.mountPointPath = dir / "Containers/com.example.notes";
    // A well-formed UUID that no volume of the image carries, so the record can be read but its
    // volume cannot be found.
    data.volumeUUID = "00000000-0000-4000-8000-0000000000AA";
    data.volumeName = "Notes Data";
    data.externalRootPath = record.libraryFolder() + "/Data/Notes";
    data.createdAt = plist::now();
    const std::string journal = ContainerMountStore::shared().filePath();
    ContainerMountStore::Document document;
    document.mounts = {data};
    writeFile(journal, document.encoded().serialize(plist::Format::xml));
    // Proves that the handwritten journal parses, so that the role's failure below comes from the
    // volume and not from an unreadable journal.
    ASSERT_EQ(ContainerMountStore::shared().recordsStrict().size(), 1u);
    const std::string before = programLog();
    // EXPECT and not ASSERT: the test must go on to remove the journal, which lies at the shared
    // store's path and would otherwise reach later tests.
    EXPECT_EQ(role({stub}), 1);
    ::unlink(journal.c_str());
    EXPECT_TRUE(imageMounted()) << "the image itself was brought back before the data was looked at";
    EXPECT_NE(logSince(before).find("error_code: " + std::to_string(cocoa_code::fileReadUnknown)), std::string::npos);
}
