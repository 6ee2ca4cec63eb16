// The sidebar's models without widgets: its width under drags and
// adjustments, the space snapshot of a volume, and when the storage section
// reads which volume.
#include "tests/ui/UiTest.hpp"
#include "ui/sidebar/SidebarStorageModel.hpp"
#include "ui/sidebar/SidebarStorageSection.hpp"
#include "ui/sidebar/SidebarWidth.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <QTest>

#include <condition_variable>
#include <map>
#include <mutex>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The numbers show a range of 150 to 280, a starting width of 205 and an adjustment step of 10. A
// drag adds its translation to the width held when it began, and only the result is clamped.
TEST(SidebarWidthModel, DragsAndAdjustmentsStayWithinTheRange) {
    SidebarWidth w;
    EXPECT_EQ(w.width, 205);
    EXPECT_EQ(w.accessibilityValue(), "205");
    // One drag is measured from its start: right past the maximum, then back.
    w.dragChanged(100);
    // 205 + 100 would be 305, so the maximum holds it at 280.
    EXPECT_EQ(w.width, 280);
    w.dragChanged(70);
    // 205 + 70 = 275. Had the drag gone on from the clamped 280, it would have stayed at the
    // maximum and lagged behind the pointer.
    EXPECT_EQ(w.width, 275);
    w.dragEnded();
    EXPECT_FALSE(w.dragStartWidth);
    w.dragChanged(-200);
    // Ending the drag cleared the start, so this one is measured from 275: 275 - 200 = 75, raised
    // to the minimum of 150.
    EXPECT_EQ(w.width, 150);
    w.dragEnded();
    // A drag that does not move still records where it began.
    w.dragChanged(0);
    EXPECT_EQ(w.dragStartWidth, 150);
    EXPECT_EQ(w.width, 150);
    w.dragEnded();

    // 275 + 10 stops at 280 and 155 - 10 at 150, while a width already at either limit stays
    // there. The fraction in 205.7 survives the step, which is why the comparison is made on
    // doubles.
    struct Step {
        double from;
        bool up;
        double to;
    } steps[] = {{275, true, 280}, {280, true, 280}, {155, false, 150}, {150, false, 150}, {205.7, true, 215.7}};
    for (const auto& s : steps) {
        SidebarWidth a;
        a.width = s.from;
        s.up ? a.increment() : a.decrement();
        EXPECT_DOUBLE_EQ(a.width, s.to) << s.from;
        EXPECT_FALSE(a.dragStartWidth);
    }
    SidebarWidth odd;
    odd.width = 215.7;
    // The fraction is cut off, not rounded: 215.7 is announced as 215.
    EXPECT_EQ(odd.accessibilityValue(), "215");
}

TEST(StorageSpace, ReadsAFolderOfAMountedVolumeOnly) {
    auto root = StorageSpaceSnapshot::read("/");
    ASSERT_TRUE(root);
    EXPECT_GT(root->total, 0);
    EXPECT_LE(root->available, root->total);
    EXPECT_FALSE(StorageSpaceSnapshot::read("/no/such/folder"));
    EXPECT_FALSE(StorageSpaceSnapshot::read("/etc/passwd"));  // not a folder
    EXPECT_FALSE(StorageSpaceSnapshot::read("/Volumes/Nothing Mounted Here"));
}

// Figures a test sets per path, read on the section's background threads.
struct FakeVolumes {
    // Guards the members below, which the test's thread changes while the background readings use
    // them. The sources capture this object by pointer, so it has to outlive the model that reads
    // through them.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, StorageSpaceSnapshot> space;
    std::map<std::string, int> reads;
    std::optional<std::string> externalRoot;
    // Readings of this path wait while it is set (and are counted meanwhile).
    std::optional<std::string> held;
    int waiting = 0;

    SidebarStorageModel::Sources sources(DiskEjectionController& ejection) {
        SidebarStorageModel::Sources s;
        s.read = [this](const std::string& path) -> std::optional<StorageSpaceSnapshot> {
            std::unique_lock lock(mutex);
            // An unset held equals no path, so ordinary readings pass straight through.
            if (held == path) {
                ++waiting;
                // hold() needs the same mutex to change held, so the wait goes through the
                // condition variable with this lock instead of keeping it.
                EXPECT_TRUE(eventuallyUnder(changed, lock, [&] { return held != path; }))
                    << "the test never let the reading of " << path << " go";
                --waiting;
            }
            // Counted after the wait and before the lookup: a held reading is not in reads yet,
            // while one that finds no figures is.
            ++reads[path];
            auto found = space.find(path);
            if (found == space.end()) return std::nullopt;
            return found->second;
        };
        s.mountedExternalVolumeRoot = [this](const std::string&) {
            std::lock_guard lock(mutex);
            return externalRoot;
        };
        s.ejection = &ejection;
        // Short enough for several readings, or for the end of a grace period, to fit into one
        // test.
        s.refreshInterval = std::chrono::milliseconds(20);
        s.unmountGrace = std::chrono::milliseconds(50);
        return s;
    }
    // An empty value removes the path, so that its next reading fails.
    void set(const std::string& path, std::optional<StorageSpaceSnapshot> value) {
        std::lock_guard lock(mutex);
        if (value) space[path] = *value;
        else space.erase(path);
    }
    int readsOf(const std::string& path) {
        std::lock_guard lock(mutex);
        return reads[path];
    }
    // Naming another path, or none, frees a reading that waits on the old one.
    void hold(std::optional<std::string> path) {
        std::lock_guard lock(mutex);
        held = std::move(path);
        changed.notify_all();
    }
    bool holding() {
        std::lock_guard lock(mutex);
        return waiting > 0;
    }
};

class SidebarStorage : public UiTest {
protected:
    // Two is the default because a reading may be under way when the test changes its figures.
    // That one may still carry the old values; the second begins after the change.
    bool nextReadings(SidebarStorageModel& model, uint64_t count = 2) {
        const uint64_t until = model.readingsCompleted() + count;
        return waitUntil([&] { return model.readingsCompleted() >= until; });
    }
    // As fixture members these two outlive the models, which are local to each test body and point
    // to both.
    DiskEjectionController ejection;
    FakeVolumes volumes;
};

const std::string target = "/Volumes/Backup/Apps";

TEST_F(SidebarStorage, ReadsTheInternalDiskAndTheTargetWhileOnScreen) {
    volumes.set("/", StorageSpaceSnapshot{500'000'000'000, 125'000'000'000});
    volumes.set(target, StorageSpaceSnapshot{5000, 1000});
    SidebarStorageModel model(volumes.sources(ejection));
    model.setInputs(target, true, 12);
    EXPECT_EQ(model.storageTaskID(), "true-/Volumes/Backup/Apps-12-0-false");
    EXPECT_FALSE(model.hasReadLocal());
    EXPECT_EQ(volumes.readsOf("/"), 0) << "nothing is read before the section is on screen";

    model.setOnScreen(true);
    ASSERT_TRUE(nextReadings(model));
    // The data volume is missing here: the boot volume's figures stand in.
    EXPECT_GE(volumes.readsOf("/System/Volumes/Data"), 1);
    ASSERT_TRUE(model.localSpace());
    // (500 - 125) / 500 = 0.75: the fraction is derived from total and available, not stored.
    EXPECT_DOUBLE_EQ(model.localSpace()->usedFraction(), 0.75);
    ASSERT_TRUE(model.targetSpace());
    EXPECT_EQ(model.targetSpace()->available, 1000);

    // The target's drive is pulled: the reading fails and is shown as such.
    volumes.set(target, std::nullopt);
    ASSERT_TRUE(nextReadings(model));
    EXPECT_FALSE(model.targetSpace());
    EXPECT_TRUE(model.hasReadTarget());

    // Taken off screen while a reading is under way: that one ends, and no other starts.
    volumes.hold("/System/Volumes/Data");
    // The data volume is held because it is tried before the boot volume. Once a reading waits
    // there, it has still to read "/", so the count taken below cannot move until the hold ends.
    ASSERT_TRUE(waitUntil([&] { return volumes.holding(); }));
    model.setOnScreen(false);
    const int underWay = volumes.readsOf("/");
    volumes.hold(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return volumes.readsOf("/") > underWay; }));
    const int before = volumes.readsOf("/");
    // 100 ms is five refresh intervals of 20 ms, time enough for a further reading to show itself.
    QTest::qWait(100);
    EXPECT_EQ(volumes.readsOf("/"), before) << "no reading once off screen";

    // The window hands its inputs on at every change of its chrome: only new ones redraw the section.
    int changes = 0;
    QObject::connect(&model, &SidebarStorageModel::changed, [&] { ++changes; });
    model.setInputs(target, true, 12);
    EXPECT_EQ(changes, 0) << "the same inputs again";
    model.setInputs(target, true, 13);
    EXPECT_EQ(changes, 1) << "changed records";
}

TEST_F(SidebarStorage, AnAnnouncedUnmountKeepsTheTargetVolumeUntouched) {
    volumes.set("/", StorageSpaceSnapshot{100, 50});
    volumes.set(target, StorageSpaceSnapshot{100, 10});
    volumes.externalRoot = "/Volumes/Backup";
    auto sources = volumes.sources(ejection);
    sources.unmountGrace = std::chrono::hours(1);  // this test forgets paths by notification only
    SidebarStorageModel model(sources);
    model.setInputs(target, true, 0);
    model.setOnScreen(true);
    ASSERT_TRUE(nextReadings(model));

    // The announcement ends in a slash and the volume's root does not; they have to match all the
    // same.
    model.volumeWillUnmount(std::string("/Volumes/Backup/"));
    EXPECT_TRUE(model.isTargetSuppressed());
    EXPECT_EQ(model.storageTaskID(), "true-/Volumes/Backup/Apps-0-0-true");
    ASSERT_TRUE(nextReadings(model));
    // Counted only after two more readings, so that one begun before the announcement cannot raise
    // the number later.
    const int reads = volumes.readsOf(target);
    ASSERT_TRUE(nextReadings(model, 3));
    EXPECT_EQ(volumes.readsOf(target), reads) << "the target is not read while its volume goes away";
    ASSERT_TRUE(model.targetSpace()) << "the last figures stay while the volume is still mounted";

    {
        // externalRoot is changed directly, so the test takes the lock that the background reading
        // takes.
        std::lock_guard lock(volumes.mutex);
        volumes.externalRoot.reset();
    }
    ASSERT_TRUE(nextReadings(model));
    EXPECT_FALSE(model.targetSpace());
    EXPECT_TRUE(model.hasReadTarget());

    // Its mount forgets the announcement and reads the target again.
    model.volumeDidMountOrUnmount(std::string("/Volumes/Backup"));
    EXPECT_EQ(model.volumeRevision(), 1);
    EXPECT_FALSE(model.isTargetSuppressed());
    // The target's figures were in place all along and externalRoot is still unset, so lifting the
    // suppression is enough to bring them back.
    ASSERT_TRUE(waitUntil([&] { return volumes.readsOf(target) > reads && model.targetSpace().has_value(); }));
}

TEST_F(SidebarStorage, OnlyTheLatestAnnouncementIsForgottenAfterTheGrace) {
    SidebarStorageModel model(volumes.sources(ejection));
    model.setInputs(std::nullopt, true, 0);
    EXPECT_EQ(model.storageTaskID(), "true--0-0-false");
    model.setOnScreen(true);
    model.volumeWillUnmount(std::string("/Volumes/First"));
    model.volumeWillUnmount(std::string("/Volumes/Second"));
    model.volumeWillUnmount(std::nullopt);  // ignored
    ASSERT_TRUE(waitUntil([&] { return !model.unmountingVolumePaths().count("/Volumes/Second"); }));
    // The second announcement took over the grace period, so its end forgets only the second path
    // and the first one stays.
    EXPECT_EQ(model.unmountingVolumePaths(), std::set<std::string>{"/Volumes/First"});
    // A mount notification without a volume forgets them all.
    model.volumeDidMountOrUnmount(std::nullopt);
    EXPECT_TRUE(model.unmountingVolumePaths().empty());
    model.volumeWillUnmount(std::string("/Volumes/Third"));
    model.setOnScreen(false);
    // Leaving the screen forgets at once, without waiting for the grace period.
    EXPECT_TRUE(model.unmountingVolumePaths().empty());
}

TEST_F(SidebarStorage, AnEjectionOfTheTargetsDriveStopsReadingIt) {
    volumes.set(target, StorageSpaceSnapshot{100, 10});
    volumes.externalRoot = "/Volumes/Backup";
    SidebarStorageModel model(volumes.sources(ejection));
    model.setInputs(target, true, 0);
    model.setOnScreen(true);
    ASSERT_TRUE(nextReadings(model));
    // The ejection names the volume's root, not the target folder; the model links the two through
    // mountedExternalVolumeRoot.
    ejection.publish({.activeEjectionPaths = {"/Volumes/Backup"}, .isRequestingEjection = true, .isWorking = true});
    EXPECT_TRUE(model.isTargetSuppressed());
    ASSERT_TRUE(nextReadings(model));
    const int reads = volumes.readsOf(target);
    ASSERT_TRUE(nextReadings(model, 3));
    EXPECT_EQ(volumes.readsOf(target), reads);
    // An empty state ends the ejection, and reading resumes without any mount notification.
    ejection.publish({});
    ASSERT_TRUE(waitUntil([&] { return volumes.readsOf(target) > reads; }));
}

TEST_F(SidebarStorage, TextsOfABlock) {
    setLanguage("en");
    const StorageSpaceSnapshot s{500'000'000'000, 125'000'000'000};
    EXPECT_EQ(SidebarStorageSection::percentText(s.usedFraction()).toStdString(), "75%");
    EXPECT_EQ(SidebarStorageSection::percentText(0).toStdString(), "0%");
    // 500 - 125 = 375, in decimal gigabytes of 1,000,000,000 bytes.
    EXPECT_EQ(SidebarStorageSection::usedAndTotalHelpText(s).toStdString(), "Used 375 GB · Capacity 500 GB");
}

}  // namespace
