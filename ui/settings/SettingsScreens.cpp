// Sample screens of the settings page (each of its three tabs), the update
// sheet of a found version, and the diagnostics export and token lookup
// sheets. The page's shared objects are real ones over a settings file of
// the screens' own, with only their system probes replaced, so that
// rendering changes no setting of the machine and asks the system nothing.
#include "agents/AppLibraryAgentSync.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/diagnostics/DiagnosticRedactionSession.hpp"
#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "core/locks/OperationLock.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/Error.hpp"
#include "platform/system/UserPaths.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationNotificationService.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/branding/AppIconManager.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/settings/AppStoreSettingsView.hpp"
#include "ui/settings/DiagnosticExportDialog.hpp"
#include "ui/settings/DiagnosticTokenLookupDialog.hpp"
#include "ui/update/AppUpdateSheet.hpp"
#include "updates/AppUpdateController.hpp"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QThread>
#include <QLineEdit>
#include <QTimer>

#include <map>

namespace moorwick {
namespace {

struct SettingsScreenWorld {
    using AuthorizationStatus = MigrationNotificationService::AuthorizationStatus;
    struct QuietDeliverer : MigrationNotificationService::Delivering {
        AuthorizationStatus authorizationStatus() override { return AuthorizationStatus::authorized; }
        bool requestAuthorization() override { return true; }
        void deliver(const MigrationNotificationService::Payload&) override {}
    };

    // A folder of the screens' own (left behind: the renderer's world is thrown away).
    std::string base = user_paths::temporary() + "/moorwick-settings-screens-" + uuid_text::random();
    std::unique_ptr<UserDefaults> defaults;
    NotificationCenter notifications;
    std::unique_ptr<AppOperationState> operations;
    std::unique_ptr<MigrationTaskCenter> center;
    std::unique_ptr<AppLibraryAgentSync> agentSync;
    std::unique_ptr<AppStoreExternalInstallSettings> appStore;
    std::shared_ptr<MigrationNotificationService> notificationService;
    std::unique_ptr<AppUpdateController> updater;
    PermissionReadiness readiness;

    std::string path(const std::string& name) const { return base + "/" + name; }

    SettingsScreenWorld() {
        user_paths::createDirectories(base);
        defaults = std::make_unique<UserDefaults>(path("settings.plist"));
        defaults->set("ExternalDrivePath", std::string("/Volumes/Moorwick External"));
        operations = std::make_unique<AppOperationState>(notifications);
        const std::string lock = path("operation.lock");
        center = std::make_unique<MigrationTaskCenter>(
            MigrationTaskHistoryStore(path("history.json")), operations.get(),
            [lock] { return std::make_unique<OperationLock>(lock, [] {}); }, nullptr, defaults.get());
        AppLibraryAgentSync::Dependencies sync;
        sync.synchronize = [] {};
        sync.probe = [] { return std::optional<int32_t>(); };
        sync.updateGuardianEnabled = [] { return false; };
        sync.selfUpdateIsInstalling = [] { return false; };
        sync.observesGuardian = false;
        sync.postToMain = [](double, std::function<void()> step) {
            QMetaObject::invokeMethod(qApp, std::move(step), Qt::QueuedConnection);
        };
        sync.watchExit = [](int32_t, std::function<void()>) { return std::function<void()>([] {}); };
        sync.uptime = systemUptime;
        agentSync = std::make_unique<AppLibraryAgentSync>(std::move(sync));
        AppStoreExternalInstallSettings::Probe probe;
        probe.preference = [] {
            AppStoreExternalInstallPreference p;
            p.kind = AppStoreExternalInstallPreference::Case::disabled;
            return p;
        };
        probe.volumeUUID = [](const std::string&) { return std::optional<std::string>("5C8E2D6A-0F43-4B7E-9E55-2A1B3C4D5E6F"); };
        appStore = std::make_unique<AppStoreExternalInstallSettings>(*defaults, probe, true);
        notificationService = std::make_shared<MigrationNotificationService>(*defaults, std::make_shared<QuietDeliverer>());
        AppUpdateController::Dependencies update;
        update.operations = operations.get();
        update.postToMain = [](std::function<void()> step) { QMetaObject::invokeMethod(qApp, step, Qt::QueuedConnection); };
        update.destination = [] { return std::optional<std::string>(); };
        updater = std::make_unique<AppUpdateController>(std::move(update));
    }

    static SettingsScreenWorld& shared() {
        // Kept for the renderer's whole run: pages built from it may still be up.
        static auto* world = new SettingsScreenWorld();
        return *world;
    }

    SettingsPageServices services() {
        SettingsPageServices s;
        s.defaults = defaults.get();
        s.agentSync = agentSync.get();
        s.appStoreInstall = appStore.get();
        s.operationState = operations.get();
        s.permissionReadiness = &readiness;
        s.notifications = notificationService.get();
        s.icons = &AppIconManager::shared();
        s.taskCenter = center.get();
        LaunchReadinessChecker::Probe probe;
        probe.fullDiskAccessState = [] { return LaunchReadinessChecker::FullDiskAccessState::granted; };
        probe.appManagementState = [] { return AppManagementPermission::State::granted; };
        probe.externalDrivePath = [] { return std::optional<std::string>("/Volumes/Moorwick External"); };
        probe.externalDriveState = [](const std::string& p) {
            return LaunchReadinessChecker::ExternalDriveState{LaunchReadinessChecker::ExternalDriveState::Kind::apfs, p, {}};
        };
        probe.isInstalled = [] { return true; };
        s.readiness = std::make_shared<ReadinessCheckModel>(LaunchReadinessChecker(probe), [](const auto&) {});
        s.readiness->refresh();
        s.readiness->waitUntilIdle();
        ReadinessCheckView::Services views;
        views.openSettings = [](auto, std::function<void()>) {};
        views.resetManually = [](const auto& kinds) {
            return LegacyPermissionResetter::ManualResetOutcome{kinds, kinds, {}};
        };
        views.isInstalled = [] { return true; };
        views.presentInstallationGuidance = [] {};
        views.run = runInBackground;
        s.readinessViews = views;
        s.systemVersion = [] { return system_facts::OSVersion{15, 0, 0}; };
        SettingsLogServices log;
        log.logDirectory = [] { return std::string("/Users/sample/Library/Logs/Moorwick"); };
        log.isUsingCustomLogPath = [] { return false; };
        log.logSizeText = [] { return std::string("2.4 MB"); };
        log.setLoggingEnabled = [](bool) {};
        log.setLogPath = [](const std::string&) {};
        log.resetLogPathToDefault = [] {};
        log.openLogInFinder = [] {};
        log.exportDiagnostics = [] {};
        log.confirmAndClearLog = [](std::function<void()>) {};
        log.retryAutoResignCleanup = [] {};
        log.chooseFolder = [](const std::string&) { return std::optional<std::string>(); };
        s.log = log;
        SettingsUpdateServices update;
        update.views.updater = updater.get();
        update.views.operations = operations.get();
        update.check = [] { return UpdateCheckResult{}; };
        update.openWebsite = [] {};
        update.openDocumentation = [] {};
        update.makeWhatsNewSheet = [](QWidget*) -> QWidget* { return nullptr; };
        update.presentAbout = [] {};
        update.makeBoundarySheet = [](QWidget*) -> QWidget* { return nullptr; };
        update.bundleVersions = [] {
            return std::make_pair(std::optional<std::string>("2.6.0"), std::optional<std::string>("58"));
        };
        update.bundlePath = [] { return std::string("/Applications/Moorwick.app"); };
        s.update = update;
        SettingsNamingServices naming;
        naming.inspect = [](const std::string& root) {
            ExternalDirectoryConsolidationService::ConsolidationPlan plan;
            plan.externalRoot = root;
            return plan;
        };
        naming.consolidate = [](const auto&, const auto&) {
            return ExternalDirectoryConsolidationService::ConsolidationReport();
        };
        s.naming = naming;
        s.canOpenSearchExclusion = [] { return true; };
        s.onOpenSearchExclusion = [] {};
        return s;
    }
};

QWidget* settingsPage(AppStoreSettingsView::SettingsTab tab) {
    auto* page = new AppStoreSettingsView(SettingsScreenWorld::shared().services(), tab);
    page->resize(820, 700);
    return page;
}

// The page reads its states in the background once shown.
void settleSettingsScreen(QWidget*) {
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

AppUpdateInfo sampleUpdate() {
    AppUpdateInfo update;
    update.version = "2.7.0";
    update.releaseNotesMarkdown =
        "## 新功能\n\n- **任务中心**：运行中的迁移会实时显示进度与六个步骤\n- 设置页新增 `外置存储目录` 命名\n\n"
        "## 修复\n\n1. 拔出外置盘后重新连接时，数据卷会自动恢复挂载\n2. 详见 [更新说明](https://example.org/releases/2.7.0)\n";
    update.chinaDownloadURL = "https://example.org/download/2.7.0";
    return update;
}

// The redacted form of a folder a sample export hid.
std::string& sampleRedactedPath() {
    static std::string redacted;
    return redacted;
}

enum class UpdateScreenState { downloading, ready, failed };

// An updater of its own per state, driven there through its own download:
// one still copying at 42 %, one whose update is prepared, one whose
// download failed. Kept for the renderer's run (the copying one never ends).
AppUpdateController& updaterIn(UpdateScreenState state) {
    static std::map<UpdateScreenState, AppUpdateController*> made;
    if (auto found = made.find(state); found != made.end()) return *found->second;
    auto& world = SettingsScreenWorld::shared();
    AppUpdateController::Dependencies d;
    d.operations = world.operations.get();
    d.postToMain = [](std::function<void()> step) { QMetaObject::invokeMethod(qApp, step, Qt::QueuedConnection); };
    d.destination = [] { return std::optional<std::string>("/Applications/Moorwick.app"); };
    d.resolvePackage = [](const AppUpdateInfo& update, UpdateChannel) { return update; };
    d.prepare = [state](const AppUpdateInfo& update, const std::string& destination,
                        const std::function<void(double)>& progress) -> PreparedAppUpdate {
        progress(0.42);
        if (state == UpdateScreenState::failed) throw Error(error_domain::posix, 60, "下载更新失败：网络连接超时");
        if (state == UpdateScreenState::downloading)
            for (;;) TaskContext::sleep(0.1);
        PreparedAppUpdate prepared;
        prepared.destination = destination;
        prepared.version = update.version;
        return prepared;
    };
    auto* updater = keptForTheRun(new AppUpdateController(std::move(d)));
    made[state] = updater;
    updater->download(sampleUpdate(), UpdateChannel::official);
    return *updater;
}

// Until the updater has reached the state its screen shows (a few seconds at most).
void untilUpdaterSettles(QWidget* widget) {
    auto* sheet = static_cast<AppUpdateSheet*>(widget);
    (void)sheet;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 300) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    QApplication::processEvents();
}

QWidget* updateSheetIn(UpdateScreenState state) {
    auto& world = SettingsScreenWorld::shared();
    auto& updater = updaterIn(state);
    return new AppUpdateSheet(sampleUpdate(), {&updater, world.operations.get()});
}

std::shared_ptr<DiagnosticRedactionMapStore> lookupStore(bool withRecord) {
    auto& world = SettingsScreenWorld::shared();
    auto store = std::make_shared<DiagnosticRedactionMapStore>(world.path(withRecord ? "maps" : "no-maps"), 10);
    if (withRecord && sampleRedactedPath().empty()) {
        DiagnosticRedactionSession session("20261219-093012-4f2a", DiagnosticRedactionMode::redactedPaths,
                                           "/Users/sample", {}, {});
        sampleRedactedPath() = session.redactStructuredPath("/Users/sample/Documents/Client Projects/plan.txt");
        if (auto record = session.makeMapRecord("2026-12-19 09:30:12")) store->save(*record);
    }
    return store;
}

QWidget* lookupSheet(bool withRecord) {
    auto services = DiagnosticTokenLookupSheetView::Services::standard();
    services.homeDirectory = "/Users/sample";
    auto* sheet = new DiagnosticTokenLookupSheetView(lookupStore(withRecord), [] {}, services);
    return sheet;
}

// Waits (at most a few seconds) until the sheet's background reads have come back.
void untilLoaded(DiagnosticTokenLookupSheetView* sheet) {
    QElapsedTimer timer;
    timer.start();
    while (sheet->isLoading() && timer.elapsed() < 5000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    QApplication::processEvents();
}

void typeToken(QWidget* widget) {
    auto* sheet = static_cast<DiagnosticTokenLookupSheetView*>(widget);
    untilLoaded(sheet);
    sheet->queryField()->setText(QString::fromStdString(sampleRedactedPath()));
    untilLoaded(sheet);
}

void waitForRecords(QWidget* widget) { untilLoaded(static_cast<DiagnosticTokenLookupSheetView*>(widget)); }

}  // namespace
}  // namespace moorwick

MOORWICK_SCREENS(SettingsScreens) {
    using namespace moorwick;
    using Tab = AppStoreSettingsView::SettingsTab;
    catalog.add({"settings-general", [] { return settingsPage(Tab::general); }, true, settleSettingsScreen});
    catalog.add({"settings-migration", [] { return settingsPage(Tab::migration); }, true, settleSettingsScreen});
    catalog.add({"settings-logs-and-about", [] { return settingsPage(Tab::logsAndAbout); }, true, settleSettingsScreen});
    catalog.add({"settings-update-sheet",
                 [] {
                     auto& world = SettingsScreenWorld::shared();
                     return static_cast<QWidget*>(
                         new AppUpdateSheet(sampleUpdate(), {world.updater.get(), world.operations.get()}));
                 },
                 true, {}});
    catalog.add({"settings-update-sheet-downloading", [] { return updateSheetIn(UpdateScreenState::downloading); }, true,
                 untilUpdaterSettles});
    catalog.add({"settings-update-sheet-ready", [] { return updateSheetIn(UpdateScreenState::ready); }, true,
                 untilUpdaterSettles});
    catalog.add({"settings-update-sheet-failed", [] { return updateSheetIn(UpdateScreenState::failed); }, true,
                 untilUpdaterSettles});
    catalog.add({"settings-diagnostic-export",
                 [] {
                     static auto* model = new DiagnosticExportDialogModel(
                         "Moorwick-Diagnostic-20261219-093012.zip",
                         {SettingsScreenWorld::shared().base});
                     return static_cast<QWidget*>(DiagnosticExportDialog::makeDialog(*model));
                 },
                 true, {}});
    catalog.add({"settings-token-lookup-empty", [] { return lookupSheet(false); }, true, waitForRecords});
    catalog.add({"settings-token-lookup-result", [] { return lookupSheet(true); }, true, typeToken});
}
