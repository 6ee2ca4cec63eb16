#pragma once
// The graphical application: its start-up, the main window and the menus
// of the application (language, log, help), and the guard every quit passes.
#include "ui/onboarding/WelcomeView.hpp"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>

class QAction;
class QMenu;

namespace moorwick {

class AppLibraryAgentSync;
class AppOperationState;
class ContentView;
class MigrationTaskCenter;

// What a quit request gets, decided from the busy state.
enum class QuitDecision { now, refuseBusy };
QuitDecision decideQuit(bool busy);

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    using ContentFactory = std::function<ContentView*()>;
    // With a welcome mode the window shows that flow first; its content
    // (and the content's start-up work) follows once the flow has finished.
    explicit MainWindow(ContentFactory makeContent, std::optional<WelcomePresentationMode> welcome = std::nullopt,
                        WelcomeViewOptions welcomeOptions = {}, QWidget* parent = nullptr);
    // None while the welcome flow is shown.
    ContentView* content() const { return content_; }
    WelcomeView* welcome() const { return welcome_; }
    // A new interface language: the window's content and menus are made
    // afresh, so every text and all view state start over in it.
    void setLanguage(const std::string& code);
    QMenu* languageMenu() const { return languageMenu_; }
    QMenu* logMenu() const { return logMenu_; }
    // Asks to quit: refused with the busy alert while work runs.
    bool requestQuit();
    // How the busy alert is shown (tests answer it directly); true opens the task list.
    std::function<bool()> presentBusyAlert;
    // How the alert of a quit given up on a background-agent synchronization
    // that ran too long is shown (tests answer it directly).
    std::function<void()> presentSynchronizationAlert;
    // The synchronization a quit waits for; none: the program's shared one.
    AppLibraryAgentSync* agentSync = nullptr;
    // How long a quit waits for a running synchronization, in seconds.
    double synchronizationWait = 5.0;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildMenus();
    void refreshLogMenu();
    // Saves the task history and the pending log entries, then ends the program.
    void terminate();
    // The quit decided again once the synchronization ended, or given up.
    void quitAfterSynchronization(bool finished);
    void showContent();

    ContentFactory makeContent_;
    WelcomeView* welcome_ = nullptr;
    ContentView* content_ = nullptr;
    void shareQuitWithAbout();
    QMenu* languageMenu_ = nullptr;
    QPointer<QAction> quit_;  // owned by its menu; gone when the menus are rebuilt
    bool aboutShown_ = false;
    // Set once the quit is carried out; the window's close that follows asks nothing.
    bool terminating_ = false;
    // Set while a quit waits for the launch agents' synchronization.
    bool awaitingSynchronization_ = false;
    QMenu* logMenu_ = nullptr;
    QAction* logSize_ = nullptr;
    // Why the log is not being written, shown only while it is not.
    QAction* logProblem_ = nullptr;
    QAction* resetLogPath_ = nullptr;
    QAction* loggingEnabled_ = nullptr;
    bool appeared_ = false;
};

namespace BrackwellApp {
// Runs the graphical application to its end; returns the exit status.
int run(int argc, char** argv);
}

}  // namespace moorwick
