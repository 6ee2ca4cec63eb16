// The guided flow as the user pages through it: the action bar of each kind
// of flow, the statement's box that holds the flow back, the finish that
// records and logs, the language switched on a page that keeps its step,
// and the small views of the welcome page.
#include "core/l10n/AppLanguageCatalog.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "tasks/AppOperationState.hpp"
#include "tests/ui/UiTest.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/WrappingCheckBox.hpp"
#include "ui/onboarding/FeatureCard.hpp"
#include "ui/onboarding/HeroIcon.hpp"
#include "ui/onboarding/LanguageSwitcher.hpp"
#include "ui/onboarding/WelcomeView.hpp"

#include <QCheckBox>
#include <QLayout>
#include <QMenu>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace moorwick;
using namespace moorwick::test;
using Step = WelcomeStep;
namespace P = WelcomeLaunchPolicy;

namespace {

// Page indices start at 0: pages(2) gives whatsNew(0) and whatsNew(1).
std::vector<Step> pages(int n) {
    std::vector<Step> s;
    for (int i = 0; i < n; ++i) s.push_back(Step::whatsNew(i));
    return s;
}

class WelcomeFlowTest : public UiTest {
protected:
    // The reduced motion switch is static and outlives a test. One test below turns it on, and
    // without this reset the tests that follow in the same process would run with it.
    void TearDown() override {
        AppMotion::setReduceMotion(false);
        UiTest::TearDown();
    }
    // Hands the view pointers to the fixture's own defaults and operation state. Both outlive the
    // view, which is a local of the test body. The real readiness checks are replaced by a label
    // that belongs to the parent widget.
    WelcomeViewOptions options() {
        WelcomeViewOptions o;
        o.defaults = defaults.get();
        o.operations = &operations;
        o.readiness = [](QWidget* parent) { return new QLabel("checks", parent); };
        return o;
    }
    // Shared by the views and the language switcher, so a test can start an operation here and
    // watch the switcher react.
    AppOperationState operations;
};

}  // namespace

TEST_F(WelcomeFlowTest, EachKindOfFlowOffersWhatItsStepsNeed) {
    // What the action bar shows on one step. "enabled" is read while the box is unticked, so it is
    // false exactly on the steps that show the box.
    struct Expect {
        const char* title;
        bool back, indicator, box, enabled;
    };
    struct Case {
        const char* what;
        WelcomePresentationMode mode;
        std::vector<Expect> steps;  // one per step, the box left unticked
    };
    // A flow of one step shows neither the back button nor the page indicator. The title of the
    // last step depends on the flow: the onboarding ends with its own wording, an upgrade ends
    // with another, and a closing statement adds the confirmation to it.
    const Case cases[] = {
        {"full onboarding",
         WelcomePresentationMode::fullOnboarding(),
         {{"继续", false, true, false, true},
          {"继续", true, true, false, true},
          {"继续", true, true, true, false},
          {"开始使用", true, true, false, true}}},
        {"statement only", WelcomePresentationMode::upgrade({Step::boundaryConsensus()}),
         {{"确认并进入 Moorwick", false, false, true, false}}},
        {"pages only", WelcomePresentationMode::upgrade(pages(2)),
         {{"继续", false, true, false, true}, {"进入 Moorwick", true, true, false, true}}},
    };
    for (const auto& c : cases) {
        // Works on the flow without any widget. The completion callback can stay empty, since the
        // loop does not advance past the last step.
        WelcomeFlow flow(c.mode, *defaults, 1, {});
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto& e = c.steps[i];
            EXPECT_STREQ(flow.primaryButtonTitle(), e.title) << c.what << " step " << i;
            EXPECT_EQ(flow.showsBackButton(), e.back) << c.what << " step " << i;
            EXPECT_EQ(flow.showsPageIndicator(), e.indicator) << c.what << " step " << i;
            EXPECT_EQ(flow.showsConfirmation(), e.box) << c.what << " step " << i;
            EXPECT_EQ(flow.canAdvance(), e.enabled) << c.what << " step " << i;
            // Ticked just for the step forward, because the statement would otherwise hold the
            // flow where it is. It is unticked again afterwards so that the next step is read with
            // an empty box, as the table assumes.
            flow.setBoundaryAcknowledged(true);
            if (i + 1 < c.steps.size()) flow.advance();
            flow.setBoundaryAcknowledged(false);
        }
    }
    // Six pages and the statement make seven steps. Six advances lead from index 0 to index 6, the
    // last one, and the label counts from 1, hence "7 / 7". The pages have no box, so nothing
    // needs ticking on the way.
    WelcomeFlow seven(WelcomePresentationMode::upgrade([] {
                          auto s = pages(6);
                          s.push_back(Step::boundaryConsensus());
                          return s;
                      }()),
                      *defaults, 1, {});
    for (int i = 0; i < 6; ++i) seven.advance();
    EXPECT_STREQ(seven.primaryButtonTitle(), "确认并进入 Moorwick");
    EXPECT_EQ(seven.indicatorAccessibilityLabel(), "7 / 7");
}

TEST_F(WelcomeFlowTest, TheOnboardingIsClickedThroughAndRecordedOnce) {
    // A counter instead of a flag, because the test has to notice a completion that is reported
    // twice.
    int completed = 0;
    WelcomeView view(WelcomePresentationMode::fullOnboarding(), [&] { ++completed; }, options());
    view.resize(930, 760);
    view.show();
    QApplication::setActiveWindow(&view);
    EXPECT_EQ(view.indicator()->accessibleName(), QStringLiteral("1 / 4"));
    EXPECT_FALSE(view.backButton()->isVisible());
    // Two clicks lead from index 0 to index 2, the third of the four steps, which is the
    // statement.
    QTest::mouseClick(view.primaryButton(), Qt::LeftButton);
    QTest::mouseClick(view.primaryButton(), Qt::LeftButton);
    ASSERT_EQ(view.flow().currentStep(), Step::boundaryConsensus());
    EXPECT_FALSE(view.primaryButton()->isEnabled()) << "the statement must be confirmed first";
    // Return goes to the view, not to the button, so this checks that the shortcut respects the
    // same condition as the disabled button.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(view.flow().step(), 2) << "Return on the unticked box does nothing";
    view.confirmation()->box()->click();
    EXPECT_TRUE(view.primaryButton()->isEnabled());
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(view.flow().currentStep(), Step::readiness());
    // Goes back from the last step to the statement to see that the confirmation was kept. Since
    // the box is still ticked, Return alone is enough to move on again.
    QTest::mouseClick(view.backButton(), Qt::LeftButton);
    EXPECT_TRUE(view.confirmation()->isChecked()) << "going back keeps the box ticked";
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(view.primaryButton()->text(), QStringLiteral("开始使用"));
    // nullopt means the key was not written at all, which is stricter than reading false.
    EXPECT_EQ(defaults->boolean(P::welcomeCompletedKey), std::nullopt) << "nothing is recorded before the end";
    QTest::mouseClick(view.primaryButton(), Qt::LeftButton);
    QTest::mouseClick(view.primaryButton(), Qt::LeftButton);  // a second click on the way out
    // The completion may arrive after the click has returned, so the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return completed > 0; }));
    // Gives a second completion, if the extra click had caused one, the chance to arrive before
    // the count is compared.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(defaults->boolean(P::welcomeCompletedKey), true);
    // The statement and the release pages are recorded along with the onboarding, so the next
    // start does not show them again.
    EXPECT_EQ(defaults->integer(P::boundaryConsensusAcknowledgedVersionKey), 1);
    EXPECT_EQ(defaults->integer(P::whatsNewAcknowledgedVersionKey), 1);
    // The log has to be drained before the file is read, or the entry might not have reached it
    // yet.
    AppLogger::shared().drain();
    const std::string log = readFile(AppLogger::shared().logFilePath());
    EXPECT_NE(log.find("[INFO]"), std::string::npos);
    EXPECT_NE(log.find("已完成欢迎引导与边界共识确认"), std::string::npos);
}

TEST_F(WelcomeFlowTest, EachNewPageTakesTheFocusFromTheLanguageSwitcherToItsFirstControl) {
    WelcomeView view(WelcomePresentationMode::fullOnboarding(), [] {}, options());
    view.resize(930, 760);
    view.show();
    QApplication::setActiveWindow(&view);
    // Qt reports a focus widget only for an active window, so without this wait the first check
    // could find nothing focused.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    // Names the area that holds the focus. The confirmation is checked for null first because not
    // every step has one. Anything unexpected yields its class name, which makes a failure
    // readable.
    auto where = [&]() -> std::string {
        QWidget* focused = QApplication::focusWidget();
        if (!focused) return "nowhere";
        if (focused == view.languageSwitcher() || view.languageSwitcher()->isAncestorOf(focused)) return "switcher";
        if (view.page()->isAncestorOf(focused)) return "page";
        if (focused == view.primaryButton()) return "primary";
        if (view.confirmation() && view.confirmation()->isAncestorOf(focused)) return "box";
        return focused->metaObject()->className();
    };
    // The user was on the language pill; the pages go on without it.
    view.languageSwitcher()->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(where(), "switcher");
    view.advance();
    // Either answer is right: a page with a control of its own takes the focus, otherwise the
    // primary button does.
    const std::string second = where();
    EXPECT_TRUE(second == "page" || second == "primary") << second;
    // Puts the focus back on the switcher, so that the next advance has to move it away once more.
    view.languageSwitcher()->setFocus(Qt::TabFocusReason);
    view.advance();
    ASSERT_EQ(view.flow().currentStep(), Step::boundaryConsensus());
    ASSERT_EQ(where(), "box") << "the box that holds the flow back, since the button cannot be pressed yet";
    // Sent to whatever has the focus instead of to the box directly, so it also proves that the
    // box can be used from the keyboard at once.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(view.confirmation()->isChecked()) << "Space ticks it where the focus now is";
    view.goBack();
    EXPECT_NE(where(), "switcher") << "going back moves the focus as well";
}

TEST_F(WelcomeFlowTest, ALanguageChosenOnAPageKeepsTheStepAndRetranslatesIt) {
    auto mode = WelcomePresentationMode::upgrade(pages(6));
    WelcomeView view(mode, [] {}, options());
    view.show();
    view.advance();
    view.advance();
    // The step is checked before the switch too; otherwise a flow that had not advanced could look
    // as if it had kept its step.
    ASSERT_EQ(view.flow().step(), 2);
    setLanguage("en");
    // The view retranslates itself in response to the change, possibly later than the call, hence
    // the wait on the button's text.
    ASSERT_TRUE(waitUntil([&] { return view.primaryButton()->text() == QStringLiteral("Continue"); }));
    EXPECT_EQ(view.flow().step(), 2);
    EXPECT_NE(view.languageSwitcher()->text().toStdString().find("English"), std::string::npos);
    // Collects over the labels of the page, since it does not matter which one carries the title.
    // The button alone would not show that the page was translated too.
    bool englishTitle = false;
    for (auto* label : view.page()->findChildren<QLabel*>())
        englishTitle |= label->text().contains("Processes using a folder");
    EXPECT_TRUE(englishTitle) << "the page itself is in the new language";
}

TEST_F(WelcomeFlowTest, TheSwitcherShowsTheLanguageAndRestsWhileTheProgramIsBusy) {
    EXPECT_EQ(LanguageSwitcher::currentLanguageFlag("system"), "\xF0\x9F\x8C\x90");
    EXPECT_EQ(LanguageSwitcher::currentLanguageName("system"), localized("Auto"));
    // An unknown code falls back to the automatic choice instead of showing the raw code.
    EXPECT_EQ(LanguageSwitcher::currentLanguageName("not-a-code"), localized("Auto"));
    // The mark for a machine translation comes first; Traditional Chinese gets its note about the
    // conversion if that mark does not apply. Other languages show their native name alone.
    for (const auto& option : AppLanguageCatalog::selectableLanguages())
        EXPECT_EQ(LanguageSwitcher::currentLanguageName(option.code),
                  option.nativeName + (option.isAITranslated() ? " (AI)" : option.code == "zh-Hant" ? " (由簡體轉換)" : ""))
            << option.code;
    std::vector<std::string> chosen;
    LanguageSwitcher switcher(&operations, [&](const std::string& code) { chosen.push_back(code); });
    EXPECT_TRUE(switcher.isEnabled());
    // The returned value identifies the operation and is needed to finish it. Until then the
    // switcher stays disabled, and it must come back afterwards without being recreated.
    const auto operation = operations.beginOperation();
    ASSERT_TRUE(operation);
    ASSERT_TRUE(waitUntil([&] { return !switcher.isEnabled(); }));
    operations.finish(*operation, false);
    ASSERT_TRUE(waitUntil([&] { return switcher.isEnabled(); }));
    auto actions = switcher.menu()->actions();
    ASSERT_FALSE(actions.isEmpty());
    // The first entry of the menu is the automatic choice, so the callback has to receive the code
    // "system" and not the text that is displayed.
    actions.front()->trigger();
    ASSERT_TRUE(waitUntil([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen.front(), "system");
}

TEST_F(WelcomeFlowTest, TheHeroIconEntersOnceAndStandsStillWithReducedMotion) {
    // The sizes follow from the icon's size: 92 * 1.4 = 128.8 and 92 * 1.25 = 115 for the group,
    // 92 * 1.85 = 170.2 for the glow.
    EXPECT_EQ(HeroIcon::groupSize(92), QSizeF(128.8, 115));
    EXPECT_NEAR(HeroIcon::glowDiameter(92), 170.2, 1e-9);
    // A frame is computed from the elapsed time, the motion setting and the size alone, so the
    // animation can be checked at chosen moments without a timer. At time 0 the icon is still
    // transparent, smaller and 16 lower.
    const auto first = HeroIcon::frameAt(0, false, 92);
    EXPECT_EQ(first.opacity, 0);
    EXPECT_NEAR(first.scale, 0.72, 1e-9);
    EXPECT_EQ(first.offsetY, 16);
    // 0.9 * 92 = 82.8 is the end of the sweep; at 2.5 the shine has faded out.
    const auto swept = HeroIcon::frameAt(1.47, false, 92);
    EXPECT_NEAR(swept.shineOffset, 82.8, 1e-6) << "the sweep ends 0.9 of the size right of the centre";
    EXPECT_NEAR(HeroIcon::frameAt(2.5, false, 92).shineOpacity, 0, 1e-9) << "the sweep runs once";
    // With reduced motion the frame is the resting state, compared exactly because nothing is
    // interpolated.
    const auto still = HeroIcon::frameAt(5, true, 92);
    EXPECT_EQ(still.opacity, 1);
    EXPECT_EQ(still.scale, 1);
    EXPECT_EQ(still.blur, 0);
    EXPECT_EQ(still.offsetY, 0);
    EXPECT_EQ(still.glowScale, 0.88);
    EXPECT_EQ(still.shineOpacity, 0);
    // Set before the icon is created, so that its very first frame already is the resting one.
    // TearDown switches it back.
    AppMotion::setReduceMotion(true);
    HeroIcon hero;
    hero.show();
    EXPECT_EQ(hero.currentFrame().opacity, 1) << "visible from the first frame";
}

TEST_F(WelcomeFlowTest, AFeatureCardGrowsWithItsDetailInsteadOfCuttingIt) {
    // Thirty repetitions are far too long for one line at the fixed width of 420, so the label has
    // to wrap.
    const QString longText = QString("很长的说明文字，").repeated(30);
    FeatureCard card("externaldrive.badge.plus", SystemColors::blue(), "标题", longText);
    card.setFixedWidth(420);
    card.show();
    // Lets the layout run first; the heights read below are not settled before that.
    QApplication::processEvents();
    EXPECT_TRUE(card.detailLabel()->wordWrap());
    // Several lines of detail against the title's height. The text is compared as well, so
    // shortening it would not pass for fitting it.
    EXPECT_GT(card.detailLabel()->height(), card.titleLabel()->height() * 4);
    EXPECT_EQ(card.detailLabel()->text(), longText);
}
