// One ejection the user asks for, on the world's drives and its Finder: a
// drive is paused before the Finder is asked and stays paused whatever it
// answers, a re-attached drive ends its pause, the library image goes its
// own way; and which volume stands for a drive, on a model of the disk tool.
#include "core/l10n/Localization.hpp"
#include "core/locks/OperationLock.hpp"
#include "data/sizes/DirectorySizeTraversal.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tests/volumes/library-image/LibraryImageTestSupport.hpp"
#include "volumes/ejection/DiskEjectionService.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>

using namespace moorwick;
using namespace moorwick::test;
using Outcome = DiskEjectionService::RequestOutcome;

namespace {

// Runs one step and turns what it throws into a short string, so a test can check success and each
// kind of refusal with a single comparison. A Finder failure keeps its first argument, the
// message, behind the prefix "finder: "; an exception that is neither type passes through to the
// test framework.
std::string outcome(const std::function<void()>& step) {
    try {
        step();
    } catch (const DiskEjectionError& e) {
        switch (e.errorCase()) {
            case DiskEjectionError::Case::finder: return "finder: " + e.arguments().at(0);
            case DiskEjectionError::Case::unavailable: return "unavailable";
            case DiskEjectionError::Case::busy: return "busy";
            default: return "other ejection error";
        }
    } catch (const Error& e) {
        return localizedDescription(e);
    }
    return "ok";
}

// The file whose line lets or forbids sending Apple events to the Finder here: a test writes
// "com.apple.finder deny" or "com.apple.finder allow" into it. HOME must be set, because the
// string is built straight from getenv's result.
std::string consentFile() {
    return std::string(std::getenv("HOME")) + "/Library/Application Support/com.apple.TCC/AppleEvents.consent";
}

// True only if the path is itself a mount point. Once the drive is gone, a folder of that name
// would belong to some other volume, so the answer differs from the path and this gives false.
bool mounted(const std::string& path) { return DiskUtility::mountedVolumePath(path + "/") == path; }

// A service on the world's disks whose pause file and lock lie in the test's folder.
class WorldEjection : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so the static counter is what gives every test a
    // drive name of its own. A skip returns before the name is set, and TearDown relies on that.
    void SetUp() override {
        if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a sandbox world with disks";
        static int count = 0;
        name = "Eject Drive " + std::to_string(++count);
        volume = attachPhysicalWorldDisk(name, "256M");
        ASSERT_EQ(shell("mkdir -p '" + volume + "/Apps'"), 0);
    }
    // Runs after a skipped SetUp too, when the empty name says there is nothing to undo. The
    // consent file goes first, so that one test's refusal does not reach the next. Only a mounted
    // drive is detached, which is why tests that eject theirs attach it again at the end.
    void TearDown() override {
        if (name.empty()) return;
        shell("rm -f '" + consentFile() + "'");
        if (mounted(volume)) detachWorldDisk(name);
    }
    // With the default argument no library image is selected, so a request takes the drive's way.
    // Inventory, Finder call and lock keep the service's defaults, and a test may replace them on
    // the returned object. The service holds a pointer to the fixture's store and must not outlive
    // it.
    DiskEjectionService service(std::function<std::optional<LibraryImageRecord>()> selected = [] {
        return std::nullopt;
    }) {
        DiskEjectionService::Configuration c;
        c.store = &store;
        c.selectedImage = std::move(selected);
        c.imageService = worldService(runner);
        // Half a second keeps the test that runs into a held lock short; that test measures
        // against this value.
        c.lockWaitTimeout = 0.5;
        return DiskEjectionService(std::move(c));
    }

    // Must stay declared before the store, whose initializer builds its path from this folder.
    TempDir dir;
    ContainerMountStore store{dir / "container-mounts.plist"};
    // Shared by the service and by the image services the tests make, so a hook set on it sees the
    // commands of both.
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    std::string name, volume;
};

}  // namespace

TEST_F(WorldEjection, TheDriveIsPausedAndEjectedAndPluggingItInAgainEndsThePause) {
    const auto ejection = service();
    // The path is a folder on the drive, not its mount point; the checks below expect the pause to
    // cover the whole volume all the same.
    const Outcome done = ejection.request(volume + "/Apps", std::nullopt);
    ASSERT_EQ(done.kind, Outcome::Kind::physicalDiskRequested);
    ASSERT_TRUE(done.pause);
    EXPECT_FALSE(mounted(volume)) << "the Finder ejected the drive";
    const auto paused = ejection.pauses.snapshot();
    ASSERT_EQ(paused.pauses.size(), 1u);
    EXPECT_EQ(paused.pauses[0], *done.pause);
    EXPECT_TRUE(paused.pauses[0].mountPaths.count(volume));
    EXPECT_TRUE(paused.blocks({}, {volume + "/Apps/Notes.app"}, std::nullopt)) << "nothing may touch the drive now";
    // Seen away, the pause stays.
    EXPECT_EQ(ejection.pauses.reconcile(ejection.inventory()).pauses.size(), 1u);

    // The empty size attaches the existing disk again under its old name, where SetUp passed a
    // size to make one.
    attachPhysicalWorldDisk(name, "");
    ASSERT_TRUE(mounted(volume));
    EXPECT_TRUE(ejection.pauses.reconcile(ejection.inventory()).pauses.empty()) << "a new connection ends the pause";
    // Read back from the store, this shows that reconcile wrote the removal and did not just
    // return it.
    EXPECT_TRUE(ejection.pauses.snapshot().empty());
}

// A screen's count of a folder's files holds its folders open while it
// lists them: the Finder would find the drive busy, and the image's detach
// the image. While either is asked, the counts on what goes end as
// cancelled and none starts there; the rest are counted.
TEST_F(WorldEjection, AScreensCountOfFilesOnWhatIsEjectedGivesWay) {
    // Gives the byte total as text, or "cancelled" if the traversal reports any read issue. The
    // files hold three, two and one bytes, so a finished count reads "3", "2" or "1" and tells
    // which folder it came from.
    const auto counted = [](const std::string& folder) {
        const auto result = DirectorySizeTraversal::measure(folder).root;
        return result.readIssues.empty() ? std::to_string(result.bytes) : "cancelled";
    };
    writeFile(volume + "/Apps/f", "xyz");
    ASSERT_EQ(shell("mkdir -p '" + (dir / "elsewhere") + "'"), 0);
    writeFile(dir / "elsewhere/g", "xy");
    const auto images = worldService(runner);
    const auto record = images.mount(images.create(volume, "Eject Apps", 1)).record;
    writeFile(record.libraryFolder() + "/h", "x");

    std::map<std::string, std::string> during;
    // Called before each command the runner runs; the filter picks the detach, so the counts are
    // taken while the image is being let go. The image lies on the drive, yet only the image's own
    // folder may be closed then: the drive's folder must still give "3".
    runner->beforeRun = [&](const std::string& line) {
        if (line.find(" detach ") == std::string::npos) return;
        during["image"] = counted(record.libraryFolder());
        during["drive, beside the image"] = counted(volume + "/Apps");
        during["elsewhere, beside the image"] = counted(dir / "elsewhere");
    };
    EXPECT_EQ(service([record] { return record; }).request(record.libraryFolder() + "/h", std::nullopt),
              Outcome::imageUnmounted());
    // Cleared before the drive's half, so that no later detach command overwrites the image's
    // results.
    runner->beforeRun = nullptr;

    auto ejection = service();
    // Counts at the moment the Finder would be asked, then makes the real call, so the drive does
    // go and the check for its unmounting still means something.
    ejection.requestFinderEject = [&](const std::string& mountPoint) {
        during["drive"] = counted(volume + "/Apps");
        during["elsewhere, beside the drive"] = counted(dir / "elsewhere");
        DiskEjectionService::ejectUsingFinder(mountPoint);
    };
    EXPECT_EQ(ejection.request(volume + "/Apps", std::nullopt).kind, Outcome::Kind::physicalDiskRequested);
    EXPECT_FALSE(mounted(volume));
    // Comparing the whole map also catches a hook that did not run, since its keys would be
    // absent.
    EXPECT_EQ(during, (std::map<std::string, std::string>{{"image", "cancelled"},
                                                          {"drive, beside the image", "3"},
                                                          {"elsewhere, beside the image", "2"},
                                                          {"drive", "cancelled"},
                                                          {"elsewhere, beside the drive", "2"}}));
    EXPECT_EQ(counted(dir / "elsewhere"), "2");
    attachPhysicalWorldDisk(name, "");
}

TEST_F(WorldEjection, AFinderRefusalKeepsThePauseAndAskingAgainByItsIdEjects) {
    writeFile(consentFile(), "com.apple.finder deny\n");
    const auto ejection = service();
    const std::string refused = outcome([&] { ejection.request(volume + "/Apps", std::nullopt); });
    EXPECT_NE(refused.find("finder: "), std::string::npos) << refused;
    EXPECT_NE(refused.find("Not authorized to send Apple events to Finder."), std::string::npos) << refused;
    EXPECT_TRUE(mounted(volume));
    const auto paused = ejection.pauses.snapshot();
    ASSERT_EQ(paused.pauses.size(), 1u) << "the pause was written before the Finder was asked";

    // A well-formed id that matches no stored pause. It must not fall back to the one pause that
    // exists, though that drive is still mounted.
    EXPECT_EQ(outcome([&] { ejection.request(std::nullopt, "00000000-0000-4000-8000-000000000001"); }), "unavailable")
        << "a retry of no pause";
    writeFile(consentFile(), "com.apple.finder allow\n");
    Outcome retried;
    // Only the id is passed, so the drive has to be found from the stored pause. The result is
    // assigned inside the lambda because the helper returns just the text.
    EXPECT_EQ(outcome([&] { retried = ejection.request(std::nullopt, paused.pauses[0].id); }), "ok");
    EXPECT_EQ(retried.pause, paused.pauses[0]) << "the same pause, asked again";
    EXPECT_FALSE(mounted(volume));
    attachPhysicalWorldDisk(name, "");
}

TEST_F(WorldEjection, TheSelectedImageIsUnmountedWithoutLookingAtTheDrives) {
    const auto images = worldService(runner);
    const auto record = images.mount(images.create(volume, "Eject Apps", 1)).record;
    std::atomic<int> inventories{0};
    auto ejection = service([record] { return record; });
    // The original function is copied out before the member is replaced; a wrapper calling the
    // member would call itself without end.
    auto drives = ejection.inventory;
    ejection.inventory = [&inventories, drives] {
        ++inventories;
        return drives();
    };

    // Asked again by a pause id, the path goes the drive's way.
    EXPECT_EQ(outcome([&] { ejection.request(record.libraryFolder(), "00000000-0000-4000-8000-000000000002"); }),
              "unavailable");
    // One look at the drives shows that the pause id outweighed the path, although the path lies
    // in the selected image.
    EXPECT_EQ(inventories.load(), 1);

    inventories = 0;
    // A path below the library folder counts as the image, just as the folder itself does.
    const Outcome done = ejection.request(record.libraryFolder() + "/Notes.app", std::nullopt);
    EXPECT_EQ(done, Outcome::imageUnmounted());
    EXPECT_EQ(inventories.load(), 0);
    EXPECT_FALSE(images.imageDevices(record.imagePath)) << "the image is detached";
    EXPECT_TRUE(mounted(volume)) << "its drive is not";
    // The image gets a stored pause too, so it stays blocked after its detach.
    EXPECT_TRUE(ejection.pauses.snapshot().blocksImage(record));
}

TEST_F(WorldEjection, TheLockHeldElsewhereRefusesAsBusyAndAnAdmissionRefusalAtOnce) {
    // The service's default lock is this same file in the store's folder, so holding it here makes
    // the service wait. The empty callback is the admission check, which lets this holder in.
    OperationLock held(dir / "operation.lock", [] {});
    ASSERT_TRUE(held.tryAcquire());
    auto ejection = service();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome([&] { ejection.request(volume, std::nullopt); }), "busy");
    // The wait is 0.5 seconds; the bound of 450 ms leaves some room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450)) << "after its wait";
    // Without this the next request would meet the held lock, not the admission check.
    held.release();

    // The callback now throws on admission. The error must end the request at once and come out as
    // the Finder case with its prefix, unlike a held lock, which is waited for and ends as busy.
    ejection.makeLock = [this] {
        return std::make_unique<OperationLock>(dir / "operation.lock", [] {
            throw Error("Moorwick.WriterAdmission", 1, "另一个 Moorwick 正在写入。");
        });
    };
    // A wait far longer than the refusal's own work, however slow a loaded machine makes that.
    ejection.lockWaitTimeout = 60;
    const auto refused = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome([&] { ejection.request(volume, std::nullopt); }).rfind("finder: ", 0), 0u);
    // Half of the 60 second wait: a request that treated the refusal as a busy lock would run past
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - refused, std::chrono::seconds(30)) << "without waiting";
    // Covers both refusals above: the lock is taken before the pause is written, so neither leaves
    // one behind.
    EXPECT_TRUE(ejection.pauses.snapshot().empty());
    EXPECT_TRUE(mounted(volume));
}

namespace {

// The disk tool's answers about volumes, by the name asked.
class VolumeTable : public ShellCommandRunning {
public:
    // Keyed by whatever name the tool may be asked about, a volume UUID or a path, so one volume
    // can need several entries.
    std::map<std::string, plist::Dictionary> volumes;
    // Expects three arguments with the name last, as in "info -plist /Volumes/Alpha". Any other
    // count, or a name not in the table, fails with status 1 and the tool's error text.
    ShellCommandResult run(const std::string&, const std::vector<std::string>& arguments, double) override {
        ShellCommandResult r;
        auto found = arguments.size() == 3 ? volumes.find(arguments[2]) : volumes.end();
        r.status = found == volumes.end() ? 1 : 0;
        r.exitCode = r.status;
        if (found != volumes.end()) r.standardOutput = plist::Value(found->second).serialize(plist::Format::xml);
        else r.standardError = "Could not find disk";
        return r;
    }
    ShellCommandResult run(const std::string& e, const std::vector<std::string>& a, const std::string&, double t) override {
        return run(e, a, t);
    }
};

// An empty mount point stands for a volume the tool knows but that is not mounted.
plist::Dictionary volumeInfo(const std::string& device, const std::string& uuid, const std::string& mountPoint) {
    return {{"DeviceIdentifier", device}, {"VolumeUUID", uuid}, {"MountPoint", mountPoint}};
}

}  // namespace

TEST(DiskEjectionVolumeChoice, TheVolumeAskedAboutIsTheOneHoldingThePathElseTheLastMountedInUUIDOrder) {
    auto table = std::make_shared<VolumeTable>();
    // Alpha and Gamma are mounted and B2 between them is not, so choosing by UUID order has to
    // pass over B2.
    table->volumes = {{"A1", volumeInfo("disk5s1", "A1", "/Volumes/Alpha")},
                      {"B2", volumeInfo("disk5s2", "B2", "")},
                      {"C3", volumeInfo("disk5s3", "C3", "/Volumes/Gamma")},
                      {"/Volumes/Alpha", volumeInfo("disk5s1", "A1", "/Volumes/Alpha")},
                      {"/Volumes/Gamma", volumeInfo("disk5s3", "C3", "/Volumes/Gamma")}};
    ExternalDiskInventory::Disk drive{"disk4", "session:1", "Drive", {"A1", "B2", "C3"}, {},
                                      {"/Volumes/Alpha", "/Volumes/Gamma"}, {"disk4", "disk5s1", "disk5s3"}, true};
    ExternalDiskInventory inventory{{drive}};
    TempDir dir;
    ContainerMountStore store(dir / "container-mounts.plist");
    std::vector<std::string> asked;
    DiskEjectionService::Configuration c;
    c.store = &store;
    c.disk = std::make_shared<DiskUtility>(table, 10, DiskUtility::InventorySource{}, DiskUtility::AdministratorRunner{});
    // Captured by reference, so the assignment to the inventory further down changes what this
    // same service sees.
    c.inventory = [&] { return inventory; };
    // Answers "/" for every path, so this lookup cannot give the volume away and the inventory's
    // mount paths have to.
    c.mountedVolumePath = [](const std::string&) -> std::optional<std::string> { return "/"; };
    // Only records the mount point. Nothing is really ejected, so the drive stays in the inventory
    // for the next case.
    c.requestFinderEject = [&](const std::string& mountPoint) { asked.push_back(mountPoint); };
    c.selectedImage = [] { return std::nullopt; };
    const DiskEjectionService ejection(std::move(c));

    struct Case {
        const char* what;
        std::optional<std::string> at;
        bool retry;
        std::string ejected;
    } cases[] = {
        {"the volume holding the path, found through the inventory's mount paths", "/Volumes/Gamma/Apps", false,
         "/Volumes/Gamma"},
        {"a path equal to a mount path", "/Volumes/Alpha", false, "/Volumes/Alpha"},
        {"a retry without a path: the first mounted volume in UUID order", std::nullopt, true, "/Volumes/Alpha"},
    };
    // The order matters: the retry case takes its id from the pause that the cases before it left
    // in the store.
    for (const auto& c : cases) {
        asked.clear();
        std::optional<std::string> retrying;
        if (c.retry) retrying = ejection.pauses.snapshot().pauses.at(0).id;
        EXPECT_EQ(outcome([&] { ejection.request(c.at, retrying); }), "ok") << c.what;
        // Comparing the whole list also proves that the Finder was asked exactly once, for one
        // volume of the drive.
        EXPECT_EQ(asked, std::vector<std::string>{c.ejected}) << c.what;
    }

    // A path inside no volume of the drive, through its volume UUID: the last mounted one.
    table->volumes["/Volumes/Elsewhere/x"] = volumeInfo("disk5s2", "B2", "");
    asked.clear();
    EXPECT_EQ(outcome([&] { ejection.request("/Volumes/Elsewhere/x", std::nullopt); }), "ok");
    // With the same three volumes the retry chose Alpha, the first mounted; a path that leads to
    // the drive only by UUID B2 gets Gamma, the last.
    EXPECT_EQ(asked, std::vector<std::string>{"/Volumes/Gamma"});

    // A drive with no mounted volume: refused, and no new pause.
    ExternalDiskInventory::Disk bare{"disk8", "session:2", "Bare", {"D4"}, {}, {}, {"disk8"}, true};
    // The tool knows D4 both by UUID and by path, so the drive is found and the refusal comes from
    // its having no mount point.
    table->volumes["D4"] = volumeInfo("disk9s1", "D4", "");
    table->volumes["/Volumes/Bare/x"] = volumeInfo("disk9s1", "D4", "");
    inventory = {{bare}};
    const auto before = ejection.pauses.snapshot();
    EXPECT_EQ(outcome([&] { ejection.request("/Volumes/Bare/x", std::nullopt); }), "unavailable");
    // Equal snapshots also show that the earlier drive's pause was left as it was.
    EXPECT_EQ(ejection.pauses.snapshot(), before);
}

TEST(DiskEjectionFinderScript, APathWithQuotesAndBackslashesStaysOneStringOfTheScript) {
    EXPECT_EQ(DiskEjectionService::finderEjectScript("/Volumes/My \"Disk\" \\ 2"),
              "tell application id \"com.apple.finder\" to eject (POSIX file \"/Volumes/My \\\"Disk\\\" \\\\ 2\" as alias)");
}

// The eject control stays offered for a target whose drive was pulled, or
// for a folder on the internal disk: no mounted volume holds such a path and
// the disk tool knows nothing of it. The user is told that no external drive
// can be found, not the disk tool's command line; a volume that is mounted
// still gives the tool's own failure.
TEST(DiskEjectionVolumeChoice, APathNoMountedVolumeHoldsIsNoDriveToEjectInTheUsersWords) {
    // Left empty, so the tool fails for every name it is asked about.
    auto table = std::make_shared<VolumeTable>();
    ExternalDiskInventory::Disk other{"disk4", "session:1", "Other", {"A1"}, {}, {"/Volumes/Other"}, {"disk4"}, true};
    TempDir dir;
    ContainerMountStore store(dir / "container-mounts.plist");
    std::vector<std::string> asked;
    DiskEjectionService::Configuration c;
    c.store = &store;
    c.disk = std::make_shared<DiskUtility>(table, 10, DiskUtility::InventorySource{}, DiskUtility::AdministratorRunner{});
    c.inventory = [&] { return ExternalDiskInventory{{other}}; };
    // Paths that begin with /Volumes/Mounted belong to a mounted volume; the others fall to the
    // root, which is how a pulled drive's path looks once its volume is gone.
    c.mountedVolumePath = [](const std::string& path) -> std::optional<std::string> {
        return path.rfind("/Volumes/Mounted", 0) == 0 ? "/Volumes/Mounted" : "/";
    };
    c.requestFinderEject = [&](const std::string& mountPoint) { asked.push_back(mountPoint); };
    c.selectedImage = [] { return std::nullopt; };
    const DiskEjectionService ejection(std::move(c));

    // The third case expects the tool's command line in the message, and it names the mount point
    // /Volumes/Mounted, not the Library folder that was passed in.
    struct Case {
        const char* what;
        const char* at;
        const char* told;
    } cases[] = {
        {"the target of a drive pulled meanwhile", "/Volumes/Gone/Library", "unavailable"},
        {"a folder on the internal disk", "/Users/tester/Documents", "unavailable"},
        {"a volume still mounted that the tool cannot read",
         "/Volumes/Mounted/Library", "磁盘命令执行失败（diskutil info -plist /Volumes/Mounted）：Could not find disk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { ejection.request(std::string(c.at), std::nullopt); }), c.told) << c.what;
        EXPECT_TRUE(asked.empty()) << c.what;
        // A refusal at this stage must come before the pause is written, or a path with no drive
        // would leave a block behind.
        EXPECT_TRUE(ejection.pauses.snapshot().empty()) << c.what;
    }
}
