// Screens of the settings page, each of its three tabs in the program's
// window over the sandbox world (WorldWindow.hpp); the diagnostics export and
// the token lookup as the window's Log menu opens them, before any export hid
// a name and after a real export hid the person's folder the log was moved
// into; the confirmation before the Logs tab clears the log; and the update
// sheet as the settings' check opens it against a release host of the world,
// with the download it starts held, finished and verified, or broken off.
#include "core/diagnostics/DiagnosticExportInterface.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/LogSettings.hpp"
#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/WorldWindow.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"
#include "ui/settings/AppStoreSettingsView.hpp"
#include "ui/settings/SettingsWidgets.hpp"
#include "ui/settings/DiagnosticExportDialog.hpp"
#include "ui/settings/DiagnosticTokenLookupDialog.hpp"
#include "ui/settings/UpdateSettingsSection.hpp"
#include "ui/update/AppUpdateSheet.hpp"
#include "updates/AppUpdateController.hpp"
#include "updates/community/BundleVersion.hpp"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QElapsedTimer>
#include <QThread>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <stdexcept>
#include <utility>

namespace moorwick {
namespace {

// The program's window over the world, its folder chosen, opened on its
// settings with the sidebar's entry and on `tab` with the page's own tab.
void openSettings(QWidget* window, AppStoreSettingsView::SettingsTab tab) {
    world_window::openSettingsPage(window, tab, true);
}

// The update sheets' release host: a newer release of the world's program,
// packed and sealed as releases are, announced by the product's feed and
// found on its mirror; the image's download answers as each screen's state needs.
struct UpdateHost {
    std::string root, certificate, version;
    std::string image, name;
    size_t size = 0;
    nlohmann::json routes;
    std::function<void(const std::string&)> route;
};

// The next minor version after the installed one ("2.6.0": "2.7.0").
std::string nextVersion(const std::string& installed) {
    const size_t dot = installed.find('.');
    const int major = std::stoi(installed.substr(0, dot));
    const int minor = dot == std::string::npos ? 0 : std::stoi(installed.substr(dot + 1));
    return std::to_string(major) + "." + std::to_string(minor + 1) + ".0";
}

const UpdateHost& updateHost() {
    static const UpdateHost host = [] {
        const auto bench = screen_bench::installed();
        if (!bench || !bench->releaseHost) throw std::runtime_error("the update sheets need the sandbox world's bench");
        const std::string installed = bench->installedProgram();
        UpdateHost h;
        h.version = nextVersion(BundleVersion::ofBundle(installed).shortVersion.value_or("2.6.0"));
        const std::string folder = user_paths::temporary() + "/moorwick-screens-release-" + uuid_text::random();
        user_paths::createDirectories(folder);
        const std::string image = folder + "/Moorwick" + h.version + ".dmg";
        const screen_bench::PackedRelease packed = bench->packRelease(h.version, image);
        const screen_bench::ReleaseHost server = bench->releaseHost();
        h.root = server.root;
        h.certificate = server.certificate;
        const nlohmann::json feed = {
            {"version", h.version},
            {"tag", "v" + h.version},
            {"build", 70},
            {"publishedAt", "2026-12-28"},
            {"minimumSupportedVersion", "2.0"},
            {"releaseNotes",
             {{"en", "## New\n\n- **Task center**: a running move shows its progress and its six steps as they go\n"
                     "- The settings name the `external storage folder`\n\n## Fixed\n\n"
                     "1. A data volume mounts again by itself when its drive is plugged back in\n"
                     "2. See the [release notes](https://example.org/releases)\n"},
              {"zh-Hans", "## 新功能\n\n- **任务中心**：运行中的迁移会实时显示进度与六个步骤\n- 设置页新增 `外置存储目录` 命名\n\n"
                          "## 修复\n\n1. 拔出外置盘后重新连接时，数据卷会自动恢复挂载\n2. 详见 [更新说明](https://example.org/releases)\n"}}},
            {"links", {{"github", ""}, {"primaryDownload", ""}, {"mirrorDownload", ""}}},
            {"sha256", packed.sha256}};
        h.name = "Moorwick" + h.version + ".dmg";
        h.image = image;
        h.size = static_cast<size_t>(packed.size);
        h.route = server.route;
        h.routes = nlohmann::json::object();
        h.routes["/docs/latest.json"] = {{"body", feed.dump()}};
        const nlohmann::json listing = {
            {"code", 200},
            {"data", {{"name", h.name}, {"size", h.size}, {"is_dir", false}, {"raw_url", h.root + "/d/" + h.name}}}};
        h.routes["/mirror/api/fs/get"] = {{"body", listing.dump()}};
        return h;
    }();
    return host;
}

// The program's setting of its update sources pointed at the release host,
// as whoever runs a host of their own sets it; the host's image answers as
// `state` needs: whole, held part-way as a slow line holds it, or cut short
// as a dropped one does.
void pointUpdatesAt(const std::string& state) {
    const UpdateHost& host = updateHost();
    nlohmann::json routes = host.routes;
    nlohmann::json image = {{"file", host.image}};
    if (state == "downloading") image["stall"] = host.size * 42 / 100;
    if (state == "failed") image["truncate"] = host.size * 42 / 100;
    routes["/d/" + host.name] = image;
    host.route(routes.dump());
    UserDefaults::standard().set(UpdateSources::settingsKey,
                                 plist::Value(plist::Dictionary{{"DocumentationRoot", host.root + "/docs"},
                                                                {"MirrorRoot", host.root + "/mirror"},
                                                                {"TrustedCertificates", host.certificate}}));
}

// The update sheet as a person reaches it: the program's window over the
// world, its settings' Logs and About tab, "Check for Updates" against the
// release host; then, but for the sheet of the found version, the domestic
// download pressed in the sheet and followed until it shows `state`. The
// sheet is taken out of the window to be drawn alone; once it is gone the
// download is cancelled or its prepared update discarded, as the card's
// Cancel does, and the window closes: nothing installs.
QWidget* updateSheetIn(const std::string& state) {
    updateHost();
    QWidget* window = world_window::usedWindow();
    window->show();
    openSettings(window, AppStoreSettingsView::SettingsTab::logsAndAbout);
    pointUpdatesAt(state);
    UpdateSettingsSection* section = window->findChild<AppStoreSettingsView*>()->updateSection();
    if (!section) throw std::runtime_error("the settings' Logs and About tab shows no update card");
    section->checkButton()->click();
    if (!world_window::pumpUntil([&] { return section->presentation()->sheet() != nullptr; }, 60))
        throw std::runtime_error("the update check found no update: " +
                                 section->statusShown().value_or(QString()).toStdString());
    AppUpdateSheet* sheet = section->presentation()->sheet();
    AppUpdateController* updater = sheet->services().updater;
    if (state != "offered") {
        QPushButton* official = sheet->controls()->button(localizedText("国内更新"));
        if (!official) throw std::runtime_error("the update sheet offers no domestic download");
        official->click();
        const bool reached = world_window::pumpUntil(
            [&] {
                if (state == "downloading") return updater->isPreparing() && updater->progress() > 0.4;
                if (state == "ready") return updater->prepared().has_value();
                return updater->errorMessage().has_value();
            },
            180);
        if (!reached || (state != "failed" && updater->errorMessage()))
            throw std::runtime_error("the update's download did not reach " + state + ": " +
                                     updater->errorMessage().value_or("still at it"));
    }
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->setParent(nullptr, Qt::Dialog);
    QPointer<QWidget> shownWindow(window);
    QObject::connect(sheet, &QObject::destroyed, [updater, shownWindow] {
        updater->cancel();
        if (shownWindow) shownWindow->close();
        delete shownWindow.data();
    });
    return sheet;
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

// The exports that ended, each with its failure's text (empty: written).
std::vector<std::string>& exportsEnded() {
    static std::vector<std::string> ended;
    return ended;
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
        hooks.showAlert = [](const std::string&, const std::string& message, const std::string&,
                             std::function<void()> closed) {
            exportsEnded().push_back(message);
            if (closed) closed();
        };
        hooks.askChoice = [](const std::string&, const std::string&, const std::vector<std::string>& buttons,
                             std::function<void(size_t)> chosen) {
            exportsEnded().push_back({});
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
    return DiagnosticRedactionMapStore(AppLogger::shared().settings().diagnosticMapsDirectoryPath(), 10);
}

// The token lookup as the window's Log menu opens it, taken out of its panel to be drawn alone.
DiagnosticTokenLookupSheetView* lookupFromMenu(QWidget* window) {
    auto* sheet = dynamic_cast<DiagnosticTokenLookupSheetView*>(
        world_window::takenFromPanel([window] { pickFromMenu(window, "查找脱敏代号（菜单）"); }, "tokenLookupSheet"));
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

// The visible button of this (source) title in the window.
QPushButton* shownButton(QWidget* window, const char* title) {
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->isVisible() && button->text() == localizedText(title)) return button;
    throw std::runtime_error(std::string("the window shows no button ") + title);
}

// A person's own folder in their home, which the program is asked to keep its
// log in: the log then names it (the change of place is logged with it).
const char* const personalFolder = "Documents/Client Projects";

// The token lookup of a real export: on the settings' Logs tab the log is
// moved into a folder of the person's own (the folder panel answered with
// it), the diagnostics exported with the tab's button and the export's
// dialog confirmed, and the log's place given back; the lookup, opened from
// the window's Log menu, is given the path the export wrote for that folder.
QWidget* lookupOfARealExport() {
    auto bench = screen_bench::installed();
    if (!bench) throw std::runtime_error("the token lookup's screen needs the sandbox world's bench");
    const std::string folder = user_paths::home() + "/" + personalFolder;
    bench->writeFile(folder + "/plan.txt", "Q1 plan\n");
    installExportInterface();
    QWidget* window = world_window::usedWindow();
    window->show();
    openSettings(window, AppStoreSettingsView::SettingsTab::logsAndAbout);

    // The folder panel the tab's button opens, answered as a person picks the folder.
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&answer, folder] {
        auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!panel) return;
        answer.stop();
        // Opened in the folder, as a person goes into it and chooses it.
        panel->setDirectory(QString::fromStdString(folder));
        static_cast<QDialog*>(panel)->accept();
    });
    answer.start();
    shownButton(window, "更换位置")->click();
    answer.stop();
    const std::string moved = folder + "/Moorwick_Log.txt";
    if (AppLogger::shared().settings().userDefaults().string(LogSettings::logPathKey) != moved)
        throw std::runtime_error("the settings' Logs tab did not move the log to " + moved);

    const size_t recordsBefore = programRecords().listRecords().size();
    const size_t endedBefore = exportsEnded().size();
    presentedExport() = nullptr;
    shownButton(window, "导出诊断包")->click();
    if (!world_window::pumpUntil([] { return !presentedExport().isNull(); }, 10))
        throw std::runtime_error("the Logs tab opened no diagnostics export");
    QDialog* dialog = presentedExport();
    dialog->accept();
    delete dialog;
    if (!world_window::pumpUntil([&] { return exportsEnded().size() > endedBefore; }, 120))
        throw std::runtime_error("the diagnostics export did not end");
    if (!exportsEnded().back().empty()) throw std::runtime_error("the diagnostics export failed: " + exportsEnded().back());
    // The log's place given back where the tab offers it (a process that is not the program keeps
    // its log where tests keep theirs, and the next window's settings start afresh anyway).
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->isVisible() && button->text() == localizedText("恢复默认")) button->click();
    window->close();
    delete window;

    std::optional<std::string> hidden;
    const auto records = programRecords().listRecords();
    if (records.size() <= recordsBefore) throw std::runtime_error("the diagnostics export hid no name");
    for (const auto& record : records)
        for (const auto& path : record.paths)
            if (!hidden && (path.originalPath == folder || path.originalPath.rfind(folder + "/", 0) == 0))
                hidden = path.redactedPath;
    if (!hidden) throw std::runtime_error("the diagnostics export kept no record of the person's folder");

    QWidget* lookupWindow = shownWindow();
    DiagnosticTokenLookupSheetView* sheet = lookupFromMenu(lookupWindow);
    lookupWindow->close();
    delete lookupWindow;
    untilLoaded(sheet);
    sheet->queryField()->setText(QString::fromStdString(*hidden));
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
    for (auto [name, state] : {std::pair{"settings-update-sheet", "offered"},
                               std::pair{"settings-update-sheet-downloading", "downloading"},
                               std::pair{"settings-update-sheet-ready", "ready"},
                               std::pair{"settings-update-sheet-failed", "failed"}}) {
        ScreenEntry entry{name, [state] { return updateSheetIn(state); }, true, {}};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    }
    for (auto [name, build] : {std::pair<const char*, QWidget* (*)()>{"kit-warning-sheet-destructive", clearLogConfirmation},
                               std::pair<const char*, QWidget* (*)()>{"settings-diagnostic-export", diagnosticExport},
                               std::pair<const char*, QWidget* (*)()>{"settings-token-lookup-empty", lookupWithoutRecords},
                               std::pair<const char*, QWidget* (*)()>{"settings-token-lookup-result", lookupOfARealExport}}) {
        ScreenEntry entry{name, build, true, {}};
        entry.fromRealRun = true;
        catalog.add(std::move(entry));
    }
}
