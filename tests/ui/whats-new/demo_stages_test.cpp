// The scripted demonstrations run their cycles step by step on a clock the
// test moves, show their still picture with reduced motion (and then never
// start), stop at the next wait once their stage is gone, and aim the
// pointer at what they name.
#include "tests/ui/UiTest.hpp"
#include "tests/ui/whats-new/DemoClock.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/whats-new/AppIconShowcaseStage.hpp"
#include "ui/whats-new/DiagnosticRedactionStage.hpp"
#include "ui/whats-new/MigrationNotificationStage.hpp"
#include "ui/whats-new/ProcessOccupationGuardStage.hpp"
#include "ui/whats-new/ToolDirsCatalogStage.hpp"
#include "ui/whats-new/VolumeMountDropdownStage.hpp"

#include <QPointer>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// The clock is a member, so it is installed as the scheduler before a test body builds its first
// stage and is taken out after the body's stages are gone. A stage that scheduled its waits
// without it would run on real time, and advance would not move it.
class DemoStagesTest : public UiTest {
protected:
    // Reduced motion is a global switch that some tests turn on. Resetting it here rather than at
    // the end of those tests also covers a body that a failed ASSERT leaves early, so the next
    // test starts with motion on.
    void TearDown() override {
        AppMotion::setReduceMotion(false);
        UiTest::TearDown();
    }
    // Every stage gets the same size, and the events queued by showing it are handled before it is
    // returned, so a test's first advance starts from a stage already on screen.
    template <class Stage>
    std::unique_ptr<Stage> shown() {
        auto stage = std::make_unique<Stage>();
        stage->resize(560, 260);
        stage->show();
        QApplication::processEvents();
        return stage;
    }
    DemoClock clock;
};

}  // namespace

TEST_F(DemoStagesTest, ThePointerStandsOnItsTargetOrRestsAtTheFallback) {
    DemoPointerTargets targets;
    // The fallback is a function of the size, not a fixed point: a width of 200 gives x = 100, and
    // the width of 400 used below gives 200.
    const auto fallback = [](const QSizeF& s) { return QPointF(s.width() / 2, 10); };
    EXPECT_EQ(targets.point("button", {200, 100}, fallback), QPointF(100, 10)) << "no targets at all";
    targets.add("button", QRectF(0, 0, 10, 10));
    targets.add("button", QRectF(20, 20, 10, 10));  // the later registration wins
    targets.add("idle", QRectF(50, 50, 10, 10));
    // The pointer aims at the middle of the rectangle: the second one spans 20 to 30 both ways,
    // hence (25, 25). The first registration would have given (5, 5).
    EXPECT_EQ(targets.point("button", {200, 100}, fallback), QPointF(25, 25));
    EXPECT_EQ(targets.point("idle", {200, 100}, fallback), QPointF(100, 10)) << "\"idle\" is never a target";
    EXPECT_EQ(targets.point("unknown", {400, 100}, fallback), QPointF(200, 10)) << "follows the stage's size";
    // Both results fit half the width plus 20: 200 gives 120 and 500 gives 270. The height is the
    // same in both calls, so only the width is shown to matter.
    EXPECT_EQ(MigrationNotificationStage::restingPoint({200, 100}), QPointF(120, 46));
    EXPECT_EQ(MigrationNotificationStage::restingPoint({500, 100}), QPointF(270, 46));
}

TEST_F(DemoStagesTest, TheProcessGuardEndsTheProcessesAfterItsTapAndStartsOver) {
    auto stage = shown<ProcessOccupationGuardStage>();
    using S = ProcessOccupationGuardStage;
    EXPECT_EQ(stage->pointer().target(), "process-list");
    clock.advance(1.0);
    EXPECT_EQ(stage->state().phase, 1);
    EXPECT_EQ(stage->pointer().target(), "terminate-btn");
    // At 1.63 seconds the button is still held down, and the phase changes only when the press is
    // over. The next 0.19 seconds take the clock past the release.
    clock.advance(0.45 + 0.18);
    EXPECT_TRUE(stage->pointer().isTapping()) << "the tap presses on the end button";
    clock.advance(0.19);
    EXPECT_FALSE(stage->pointer().isTapping());
    EXPECT_EQ(stage->state().phase, 2);
    auto look = S::look(stage->state(), false);
    EXPECT_STREQ(look.primaryTitle, "正在结束…");
    clock.advance(0.95);
    // A look is worked out from the state passed in and does not follow the stage, so it has to be
    // taken again after each advance.
    look = S::look(stage->state(), false);
    EXPECT_TRUE(look.done);
    EXPECT_STREQ(look.headerTitle, "当前没有进程占用这个目录。");
    EXPECT_STREQ(look.primaryTitle, "继续迁移");
    EXPECT_EQ(look.cancelOpacity, 0) << "the cancel button keeps its place but is not seen";
    clock.advance(1.75);
    EXPECT_EQ(stage->state().phase, 0) << "the cycle starts again";
    EXPECT_EQ(stage->pointer().target(), "process-list");
    // The listed waits add up to 4.33 seconds, while the clock has moved 4.52 by now. The
    // difference is the 0.19 allowed for the press, which is not among these terms, so a test
    // needs that much more to get past a tap.
    EXPECT_NEAR(stage->script()->cycleWaitSeconds(), 1.0 + 0.45 + 0.18 + 0.95 + 1.75, 1e-9);
    // Reduced motion shows the listed look in every phase.
    for (int phase : {0, 1, 2, 3}) {
        const auto still = S::look(S::State{phase}, true);
        EXPECT_FALSE(still.ending || still.done) << phase;
        EXPECT_STREQ(still.primaryTitle, "结束所选并继续");
    }
}

TEST_F(DemoStagesTest, WithReducedMotionNoScriptRunsAndEveryStageShowsItsStillPicture) {
    // Set before any stage is built, so that each one is shown with reduced motion already on and
    // its script has no chance to make a first change.
    AppMotion::setReduceMotion(true);
    auto guard = shown<ProcessOccupationGuardStage>();
    auto volume = shown<VolumeMountDropdownStage>();
    auto notification = shown<MigrationNotificationStage>();
    auto redaction = shown<DiagnosticRedactionStage>();
    auto tools = shown<ToolDirsCatalogStage>();
    // Thirty seconds is longer than a full cycle of any of these stages, the longest being 7.81,
    // so a script that had started would have made changes by now.
    clock.advance(30);
    for (DemoStage* stage : std::initializer_list<DemoStage*>{guard.get(), volume.get(), notification.get(),
                                                              redaction.get(), tools.get()}) {
        ASSERT_TRUE(stage->script());
        EXPECT_FALSE(stage->script()->isRunning());
        EXPECT_EQ(stage->script()->changesMade(), 0);
    }
    // Stronger than no change made: not even a wait was scheduled.
    EXPECT_EQ(clock.pending(), 0u);
    const auto v = VolumeMountDropdownStage::look(volume->state(), true, "primary-btn", false);
    EXPECT_TRUE(v.apfsActive && !v.exfatActive && v.mountForm && !v.mountedLook && v.menuShown);
    const auto n = MigrationNotificationStage::look(notification->state(), true);
    EXPECT_TRUE(n.finished && n.bannerPresent && !n.focused);
    EXPECT_EQ(n.barFraction, 1);
    EXPECT_EQ(n.statusOpacity, 0);
    const auto r = DiagnosticRedactionStage::look(redaction->state(), true);
    EXPECT_EQ(r.visibleLines, 7);
    EXPECT_EQ(r.marked, 10);
    EXPECT_TRUE(r.done);
    // The state is still that of a fresh stage, which counts 33 with motion on. The still picture
    // takes the full 53 from the flag, not from the state, and shows four rows without scrolling.
    EXPECT_EQ(ToolDirsCatalogStage::catalogCount(tools->state(), true), 53);
    const auto rows = ToolDirsCatalogStage::currentRows(tools->state(), true);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].id, "rm-local-lib");
    EXPECT_EQ(ToolDirsCatalogStage::scrollOffset(rows.size(), true), 0);
}

TEST_F(DemoStagesTest, AStageThatIsGoneMakesNoFurtherChange) {
    auto stage = shown<VolumeMountDropdownStage>();
    // Stops in the middle of the first press, so the stage is destroyed while its release is still
    // waiting on the clock.
    clock.advance(0.72);
    EXPECT_TRUE(stage->pointer().isTapping());
    // A QPointer turns null when its object is destroyed, which lets the test see that the script
    // went with its stage without touching freed memory.
    QPointer<DemoScript> script = stage->script();
    stage.reset();  // during the tap's press
    EXPECT_TRUE(script.isNull());
    clock.advance(60);  // every callback left finds its script gone
    // A running cycle keeps a next wait on the clock, so an empty one shows that none of the
    // leftover callbacks scheduled another step.
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(DemoStagesTest, TheVolumeStageMountsRestoresAndSwitchesDrivesInOrder) {
    auto stage = shown<VolumeMountDropdownStage>();
    // The steps below cover 0.72 + 1.25 + 0.38 + 0.35 + 0.28 + 1.45 + 0.36 = 4.79 of these
    // seconds, plus 0.19 for each of the four taps. They stop once the drive has been switched,
    // before the cycle ends.
    EXPECT_NEAR(stage->script()->cycleWaitSeconds(), 7.81, 1e-9);
    clock.advance(0.72 + 0.19);
    EXPECT_TRUE(stage->state().isMounted);
    clock.advance(1.25);
    EXPECT_EQ(stage->pointer().target(), "restore-btn");
    clock.advance(0.38);
    // A button lights only while the pointer is on it and pressing, so the target and the press
    // are handed in beside the state. The restore itself follows after the release, 0.19 seconds
    // on.
    EXPECT_TRUE(VolumeMountDropdownStage::look(stage->state(), false, "restore-btn", true).restoreHighlight);
    clock.advance(0.19);
    EXPECT_FALSE(stage->state().isMounted);
    clock.advance(0.35 + 0.28 + 0.19);
    EXPECT_TRUE(stage->state().isMenuOpen);
    clock.advance(1.45);
    EXPECT_FALSE(stage->state().isMenuOpen);
    EXPECT_EQ(stage->pointer().target(), "exfat-badge");
    clock.advance(0.36 + 0.19);
    EXPECT_FALSE(stage->state().isAPFS);
    const auto exfat = VolumeMountDropdownStage::look(stage->state(), false, "exfat-badge", true);
    EXPECT_TRUE(exfat.exfatActive && !exfat.apfsActive && !exfat.mountForm);
    EXPECT_FALSE(exfat.primaryHighlight || exfat.restoreHighlight) << "a tap on a badge lights no button";
    // Reduced motion turned on mid-cycle shows the still picture at once.
    const auto still = VolumeMountDropdownStage::look({false, true, false}, true, "chevron-btn", true);
    EXPECT_TRUE(still.mountForm && !still.mountedLook && still.menuShown);
}

TEST_F(DemoStagesTest, TheNotificationStageShowsTheBannerThenFocusesTheTask) {
    auto stage = shown<MigrationNotificationStage>();
    EXPECT_NEAR(stage->script()->cycleWaitSeconds(), 0.78 + 0.25 + 0.6 + 0.42 + 0.2 + 1.75 + 0.32, 1e-9);
    EXPECT_EQ(stage->state().progress, 1.0) << "the reset is followed at once by the filling bar";
    clock.advance(0.78);
    EXPECT_TRUE(stage->state().isCompleted);
    clock.advance(0.25);
    EXPECT_TRUE(stage->state().showBanner);
    clock.advance(0.6);
    EXPECT_EQ(stage->pointer().target(), "notification-banner");
    // The tap on the banner focuses the task only after its press, hence the extra 0.19. The
    // banner is dimmed to 0.88 at that point and stays for another 1.75 seconds.
    clock.advance(0.42 + 0.2 + 0.19);
    auto look = MigrationNotificationStage::look(stage->state(), false);
    EXPECT_TRUE(look.focused);
    EXPECT_EQ(look.bannerOpacity, 0.88);
    EXPECT_EQ(look.statusOpacity, 1);
    clock.advance(1.75);
    EXPECT_FALSE(stage->state().showBanner);
    // "idle" is a name that never resolves to a target, as the pointer test shows, so this sends
    // the pointer back to its resting point.
    EXPECT_EQ(stage->pointer().target(), "idle");
    clock.advance(0.32);
    EXPECT_FALSE(stage->state().isCompleted) << "a new cycle";
}

TEST_F(DemoStagesTest, TheRedactionStageRevealsMarksAndRedactsEveryFragment) {
    const auto& lines = DiagnosticRedactionStage::lines();
    ASSERT_EQ(lines.size(), 7u);
    // Twelve fragments share ten order numbers, so some are marked in the same step. That is why
    // the marking below takes 10 waits of 0.07 seconds and markedCount ends at 10, not 12.
    int sensitive = 0;
    std::set<int> orders;
    for (const auto& line : lines)
        for (const auto& f : line.fragments)
            if (const auto* s = std::get_if<DiagnosticRedactionStage::Sensitive>(&f)) {
                ++sensitive;
                orders.insert(s->order);
            }
    EXPECT_EQ(sensitive, 12);
    EXPECT_EQ(orders.size(), 10u);
    // Both levels fill seven characters, the shorter one with an extra space behind it, so what
    // follows them starts in the same column.
    EXPECT_EQ(DiagnosticRedactionStage::levelText("ERROR"), " ERROR ");
    EXPECT_EQ(DiagnosticRedactionStage::levelText("WARN"), " WARN  ");
    EXPECT_EQ(DiagnosticRedactionStage::insetAndFontSize(534), std::make_pair(12.0, 9.0));
    EXPECT_EQ(DiagnosticRedactionStage::insetAndFontSize(535), std::make_pair(18.0, 10.0));

    auto stage = shown<DiagnosticRedactionStage>();
    // All of this cycle is stepped through below, with no tap to add: 0.99 for the lines, 1.02 for
    // the marks, 1.0 to the flash, 0.2 for the flash and 3.32 to the reset make 6.53.
    EXPECT_NEAR(stage->script()->cycleWaitSeconds(), 6.53, 1e-9);
    clock.advance(0.22 + 7 * 0.11);
    EXPECT_EQ(stage->state().revealedLines, 7);
    clock.advance(0.32 + 10 * 0.07);
    EXPECT_EQ(stage->state().markedCount, 10);
    EXPECT_EQ(stage->state().phase, 1);
    clock.advance(1.0);
    EXPECT_TRUE(stage->state().killFlash);
    EXPECT_TRUE(DiagnosticRedactionStage::look(stage->state(), false).done);
    clock.advance(0.2);
    EXPECT_FALSE(stage->state().killFlash);
    clock.advance(3.0 + 0.32);
    EXPECT_EQ(stage->state().phase, 0) << "reset for the next cycle";
}

TEST_F(DemoStagesTest, TheToolCatalogSplitsTheLegacyRowAndGrowsToFiftyThree) {
    using T = ToolDirsCatalogStage;
    const auto expanded = T::expandedStreamRows();
    ASSERT_EQ(expanded.size(), 20u);
    int locked = 0;
    for (const auto& row : expanded) locked += row.status == T::StatusKind::nonMigratable;
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(expanded[3].id, "local-lib");
    EXPECT_EQ(T::catalogCount({true, 400, true}, false), 53) << "never above 53";
    // Four rows fit without scrolling and each further row moves the list by 50: 5 rows give 1 ×
    // 50 and 20 rows give 16 × 50 = 800.
    EXPECT_EQ(T::scrollOffset(5, false), 50);
    EXPECT_EQ(T::scrollOffset(20, false), 800);

    auto stage = shown<ToolDirsCatalogStage>();
    EXPECT_NEAR(stage->script()->cycleWaitSeconds(), 4.85, 1e-9);
    auto rows = T::currentRows(stage->state(), false);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "legacy-local");
    // The count is 33 plus the expanded rows shown: the legacy row adds nothing, the four rows it
    // splits into make 37, and the 16 that follow at 0.1 seconds each make 53.
    EXPECT_EQ(T::catalogCount(stage->state(), false), 33);
    clock.advance(0.65);
    EXPECT_EQ(T::currentRows(stage->state(), false).size(), 4u);
    EXPECT_EQ(T::catalogCount(stage->state(), false), 37);
    clock.advance(0.9 + 16 * 0.1);
    EXPECT_EQ(T::catalogCount(stage->state(), false), 53);
    clock.advance(1.45);
    // The content is hidden 0.25 seconds before the rows are reset, so the drop from twenty rows
    // back to one is not seen.
    EXPECT_FALSE(stage->state().contentVisible);
    clock.advance(0.25);
    EXPECT_EQ(T::currentRows(stage->state(), false).size(), 1u) << "the next cycle starts with the legacy row";
}

TEST_F(DemoStagesTest, TheIconShowcasePulsesOnANewChoiceAndSettlesAfterTheLast) {
    // The choice is kept in a file in the test's directory instead of the user's own settings. The
    // defaults are declared before the manager, and the manager before the stage, because each is
    // used through a pointer by the next and must outlive it.
    UserDefaults iconDefaults(dir / "icons.plist");
    AppIconManager::Options options;
    options.defaults = &iconDefaults;
    AppIconManager icons(options);
    AppIconShowcaseStage stage(&icons);
    stage.show();
    EXPECT_FALSE(stage.isPulsing()) << "showing the stage does not pulse";
    icons.select(icons.selectedChoice());
    EXPECT_FALSE(stage.isPulsing()) << "the same choice again does not pulse";
    icons.select(AppIconChoice::azure);
    clock.advance(0.1);
    icons.select(AppIconChoice::frost);
    clock.advance(0.1);
    icons.select(AppIconChoice::classic);
    EXPECT_TRUE(stage.isPulsing());
    EXPECT_EQ(stage.pulseTarget(), 1.09);
    // The choices were made at 0, 0.1 and 0.2 seconds, and a pulse lasts between 0.15 and 0.17.
    // The second one's end therefore falls due by 0.27, within this step to 0.35, and must leave
    // the third pulse alone; that one ends by 0.37.
    clock.advance(0.15);
    EXPECT_EQ(stage.pulseTarget(), 1.09) << "an earlier pulse must not settle the newest one";
    clock.advance(0.02);
    EXPECT_FALSE(stage.isPulsing());
    EXPECT_EQ(stage.pulseTarget(), 1.0);

    AppMotion::setReduceMotion(true);
    icons.select(AppIconChoice::azure);
    EXPECT_FALSE(stage.isPulsing()) << "reduced motion never scales the icons";
}
