#include "app/BrackwellApp.hpp"

#include "app/ProgramServices.hpp"
#include "agents/AppLibraryAgentSync.hpp"
#include "core/agents/AutoResignInstaller.hpp"
#include "core/diagnostics/LaunchBanner.hpp"
#include "core/l10n/AppLanguageCatalog.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/diagnostics/DiagnosticPackageExport.hpp"
#include "core/l10n/IsolatedValue.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "core/log/LogMaintenance.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/processes/ThreadPriority.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationNotificationService.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "updates/AppUpdateController.hpp"
#include "updates/AppUpdateInstaller.hpp"
#include "ui/kit/KeyboardFocusRing.hpp"
#include "ui/branding/AppIconManager.hpp"
#include "ui/kit/PlainTextPolicy.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/DocumentationLink.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/about/AboutWindow.hpp"
#include "ui/kit/UpdateQuitRequest.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/onboarding/WelcomeLaunchPolicy.hpp"
#include "ui/whats-new/WhatsNewCatalog.hpp"
#include "ui/settings/DiagnosticTokenLookupDialog.hpp"
#include "core/log/LogSettings.hpp"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <thread>

namespace moorwick {

namespace {

QString textOf(const std::string& source) { return QString::fromStdString(localized(source)); }

// A language's item in the menu: its flag, then its name kept in its own
// direction, so in a language read from the right every flag stands at the
// start of its item whatever the name is written in (a flag that is only a
// symbol, as Esperanto's, would otherwise change sides with the name).
QString languageItemTitle(const AppLanguageOption& option) {
    return QString::fromStdString(option.flag + " " + isolatedValue(option.menuName()));
}

// The desktop here has no appearance of its own: "system" reads as light.
void applyAppearance(const std::string& appearance) {
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
        AppAppearance::apply(*application, appearance == "dark" ? Appearance::dark : Appearance::light);
}

// The documentation site's sponsor page in the documentation's language;
// the site itself when no page address can be formed.
std::string sponsorPageURL() {
    const std::string& base = DocumentationLink::baseURL();
    const auto scheme = base.find("://");
    if (scheme == std::string::npos) return base;
    const auto pathStart = base.find('/', scheme + 3);
    const std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
    if (origin.size() <= scheme + 3) return base;
    return origin + "/" + DocumentationLink::sitePrefix(DocumentationLink::currentLanguage()) + "docs/sponsor";
}

// A settings file that cannot be read (one this user may not read, or a
// pipe, folder or link in its place) is left exactly as it is: this run
// keeps its settings in memory, starting from the defaults, and never
// writes over the file. The error says why, for the log and the user.
std::optional<Error> runOnDefaultsIfSettingsAreUnreadable() {
    auto& defaults = UserDefaults::standard();
    try {
        defaults.dictionaryRepresentation();
        return std::nullopt;
    } catch (const Error& error) {
        defaults.keepInMemoryOnly();
        return error;
    }
}

void tellSettingsAreUnreadable(QWidget* parent, const Error& error) {
    const std::string path = UserDefaults::standard().path();
    AppLogger::shared().logError("设置文件无法读取，本次以默认设置运行且不改写该文件", &error, std::nullopt,
                                 {{"path", path}});
    auto* box = new QMessageBox(QMessageBox::Warning, textOf("无法读取设置"),
                                QString::fromStdString(localizedFormat("无法读取设置文件「%@」：%@",
                                                                       {path, localizedDescription(error)})),
                                QMessageBox::Ok, parent);
    box->setInformativeText(
        textOf("Moorwick 本次以默认设置运行。该文件保持原样，不会被改写；本次更改的设置在退出后不会保留。"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace

QuitDecision decideQuit(bool busy) { return busy ? QuitDecision::refuseBusy : QuitDecision::now; }

MainWindow::MainWindow(ContentFactory makeContent, std::optional<WelcomePresentationMode> welcome,
                       WelcomeViewOptions welcomeOptions, QWidget* parent)
    : QMainWindow(parent), makeContent_(std::move(makeContent)) {
    setObjectName("MainWindow");
    setWindowTitle(QStringLiteral("Moorwick"));
    applyInterfaceLanguage();
    if (welcome) {
        if (!welcomeOptions.chooseLanguage)
            welcomeOptions.chooseLanguage = [this](const std::string& code) { setLanguage(code); };
        welcome_ = new WelcomeView(std::move(*welcome), [this] { showContent(); }, std::move(welcomeOptions));
        setCentralWidget(welcome_);
    } else {
        content_ = makeContent_();
        setCentralWidget(content_);
    }
    // 1200 by 780 at most, each side limited by the screen's usable area.
    QSize ideal(1200, 780);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) ideal = ideal.boundedTo(screen->availableGeometry().size());
    resize(ideal);
    buildMenus();
}

void MainWindow::showContent() {
    if (content_) return;
    content_ = makeContent_();
    setCentralWidget(content_);  // deletes the welcome flow
    welcome_ = nullptr;
    if (appeared_) content_->appear();
}

void MainWindow::setLanguage(const std::string& code) {
    LanguageManager::shared().setLanguage(code);
    // Before anything is rebuilt: the new content is laid out in the new direction from the start.
    applyInterfaceLanguage();
    if (!content_) {
        // The welcome flow follows the language on its own and keeps its step.
        menuBar()->clear();
        buildMenus();
        return;
    }
    ContentView* old = content_;
    const auto memory = old->memoryForLanguageSwitch();
    old->disappear();
    content_ = makeContent_();
    setCentralWidget(content_);  // deletes the old content
    menuBar()->clear();
    buildMenus();
    if (appeared_) content_->appearInNewLanguage(memory);
}

// The About window has no menu bar of its own here: the quit shortcut
// works there as well, through the same guarded quit.
void MainWindow::shareQuitWithAbout() {
    if (!aboutShown_ || !quit_) return;
    QWidget* about = AboutWindowController::shared().window();
    if (!about->actions().contains(quit_)) about->addAction(quit_);
}

void MainWindow::buildMenus() {
    auto* appMenu = menuBar()->addMenu(QStringLiteral("Moorwick"));
    auto* about = appMenu->addAction(textOf("关于 Moorwick..."), this, [this] {
        AboutWindowController::shared().present();
        aboutShown_ = true;
        shareQuitWithAbout();
    });
    about->setMenuRole(QAction::AboutRole);
    appMenu->addSeparator();
    auto* quit = appMenu->addAction(textOf("退出 Moorwick"), this, [this] { requestQuit(); });
    quit->setShortcut(QKeySequence::Quit);
    quit_ = quit;
    shareQuitWithAbout();

    languageMenu_ = menuBar()->addMenu(textOf("语言"));
    // Changing the language replaces the menus themselves: it runs once the menu has closed.
    auto choose = [this](const std::string& code) {
        QMetaObject::invokeMethod(this, [this, code] { setLanguage(code); }, Qt::QueuedConnection);
    };
    auto* system = languageMenu_->addAction(textOf("跟随系统 (System)"), this, [choose] { choose("system"); });
    system->setShortcut(QKeySequence(Qt::ALT | Qt::CTRL | Qt::Key_0));
    languageMenu_->addSeparator();
    for (const auto& option : AppLanguageCatalog::primaryLanguages()) {
        auto* item = languageMenu_->addAction(languageItemTitle(option), this, [choose, code = option.code] { choose(code); });
        if (option.keyboardShortcut)
            item->setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+%1").arg(QChar(*option.keyboardShortcut))));
    }
    languageMenu_->addSeparator();
    languageMenu_->addSection(textOf("AI Translated"));
    for (const auto& option : AppLanguageCatalog::aiTranslatedLanguages())
        languageMenu_->addAction(languageItemTitle(option), this, [choose, code = option.code] { choose(code); });
    languageMenu_->addSection(textOf("文字转写"));
    for (const auto& option : AppLanguageCatalog::renderedLanguages())
        languageMenu_->addAction(languageItemTitle(option), this, [choose, code = option.code] { choose(code); });
    connect(languageMenu_, &QMenu::aboutToShow, this, [this] {
        const bool busy = AppOperationState::shared().isBusy();
        for (auto* action : languageMenu_->actions()) action->setEnabled(!busy);
    });

    logMenu_ = menuBar()->addMenu(textOf("日志"));
    auto* reveal = logMenu_->addAction(textOf("在 Finder 中查看日志"), this,
                                       [] { AppLogger::shared().maintenance().openLogInFinder(); });
    reveal->setShortcut(QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_L));
    logMenu_->addAction(textOf("导出诊断包（菜单）"), this,
                        [] { DiagnosticPackageExport::shared().exportDiagnosticPackageInteractively(); });
    logMenu_->addAction(textOf("查找脱敏代号（菜单）"), this, [] {
        DiagnosticTokenLookupDialog::present(std::make_shared<DiagnosticRedactionMapStore>(
            AppLogger::shared().settings().diagnosticMapsDirectoryPath(), 10));
    });
    logMenu_->addAction(textOf("设置日志位置..."), this, [this] {
        QString folder = QFileDialog::getExistingDirectory(this, textOf("选择日志保存位置"));
        if (folder.isEmpty()) return;
        AppLogger::shared().maintenance().setLogPath(folder.toStdString() + "/Moorwick_Log.txt");
        refreshLogMenu();
    });
    resetLogPath_ = logMenu_->addAction(textOf("恢复默认日志位置"), this, [this] {
        AppLogger::shared().maintenance().resetLogPathToDefault();
        refreshLogMenu();
    });
    logMenu_->addSeparator();
    loggingEnabled_ = logMenu_->addAction(textOf("启用日志记录"));
    loggingEnabled_->setCheckable(true);
    connect(loggingEnabled_, &QAction::toggled, this,
            [](bool on) { AppLogger::shared().maintenance().setLoggingEnabled(on); });
    auto* sizes = logMenu_->addMenu(textOf("最大日志大小"));
    auto* group = new QActionGroup(sizes);
    auto addSize = [&](const QString& title, int64_t bytes) {
        auto* item = sizes->addAction(title);
        item->setCheckable(true);
        item->setData(QVariant::fromValue<qlonglong>(bytes));
        group->addAction(item);
        connect(item, &QAction::triggered, this, [bytes] {
            UserDefaults::standard().set(AppLogger::maxLogSizeKey, bytes);
            UserDefaults::standard().set(AppLogger::maxLogSizeDefaultVersionKey, int64_t{1});
        });
    };
    for (int mb : {1, 2, 5, 10, 20, 50, 100}) addSize(QStringLiteral("%1 MB").arg(mb), int64_t{mb} * 1048576);
    sizes->addSeparator();
    addSize(textOf("不限"), -1);
    connect(sizes, &QMenu::aboutToShow, this, [sizes] {
        const int64_t current = AppLogger::shared().settings().maxLogSize();
        for (auto* item : sizes->actions())
            if (item->isCheckable()) item->setChecked(item->data().toLongLong() == current);
    });
    logMenu_->addSeparator();
    logSize_ = logMenu_->addAction(QString());
    logSize_->setEnabled(false);
    logProblem_ = logMenu_->addAction(QString());
    logProblem_->setEnabled(false);
    logMenu_->addAction(textOf("清空日志"), this, [this] {
        AppLogger::shared().maintenance().confirmAndClearLog([this] { refreshLogMenu(); });
    });
    connect(logMenu_, &QMenu::aboutToShow, this, &MainWindow::refreshLogMenu);
    refreshLogMenu();

    auto* sponsor = menuBar()->addMenu(textOf("赞助"));
    sponsor->addAction(textOf("赞助 Moorwick"), this, [] { workspace::openURL(sponsorPageURL()); });
    auto* help = menuBar()->addMenu(textOf("帮助"));
    help->addAction(textOf("用户文档"), this, [] {
        workspace::openURL(DocumentationLink::homeURL(DocumentationLink::currentLanguage()));
    });
}

void MainWindow::refreshLogMenu() {
    logSize_->setText(QString::fromStdString(
        localizedFormat("当前大小: %@", {AppLogger::shared().maintenance().getLogSizeString()})));
    resetLogPath_->setEnabled(AppLogger::shared().settings().isUsingCustomLogPath());
    std::string problems;
    for (const auto& problem : AppLogger::shared().writer().loggingProblems())
        problems += (problems.empty() ? "" : "\n") + problem;
    logProblem_->setText(QString::fromStdString(problems));
    logProblem_->setVisible(!problems.empty());
    QSignalBlocker block(loggingEnabled_);
    loggingEnabled_->setChecked(AppLogger::shared().settings().isLoggingEnabled());
}

bool MainWindow::requestQuit() {
    auto& operations = AppOperationState::shared();
    auto& updates = AppUpdateController::shared();
    // The self-update's installation as the only operation: its installer
    // waits for this process to end.
    const bool handOver = updates.installToken() && operations.isOnlyOperation(*updates.installToken());
    const bool busy = operations.isBusy();
    // A quit decided again after the synchronization wait is the same request.
    if (!awaitingSynchronization_)
        AppLogger::shared().logContext(
            "应用收到退出请求",
            {{"update_allows_termination", handOver ? "true" : "false"}, {"busy", busy ? "true" : "false"}}, LogLevel::info);
    awaitingSynchronization_ = false;
    // A synchronization of the launch agents is let finish first, for a few
    // seconds: a quit in its middle could leave an agent half installed.
    AppLibraryAgentSync& sync = agentSync ? *agentSync : AppLibraryAgentSync::shared();
    if ((!busy || handOver) &&
        sync.finishBeforeTerminating(synchronizationWait, [this](bool finished) { quitAfterSynchronization(finished); })) {
        awaitingSynchronization_ = true;
        return false;
    }
    if (handOver) {
        terminate();
        return true;
    }
    updates.stopInstallationForBlockedQuit();
    if (decideQuit(operations.isBusy()) == QuitDecision::refuseBusy) {
        show();
        raise();
        activateWindow();
        bool showTasks = false;
        if (presentBusyAlert) {
            showTasks = presentBusyAlert();
        } else {
            QMessageBox box(QMessageBox::Warning, textOf("还有任务尚未结束"), textOf("还有任务尚未结束"),
                            QMessageBox::NoButton, this);
            box.setInformativeText(
                textOf("请先等待任务完成，或在任务列表中取消任务并等待安全收尾，再退出 Moorwick。暂停和等待中的任务也需要先结束。"));
            auto* tasks = box.addButton(textOf("查看任务"), QMessageBox::AcceptRole);
            box.addButton(textOf("返回"), QMessageBox::RejectRole);
            box.exec();
            showTasks = box.clickedButton() == tasks;
        }
        if (showTasks) MigrationTaskCenter::shared().showList();
        return false;
    }
    // A download or the removal of discarded updates ends first.
    if (updates.finishBeforeTerminating([this] {
            if (!AppOperationState::shared().isBusy()) terminate();
        }))
        return false;
    // Work that began after the check above still holds the quit until it ends.
    if (operations.finishBeforeTerminating([this] {
            QMetaObject::invokeMethod(this, [this] { terminate(); }, Qt::QueuedConnection);
        }))
        return false;
    terminate();
    return true;
}

void MainWindow::quitAfterSynchronization(bool finished) {
    if (finished) {
        requestQuit();
        return;
    }
    awaitingSynchronization_ = false;
    auto& updates = AppUpdateController::shared();
    if (updates.isInstalling()) updates.stopInstallationForBlockedQuit();
    AppLogger::shared().log("退出等待后台挂载配置超时，配置继续同步，本次取消退出", LogLevel::warn);
    show();
    raise();
    activateWindow();
    if (presentSynchronizationAlert) {
        presentSynchronizationAlert();
        return;
    }
    QMessageBox box(QMessageBox::Warning, textOf("还有任务尚未结束"), textOf("还有任务尚未结束"), QMessageBox::NoButton, this);
    box.setInformativeText(textOf("其他程序正在处理磁盘，请稍后重试。"));
    box.addButton(textOf("返回"), QMessageBox::RejectRole);
    box.exec();
}

void MainWindow::terminate() {
    terminating_ = true;
    MigrationTaskCenter::shared().saveHistoryForExit();
    AppLogger::shared().drain();
    QApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing the window hides it; with nothing on this desktop to bring a
    // hidden window back, closing also asks to quit, which the busy state
    // may refuse (the window then shows again). The quit itself closes the
    // window too, as the request it carries out, not as a second one.
    if (terminating_) {
        event->accept();
        return;
    }
    event->ignore();
    hide();
    if (!requestQuit()) show();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    if (content_) content_->appear();
}

int BrackwellApp::run(int argc, char** argv) {
    QApplication application(argc, argv);
    plain_text_policy::install(application);
    QApplication::setApplicationName(QStringLiteral("Moorwick"));
    QApplication::setApplicationVersion(QStringLiteral(MOORWICK_VERSION_TEXT));
    QApplication::setQuitOnLastWindowClosed(false);
    const std::optional<Error> unreadableSettings = runOnDefaultsIfSettingsAreUnreadable();
    // Decided once, before any window: the flow this start shows first, if any.
    const WhatsNewRelease release = WhatsNewCatalog::current();
    const auto welcomeMode = WelcomeLaunchPolicy::presentationMode(UserDefaults::standard(), release.revision,
                                                                   int64_t(release.pages.size()));
    LaunchBanner::shared().logLaunchSession();
    applyAppearance(UserDefaults::standard().string("appAppearance").value_or("system"));
    AppIconManager::shared().applyStoredIconIfNeeded();
    program_services::installInterfaceHooks();
    KeyboardFocusRing::install();
    applyInterfaceLanguage();

    // Clicks on the program's notifications reach the task center; without a
    // notification service they are marked unavailable.
    auto& notifications = MigrationNotificationService::shared();
    notifications.installAsDelegate();
    notifications.refreshAuthorizationStatus();
    // Declared before the window: work a window's content started (a
    // maintenance pass, an update check) is waited for after the window is
    // gone, not while a language switch replaces its content.
    BackgroundWork background;
    MainWindow window([&background] { return new ContentView(program_services::window(applyAppearance, &background)); },
                      welcomeMode);
    MigrationNotificationService::setApplicationActivator([&window] {
        QMetaObject::invokeMethod(&window, [&window] {
            window.show();
            window.raise();
            window.activateWindow();
        }, Qt::QueuedConnection);
    });
    // A self-update's hand-over: the installer started this instance with its
    // token and waits to hear that the new version runs; updates left behind
    // by a kill, a power cut or an earlier quit are removed.
    if (const auto bundle = currentBundlePath()) {
        AppUpdateInstaller::acknowledgeLaunch(*bundle, processArguments());
        AppUpdateInstaller::removeStaleWorkspaces(*bundle, processArguments());
    }
    AppUpdateController::shared().setRequestTermination(updateTerminationRequest([&window] { window.requestQuit(); }));
    // The launch agents are brought in line with the settings, and the
    // legacy login re-signing agent goes, in the background.
    AppLibraryAgentSync::shared().selectionDidChange();
    std::thread([] {
        thread_priority::runCurrentThreadAtUtility();
        try {
            AutoResignInstaller::refreshInstalledScriptIfNeeded();
        } catch (const Error& error) {
            LogDetails details{{"error_code", "AUTO-RESIGN-POLICY-FAILED"}};
            for (auto& detail : AppLogger::errorDetails(error, "error")) details.push_back(detail);
            AppLogger::shared().logContext("更新开机重签设置失败", details, LogLevel::error);
        }
    }).detach();
    window.show();
    if (unreadableSettings) tellSettingsAreUnreadable(&window, *unreadableSettings);
    int status = application.exec();
    MigrationNotificationService::setApplicationActivator({});
    AppLogger::shared().drain();
    return status;
}

}  // namespace moorwick
