// The disk maintenance agent's pass over the selected library image: on real
// disks it brings the image back to the selected folder, also from a drive
// mounted under another name, and leaves alone what needs nothing; against
// the model of the tools it walks the share phase, the refusals and a
// selection changed during the pass, and waits for a child that did not end.
#include "core/l10n/Localization.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/support/ChildReaper.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/volumes/library-image/ImageModel.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;
namespace recovery = moorwick::AppLibraryImageRecovery;
using Snapshot = DiskEjectionPauseStore::Snapshot;

namespace {

const std::string unfinished = "后台应用库映像恢复未完成，稍后重试";
const std::string waiting = "后台应用库映像进程尚未退出，等待结束后释放操作锁";

std::string logText() {
    AppLogger::shared().drain();
    return readFile(AppLogger::shared().logFilePath());
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Log entries of the pass, counted around it.
struct LogWatch {
    size_t unfinishedBefore = count(logText(), unfinished), waitingBefore = count(logText(), waiting);
    size_t unfinishedNow() const { return count(logText(), unfinished) - unfinishedBefore; }
    size_t waitingNow() const { return count(logText(), waiting) - waitingBefore; }
};

void select(UserDefaults& defaults, const LibraryImageRecord& record) {
    recovery::save(record, defaults);
    defaults.set(recovery::selectedFolderKey, plist::Value(record.libraryFolder()));
}

}  // namespace

TEST(LibraryImageRecovery, TheSelectedImageComesBackToItsFolderAlsoFromADriveUnderANewName) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world with disks";
    const std::string drive = attachWorldDisk("Recovery Drive", "256M");
    auto runner = std::make_shared<RecordingRunner>();
    const auto service = worldService(runner);
    TempDir dir;
    UserDefaults defaults(dir / "defaults.plist");
    const auto mounted = service.mount(service.create(drive, "Apps", 1)).record;
    select(defaults, mounted);
    ASSERT_EQ(shell("echo kept > /Volumes/Apps/kept"), 0);

    // In place, with its location recorded: nothing to do, no tool runs.
    LogWatch quiet;
    runner->clear();
    recovery::recoverSelected(defaults, service, *runner, {});
    EXPECT_TRUE(runner->lines().empty());
    EXPECT_EQ(quiet.unfinishedNow(), 0u);

    // Paused, or not selected: nothing either.
    service.unmount(mounted, DiskEjectionPauseStore(dir / "pauses.plist"));
    Snapshot paused;
    paused.images.push_back({mounted.imagePath, {*mounted.volumeUUID}, {}});
    recovery::recoverSelected(defaults, service, *runner, paused);
    defaults.set(recovery::selectedFolderKey, plist::Value("/Volumes/Elsewhere"));
    recovery::recoverSelected(defaults, service, *runner, {});
    EXPECT_EQ(attachedImageCount(), 0);
    EXPECT_EQ(quiet.unfinishedNow(), 0u);

    // The drive's folder name is taken while it is away; back, it is mounted
    // under another one, and the image is found there.
    worldHost({"disk", "detach", "Recovery Drive"});
    attachWorldDisk("Name Taker", "64M");
    ASSERT_EQ(shell("\"$MOORWICK_HOST\" volume add \"$(diskutil info -plist '/Volumes/Name Taker' | "
                    "grep -A1 APFSContainerReference | tail -1 | sed 's/.*<string>\\(.*\\)<\\/string>.*/\\1/')\" "
                    "'Recovery Drive' >/dev/null"),
              0);
    attachWorldDisk("Recovery Drive", "");
    ASSERT_EQ(volume_facts::mountPointContaining("/Volumes/Recovery Drive 1"), "/Volumes/Recovery Drive 1");
    defaults.set(recovery::selectedFolderKey, plist::Value(mounted.libraryFolder()));
    recovery::recoverSelected(defaults, service, *runner, {});
    EXPECT_EQ(quiet.unfinishedNow(), 0u) << logText();
    EXPECT_EQ(readFile("/Volumes/Apps/kept"), "kept\n");
    const auto saved = recovery::loadRecord(defaults);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->imagePath, "/Volumes/Recovery Drive 1/Apps.sparsebundle");
    EXPECT_EQ(saved->libraryPath, "/Volumes/Apps");
    EXPECT_EQ(saved->volumeUUID, mounted.volumeUUID);
    worldHost({"disk", "detach", "Recovery Drive"});
    worldHost({"disk", "detach", "Name Taker"});
}

TEST(LibraryImageRecovery, TheSharePhaseConnectsOnlyWhatIsMissingAndLogsWhatStopsIt) {
    auto model = std::make_shared<ImageModel>();
    model->path = "/Volumes/Share/Lib/Apps.sparsebundle";
    const AppLibraryImageService service(model, [model](const std::string& folder) -> std::optional<std::string> {
        if (model->mountPoint && folder == *model->mountPoint) return volumeUUID;
        return std::nullopt;
    }, AppLibraryImageFileAccess([](const AppLibraryImageFileAccess::Request& r) {
        AppLibraryImageFileAccess::Reply reply;
        using Kind = AppLibraryImageFileAccess::Request::Kind;
        if (r.kind == Kind::source) reply.value = true;
        if (r.kind == Kind::occupied) reply.value = false;
        if (r.record) reply.record = *r.record;
        return reply;
    }));
    TempDir dir;
    UserDefaults defaults(dir / "defaults.plist");
    LibraryImageRecord record = LibraryImageRecord::forImage("/Volumes/Share/Lib/Apps.sparsebundle");
    record.networkShareURL = "smb://nas/Share";
    record.imageRelativePath = "Lib/Apps.sparsebundle";
    record.mountPath = "/Volumes/Apps";
    select(defaults, record);

    int lookups = 0, connects = 0;
    std::optional<std::string> root;
    const recovery::FindShare find = [&](const std::string&) {
        ++lookups;
        return root;
    };
    std::function<void()> connectDoes = [] {};
    const recovery::Connect connect = [&](const std::string&) {
        ++connects;
        connectDoes();
    };

    // Cannot be mounted: the connection's error is logged, nothing saved.
    connectDoes = [] { throw cocoaFileError(cocoa_code::fileReadUnknown); };
    LogWatch failed;
    recovery::recoverSelected(defaults, service, *model, {}, find, connect);
    EXPECT_EQ(failed.unfinishedNow(), 1u);
    EXPECT_EQ(recovery::loadRecord(defaults), record);
    // Connected, and still not to be found: fileNoSuchFile.
    connectDoes = [] {};
    lookups = 0;
    recovery::recoverSelected(defaults, service, *model, {}, find, connect);
    EXPECT_EQ(lookups, 2);
    EXPECT_NE(logText().rfind(localizedDescription(cocoaFileError(cocoa_code::fileNoSuchFile))), std::string::npos);
    // Mounted: looked up once, no connection, the image mounted and saved.
    root = "/Volumes/Share";
    lookups = connects = 0;
    recovery::recoverSelected(defaults, service, *model, {}, find, connect);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(model->mountPoint, "/Volumes/Apps");
    EXPECT_EQ(recovery::loadRecord(defaults)->volumeUUID, volumeUUID);

    // A stored address off its sanitized form: the share phase is skipped.
    auto odd = record;
    odd.networkShareURL = "smb://NAS/Share";
    select(defaults, odd);
    lookups = 0;
    model->mountPoint.reset();
    recovery::recoverSelected(defaults, service, *model, {}, find, connect);
    EXPECT_EQ(lookups, 0);
}

TEST(LibraryImageRecovery, ASelectionChangedDuringThePassIsNeitherMountedNorOverwritten) {
    for (const bool lateChange : {false, true}) {
        auto model = std::make_shared<ImageModel>();
        TempDir dir;
        UserDefaults defaults(dir / "defaults.plist");
        LibraryImageRecord record = LibraryImageRecord::forImage(imagePath);
        select(defaults, record);
        LibraryImageRecord other = LibraryImageRecord::forImage("/Volumes/Other/B.sparsebundle");
        other.mountPath = record.mountPath;  // the same folder: only the image differs
        const AppLibraryImageService service(
            model, [&, model](const std::string& folder) -> std::optional<std::string> {
                // Another selection stored while this pass looks at the folder.
                if (!lateChange) recovery::save(other, defaults);
                if (model->mountPoint && folder == *model->mountPoint) return volumeUUID;
                return std::nullopt;
            },
            AppLibraryImageFileAccess([&](const AppLibraryImageFileAccess::Request& r) {
                using Kind = AppLibraryImageFileAccess::Request::Kind;
                AppLibraryImageFileAccess::Reply reply;
                if (r.kind == Kind::source) reply.value = true;
                if (r.kind == Kind::occupied) reply.value = false;
                if (r.record) reply.record = *r.record;
                // ...or while it mounts.
                if (lateChange && r.kind == Kind::capture) recovery::save(other, defaults);
                return reply;
            }));
        recovery::recoverSelected(defaults, service, *model, {});
        EXPECT_EQ(model->mountPoint.has_value(), lateChange) << lateChange;
        EXPECT_EQ(recovery::loadRecord(defaults), other) << lateChange << ": the other selection stays";
    }
}

TEST(LibraryImageRecovery, AnImageStillAttachedFromItsOldPlaceIsNotMountedFromItsNewOne) {
    auto model = std::make_shared<ImageModel>();
    model->attached = true;  // listed at the recorded path
    TempDir dir;
    UserDefaults defaults(dir / "defaults.plist");
    LibraryImageRecord record = LibraryImageRecord::forImage(imagePath);
    record.backingVolumeUUID = "B";
    record.imageRelativePath = "Apps.sparsebundle";
    select(defaults, record);
    const AppLibraryImageService service(model, {}, AppLibraryImageFileAccess([](const AppLibraryImageFileAccess::Request& r) {
        AppLibraryImageFileAccess::Reply reply;
        if (r.record) {
            reply.record = *r.record;
            reply.record->imagePath = "/Volumes/Ext 1/Apps.sparsebundle";
        }
        return reply;
    }));
    LogWatch watch;
    recovery::recoverSelected(defaults, service, *model, {});
    EXPECT_EQ(watch.unfinishedNow(), 1u);
    EXPECT_NE(logText().rfind(localizedDescription(cocoaFileError(cocoa_code::fileWriteFileExists))), std::string::npos);
    EXPECT_FALSE(model->ran("/usr/sbin/diskutil mount"));
    EXPECT_EQ(recovery::loadRecord(defaults), record);
}

TEST(LibraryImageRecovery, APassReturnsOnlyOnceAShareChildThatDidNotEndHasEnded) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::sleep(2);
        ::_exit(0);
    }
    test::ChildReaper reaper(child);
    auto model = std::make_shared<ImageModel>();
    TempDir dir;
    UserDefaults defaults(dir / "defaults.plist");
    LibraryImageRecord record = LibraryImageRecord::forImage("/Volumes/Share/Apps.sparsebundle");
    record.networkShareURL = "smb://nas/Share";
    record.imageRelativePath = "Apps.sparsebundle";
    select(defaults, record);
    const AppLibraryImageService service(model, {}, AppLibraryImageFileAccess([](const AppLibraryImageFileAccess::Request&) {
        return AppLibraryImageFileAccess::Reply{};
    }));
    LogWatch watch;
    const auto start = std::chrono::steady_clock::now();
    recovery::recoverSelected(
        defaults, service, *model, {}, [](const std::string&) { return std::optional<std::string>(); },
        [child](const std::string&) { throw ShellCommandUnconfirmedTermination({child, std::nullopt, std::nullopt}); });
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_GE(returned, reaper.join()) << "the pass waited for the child to end";
    EXPECT_EQ(watch.waitingNow(), 1u);
    EXPECT_EQ(watch.unfinishedNow(), 0u);
    EXPECT_LT(returned - start, std::chrono::seconds(30));
}
