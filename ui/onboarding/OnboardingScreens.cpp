// Sample screens of the guided flow: each step of the onboarding, the
// statement alone as a returning user sees it, and a What's New step with
// its demonstration part way through its script.
#include "platform/defaults/UserDefaults.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/onboarding/WelcomeView.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"
#include "ui/whats-new/DemoScreenClock.hpp"

#include <QApplication>

namespace moorwick {
namespace {

// The checklist as the window shows it after its checks: Full Disk Access
// refused, App Management unknown, an APFS drive chosen.
QWidget* sampleReadiness(QWidget* parent) {
    LaunchReadinessChecker::Probe probe;
    probe.fullDiskAccessState = [] { return LaunchReadinessChecker::FullDiskAccessState::denied; };
    probe.appManagementState = [] { return AppManagementPermission::State::unknown; };
    probe.externalDrivePath = [] { return std::optional<std::string>("/Volumes/Archive"); };
    probe.externalDriveState = [](const std::string& path) {
        return LaunchReadinessChecker::ExternalDriveState{LaunchReadinessChecker::ExternalDriveState::Kind::apfs, path, {}};
    };
    probe.isInstalled = [] { return true; };
    auto model = std::make_shared<ReadinessCheckModel>(LaunchReadinessChecker(probe), [](const auto&) {});
    model->refresh();
    model->waitUntilIdle();
    ReadinessCheckView::Services services;
    services.openSettings = [](ReadinessCheckView::Item::Action, std::function<void()>) {};
    services.resetManually = [](const auto& kinds) { return LegacyPermissionResetter::ManualResetOutcome{kinds, kinds, {}}; };
    services.isInstalled = [] { return true; };
    services.presentInstallationGuidance = [] {};
    services.run = [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
    auto* view = new ReadinessCheckView(welcome_pages::readinessOptions(), model, services, parent);
    return view;
}

// The flow at `step`, in the program's window when the renderer has it.
QWidget* flowAt(WelcomePresentationMode mode, int step, bool ticked = false) {
    // In memory only: a sample flow records nothing anywhere.
    static UserDefaults* scratch = [] {
        auto* defaults = new UserDefaults("/nonexistent/moorwick-screens-welcome.plist");
        defaults->keepInMemoryOnly();
        return defaults;
    }();
    WelcomeViewOptions options;
    options.defaults = scratch;
    options.readiness = sampleReadiness;
    options.chooseLanguage = [](const std::string&) {};
    QWidget* window = window_samples::welcomeWindow(std::move(mode), options);
    WelcomeView* view = window_samples::welcomeOf(window);
    for (int i = 0; i < step; ++i) {
        if (view->flow().showsConfirmation()) view->flow().setBoundaryAcknowledged(true);
        view->advance();
    }
    view->flow().setBoundaryAcknowledged(ticked);
    if (view->flow().showsConfirmation()) view->retranslate();
    // The page as it is read: the focus each step hands on is the keyboard's, not the picture's.
    if (QWidget* focused = view->focusWidget()) focused->clearFocus();
    return window;
}

void settled(QWidget* widget) {
    if (auto* view = window_samples::welcomeOf(widget)) view->finishEntrance();
    demo_screen_clock::settle(widget);
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(OnboardingScreens) {
    const auto full = WelcomePresentationMode::fullOnboarding();
    const char* names[] = {"onboarding-welcome", "onboarding-app-icon", "onboarding-boundary", "onboarding-readiness"};
    // The flow of a first start: the language follows the system's until the person picks one.
    for (int step = 0; step < 4; ++step) {
        ScreenEntry entry{names[step], [full, step] { return flowAt(full, step, step == 2); }, true, settled};
        entry.followsSystemLanguage = true;
        catalog.add(std::move(entry));
    }
    catalog.add({"onboarding-upgrade-boundary",
                 [] { return flowAt(WelcomePresentationMode::upgrade({WelcomeStep::boundaryConsensus()}), 0); }, true,
                 settled});
    catalog.add({"onboarding-upgrade-whats-new",
                 [] {
                     demo_screen_clock::begin();
                     std::vector<WelcomeStep> steps;
                     for (int i = 0; i < 6; ++i) steps.push_back(WelcomeStep::whatsNew(i));
                     return flowAt(WelcomePresentationMode::upgrade(steps), 3);
                 },
                 true, [](QWidget* w) {
                     demo_screen_clock::advance(3.0);
                     settled(w);
                 }});
}
