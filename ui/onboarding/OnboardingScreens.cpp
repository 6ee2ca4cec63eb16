// Screens of the guided flow as the program's window shows it at a start:
// the flow the launch policy picks from the settings an earlier start left
// (none for a first start), paged with its own buttons, the boundary ticked
// with its box, and the readiness page running the program's own checks of
// this world. A returning user whose earlier release never showed the
// boundary statement sees it alone; one whose release is older than this
// one sees its What's New pages, the demonstration part way through its script.
#include "platform/defaults/UserDefaults.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/WrappingCheckBox.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/main-window/WorldWindow.hpp"
#include "ui/onboarding/WelcomeLaunchPolicy.hpp"
#include "ui/onboarding/WelcomeView.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"
#include "ui/whats-new/DemoScreenClock.hpp"
#include "ui/whats-new/WhatsNewCatalog.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>

#include <stdexcept>

namespace moorwick {
namespace {

// The program's settings as an earlier start left them: none for a first
// start; the flow writes into them as the program's does.
enum class EarlierStart { none, releaseWithoutBoundary, olderRelease };

UserDefaults* settingsLeftBy(EarlierStart earlier) {
    UserDefaults* defaults = &world_window::settingsOfAFreshStart();
    const int64_t revision = WhatsNewCatalog::current().revision;
    switch (earlier) {
        case EarlierStart::none: break;
        // A release that finished the onboarding before the boundary statement existed.
        case EarlierStart::releaseWithoutBoundary:
            defaults->set(WelcomeLaunchPolicy::welcomeCompletedKey, true);
            defaults->set(WelcomeLaunchPolicy::whatsNewAcknowledgedVersionKey, revision);
            break;
        // The release before this one, its onboarding and statement done.
        case EarlierStart::olderRelease:
            defaults->set(WelcomeLaunchPolicy::welcomeCompletedKey, true);
            defaults->set(WelcomeLaunchPolicy::boundaryConsensusAcknowledgedVersionKey,
                          WelcomeLaunchPolicy::boundaryConsensusVersion);
            defaults->set(WelcomeLaunchPolicy::whatsNewAcknowledgedVersionKey, revision - 1);
            break;
    }
    return defaults;
}

// The window at a start after `earlier`, as the program decides what it shows.
QWidget* windowAtStart(EarlierStart earlier) {
    UserDefaults* defaults = settingsLeftBy(earlier);
    const WhatsNewRelease release = WhatsNewCatalog::current();
    const auto mode = WelcomeLaunchPolicy::presentationMode(*defaults, release.revision, int64_t(release.pages.size()));
    if (!mode) throw std::runtime_error("the program shows no guided flow after this start");
    WelcomeViewOptions options;
    options.defaults = defaults;
    return window_samples::welcomeWindow(*mode, options);
}

// The readiness page's checks are in, and the entrance and animations have played.
void settled(QWidget* window) {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    for (auto* widget : window->findChildren<QWidget*>())
        if (auto* view = dynamic_cast<ReadinessCheckView*>(widget)) view->model().waitUntilIdle();
    if (auto* view = window_samples::welcomeOf(window)) view->finishEntrance();
    demo_screen_clock::settle(window);
}

// Pages on `pages` times with the flow's own button, ticking the boundary's
// box where it asks for it; then ticks it on the page reached when `tick`.
void pageOn(QWidget* window, int pages, bool tick) {
    WelcomeView* view = window_samples::welcomeOf(window);
    if (!view) throw std::runtime_error("the window shows no guided flow");
    auto tickBox = [view] {
        if (view->confirmation() && view->confirmation()->isVisible() && !view->confirmation()->isChecked())
            view->confirmation()->box()->click();
    };
    for (int i = 0; i < pages; ++i) {
        tickBox();
        if (!view->primaryButton()->isEnabled()) throw std::runtime_error("the guided flow's button stays disabled");
        view->primaryButton()->click();
        for (int j = 0; j < 3; ++j) QApplication::processEvents();
    }
    if (tick) tickBox();
    // The page as it is read: the focus each step hands on is the keyboard's, not the picture's.
    if (QWidget* focused = view->focusWidget()) focused->clearFocus();
    settled(window);
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(OnboardingScreens) {
    // Each start reads the world's settings afresh, as the earlier start left them: alike every time.
    auto atStart = [&](ScreenEntry entry) {
        entry.fromRealRun = true;
        entry.madeAgainAlike = true;
        catalog.add(std::move(entry));
    };
    const char* names[] = {"onboarding-welcome", "onboarding-app-icon", "onboarding-boundary", "onboarding-readiness"};
    // The flow of a first start: the language follows the system's until the person picks one.
    for (int step = 0; step < 4; ++step) {
        ScreenEntry entry{names[step], [] { return windowAtStart(EarlierStart::none); }, true,
                          [step](QWidget* window) { pageOn(window, step, step == 2); }};
        entry.followsSystemLanguage = true;
        atStart(std::move(entry));
    }
    atStart({"onboarding-upgrade-boundary", [] { return windowAtStart(EarlierStart::releaseWithoutBoundary); }, true,
             [](QWidget* window) { pageOn(window, 0, false); }});
    atStart({"onboarding-upgrade-whats-new",
             [] {
                 demo_screen_clock::begin();
                 return windowAtStart(EarlierStart::olderRelease);
             },
             true, [](QWidget* window) {
                 pageOn(window, 3, false);
                 demo_screen_clock::advance(3.0);
                 settled(window);
             }});
}
