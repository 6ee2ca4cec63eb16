// Before a stub's launch: whether the image is in place, read without
// changing anything, and bringing it back exactly where the stub expects
// it, on real disks and, for the share and the refusals, against a model of
// the tools and the inspection child.
#include "core/l10n/Localization.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/volumes/library-image/ImageModel.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using namespace moorwick::test;
namespace recovery = moorwick::AppLibraryImageRecovery;
using Snapshot = DiskEjectionPauseStore::Snapshot;

namespace {

// Turns each way a step can end into a short text that one comparison can check, such as "ok",
// "retryPaused" or "cocoa 259". The pause error is caught ahead of the general one so that it
// keeps its own name.
std::string outcome(const std::function<void()>& step) {
    try {
        step();
    } catch (const ManualMountPauseError& e) {
        return e.pauseCase() == ManualMountPauseError::Case::retryPaused ? "retryPaused" : "paused";
    } catch (const Error& e) {
        return e.domain() == error_domain::cocoa ? "cocoa " + std::to_string(e.code()) : localizedDescription(e);
    }
    return "ok";
}

// Builds a snapshot by hand with a single entry for the record's image path, so a test can pause
// an image without a store on disk.
Snapshot pausedImage(const LibraryImageRecord& record) {
    Snapshot s;
    s.images.push_back({record.imagePath, {"00000000-0000-4000-8000-000000000001"}, {}});
    return s;
}

// The inspection child as the model's tests answer for it.
struct Answers {
    // Empty means that the share is not mounted. A test can set it later to let the share appear.
    std::optional<std::string> sharePath;
    // The first counts share requests alone, the second requests of every kind. A test sets them
    // back to 0 to measure a single step.
    int shareAsked = 0, asked = 0;
    // Where the resolution finds the image. While it is empty, the record comes back with the path
    // it had.
    std::optional<std::string> resolvedPath;
    std::function<void()> onResolve;
};

// Builds the service on the model in place of the disk tools and on the answers in place of the
// child. The answers are held by reference: they must outlive the service, and a change made to
// them after this call still takes effect.
AppLibraryImageService modelService(const std::shared_ptr<ImageModel>& model, Answers& answers) {
    return AppLibraryImageService(
        model,
        [model](const std::string& folder) -> std::optional<std::string> {
            // The volume has its UUID at the model's current mount point and nowhere else, so an
            // image that is not mounted cannot pass as in place.
            if (model->mountPoint && folder == *model->mountPoint) return volumeUUID;
            return std::nullopt;
        },
        AppLibraryImageFileAccess([&answers](const AppLibraryImageFileAccess::Request& r) {
            using Kind = AppLibraryImageFileAccess::Request::Kind;
            ++answers.asked;
            AppLibraryImageFileAccess::Reply reply;
            switch (r.kind) {
                case Kind::share:
                    ++answers.shareAsked;
                    reply.path = answers.sharePath;
                    break;
                case Kind::resolve:
                    if (answers.onResolve) answers.onResolve();
                    reply.record = *r.record;
                    if (answers.resolvedPath) reply.record->imagePath = *answers.resolvedPath;
                    break;
                case Kind::source: reply.value = true; break;
                case Kind::occupied: reply.value = false; break;
                case Kind::capture: reply.record = *r.record; break;
                // The remaining kinds get an empty reply.
                default: break;
            }
            return reply;
        }));
}

}  // namespace

TEST(LibraryImageLaunchRestore, AnImageIsBroughtBackToItsFolderAndThenFoundInPlace) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world with disks";
    const std::string drive = attachWorldDisk("Launch Drive", "256M");
    auto runner = std::make_shared<RecordingRunner>();
    const auto service = worldService(runner);
    // Mounting fills in the volume UUID that the later checks compare, so the stub is the record
    // mount returns and not the one create does.
    const auto stub = service.mount(service.create(drive, "Apps", 1)).record;
    TempDir state;
    // The pause goes into a store of its own. The calls below are handed their snapshots directly,
    // so this entry does not block them.
    service.unmount(stub, DiskEjectionPauseStore(state / "p.plist"));

    EXPECT_FALSE(recovery::isMountedForLaunch(stub, service, {}));
    EXPECT_EQ(outcome([&] { recovery::restoreForLaunch(stub, service, pausedImage(stub)); }), "retryPaused");
    // Forgets the commands of the setup, so that the mount found below can come from the restore
    // alone.
    runner->clear();
    const auto restored = recovery::restoreForLaunch(stub, service, {});
    EXPECT_EQ(restored.libraryFolder(), "/Volumes/Apps");
    EXPECT_EQ(restored.volumeUUID, stub.volumeUUID);
    EXPECT_TRUE(runner->ran("/usr/sbin/diskutil mount"));

    // In place now: true, and a second restore mounts nothing.
    auto lowered = stub;
    for (char& c : *lowered.volumeUUID) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(recovery::isMountedForLaunch(lowered, service, {})) << "the UUID compared in any letter case";
    runner->clear();
    EXPECT_EQ(recovery::restoreForLaunch(stub, service, {}).imagePath, stub.imagePath);
    EXPECT_FALSE(runner->ran("/usr/bin/hdiutil attach") || runner->ran("/usr/sbin/diskutil image attach") ||
                 runner->ran("/usr/sbin/diskutil mount"));
    // A pause outweighs the facts: the volume is in place, yet the answer is false.
    EXPECT_FALSE(recovery::isMountedForLaunch(stub, service, pausedImage(stub)));
    // Without a recorded UUID there is nothing to prove that the mounted volume is the right one,
    // so the answer is false as well.
    auto noVolume = stub;
    noVolume.volumeUUID.reset();
    EXPECT_FALSE(recovery::isMountedForLaunch(noVolume, service, {}));
    worldHost({"disk", "detach", "Launch Drive"});
}

TEST(LibraryImageLaunchRestore, ALibraryThatLandsElsewhereIsRefusedAndLeftMounted) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world with disks";
    const std::string drive = attachWorldDisk("Elsewhere Drive", "256M");
    // The image's volume is named otherwise than the image: the system mounts it under its own name.
    ASSERT_EQ(shell("hdiutil create -size 1g -type SPARSEBUNDLE -fs APFS -volname Library '" + drive +
                    "/Apps.sparsebundle' >/dev/null"),
              0);
    auto runner = std::make_shared<RecordingRunner>();
    const auto service = worldService(runner);
    // Made from the path alone, the record has no volume UUID to compare. What is refused is the
    // place: the volume arrives at /Volumes/Library instead of the folder named after the image.
    const auto stub = LibraryImageRecord::forImage(drive + "/Apps.sparsebundle");
    EXPECT_EQ(outcome([&] { recovery::restoreForLaunch(stub, service, {}); }), "cocoa 516");
    // The lookup gives back its own argument when a volume is mounted exactly there; a plain
    // folder would give the mount point above it.
    EXPECT_EQ(volume_facts::mountPointContaining("/Volumes/Library"), "/Volumes/Library") << "left mounted";
    worldHost({"disk", "detach", "Elsewhere Drive"});
}

TEST(LibraryImageLaunchRestore, AShareIsConnectedOnlyByTheRestoreAndOnlyInCanonicalForm) {
    auto model = std::make_shared<ImageModel>();
    model->path = "/Volumes/Share/Lib/Apps.sparsebundle";
    Answers answers;
    const auto service = modelService(model, answers);
    LibraryImageRecord stub = LibraryImageRecord::forImage("/Volumes/Share/Lib/Apps.sparsebundle");
    stub.networkShareURL = "smb://nas/Share";
    // Joined to the place where the share is mounted: /Volumes/Share and Lib/Apps.sparsebundle
    // give the image path the model knows.
    stub.imageRelativePath = "Lib/Apps.sparsebundle";
    stub.volumeUUID = volumeUUID;
    stub.mountPath = "/Volumes/Apps";
    int connects = 0;
    // Counts and checks the address but mounts nothing, so the share stays away until the test
    // sets sharePath.
    const recovery::Connect connect = [&](const std::string& url) {
        ++connects;
        EXPECT_EQ(url, "smb://nas/Share");
    };

    // Not mounted: the check answers false without connecting.
    EXPECT_FALSE(recovery::isMountedForLaunch(stub, service, {}));
    EXPECT_EQ(connects, 0);
    // The restore connects once and asks again; still not there: fileNoSuchFile.
    answers.shareAsked = 0;
    EXPECT_EQ(outcome([&] { recovery::restoreForLaunch(stub, service, {}, connect); }), "cocoa 4");
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(answers.shareAsked, 2);

    // Mounted: the image is found below the share and brought to its folder.
    answers.sharePath = "/Volumes/Share";
    const auto restored = recovery::restoreForLaunch(stub, service, {}, connect);
    EXPECT_EQ(restored.libraryFolder(), "/Volumes/Apps");
    // Still 1 from the failed restore: a share that is already mounted is used without connecting
    // again.
    EXPECT_EQ(connects, 1);
    EXPECT_TRUE(recovery::isMountedForLaunch(stub, service, {}));

    // Any character off its canonical form: refused as a damaged record, no network at all.
    for (const std::string address : {"smb://NAS/Share", "smb://nas/Share/", "smb://nas/Share?x"}) {
        auto odd = stub;
        odd.networkShareURL = address;
        // Covers both calls below, so neither may put a question to the child before the address
        // is refused.
        answers.asked = 0;
        EXPECT_EQ(outcome([&] { recovery::restoreForLaunch(odd, service, {}, connect); }), "cocoa 259") << address;
        EXPECT_FALSE(recovery::isMountedForLaunch(odd, service, {})) << address;
        EXPECT_EQ(answers.asked, 0) << address;
    }
    auto noRelative = stub;
    // Leads out of the share, so it is refused as damaged before any connection; the count stays
    // at 1.
    noRelative.imageRelativePath = "../Apps.sparsebundle";
    EXPECT_EQ(outcome([&] { recovery::restoreForLaunch(noRelative, service, {}, connect); }), "cocoa 259");
    EXPECT_EQ(connects, 1);
}

TEST(LibraryImageLaunchRestore, AnotherCopyIsMountedOnlyWhileTheRecordedOneIsNotAttached) {
    LibraryImageRecord stub = LibraryImageRecord::forImage(imagePath);
    stub.backingVolumeUUID = "B";
    stub.imageRelativePath = "Apps.sparsebundle";
    stub.volumeUUID = volumeUUID;
    {
        // The recorded image is attached while the resolution finds another place.
        auto model = std::make_shared<ImageModel>();
        // With the recorded image attached, mounting the copy found elsewhere would bring up two
        // images for one library, so the restore refuses.
        model->attached = true;
        Answers answers;
        answers.resolvedPath = "/Volumes/Ext 1/Apps.sparsebundle";
        const auto service = modelService(model, answers);
        EXPECT_FALSE(recovery::isMountedForLaunch(stub, service, {})) << "moved: not where the stub knows it";
        EXPECT_EQ(outcome([&] { recovery::restoreForLaunch(stub, service, {}); }), "cocoa 516");
        EXPECT_FALSE(model->ran("/usr/sbin/diskutil mount"));
    }
    {
        // The image information cannot be had: refused the same way, nothing mounted.
        auto model = std::make_shared<ImageModel>();
        // Fails this one command line. For the others it returns nothing, which leaves them to the
        // model.
        model->fault = [](const std::string& line) -> std::optional<ShellCommandResult> {
            if (line == "/usr/bin/hdiutil info -plist") return output("", 1, "hdiutil: info failed");
            return std::nullopt;
        };
        Answers answers;
        answers.resolvedPath = "/Volumes/Ext 1/Apps.sparsebundle";
        const auto service = modelService(model, answers);
        // Without the list of attached images nobody can tell that the recorded one is detached,
        // so the restore treats it as if it might be.
        EXPECT_EQ(outcome([&] { recovery::restoreForLaunch(stub, service, {}); }), "cocoa 516");
        EXPECT_FALSE(model->attached);
    }
    {
        // A pause on the place it resolved to counts as well.
        auto model = std::make_shared<ImageModel>();
        Answers answers;
        answers.resolvedPath = "/Volumes/Ext 1/Apps.sparsebundle";
        const auto service = modelService(model, answers);
        LibraryImageRecord moved = stub;
        moved.imagePath = *answers.resolvedPath;
        // The snapshot lists the resolved path and not the stub's own, so the pause has to be
        // looked up again once the resolution has answered.
        EXPECT_EQ(outcome([&] { recovery::restoreForLaunch(stub, service, pausedImage(moved)); }), "retryPaused");
    }
}
