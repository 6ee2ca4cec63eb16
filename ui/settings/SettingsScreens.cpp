// Screens of the settings page, each of its three tabs in the program's
// window over the sandbox world (WorldWindow.hpp); the diagnostics export and
// the token lookup (before any export hid a name) as the window's Log menu
// opens them, and the confirmation before the Logs tab clears the log. Sample
// screens of the update sheet of a found version (the world has no release
// host to find one on) and of a token looked up (see lookupOfASampleExport).
// The update sheets' shared objects are real ones over a settings file of the
// screens' own, with only their system probes replaced, so that rendering
// changes no setting of the machine and asks the system nothing.
#include "core/jobs/TaskContext.hpp"
#include "core/diagnostics/DiagnosticExportInterface.hpp"
#include "core/diagnostics/DiagnosticRedactionSession.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/Error.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/WarningSheet.hpp"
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
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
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
    world_window::openSettingsPage(window, tab, true);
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

// Picks the action of this (source) title in the window's menu bar, as a person does.
void pickFromMenu(QWidget* window, const char* title) {
    auto* main = qobject_cast<QMainWindow*>(window);
    if (!main) throw std::runtime_error("the settings' screens need the program's window with its menu bar");
    const QString wanted = localizedText(title);
    for (QAction* menu : main->menuBar()->actions())
        if (menu->menu())
            for (QAction* action : menu->menu()->actions())
                if (action->text().remove(QLatin1Char('&')) == wanted) {
                    action->trigger();
                    return;
                }
    throw std::runtime_error(std::string("the window's menus offer no ") + title);
}

// The diagnostics export's dialog, as the program's export asked for it last.
QPointer<QDialog>& presentedExport() {
    static QPointer<QDialog> dialog;
    return dialog;
}

// How the screens present what the export asks: its dialog (the program's,
// over the model of the name and folders the export gives it) is handed to
// the screen that asked, not run as a modal panel; closed unconfirmed it
// cancels. The archive's place is acknowledged with the message's own "OK".
void installExportInterface() {
    static const bool installed = [] {
        DiagnosticExportInterface::Hooks hooks;
        hooks.presentDialog = [](const std::string& name,
                                 std::function<void(std::optional<DiagnosticExportOptions>)> completion) {
            auto* model = keptForTheRun(
                new DiagnosticExportDialogModel(name, DiagnosticExportDialogModel::standardCandidateFolders()));
            QDialog* dialog = DiagnosticExportDialog::makeDialog(*model);
            auto answered = std::make_shared<bool>(false);
            QObject::connect(dialog, &QDialog::accepted, [model, completion, answered] {
                *answered = true;
                completion(model->options());
            });
            QObject::connect(dialog, &QObject::destroyed, [completion, answered] {
                if (!*answered) completion(std::nullopt);
            });
            presentedExport() = dialog;
        };
        hooks.runOnMainThread = [](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        };
        hooks.showAlert = [](const std::string&, const std::string&, const std::string&, std::function<void()> closed) {
            if (closed) closed();
        };
        hooks.askChoice = [](const std::string&, const std::string&, const std::vector<std::string>& buttons,
                             std::function<void(size_t)> chosen) {
            if (chosen) chosen(buttons.size() - 1);
        };
        DiagnosticExportInterface::install(std::move(hooks));
        return true;
    }();
    (void)installed;
}

// The program's window over the world, up as it opens.
QWidget* shownWindow() {
    QWidget* window = world_window::usedWindow();
    window->show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    return window;
}

// The export's dialog as the window's Log menu opens it.
QDialog* exportAskedFromMenu(QWidget* window) {
    installExportInterface();
    presentedExport() = nullptr;
    pickFromMenu(window, "导出诊断包（菜单）");
    if (!world_window::pumpUntil([] { return !presentedExport().isNull(); }, 10))
        throw std::runtime_error("the window's menu opened no diagnostics export");
    return presentedExport();
}

QWidget* diagnosticExport() {
    QWidget* window = shownWindow();
    QDialog* dialog = exportAskedFromMenu(window);
    window->close();
    delete window;
    return dialog;
}

// The program's records of the exports that hid names.
DiagnosticRedactionMapStore programRecords() {
    return DiagnosticRedactionMapStore(AppLogger::shared().settings().diagnosticMapsDirectoryURL(), 10);
}

// The token lookup as the window's Log menu opens it, taken out of its panel to be drawn alone.
DiagnosticTokenLookupSheetView* lookupFromMenu(QWidget* window) {
    auto* sheet = dynamic_cast<DiagnosticTokenLookupSheetView*>(
        world_window::takenFromPanel([window] { pickFromMenu(window, "查找脱敏代号…"); }, "tokenLookupSheet"));
    if (!sheet) throw std::runtime_error("the window's menu opened no token lookup");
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

// Before any export hid a name: the records cleared, as the sheet's own button clears them.
QWidget* lookupWithoutRecords() {
    programRecords().clearAll();
    QWidget* window = shownWindow();
    DiagnosticTokenLookupSheetView* sheet = lookupFromMenu(window);
    window->close();
    delete window;
    untilLoaded(sheet);
    return sheet;
}

// A sample: the lookup of a path hidden in an export, over a record of the
// screens' own. The screens' process keeps a log of its own that names
// nothing of the person's, so no real export of it hides a path to look up.
QWidget* lookupOfASampleExport() {
    auto& world = SettingsScreenWorld::shared();
    auto store = std::make_shared<DiagnosticRedactionMapStore>(world.path("maps"), 10);
    static const std::string redacted = [&] {
        DiagnosticRedactionSession session("20261219-093012-4f2a", DiagnosticRedactionMode::redactedPaths, "/Users/sample",
                                           {}, {});
        std::string path = session.redactStructuredPath("/Users/sample/Documents/Client Projects/plan.txt");
        if (auto record = session.makeMapRecord("2026-12-19 09:30:12")) store->save(*record);
        return path;
    }();
    auto services = DiagnosticTokenLookupSheetView::Services::standard();
    services.homeDirectory = "/Users/sample";
    auto* sheet = new DiagnosticTokenLookupSheetView(store, [] {}, services);
    untilLoaded(sheet);
    sheet->queryField()->setText(QString::fromStdString(redacted));
    untilLoaded(sheet);
    return sheet;
}

// The confirmation of "Clear Log" on the settings' Logs tab, as the program
// presents it (its modal panel, only while it is asked), taken out of the
// panel and cancelled there: nothing is cleared.
QWidget* clearLogConfirmation() {
    QWidget* window = world_window::usedWindow();
    window->show();
    openSettings(window, AppStoreSettingsView::SettingsTab::logsAndAbout);
    QPushButton* clear = nullptr;
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->isVisible() && button->text() == localizedText("清空日志")) clear = button;
    if (!clear) throw std::runtime_error("the settings' Logs tab offers no way to clear the log");
    WarningSheet::installAsPresenter();
    struct Uninstalled {
        ~Uninstalled() { WarningSheetPresenter::install({}); }
    } uninstalled;
    QWidget* sheet = world_window::takenFromPanel([clear] { clear->click(); }, "WarningSheet");
    window->close();
    delete window;
    return sheet;
}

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
    catalog.add({"settings-token-lookup-result", lookupOfASampleExport, true, {}});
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
    for (auto [name, build] : {std::pair<const char*, QWidget* (*)()>{"kit-warning-sheet-destructive", clearLogConfirmation},
                               std::pair<const char*, QWidget* (*)()>{"settings-diagnostic-export", diagnosticExport},
                               std::pair<const char*, QWidget* (*)()>{"settings-token-lookup-empty", lookupWithoutRecords}}) {
        ScreenEntry entry{name, build, true, {}};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    }
}
