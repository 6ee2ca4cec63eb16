/*
 * Builds everything a settings page needs from objects that live in the test fixture, so a test
 * can drive a real page and then look at what it did. SetUp makes the shared objects, and
 * pageServices lends them to a page mostly as raw pointers, which means a page has to be destroyed
 * before the fixture is. Work handed to countedRunner is tracked in one counter, and TearDown
 * waits for that counter to reach zero before it lets the base class take its world apart. Tests
 * observe effects through the atomic counters, the defaults and the shared objects' own state.
 */
#pragma once
// A world for the settings page: the task views' world (a real task center
// and busy state) plus the page's own shared objects, each a real instance
// over the test's defaults with only its system probes replaced: a
// background-agent synchronizer that counts its runs, the App Store
// installation state, a notification service that counts permission
// requests, an icon manager, a readiness model that asks nothing of the
// system, and an updater that downloads nothing.
#include "agents/AppLibraryAgentSync.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "tasks/MigrationNotificationService.hpp"
#include "tests/ui/tasks/TaskViewsFixture.hpp"
#include "ui/branding/AppIconManager.hpp"
#include "ui/settings/AppStoreSettingsView.hpp"
#include "updates/AppUpdateController.hpp"

#include <QTimer>

#include <atomic>

namespace moorwick::test {

class SettingsPageTest : public TaskViewsTest {
protected:
    // Starts undecided and grants the first request, so a caller that looks at the status before
    // asking has no reason to ask a second time. The fields are atomic so that the test can read
    // them while the service calls in from another thread.
    struct Deliverer : MigrationNotificationService::Delivering {
        std::atomic<int> requests{0};
        std::atomic<MigrationNotificationService::AuthorizationStatus> status{
            MigrationNotificationService::AuthorizationStatus::notDetermined};
        MigrationNotificationService::AuthorizationStatus authorizationStatus() override { return status; }
        bool requestAuthorization() override {
            ++requests;
            status = MigrationNotificationService::AuthorizationStatus::authorized;
            return true;
        }
        void deliver(const MigrationNotificationService::Payload&) override {}
    };

    // The base class goes first because the defaults, the directory and the busy state used below
    // come from it.
    void SetUp() override {
        TaskViewsTest::SetUp();
        AppLibraryAgentSync::Dependencies sync;
        sync.synchronize = [this] { ++synchronizations; };
        sync.probe = [] { return std::optional<int32_t>(); };
        sync.updateGuardianEnabled = [] { return false; };
        sync.selfUpdateIsInstalling = [] { return false; };
        sync.observesGuardian = false;
        // Two hops: the queued call reaches the application's thread, and only there is the timer
        // started, so the caller may be on a thread without an event loop. The delay is cut to
        // whole milliseconds: 0.25 seconds gives 250, and 0.0004 gives 0.
        sync.postToMain = [](double seconds, std::function<void()> step) {
            QMetaObject::invokeMethod(
                qApp, [seconds, step = std::move(step)] { QTimer::singleShot(int(seconds * 1000), qApp, step); },
                Qt::QueuedConnection);
        };
        // The exit callback is dropped, so no exit is ever reported, and the function handed back
        // does nothing when called.
        sync.watchExit = [](int32_t, std::function<void()>) { return std::function<void()>([] {}); };
        sync.uptime = systemUptime;
        agentSync = std::make_unique<AppLibraryAgentSync>(std::move(sync));

        AppStoreExternalInstallSettings::Probe probe;
        // Every read reports the preference as disabled and raises the counter, which is how a
        // test tells that the state was read again even when the answer is the same.
        probe.preference = [this] {
            ++appStoreReads;
            AppStoreExternalInstallPreference off;
            off.kind = AppStoreExternalInstallPreference::Case::disabled;
            return off;
        };
        probe.volumeUUID = [](const std::string&) { return std::optional<std::string>(); };
        appStore = std::make_unique<AppStoreExternalInstallSettings>(*defaults, probe, true);

        // The fixture keeps its own share, so a test can read the request count behind the
        // service.
        deliverer = std::make_shared<Deliverer>();
        notificationService = std::make_shared<MigrationNotificationService>(*defaults, deliverer);

        AppIconManager::Options icons;
        icons.defaults = defaults.get();
        icons.resourcesPath = dir / "Resources";
        // The default icon is a plain image made in memory, so no icon file has to exist under the
        // resources path.
        icons.defaultIconProvider = [] {
            QImage image(64, 64, QImage::Format_ARGB32);
            image.fill(Qt::blue);
            return image;
        };
        icons.applyImage = [](const std::optional<QImage>&) {};
        iconManager = std::make_unique<AppIconManager>(std::move(icons));

        AppUpdateController::Dependencies update;
        // The same busy state as the task center's views and the page, so all of them agree on
        // whether an operation is running.
        update.operations = &state;
        // Queued even when called on the main thread, so a step runs in a later event pass and not
        // inside its caller.
        update.postToMain = [](std::function<void()> step) { QMetaObject::invokeMethod(qApp, step, Qt::QueuedConnection); };
        update.destination = [] { return std::optional<std::string>(); };
        updater = std::make_unique<AppUpdateController>(std::move(update));
    }

    void TearDown() override {
        // Work a page started may still run: it ends before the objects it uses go.
        EXPECT_TRUE(waitUntil([this] { return outstanding == 0 && !agentSync->hasTask(); }));
        // Null when the test never asked for page services.
        if (readinessModel) readinessModel->waitUntilIdle();
        // Several passes, because a delivered callback may queue another one, and these must run
        // while the base class's objects still exist.
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
        TaskViewsTest::TearDown();
    }

    // The program's runner, counting what has not come back yet.
    BackgroundRunner countedRunner() {
        // The count falls only after the completion has returned. A completion that starts more
        // work takes it from 1 to 2 and then back to 1, so TearDown sees no zero between two
        // chained steps.
        return [this](std::function<void()> work, std::function<void()> then) {
            ++outstanding;
            runInBackground(std::move(work), [this, then = std::move(then)] {
                then();
                --outstanding;
            });
        };
    }

    // Each call makes a new model and remembers it for TearDown, while a page keeps its own share
    // of the one it was given.
    std::shared_ptr<ReadinessCheckModel> quietReadiness() {
        LaunchReadinessChecker::Probe probe;
        probe.fullDiskAccessState = [] { return LaunchReadinessChecker::FullDiskAccessState::granted; };
        probe.appManagementState = [] { return AppManagementPermission::State::granted; };
        probe.externalDrivePath = [] { return std::optional<std::string>(); };
        probe.externalDriveState = [](const std::string& path) {
            return LaunchReadinessChecker::ExternalDriveState{LaunchReadinessChecker::ExternalDriveState::Kind::apfs,
                                                               path, {}};
        };
        probe.isInstalled = [] { return true; };
        // The callback ignores what it receives, so it passes nothing on to permissionReadiness.
        readinessModel = std::make_shared<ReadinessCheckModel>(LaunchReadinessChecker(probe), [](const auto&) {});
        return readinessModel;
    }

    // Every call lends the same shared objects with a fresh readiness model, so two pages built
    // one after the other see the same settings.
    SettingsPageServices pageServices() {
        SettingsPageServices s;
        s.defaults = defaults.get();
        s.agentSync = agentSync.get();
        s.appStoreInstall = appStore.get();
        s.operationState = &state;
        s.permissionReadiness = &permissionReadiness;
        s.notifications = notificationService.get();
        s.icons = iconManager.get();
        s.taskCenter = center.get();
        s.readiness = quietReadiness();
        ReadinessCheckView::Services readinessViews;
        readinessViews.openSettings = [](auto, std::function<void()>) {};
        readinessViews.isInstalled = [] { return true; };
        readinessViews.presentInstallationGuidance = [] {};
        readinessViews.run = countedRunner();
        s.readinessViews = readinessViews;
        // Reads the member when called, so a test sets systemVersion before it builds the page
        // that should see it.
        s.systemVersion = [this] { return systemVersion; };
        SettingsLogServices log;
        log.logDirectory = [this] { return std::string(dir / "Logs"); };
        log.isUsingCustomLogPath = [] { return false; };
        log.logSizeText = [] { return std::string("1 KB"); };
        log.setLoggingEnabled = [](bool) {};
        log.setLogPath = [](const std::string&) {};
        log.resetLogPathToDefault = [] {};
        log.openLogInFinder = [] {};
        log.exportDiagnostics = [] {};
        // The callback is dropped, so whatever should follow the clearing does not run.
        log.confirmAndClearLog = [](std::function<void()>) {};
        log.retryAutoResignCleanup = [] {};
        log.chooseFolder = [](const std::string&) { return std::optional<std::string>(); };
        s.log = log;
        SettingsUpdateServices update;
        update.views.updater = updater.get();
        update.views.operations = &state;
        update.check = [] {
            UpdateCheckResult result;
            result.kind = UpdateCheckResult::Kind::upToDate;
            return result;
        };
        update.openWebsite = [] {};
        update.openDocumentation = [] {};
        update.bundleVersions = [] {
            return std::make_pair(std::optional<std::string>("2.4.0"), std::optional<std::string>("240"));
        };
        update.bundlePath = [] { return std::string("/Applications/Moorwick.app"); };
        s.update = update;
        SettingsNamingServices naming;
        // Carries the folder asked about but no links and no directories to tidy.
        naming.inspect = [](const std::string& root) {
            ExternalDirectoryConsolidationService::ConsolidationPlan plan;
            plan.externalRoot = root;
            return plan;
        };
        naming.consolidate = [](const auto&, const auto&) {
            return ExternalDirectoryConsolidationService::ConsolidationReport();
        };
        s.naming = naming;
        // Shares its counter with the readiness views' runner, so TearDown waits for both.
        s.run = countedRunner();
        s.canOpenSearchExclusion = [] { return false; };
        s.onOpenSearchExclusion = [] {};
        return s;
    }

    std::unique_ptr<AppLibraryAgentSync> agentSync;
    std::atomic<int> synchronizations{0};
    std::atomic<int> outstanding{0};
    std::unique_ptr<AppStoreExternalInstallSettings> appStore;
    std::atomic<int> appStoreReads{0};
    std::shared_ptr<Deliverer> deliverer;
    std::shared_ptr<MigrationNotificationService> notificationService;
    std::unique_ptr<AppIconManager> iconManager;
    std::unique_ptr<AppUpdateController> updater;
    PermissionReadiness permissionReadiness;
    std::shared_ptr<ReadinessCheckModel> readinessModel;
    // From 15.1 on the migration page has no switches, so a test that needs them sets 15.0.0
    // first.
    system_facts::OSVersion systemVersion{15, 2, 0};
};

}  // namespace moorwick::test
