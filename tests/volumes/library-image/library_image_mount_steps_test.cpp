// The branches of mount and unmount that real disks rarely take, against a
// small model of one attached image that answers the disk tools in their
// real keys: which attach tool the probe chooses, each identity check of the
// mount and the clean-up it does or leaves, cancellation, and the unmount's
// pause, its refusals and its bounded wait for a detach that did not end.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "tests/core/process/FakeCommandRunner.hpp"
#include "tests/support/ChildReaper.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/library-image/ImageModel.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"

#include <gtest/gtest.h>

#include <signal.h>

using namespace moorwick;
using namespace moorwick::test;
using Service = AppLibraryImageService;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

struct Fixture {
    std::shared_ptr<ImageModel> model = std::make_shared<ImageModel>();
    // What the inspection child would answer, and what is mounted where.
    bool targetOccupied = false;
    std::optional<std::string> sourceUUID = std::string("BACKING-UUID");
    bool sourceOK = true;
    Service service{model,
                    [this](const std::string& folder) -> std::optional<std::string> {
                        if (model->mountPoint && folder == *model->mountPoint) return volumeUUID;
                        return std::nullopt;
                    },
                    AppLibraryImageFileAccess([this](const AppLibraryImageFileAccess::Request& r) {
                        using Kind = AppLibraryImageFileAccess::Request::Kind;
                        AppLibraryImageFileAccess::Reply reply;
                        switch (r.kind) {
                            case Kind::source:
                                reply.value = sourceOK;
                                reply.uuid = sourceUUID;
                                break;
                            case Kind::occupied: reply.value = targetOccupied && !model->mountPoint; break;
                            case Kind::capture:
                                reply.record = *r.record;
                                reply.record->backingVolumeUUID = "backing-uuid";
                                reply.record->imageRelativePath = "Apps.sparsebundle";
                                break;
                            default: break;
                        }
                        return reply;
                    })};
};

std::string failureText(const std::function<void()>& step) {
    try {
        step();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const ShellCommandUnconfirmedTermination&) {
        return "unconfirmed";
    } catch (const Error& e) {
        return localizedDescription(e);
    }
    return "no failure";
}

const std::string identity = "映像操作未完成，已有文件会保留。";

}  // namespace

TEST(LibraryImageMountSteps, TheProbeChoosesTheAttachToolAndTheRecordNamesTheMountedVolume) {
    struct Case {
        const char* name;
        std::string help;
        int status;
        bool timedOut;
        std::string attach;
    } cases[] = {
        {"the newer tool", "... --noMount ...", 0, false, "/usr/sbin/diskutil image attach --plist --noMount " + imagePath},
        {"help without the option", "Usage: diskutil image attach", 0, false,
         "/usr/bin/hdiutil attach -plist -noautofsck -nomount " + imagePath},
        {"no image verbs", "", 1, false, "/usr/bin/hdiutil attach -plist -noautofsck -nomount " + imagePath},
        {"a probe that timed out", "--noMount", 0, true, "/usr/bin/hdiutil attach -plist -noautofsck -nomount " + imagePath},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.model->probeHelp = c.help;
        f.model->probeStatus = c.status;
        if (c.timedOut)
            f.model->fault = [](const std::string& line) -> std::optional<ShellCommandResult> {
                if (line.find("--help") != std::string::npos) return timedOutResult("--noMount");
                return std::nullopt;
            };
        const auto mounted = f.service.mount(LibraryImageRecord::forImage(imagePath));
        EXPECT_TRUE(f.model->ran(c.attach)) << c.name;
        EXPECT_EQ(mounted.libraryPath, "/Volumes/Apps") << c.name;
        EXPECT_EQ(mounted.record.libraryPath, "/Volumes/Apps") << c.name;
        EXPECT_EQ(mounted.record.volumeUUID, volumeUUID) << c.name;
        EXPECT_EQ(mounted.record.backingVolumeUUID, "backing-uuid") << c.name << ": the location was captured";
    }
    // Attached but not mounted: no probe, no attach, only the mount.
    Fixture attached;
    attached.model->attached = true;
    attached.service.mount(LibraryImageRecord::forImage(imagePath));
    EXPECT_FALSE(attached.model->ran("/usr/sbin/diskutil image attach"));
    EXPECT_TRUE(attached.model->ran("/usr/sbin/diskutil mount " + attached.model->volume()));
}

TEST(LibraryImageMountSteps, EachIdentityCheckFailsWithItsNumberAndDetachesOnlyWhatTheCallAttached) {
    struct Case {
        const char* name;
        std::function<void(Fixture&, LibraryImageRecord&)> arrange;
        std::string check;
    } cases[] = {
        {"the source is no image folder", [](Fixture& f, LibraryImageRecord&) { f.sourceOK = false; }, "82"},
        {"the image holds no devices after the attach",
         [](Fixture& f, LibraryImageRecord&) {
             f.model->fault = [](const std::string& line) -> std::optional<ShellCommandResult> {
                 // Says it attached, and lists nothing.
                 if (line.rfind("/usr/sbin/diskutil image attach --plist", 0) == 0) return output("<plist><dict/></plist>");
                 return std::nullopt;
             };
         },
         "103"},
        {"the backing volume is another one", [](Fixture& f, LibraryImageRecord&) { f.sourceUUID = "OTHER"; }, "111"},
        {"the volume lands elsewhere than the library",
         [](Fixture&, LibraryImageRecord& r) {
             r.libraryPath = "/Volumes/Library";
             r.mountPath = "/Volumes/Library";
         },
         "121"},
    };
    for (const auto& c : cases) {
        Fixture f;
        LibraryImageRecord record = LibraryImageRecord::forImage(imagePath);
        c.arrange(f, record);
        EXPECT_EQ(failureText([&] { f.service.mount(record); }), identity) << c.name;
        EXPECT_EQ(lastLoggedCheck(), c.check) << c.name;
        EXPECT_FALSE(f.model->attached) << c.name << ": nothing attached by the call stays attached";
    }
    // Check 79: the image found at a new place while the one at its recorded
    // place is still attached; nothing more runs.
    Fixture moved;
    moved.model->attached = true;
    LibraryImageRecord recorded = LibraryImageRecord::forImage(imagePath);
    recorded.backingVolumeUUID = "B";
    recorded.imageRelativePath = "Apps.sparsebundle";
    moved.service.files = AppLibraryImageFileAccess([](const AppLibraryImageFileAccess::Request& r) {
        AppLibraryImageFileAccess::Reply reply;
        reply.record = *r.record;
        reply.record->imagePath = "/Volumes/New/Apps.sparsebundle";
        return reply;
    });
    EXPECT_EQ(failureText([&] { moved.service.mount(recorded); }), identity);
    EXPECT_EQ(lastLoggedCheck(), "79");
    EXPECT_FALSE(moved.model->ran("/usr/sbin/diskutil image attach"));
}

TEST(LibraryImageMountSteps, AFailedCleanUpIsLoggedAndTheStepsErrorStillReachesTheCaller) {
    Fixture f;
    f.sourceUUID = "OTHER";  // check 111 after this call's attach
    f.model->fault = [](const std::string& line) -> std::optional<ShellCommandResult> {
        if (line.rfind("/usr/bin/hdiutil detach", 0) == 0) return output("", 16, "hdiutil: couldn't unmount - Resource busy");
        return std::nullopt;
    };
    EXPECT_EQ(failureText([&] { f.service.mount(LibraryImageRecord::forImage(imagePath)); }), identity);
    EXPECT_TRUE(f.model->attached) << "the detach failed: the attachment stays";
    AppLogger::shared().drain();
    EXPECT_NE(readFile(AppLogger::shared().logFilePath()).find("映像挂载失败，附加设备已保留，请检查"), std::string::npos);

    // A detach that did not end wins over the step's error.
    Fixture unconfirmed;
    unconfirmed.sourceUUID = "OTHER";
    unconfirmed.model->fault = [](const std::string& line) -> std::optional<ShellCommandResult> {
        if (line.rfind("/usr/bin/hdiutil detach", 0) != 0) return std::nullopt;
        ShellCommandResult r = timedOutResult();
        r.runningProcess = ShellCommandProcessReference{1, 0, 0};  // not the process 1 really is
        return r;
    };
    EXPECT_EQ(failureText([&] { unconfirmed.service.mount(LibraryImageRecord::forImage(imagePath)); }), "unconfirmed");
}

TEST(LibraryImageMountSteps, ACancelledMountDetachesItsOwnAttachmentAndAnUnconfirmedProbeAttachesNothing) {
    Fixture f;
    TaskContext context;
    context.cancellation = TaskCancellation::make();
    // Cancelled once the image is attached, before its volume is mounted.
    f.model->fault = [cancellation = context.cancellation](const std::string& line) -> std::optional<ShellCommandResult> {
        if (line.rfind("/usr/sbin/diskutil apfs list", 0) == 0) cancellation->cancel();
        return std::nullopt;
    };
    {
        TaskContextScope scope(context);
        EXPECT_EQ(failureText([&] { f.service.mount(LibraryImageRecord::forImage(imagePath)); }), "cancelled");
    }
    EXPECT_FALSE(f.model->attached) << "the detach ran although the task was cancelled";
    EXPECT_FALSE(f.model->ran("/usr/sbin/diskutil mount"));

    for (bool cancelled : {false, true}) {
        Fixture probe;
        probe.model->fault = [](const std::string& line) -> std::optional<ShellCommandResult> {
            if (line.find("--help") != std::string::npos) throw ShellCommandUnconfirmedTermination({7, 1, 1});
            return std::nullopt;
        };
        TaskContext c;
        c.cancellation = TaskCancellation::make();
        if (cancelled) c.cancellation->cancel();
        TaskContextScope scope(c);
        EXPECT_EQ(failureText([&] { probe.service.mount(LibraryImageRecord::forImage(imagePath)); }),
                  cancelled ? "cancelled" : localized("无法打开文件。"));
        EXPECT_FALSE(probe.model->attached);
    }
}

TEST(LibraryImageMountSteps, UnmountPausesBeforeItDetachesAndKeepsThePauseWhateverFollows) {
    TempDir dir;
    LibraryImageRecord record = LibraryImageRecord::forImage(imagePath);
    record.libraryPath = "/Volumes/Apps";
    record.mountPath = "/Volumes/Apps";
    record.volumeUUID = volumeUUID;
    auto pauses = [&](const std::string& name) { return DiskEjectionPauseStore(dir / name); };

    // No valid volume UUID: refused before anything is listed or paused.
    Fixture invalid;
    LibraryImageRecord noUUID = record;
    noUUID.volumeUUID = "not-a-uuid";
    EXPECT_EQ(failureText([&] { invalid.service.unmount(noUUID, pauses("a.plist")); }), identity);
    EXPECT_EQ(lastLoggedCheck(), "234");
    EXPECT_TRUE(invalid.model->lines.empty());
    EXPECT_TRUE(pauses("a.plist").snapshot().empty());

    // Not attached: only the pause.
    Fixture away;
    away.service.unmount(record, pauses("b.plist"));
    EXPECT_EQ(pauses("b.plist").snapshot().images.front().volumeUUIDs, std::set<std::string>{volumeUUID});
    EXPECT_FALSE(away.model->ran("/usr/bin/hdiutil detach"));

    // The detach refused: the pause stays, the image stays attached.
    Fixture busy;
    busy.model->attached = true;
    busy.model->mountPoint = "/Volumes/Apps";
    busy.model->fault = [](const std::string& line) -> std::optional<ShellCommandResult> {
        if (line.rfind("/usr/bin/hdiutil detach", 0) == 0) return output("", 16, "hdiutil: couldn't unmount \"disk4\" - Resource busy");
        return std::nullopt;
    };
    EXPECT_EQ(failureText([&] { busy.service.unmount(record, pauses("c.plist")); }),
              localizedFormat("映像操作未完成，已有文件会保留。\n\n%@", {"hdiutil: couldn't unmount \"disk4\" - Resource busy"}));
    EXPECT_TRUE(busy.model->attached);
    EXPECT_TRUE(pauses("c.plist").snapshot().images.front().mountPaths.count("/Volumes/Apps"));

    // Still listed after a detach that said it worked: 255.
    Fixture stays;
    stays.model->attached = true;
    stays.model->detachLeavesImage = true;
    EXPECT_EQ(failureText([&] { stays.service.unmount(record, pauses("d.plist")); }), identity);
    EXPECT_EQ(lastLoggedCheck(), "255");
    EXPECT_EQ(pauses("d.plist").snapshot().images.size(), 1u);

    // The volume is not the recorded one: nothing paused.
    Fixture other;
    other.model->attached = true;
    LibraryImageRecord otherVolume = record;
    otherVolume.volumeUUID = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(failureText([&] { other.service.unmount(otherVolume, pauses("e.plist")); }), identity);
    EXPECT_EQ(lastLoggedCheck(), "214");
    EXPECT_TRUE(pauses("e.plist").snapshot().empty());
}

TEST(LibraryImageMountSteps, AnOwnedDetachActsOnlyOnTheDevicesItKnows) {
    Fixture f;
    f.model->attached = true;
    // Known as disk 4; attached again meanwhile as disk 7.
    const auto known = *f.service.imageDevices(imagePath);
    f.model->diskNumber = 7;
    EXPECT_EQ(failureText([&] { f.service.detachOwnedImage(imagePath, known); }), identity);
    EXPECT_EQ(lastLoggedCheck(), "264");
    EXPECT_FALSE(f.model->ran("/usr/bin/hdiutil detach"));
    // No whole disk among the known devices.
    const auto now = *f.service.imageDevices(imagePath);
    std::vector<Service::ImageDevice> noWhole;
    for (const auto& d : now)
        if (d.device != f.model->whole()) noWhole.push_back(d);
    EXPECT_EQ(failureText([&] { f.service.detachOwnedImage(imagePath, noWhole); }), identity)
        << "a listing without the whole disk differs from the attached one";
    EXPECT_EQ(lastLoggedCheck(), "264");
    // Gone already: nothing to do.
    f.model->attached = false;
    f.service.detachOwnedImage(imagePath, known);
    EXPECT_FALSE(f.model->ran("/usr/bin/hdiutil detach"));
}

TEST(LibraryImageMountSteps, AnUnmountWaitsForADetachThatDidNotEndBeforeItFails) {
    // A detach tool that outlived its deadline and ends two seconds later.
    pid_t tool = ::fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
        ::sleep(2);
        ::_exit(0);
    }
    Fixture f;
    f.model->attached = true;
    f.model->fault = [tool](const std::string& line) -> std::optional<ShellCommandResult> {
        if (line.rfind("/usr/bin/hdiutil detach", 0) != 0) return std::nullopt;
        ShellCommandResult r = timedOutResult();
        r.runningProcess = ShellCommandProcessReference{tool, std::nullopt, std::nullopt};
        return r;
    };
    test::ChildReaper reaper(tool);
    LibraryImageRecord record = LibraryImageRecord::forImage(imagePath);
    record.volumeUUID = volumeUUID;
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureText([&] { f.service.unmount(record, DiskEjectionPauseStore(dir / "p.plist")); }), "unconfirmed");
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_GE(returned, reaper.join()) << "it waited for the tool to end";
    EXPECT_LT(returned - start, std::chrono::seconds(30));
    EXPECT_EQ(DiskEjectionPauseStore(dir / "p.plist").snapshot().images.size(), 1u);
}
