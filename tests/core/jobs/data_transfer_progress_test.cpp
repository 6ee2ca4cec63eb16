/*
 * Drives the progress object through sequences of stages, copier reports and activity, and checks
 * the snapshot after each. Time comes from a clock that the tests move by hand, so rates and
 * timestamps are exact. Several checks build on one another inside a test, because the fraction,
 * the unit index and the counters depend on what was reported before.
 */
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace moorwick;

namespace {

struct ManualClock {
    // Shared with the function handed out, so the progress object can go on reading the time even
    // if this clock is destroyed first.
    std::shared_ptr<double> now = std::make_shared<double>(10.0);
    DataTransferProgress::Clock fn() const {
        auto n = now;
        return [n] { return *n; };
    }
};

// A copier's report as the copying stage sends it, with byte progress shown; a test changes single
// fields afterwards.
FileCopyProgress copying(int64_t copied, int64_t total, std::string file = "a.bin") {
    return FileCopyProgress{copied, total, std::move(file), true, DataTransferStage::copying, ""};
}

}  // namespace

TEST(DataTransferProgress, CopyReportWithoutBytesShowsPreparing) {
    DataTransferProgress p;
    auto report = copying(100, 1000);
    // Without byte progress the report's numbers and file name must not show, although they are
    // filled in.
    report.showsByteProgress = false;
    p.update(report);
    auto s = p.snapshot();
    EXPECT_EQ(s.stage, DataTransferStage::preparing);
    EXPECT_EQ(s.copiedBytes, 0);
    EXPECT_EQ(s.currentFile, "");
}

TEST(DataTransferProgress, RateIsSampledEveryHalfSecondAndRestartsWhenCountGoesBack) {
    ManualClock clock;
    DataTransferProgress p(clock.fn());
    p.begin(DataTransferStage::copying);
    *clock.now += 0.3;
    // Only 0.3 s after the stage began, which is too short for a sample, so there is no rate yet.
    p.update(copying(300, 1000));
    EXPECT_FALSE(p.snapshot().copyBytesPerSecond);
    *clock.now += 0.3;
    // Now 0.6 s have passed since the stage began, and 600 bytes over 0.6 s give 1000 per second.
    // The report at 300 bytes did not start a new sample.
    p.update(copying(600, 1000));
    ASSERT_TRUE(p.snapshot().copyBytesPerSecond);
    EXPECT_NEAR(*p.snapshot().copyBytesPerSecond, 1000.0, 1e-6);
    p.update(copying(100, 1000));
    EXPECT_FALSE(p.snapshot().copyBytesPerSecond) << "a copied count going backwards clears the rate";
}

TEST(DataTransferProgress, FractionFollowsStageFloorsAndNeverGoesBack) {
    DataTransferProgress p;
    p.begin(DataTransferStage::preparing);
    EXPECT_DOUBLE_EQ(p.snapshot().unitFraction, 0.01);
    p.begin(DataTransferStage::copying);
    EXPECT_DOUBLE_EQ(p.snapshot().unitFraction, 0.2);
    p.update(copying(0, 0));
    EXPECT_DOUBLE_EQ(p.snapshot().unitFraction, 0.2) << "an unknown total leaves the copying floor";
    p.update(copying(500, 1000));
    // Half the bytes add 0.175 to the floor of 0.2, so the copying stage as a whole spans 0.2 to
    // 0.55.
    EXPECT_DOUBLE_EQ(p.snapshot().unitFraction, 0.375);
    // Going back to an earlier stage keeps the 0.375 already reached.
    p.begin(DataTransferStage::scanning);
    EXPECT_DOUBLE_EQ(p.snapshot().unitFraction, 0.375);
    p.verify(DataTransferVerification::copyResult);
    p.startTraversal("/x/y", 10);
    // Five of the ten expected items are done, which has to move the fraction on within the
    // verification stage.
    for (int i = 0; i < 5; ++i) p.activity(std::nullopt, 0, true);
    EXPECT_GE(p.snapshot().unitFraction, 0.66 - 1e-9);
    p.begin(DataTransferStage::switching);
    EXPECT_DOUBLE_EQ(p.snapshot().unitFraction, 0.88);
}

TEST(DataTransferProgress, SwitchingKeepsFractionWhenTrackingEntrySwitch) {
    DataTransferProgress p;
    p.observeNewCopy(true);
    p.begin(DataTransferStage::copying);
    p.update(copying(10, 100));
    double before = p.snapshot().unitFraction;
    p.begin(DataTransferStage::switching);
    EXPECT_DOUBLE_EQ(p.snapshot().unitFraction, before);
}

TEST(DataTransferProgress, SameBeginKeepsCountersOtherTitleResetsThem) {
    DataTransferProgress p;
    p.begin(DataTransferStage::scanning, "d", "", "t");
    p.activity("f", 10, true);
    // All four arguments match the first begin, so this is no new step and the item counted above
    // stays.
    p.begin(DataTransferStage::scanning, "d", "", "t");
    EXPECT_EQ(p.snapshot().completedItems, 1);
    p.begin(DataTransferStage::scanning, "d", "", "other");
    EXPECT_EQ(p.snapshot().completedItems, 0);
    EXPECT_EQ(p.snapshot().readBytes, 0);
}

TEST(DataTransferProgress, UnitsAdvanceOnlyForward) {
    DataTransferProgress p;
    p.configureUnits({});
    EXPECT_EQ(p.snapshot().unitCount, 1);
    p.configureUnits({"/a", "/b/./c", "/d"});
    // Matches the unit configured as "/b/./c", so paths are compared in normalized form.
    p.setDirectory("/b/c", false);
    EXPECT_EQ(p.snapshot().unitIndex, 1);
    p.begin(DataTransferStage::copying);
    // The directory shown may go back to an earlier unit, but the index stays at 1.
    p.setDirectory("/a", false);
    EXPECT_EQ(p.snapshot().unitIndex, 1);
    EXPECT_EQ(p.snapshot().directoryPath, "/a");
    p.setDirectory("/d", true);
    EXPECT_EQ(p.snapshot().directoryPath, "/a") << "onlyIfUnset keeps a set directory";
    // One unit is done and the current one stands at the copying floor: (1 + 0.2) / 3 = 0.4.
    EXPECT_NEAR(p.snapshot().overallFraction(), (1 + 0.2) / 3, 1e-9);
}

TEST(DataTransferProgress, SwitchingEntersAndCleaningLeavesCriticalSection) {
    auto control = std::make_shared<MigrationTaskControl>();
    // Makes the control the one that the stage changes below report to; it must stay in scope
    // while they run.
    auto binding = MigrationExecution::bindControl(control);
    DataTransferProgress p;
    p.begin(DataTransferStage::switching);
    EXPECT_TRUE(control->state().criticalSection);
    p.begin(DataTransferStage::cleaning);
    EXPECT_FALSE(control->state().criticalSection);
}

TEST(DataTransferProgress, CopierReportAfterTitledBeginCountsAsStageChange) {
    DataTransferProgress p;
    p.begin(DataTransferStage::copying, "", "", "step");
    p.activity("f", 10, true);
    // The stage is copying before and after, so it is the change from the title "step" to none
    // that resets the counters.
    p.update(copying(1, 10));
    auto s = p.snapshot();
    EXPECT_EQ(s.stepTitle, "") << "copier reports carry no title";
    EXPECT_EQ(s.completedItems, 0);
    EXPECT_EQ(s.readBytes, 0);
}

TEST(DataTransferProgress, ABatchOfActivityIsSeenWhenItEndsOrGrowsLarge) {
    ManualClock clock;
    auto p = std::make_shared<DataTransferProgress>(clock.fn());
    p->verify(DataTransferVerification::copyResult);
    p->startTraversal("/x/y", 1000);
    {
        // Activity from this thread is held back until the scope ends: here 2 items and 10 + 5 =
        // 15 bytes.
        DataTransferProgress::ActivityBatch batch(p);
        DataTransferProgress::ActivityBatch inner(p);  // the same object: adds nothing
        p->activity(std::string("a"), 10, false);
        p->activity(std::nullopt, 5, true);
        p->activity(std::string("b"), 0, true);
        p->activity(std::string(), 0, false);  // an empty name keeps the last one
        *clock.now += 1;
        auto held = p->snapshot();
        EXPECT_EQ(held.completedItems, 0);
        EXPECT_EQ(held.readBytes, 0);
        EXPECT_EQ(held.lastActivityAt, 10.0);
        // Another thread's reports go straight through.
        std::thread([&] { p->activity(std::string("other"), 1, true); }).join();
        EXPECT_EQ(p->snapshot().completedItems, 1);
    }
    auto ended = p->snapshot();
    // The 2 held items and the other thread's one make 3, and 15 + 1 bytes make 16.
    EXPECT_EQ(ended.completedItems, 3);
    EXPECT_EQ(ended.readBytes, 16);
    // The other thread reported its file first, but the batch is handed over later, so its last
    // name wins.
    EXPECT_EQ(ended.currentFile, "b");
    EXPECT_EQ(ended.lastActivityAt, 11.0);

    // Many items or many bytes are handed over before the scope ends.
    DataTransferProgress::ActivityBatch batch(p);
    for (int i = 0; i < 200; ++i) p->activity(std::nullopt, 0, true);
    // Up to 64 items may still be held back, so at least 3 + 200 - 64 = 139 must show.
    EXPECT_GE(p->snapshot().completedItems, 3 + 200 - 64);
    // A single report of 64 MiB is large enough to be handed over by itself, whatever the number
    // of items.
    p->activity(std::nullopt, int64_t{64} << 20, false);
    EXPECT_GE(p->snapshot().readBytes, int64_t{64} << 20);
}
