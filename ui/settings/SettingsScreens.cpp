// Screens of the settings page, each of its three tabs in the program's
// window over the sandbox world (WorldWindow.hpp); sample screens of the
// update sheet of a found version, and the diagnostics export and token
// lookup sheets. The sheets' shared objects are real ones over a settings
// file of the screens' own, with only their system probes replaced, so that
// rendering changes no setting of the machine and asks the system nothing.
#include "core/jobs/TaskContext.hpp"
#include "core/diagnostics/DiagnosticRedactionSession.hpp"
#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/Error.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/WorldWindow.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"
#include "ui/settings/AppStoreSettingsView.hpp"
#include "ui/settings/SettingsWidgets.hpp"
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
#include <stdexcept>
#include <utility>

namespace moorwick {
namespace {

// The sheets' updater and busy state, over a folder of the screens' own.
struct SettingsScreenWorld {
    // A folder of the screens' own (left behind: the renderer's world is thrown away).
    std::string base = user_paths::temporary() + "/moorwick-settings-screens-" + uuid_text::random();
    NotificationCenter notifications;
    std::unique_ptr<AppOperationState> operations;
    std::unique_ptr<AppUpdateController> updater;

    std::string path(const std::string& name) const { return base + "/" + name; }

    SettingsScreenWorld() {
        user_paths::createDirectories(base);
        operations = std::make_unique<AppOperationState>(notifications);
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
};

// The program's window over the world, its folder chosen, opened on its
// settings with the sidebar's entry and on `tab` with the page's own tab.
void openSettings(QWidget* window, AppStoreSettingsView::SettingsTab tab) {
    world_window::appearAndSettle(window);
    world_window::chooseFolder(window);
    world_window::press(window, "settingsEntry");
    AppStoreSettingsView* page = window->findChild<AppStoreSettingsView*>();
    if (!page) throw std::runtime_error("the window shows no settings page");
    page->tabButton(tab)->click();
    // The page reads its states in the background once shown.
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    for (auto* widget : page->findChildren<QWidget*>())
        if (auto* view = dynamic_cast<ReadinessCheckView*>(widget)) view->model().waitUntilIdle();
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
    for (auto [name, tab] : {std::pair{"settings-general", Tab::general}, std::pair{"settings-migration", Tab::migration},
                             std::pair{"settings-logs-and-about", Tab::logsAndAbout}}) {
        ScreenEntry entry{name, world_window::usedWindow, true, [tab](QWidget* window) { openSettings(window, tab); }, true};
        entry.fromRealRun = true;
        entry.madeAgainAlike = true;
        catalog.add(std::move(entry));
    }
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
