// What the views see of ejections: an ejection started as the application's
// one operation, its pause shown at once, its failure with the pause read
// back; refreshes folded and thrown away when an ejection began meanwhile;
// and how one observation judges each paused drive. The drives and the
// Finder are models here; the world's own are the service test's.
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/volumes/library-image/ImageModel.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

using namespace moorwick;
using namespace moorwick::test;
using Pause = DiskEjectionPauseStore::Pause;
using Disk = ExternalDiskInventory::Disk;

namespace {

// The interface thread of these tests: work posted to it runs when the test drains it.
class MainQueue {
public:
    // May be called from any thread; the work itself runs only on the thread that drains.
    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    // Runs what was posted until `done` holds (false after 10 s).
    bool drainUntil(const std::function<bool()>& done) {
        // The condition is checked before each piece of work, so draining stops as soon as it
        // holds and leaves the rest queued for a later call. The deadline is looked at between
        // pieces only and cannot interrupt one that blocks.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::function<void()> next;
            {
                // The lock covers only taking the work out. Running it under the lock would
                // deadlock as soon as the work posted something itself, since std::mutex is not
                // recursive.
                std::lock_guard lock(mutex_);
                if (!work_.empty()) {
                    next = std::move(work_.front());
                    work_.pop_front();
                }
            }
            if (next) next();
            else std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
};

// The application's busy state as the controller uses it.
struct Busy {
    // `busy` stands for some other operation of the application, `active` for the one begun
    // through these callbacks; either makes begin refuse. `finished` keeps each finish call with
    // its publish flag for the tests to inspect.
    bool busy = false;
    std::optional<std::string> active;
    std::vector<std::pair<std::string, bool>> finished;
    int next = 0;

    // The callbacks point back to this object, so it must outlive any controller given them.
    DiskEjectionController::BusyState state() {
        DiskEjectionController::BusyState s;
        s.begin = [this]() -> std::optional<std::string> {
            if (busy || active) return std::nullopt;
            active = "operation-" + std::to_string(++next);
            return active;
        };
        // The body starts at once on its own thread. The returned handle owns no data of its own:
        // its deleter joins the thread, and the deleter's capture keeps the thread object alive
        // until then. The last copy must be released on another thread, since a thread cannot join
        // itself.
        s.run = [](const std::string&, std::function<void()> body) -> std::shared_ptr<void> {
            auto thread = std::make_shared<std::thread>(std::move(body));
            return std::shared_ptr<void>(thread.get(), [thread](void*) { thread->join(); });
        };
        s.finish = [this](const std::string& id, bool publish) {
            // Only the matching id ends the active operation, but the call is recorded in any
            // case.
            if (active == id) active.reset();
            finished.emplace_back(id, publish);
        };
        return s;
    }
};

// The disk tool's answers about volumes, by the name asked.
class VolumeTable : public ShellCommandRunning {
public:
    std::map<std::string, plist::Dictionary> volumes;
    ShellCommandResult run(const std::string&, const std::vector<std::string>& arguments, double) override {
        ShellCommandResult r;
        // The name is expected as the third argument. Any other argument count, or a name not in
        // the table, fails with status 1 and no output; a known one answers with its dictionary as
        // an XML property list.
        auto found = arguments.size() == 3 ? volumes.find(arguments[2]) : volumes.end();
        r.status = found == volumes.end() ? 1 : 0;
        r.exitCode = r.status;
        if (found != volumes.end()) r.standardOutput = plist::Value(found->second).serialize(plist::Format::xml);
        return r;
    }
    ShellCommandResult run(const std::string& e, const std::vector<std::string>& a, const std::string&, double t) override {
        return run(e, a, t);
    }
};

const std::string driveVolume = "7D2E0B3C-1A2B-4C3D-8E4F-5A6B7C8D9E0F";

// The fixture models one drive with a single volume. Tests steer it through the fields below, even
// after the service is built, because the service's callbacks read them at the time of each call.
class Ejections : public ::testing::Test {
protected:
    void SetUp() override {
        // The same volume is entered under its mount path and under its UUID, so a lookup by
        // either name gives the same answer.
        table->volumes = {{"/Volumes/Drive", {{"DeviceIdentifier", "disk5s1"}, {"VolumeUUID", driveVolume},
                                              {"MountPoint", "/Volumes/Drive"}}},
                          {driveVolume, {{"DeviceIdentifier", "disk5s1"}, {"VolumeUUID", driveVolume},
                                        {"MountPoint", "/Volumes/Drive"}}}};
        drive = {"disk4", "session:7", "Drive", {driveVolume}, {}, {"/Volumes/Drive"}, {"disk4", "disk5", "disk5s1"}, true};
    }

    DiskEjectionService service() {
        DiskEjectionService::Configuration c;
        c.store = &store;
        // Kept short because some tests hold the lock throughout, and the service has to give up
        // waiting before they can go on.
        c.lockWaitTimeout = 0.3;
        c.disk = std::make_shared<DiskUtility>(table, 10, DiskUtility::InventorySource{}, DiskUtility::AdministratorRunner{});
        c.inventory = [this] {
            ++inventories;
            return ExternalDiskInventory{{drive}};
        };
        c.physicalState = [this](const std::string&) { return physical; };
        c.mountedDevices = [this] { return mountedDevices; };
        c.mountedVolumePath = [](const std::string& path) -> std::optional<std::string> {
            // Searching backwards from position 0 can match only at the start of the path, so
            // "/Volumes/Drive/Apps" gives "/Volumes/Drive" and a path elsewhere gives none.
            return path.rfind("/Volumes/Drive", 0) == 0 ? std::optional<std::string>("/Volumes/Drive") : std::nullopt;
        };
        c.requestFinderEject = [this](const std::string& mountPoint) {
            // Thrown before the mount point is noted, so a refused request leaves `ejected` empty.
            if (finderRefuses) throw DiskEjectionError::finder("Not authorized to send Apple events to Finder.");
            ejected.push_back(mountPoint);
        };
        c.selectedImage = [this] { return image; };
        c.imageService = AppLibraryImageService(std::make_shared<ImageModel>(), {}, AppLibraryImageFileAccess(
            [](const AppLibraryImageFileAccess::Request&) { return AppLibraryImageFileAccess::Reply{}; }));
        return DiskEjectionService(std::move(c));
    }
    std::unique_ptr<DiskEjectionController> controller() {
        DiskEjectionController::Environment environment;
        environment.busy = busy.state();
        environment.post = [this](std::function<void()> work) { queue.post(std::move(work)); };
        return std::make_unique<DiskEjectionController>(service(), std::move(environment));
    }
    // Returns at once if the controller is not working. It waits for the ejection only: a refresh
    // that follows may still have work queued, for which a test must drain again.
    bool idle(const DiskEjectionController& c) { return queue.drainUntil([&] { return !c.state().isWorking; }); }

    TempDir dir;
    // Initialized from `dir`, so it has to be declared after it.
    ContainerMountStore store{dir / "container-mounts.plist"};
    std::shared_ptr<VolumeTable> table = std::make_shared<VolumeTable>();
    Disk drive;
    // Atomic because observations run off the test's thread.
    std::atomic<int> inventories{0};
    PhysicalDiskState physical = PhysicalDiskState::online;
    std::set<std::string> mountedDevices{"/dev/disk5s1"};
    bool finderRefuses = false;
    std::vector<std::string> ejected;
    std::optional<LibraryImageRecord> image;
    MainQueue queue;
    Busy busy;
};

std::string logText() {
    // Entries may still be waiting to be written, so the logger is drained before its file is
    // read. The log is shared by the process and can hold lines of earlier tests.
    AppLogger::shared().drain();
    std::ifstream in(AppLogger::shared().logFilePath());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(Ejections, NothingStartsWhileAnEjectionRunsOrTheApplicationIsBusy) {
    auto c = controller();
    // First refusal: begin returns no operation id, and the controller must leave its state as it
    // was, with the yield revision still 0.
    busy.busy = true;
    c->eject("/Volumes/Drive", std::nullopt);
    EXPECT_FALSE(c->state().isWorking);
    EXPECT_TRUE(c->state().activeEjectionPaths.empty());
    EXPECT_EQ(c->state().yieldRevision, 0u);

    busy.busy = false;
    DiskEjectionController::State working;
    working.isWorking = true;
    // Second refusal: the application is free now, but the published state already says an
    // ejection is working. That no operation became active shows the controller stops before
    // asking for one.
    c->publish(working);
    c->eject("/Volumes/Drive", std::nullopt);
    EXPECT_FALSE(busy.active) << "no operation was begun";
    EXPECT_TRUE(c->state().activeEjectionPaths.empty());
    EXPECT_TRUE(ejected.empty());
}

TEST_F(Ejections, ADriveEjectionShowsItsPauseAtOnceInPlaceOfTheOlderOne) {
    auto c = controller();
    DiskEjectionController::State before;
    Pause older;
    older.id = "00000000-0000-4000-8000-0000000000AA";
    older.displayName = "Drive";
    // Same connection and same volume as the drive model, so the new pause has to take this one's
    // place instead of joining it.
    older.connectionID = "session:7";
    older.volumeUUIDs = {driveVolume};
    before.pauses.push_back(older);
    c->publish(before);
    c->eject("/Volumes/Drive/Apps", std::nullopt);
    // Nothing has been drained yet, so these values were set within the eject call itself, before
    // any posted work could run.
    EXPECT_TRUE(c->state().isWorking);
    EXPECT_TRUE(c->state().isRequestingEjection);
    EXPECT_TRUE(c->state().needsRefresh);
    EXPECT_EQ(c->state().yieldRevision, 1u);
    // Both the path asked for and the root of its volume count as being ejected; the Finder later
    // gets the root alone.
    EXPECT_EQ(c->state().activeEjectionPaths, (std::set<std::string>{"/Volumes/Drive", "/Volumes/Drive/Apps"}));
    ASSERT_TRUE(idle(*c));
    EXPECT_EQ(ejected, std::vector<std::string>{"/Volumes/Drive"});
    ASSERT_EQ(c->state().pauses.size(), 1u);
    EXPECT_NE(c->state().pauses[0].id, before.pauses[0].id) << "the recorded pause replaced the shown one";
    EXPECT_FALSE(c->state().isRequestingEjection);
    EXPECT_TRUE(c->state().activeEjectionPaths.empty());
    ASSERT_EQ(busy.finished.size(), 1u);
    EXPECT_FALSE(busy.finished[0].second) << "a drive's ejection changes no records";
}

TEST_F(Ejections, AnImageUnmountAnnouncesChangedRecords) {
    image = LibraryImageRecord::forImage("/Volumes/Drive/Apps.sparsebundle");
    image->volumeUUID = "5B2C9A1E-0F4D-4C8B-9E1A-3D6F7A8B9C0D";
    auto c = controller();
    // Ejecting the selected image's mount path takes the image route: the Finder is never asked,
    // and finish is told to publish because records changed.
    c->eject(image->mountPath, std::nullopt);
    ASSERT_TRUE(idle(*c));
    ASSERT_EQ(busy.finished.size(), 1u);
    EXPECT_TRUE(busy.finished[0].second);
    EXPECT_TRUE(ejected.empty());
    // The working flag can fall before the refresh has delivered the image's pause, hence a second
    // drain instead of a direct check.
    EXPECT_TRUE(queue.drainUntil([&] { return c->state().imagePauses.size() == 1; })) << "the refresh shows its pause";
}

TEST_F(Ejections, AFinderRefusalShowsTheErrorAndThePauseReadBackFromTheStore) {
    finderRefuses = true;
    auto c = controller();
    c->eject("/Volumes/Drive", std::nullopt);
    ASSERT_TRUE(idle(*c));
    // The next line dereferences the message, so the test has to stop here if there is none.
    ASSERT_TRUE(c->state().errorMessage);
    EXPECT_NE(c->state().errorMessage->find("Not authorized"), std::string::npos);
    ASSERT_EQ(c->state().pauses.size(), 1u) << "the pause written before the Finder was asked";
    // Comparing with a fresh snapshot from the store shows that the pauses on view are the
    // recorded ones, not a leftover of the state shown during the ejection.
    EXPECT_EQ(c->state().pauses, DiskEjectionPauseStore::besideJournal(store.filePath()).snapshot().pauses);
    EXPECT_NE(logText().find("DISK-EJECT-FAILED"), std::string::npos);
    c->clearErrorMessage();
    EXPECT_FALSE(c->state().errorMessage);
}

TEST_F(Ejections, ABusyLockShowsItsTextAndThePausesAsTheyWere) {
    // This is the lock file beside the journal that the service takes as well. Held for the whole
    // test, it makes the ejection give up before it records a pause or asks the Finder.
    OperationLock held(dir / "operation.lock", [] {});
    ASSERT_TRUE(held.tryAcquire());
    auto c = controller();
    c->eject("/Volumes/Drive", std::nullopt);
    ASSERT_TRUE(idle(*c));
    EXPECT_EQ(c->state().errorMessage, localizedDescription(DiskEjectionError::busy()));
    EXPECT_TRUE(c->state().pauses.empty());
    EXPECT_TRUE(ejected.empty());
}

TEST_F(Ejections, RefreshesAskedDuringOneMakeOneMorePassAndOneBegunBeforeAnEjectionIsRedone) {
    // The first observation waits until the test lets it go.
    std::mutex gateLock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> observations{0};
    auto svc = service();
    auto lockFile = dir / "operation.lock";
    // Each observation creates its lock through this hook, which makes it the place to count
    // passes and to hold the first one back. The captured locals are declared before the
    // controller, so they outlive it.
    svc.makeLock = [&, lockFile] {
        if (++observations == 1) {
            std::unique_lock lock(gateLock);
            // The wait gives up the mutex while it sleeps, which lets the test set `open`.
            EXPECT_TRUE(eventuallyUnder(opened, lock, [&] { return open; })) << "the test never let the observation go";
        }
        return std::make_unique<OperationLock>(lockFile, [] {});
    };
    DiskEjectionController::Environment environment;
    environment.busy = busy.state();
    environment.post = [this](std::function<void()> work) { queue.post(std::move(work)); };
    DiskEjectionController c(svc, std::move(environment));

    int done = 0;
    c.refresh([&] { ++done; });
    // These arrive while the first pass is held at the gate. They fold into a single further pass,
    // so four calls make 1 + 1 = 2 observations.
    for (int i = 0; i < 3; ++i) c.refresh();
    {
        std::lock_guard lock(gateLock);
        // Set under the mutex, so the change cannot slip in between the waiter's check and its
        // sleep and be missed.
        open = true;
    }
    opened.notify_all();
    // The callback comes after the extra pass has begun, not after the first, so the count can be
    // read right away.
    ASSERT_TRUE(queue.drainUntil([&] { return done == 1; }));
    EXPECT_EQ(observations.load(), 2) << "three calls during one pass make exactly one more";

    // A pass that began before an ejection is not applied: the pause it could
    // not have seen stays shown, and the pass is made again.
    observations = 0;
    open = false;
    DiskEjectionController::State stale;
    c.publish(stale);
    int second = 0;
    c.refresh([&] { ++second; });
    // Begun while the refresh is still held, so whatever that pass brings is out of date by the
    // time it arrives.
    c.eject("/Volumes/Drive", std::nullopt);
    {
        std::lock_guard lock(gateLock);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(queue.drainUntil([&] { return second == 1 && !c.state().isWorking; }));
    // Only a lower bound, since the hook counts lock creations and not refreshes as such.
    EXPECT_GE(observations.load(), 2);
    EXPECT_EQ(c.state().pauses.size(), 1u);
}

TEST_F(Ejections, EachPausedDriveIsJudgedByWhatIsMountedFromIt) {
    auto svc = service();
    // The pause is written straight to the store; no ejection is needed to have a drive to judge.
    svc.pauses.pause(drive);
    struct Case {
        const char* what;
        PhysicalDiskState physical;
        std::set<std::string> mounted;
        // "Online" from the disk arbitration is not enough: with nothing of the drive mounted it
        // becomes unmounted. Device names compare whole, so disk50s1 does not count for disk5,
        // while a snapshot source counts by the device after its "@".
        PhysicalDiskState expected;
    } cases[] = {
        {"a mounted volume of the drive", PhysicalDiskState::online, {"/dev/disk5s1"}, PhysicalDiskState::online},
        {"a snapshot of one of its volumes", PhysicalDiskState::online, {"com.apple.os.update-1@/dev/disk5s1"},
         PhysicalDiskState::online},
        {"nothing of it mounted", PhysicalDiskState::online, {"/dev/disk50s1", "/dev/disk1s1"},
         PhysicalDiskState::unmounted},
        {"the disk arbitration's answer when away", PhysicalDiskState::offline, {}, PhysicalDiskState::offline},
    };
    for (const auto& c : cases) {
        physical = c.physical;
        mountedDevices = c.mounted;
        const auto seen = DiskEjectionController::observe(svc);
        EXPECT_EQ(seen.states.at("session:7"), c.expected) << c.what;
        EXPECT_EQ(seen.disks.size(), 1u) << c.what;
    }

    // Without the lock: no inventory, and online cannot be told.
    OperationLock held(dir / "operation.lock", [] {});
    ASSERT_TRUE(held.tryAcquire());
    physical = PhysicalDiskState::online;
    // Reset so that the zero below proves the locked observation never read the inventory.
    inventories = 0;
    const auto locked = DiskEjectionController::observe(svc);
    // Without the inventory nothing ties a mounted device to this drive, so "online" is lowered to
    // unknown and a retry is asked for.
    EXPECT_EQ(locked.states.at("session:7"), PhysicalDiskState::unknown);
    EXPECT_TRUE(locked.disks.empty());
    EXPECT_TRUE(locked.needsRetry);
    EXPECT_EQ(inventories.load(), 0);
    held.release();

    // No drive pause: the inventory is not read at all.
    TempDir other;
    // A store in its own directory has no pauses, and the lock released above plays no part in it.
    ContainerMountStore empty(other / "container-mounts.plist");
    DiskEjectionService::Configuration c;
    c.store = &empty;
    c.inventory = [this] {
        ++inventories;
        return ExternalDiskInventory{{drive}};
    };
    const auto nothing = DiskEjectionController::observe(DiskEjectionService(std::move(c)));
    // Still zero from the check above, so the counter needs no second reset.
    EXPECT_EQ(inventories.load(), 0);
    EXPECT_TRUE(nothing.disks.empty());
    EXPECT_FALSE(nothing.needsRetry);
}

TEST_F(Ejections, TheSameRefreshErrorIsLoggedOnce) {
    auto svc = service();
    svc.pauses.pause(drive);
    // Makes every observation fail at the same step with the same error.
    svc.mountedDevices = []() -> std::set<std::string> { throw posixError(EIO, "/proc/self/mountinfo"); };
    DiskEjectionController::Environment environment;
    environment.busy = busy.state();
    environment.post = [this](std::function<void()> work) { queue.post(std::move(work)); };
    DiskEjectionController c(svc, std::move(environment));
    const std::string message = "外盘状态查询失败，保留暂停并等待设备重新连接：";
    // The log may already contain this message, so the test measures the increase and not the
    // total.
    const size_t before = count(logText(), message);
    for (int i = 0; i < 2; ++i) {
        int done = 0;
        // Each refresh is awaited before the next one starts; otherwise the two could fold
        // together and prove nothing about repeated errors.
        c.refresh([&] { ++done; });
        ASSERT_TRUE(queue.drainUntil([&] { return done == 1; }));
    }
    EXPECT_TRUE(c.state().needsRefresh);
    // A failed query does not drop the drive: it stays listed with an unknown state, and a refresh
    // remains due.
    EXPECT_EQ(c.state().connectionStates.at("session:7"), PhysicalDiskState::unknown);
    EXPECT_EQ(count(logText(), message), before + 1);
}
