// The window's library image operations on a real drive of the world: each
// runs as the application's one operation under the operation lock, ends
// with the image mounted, recorded and made the storage target, and leaves
// an image the user ejected alone unless they ask for it.
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/PathEntry.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "tasks/AppOperationState.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/ui/UiTest.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"
#include "ui/sidebar/AppLibraryImageController.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

using namespace moorwick;
using namespace moorwick::test;
namespace recovery = moorwick::AppLibraryImageRecovery;

namespace {

// The real tools, except the commands a test makes fail.
class FailingRunner : public RecordingRunner {
public:
    // Each entry is compared with the executable and its arguments joined by single spaces. While
    // the list is empty every command goes through to the base class.
    std::vector<std::string> failing;  // command lines beginning so fail
    // A refused command returns before RecordingRunner::run is called, so it has no effect on the
    // disks and the base class does not see it.
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           double timeout) override {
        std::string line = executable;
        for (const auto& a : arguments) line += " " + a;
        // rfind with position 0 can match only at the start of the line: "/usr/bin/hdiutil attach"
        // fits that command with any further arguments, but not "/usr/bin/hdiutil detach".
        if (std::any_of(failing.begin(), failing.end(), [&](const std::string& f) { return line.rfind(f, 0) == 0; })) {
            ShellCommandResult refused;
            refused.status = 1;
            refused.exitCode = 1;
            // FailuresAreShownAndLeaveTheTargetAsItWas looks for "Resource busy" in the
            // controller's message, so the two texts must change together.
            refused.standardError = "hdiutil: attach failed - Resource busy";
            return refused;
        }
        return RecordingRunner::run(executable, arguments, timeout);
    }
};

// Counts how often the message stands in the log file, which may already hold entries of earlier
// tests; to prove that nothing was added, compare a count from before with one from after. A file
// that cannot be opened reads as empty and counts 0.
size_t logged(const std::string& message) {
    AppLogger::shared().drain();
    std::ifstream in(AppLogger::shared().logFilePath());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) ++n;
    return n;
}

// The controller gets pointers to the operations, the settings and the store held here, and
// callbacks that capture this, so it has to be gone before any of them.
class LibraryImageController : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // Skipping here leaves the name empty and the controller null; TearDown still runs and
        // tests for both.
        if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world with disks";
        static int count = 0;
        // The static counter gives each test run in this process its own volume name, "Image Drive
        // 1", then "Image Drive 2", so the drives do not collide under /Volumes.
        name = "Image Drive " + std::to_string(++count);
        drive = attachWorldDisk(name, "256M");
        shell("mkdir -p '" + dir / "settings" + "'");
        // The preferences have a directory of their own so that a test can make it read-only
        // without touching the lock file and the mount store, which lie directly in dir.
        settings = std::make_unique<UserDefaults>(dir / "settings/prefs.plist");
        controller = make();
    }
    void TearDown() override {
        // A running operation still uses the fixture's members, so it is waited for before the
        // controller and the rest are taken down.
        if (controller) controller->waitForOperation();
        controller.reset();
        if (!name.empty()) {
            // A test that stops at a failed assertion can leave the directory read-only, so the
            // permission is given back here whatever happened.
            shell("chmod 755 '" + dir / "settings" + "'");
            // Only the image named by the stored record is detached here. A test that mounts a
            // second one must detach that itself and put the first record back.
            if (auto record = recovery::loadRecord(*settings))
                if (auto devices = service.imageDevices(record->imagePath)) service.detachOwnedImage(record->imagePath, *devices);
            // The image files lie on this drive, so it is detached after the image.
            detachWorldDisk(name);
        }
        UiTest::TearDown();
    }

    // A further call builds a controller over the same settings, store and lock file but with none
    // of the old one's own state, which is how the tests stand in for a new process.
    std::unique_ptr<AppLibraryImageController> make(double lockWait = 15) {
        AppLibraryImageController::Services s;
        s.operations = &operations;
        s.defaults = settings.get();
        s.service = service;
        // Reads the member at each call, so a test can change it after the controller was built.
        s.isInstalled = [this] { return installed; };
        s.presentInstallationGuidance = [this] { ++guidance; };
        s.lockFile = dir / "operation.lock";
        s.store = &store;
        s.synchronizeAgent = [this] { ++agentSynchronizations; };
        s.lockWait = lockWait;
        return std::make_unique<AppLibraryImageController>(std::move(s));
    }
    // Waits for both the controller and the shared operation state, since a new request is refused
    // while either still counts as busy.
    bool finished() { return waitUntil([&] { return !controller->isWorking() && !operations.isBusy(); }); }
    AppLibraryImageController::Ready ready() {
        return [this](const std::string& library) {
            readyWith.push_back(library);
            // Called only once the target is set.
            targetWhenReady = settings->string(recovery::selectedFolderKey);
        };
    }
    DiskEjectionPauseStore pauses() const { return DiskEjectionPauseStore::besideJournal(store.filePath()); }

    // Shared with the service, so a test can change the failing commands while the controller is
    // in use. It is declared before the service because the service's initializer takes it.
    std::shared_ptr<FailingRunner> runner = std::make_shared<FailingRunner>();
    AppLibraryImageService service{runner, {}, programFiles()};
    AppOperationState operations;
    ContainerMountStore store{dir / "container-mounts.plist"};
    std::unique_ptr<UserDefaults> settings;
    std::unique_ptr<AppLibraryImageController> controller;
    std::string name, drive;
    bool installed = true;
    int guidance = 0, agentSynchronizations = 0;
    std::vector<std::string> readyWith;
    std::optional<std::string> targetWhenReady;
};

}  // namespace

TEST_F(LibraryImageController, ACreatedImageIsMountedRecordedAndMadeTheTargetAndASecondRequestMeanwhileDoesNothing) {
    const uint64_t revision = operations.recordsRevision();
    controller->create(drive, "Apps", 1, ready());
    // create returns with the work still under way, and the operation is already claimed at that
    // point. The two requests below depend on this to meet a busy controller.
    EXPECT_TRUE(controller->isWorking());
    const auto active = operations.activeOperation();
    ASSERT_TRUE(active);
    controller->create(drive, "Other", 1, ready());
    controller->remount(ready());
    EXPECT_EQ(operations.activeOperation(), active) << "nothing else was begun";
    ASSERT_TRUE(finished());
    EXPECT_FALSE(controller->errorMessage()) << *controller->errorMessage();
    // Three requests were given a callback, but only the one that ran may call it.
    ASSERT_EQ(readyWith.size(), 1u);
    EXPECT_EQ(readyWith[0], "/Volumes/Apps");
    EXPECT_EQ(targetWhenReady, "/Volumes/Apps");
    ASSERT_TRUE(controller->record());
    EXPECT_TRUE(controller->record()->volumeUUID) << "the verified mount's record";
    EXPECT_EQ(recovery::loadRecord(*settings), controller->record());
    EXPECT_EQ(agentSynchronizations, 1);
    EXPECT_GT(operations.recordsRevision(), revision);
    EXPECT_FALSE(path_entry::exists(drive + "/Other.sparsebundle"));
}

TEST_F(LibraryImageController, AnImageTheUserEjectedIsLeftAloneByTheRestoreAndComesBackWhenAsked) {
    controller->create(drive, "Apps", 1, ready());
    ASSERT_TRUE(finished());
    // A copy, because the controller it comes from is replaced below.
    const auto record = *controller->record();
    // Detaches the image and leaves a pause in the store beside the journal, as an ejection by the
    // user does.
    service.unmount(record, pauses());
    ASSERT_FALSE(service.imageDevices(record.imagePath));

    // A new process: the restore finds the selected image paused, mounts nothing and shows nothing.
    controller = make();
    controller->restoreIfSelected(ready());
    ASSERT_TRUE(finished());
    EXPECT_TRUE(controller->attemptedRestore());
    EXPECT_FALSE(controller->errorMessage());
    EXPECT_FALSE(service.imageDevices(record.imagePath));
    // The one call is still that of the creation; a restore that finds a pause does not report a
    // library as ready.
    EXPECT_EQ(readyWith.size(), 1u);
    controller->restoreIfSelected(ready());
    EXPECT_FALSE(controller->isWorking()) << "once per process";

    // Unlike the restore, a remount is an explicit request, so it mounts despite the pause and
    // then removes it.
    controller->remount(ready());
    ASSERT_TRUE(finished());
    EXPECT_TRUE(service.imageDevices(record.imagePath));
    EXPECT_FALSE(pauses().snapshot().blocksImage(record)) << "asked for, its pause ends";
    EXPECT_EQ(readyWith.size(), 2u);

    // Not paused, detached as the system would: the restore brings it back.
    service.detachOwnedImage(record.imagePath, *service.imageDevices(record.imagePath));
    // The previous controller has used up its one restore, so another is needed to try again.
    controller = make();
    controller->restoreIfSelected(ready());
    ASSERT_TRUE(finished());
    EXPECT_TRUE(service.imageDevices(record.imagePath));
}

TEST_F(LibraryImageController, OpeningTheRecordedImageKeepsWhatIsKnownOfItAndAnotherStartsAfresh) {
    controller->create(drive, "Apps", 1, ready());
    ASSERT_TRUE(finished());
    const auto record = *controller->record();
    ASSERT_TRUE(record.backingVolumeUUID) << "its drive, captured at creation";
    service.detachOwnedImage(record.imagePath, *service.imageDevices(record.imagePath));
    // The trailing slash spells the same image differently. It must still be recognised as the
    // recorded one, or the drive's UUID captured at creation would not be carried over.
    controller->open(record.imagePath + "/", ready());
    ASSERT_TRUE(finished());
    EXPECT_EQ(controller->record()->backingVolumeUUID, record.backingVolumeUUID);

    // Made with the tool directly, so the controller has no record of this image. Its volume name
    // gives the mount point /Volumes/Games expected below.
    ASSERT_EQ(shell("hdiutil create -size 1g -type SPARSEBUNDLE -fs APFS -volname Games '" + drive +
                    "/Games.sparsebundle' >/dev/null"),
              0);
    controller->open(drive + "/Games.sparsebundle", ready());
    ASSERT_TRUE(finished());
    EXPECT_FALSE(controller->errorMessage()) << *controller->errorMessage();
    EXPECT_EQ(controller->record()->imagePath, drive + "/Games.sparsebundle");
    EXPECT_EQ(settings->string(recovery::selectedFolderKey), "/Volumes/Games");
    // TearDown detaches only the recorded image, so this one is detached here, and the target and
    // record of the first are put back for it.
    service.detachOwnedImage(drive + "/Games.sparsebundle", *service.imageDevices(drive + "/Games.sparsebundle"));
    settings->set(recovery::selectedFolderKey, record.libraryFolder());
    recovery::save(record, *settings);
}

TEST_F(LibraryImageController, FailuresAreShownAndLeaveTheTargetAsItWas) {
    // Nothing to mount: a quiet end.
    controller->remount(ready());
    ASSERT_TRUE(finished());
    EXPECT_FALSE(controller->errorMessage());

    // The new image's mount fails: the image and its record stay, for a remount.
    runner->failing = {"/usr/sbin/diskutil image attach --plist", "/usr/bin/hdiutil attach"};
    const std::string before = "/Volumes/Before";
    settings->set(recovery::selectedFolderKey, before);
    // Only the attach commands are refused, so the image file is still created and the failure
    // comes at the mount that follows.
    controller->create(drive, "Apps", 1, ready());
    ASSERT_TRUE(finished());
    ASSERT_TRUE(controller->errorMessage());
    EXPECT_NE(controller->errorMessage()->find("Resource busy"), std::string::npos) << *controller->errorMessage();
    ASSERT_TRUE(controller->record());
    EXPECT_EQ(controller->record()->imagePath, drive + "/Apps.sparsebundle");
    EXPECT_EQ(settings->string(recovery::selectedFolderKey), before);
    EXPECT_TRUE(readyWith.empty());
    EXPECT_GT(logged("应用库映像操作失败"), 0u);
    controller->clearErrorMessage();

    // Mounted, but its record cannot be stored: the image stays mounted, the rest as it was.
    runner->failing.clear();
    const auto stored = recovery::loadRecord(*settings);
    // Without write permission on the directory no file can be created or renamed in it, while the
    // preferences already there can still be read.
    ASSERT_EQ(shell("chmod 555 '" + dir / "settings" + "'"), 0);
    controller->remount(ready());
    ASSERT_TRUE(finished());
    shell("chmod 755 '" + dir / "settings" + "'");
    EXPECT_TRUE(controller->errorMessage());
    EXPECT_TRUE(service.imageDevices(drive + "/Apps.sparsebundle")) << "what was mounted stays mounted";
    EXPECT_EQ(controller->record(), stored);
    EXPECT_EQ(settings->string(recovery::selectedFolderKey), before);
    EXPECT_TRUE(readyWith.empty());
}

TEST_F(LibraryImageController, ALockHeldElsewhereAndAProgramOutsideTheApplicationsFolderStartNothing) {
    installed = false;
    controller->create(drive, "Apps", 1, ready());
    controller->open(drive + "/Apps.sparsebundle", ready());
    controller->remount(ready());
    // One for each of the three requests above, none of which claimed the operation.
    EXPECT_EQ(guidance, 3);
    EXPECT_FALSE(operations.isBusy());
    controller->restoreIfSelected(ready());
    EXPECT_EQ(guidance, 3) << "the automatic restore asks nothing";
    installed = true;

    // Another operation of the window under way: said, and nothing begun.
    const auto other = operations.beginOperation();
    ASSERT_TRUE(other);
    controller->create(drive, "Apps", 1, ready());
    EXPECT_FALSE(controller->isWorking());
    ASSERT_TRUE(controller->errorMessage());
    EXPECT_EQ(*controller->errorMessage(), localized("其他操作正在进行，请稍后重试。"));
    // Released so that the next refusal can come only from the lock file and not from this
    // operation.
    operations.finish(*other, true);
    EXPECT_FALSE(path_entry::exists(drive + "/Apps.sparsebundle"));

    // A second lock object on the file the controller is given, held until the test ends, plays
    // the part of another holder.
    OperationLock held(dir / "operation.lock", [] {});
    ASSERT_TRUE(held.tryAcquire());
    // The short wait makes the refusal come soon instead of after the default of 15.
    controller = make(0.3);
    // Taken beforehand because earlier tests may have logged the same message; only the difference
    // counts.
    const size_t entries = logged("应用库映像操作失败");
    controller->create(drive, "Apps", 1, ready());
    ASSERT_TRUE(finished());
    ASSERT_TRUE(controller->errorMessage());
    EXPECT_EQ(*controller->errorMessage(),
              localizedDescription(OperationBlockage({OperationBlockage::Reason::globalLockBusy})));
    EXPECT_FALSE(path_entry::exists(drive + "/Apps.sparsebundle")) << "nothing ran without the lock";
    EXPECT_EQ(logged("应用库映像操作失败"), entries) << "a busy lock is no failure of the image";
}
