#pragma once
// The program's window over the sandbox world, for the screens of the window
// and of its pages: the world's /Applications with a drive plugged in that
// holds applications moved out earlier, or an empty folder of applications
// and an empty folder on a fresh drive; the program's settings as a fresh
// start finds them, the window's caches and task center its own, for each
// window (a first look, nothing chosen yet); and the steps a person takes in it. Needs the world's bench
// (ScreenBench.hpp); the world's applications stay as they are, so every
// screen over it can be made again alike.
#include "ui/settings/AppStoreSettingsView.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace moorwick {
class ContentView;
struct ContentViewServices;
class UserDefaults;
}

namespace moorwick::world_window {

// The folder chosen on the drive holding the applications moved out earlier
// (laid out, and the drive plugged in, on first use).
const std::string& usedDrive();
// An empty folder of applications, and an empty folder on a fresh drive.
const std::string& emptyApplications();
const std::string& emptyDrive();

// The program's own settings (the world's user's), emptied of what an
// earlier window or flow of the screens left in them: as a first start finds them.
UserDefaults& settingsOfAFreshStart();

// The program's window over `localApps`, its open panel answering
// `chosenFolder`; `more` gives it more of the program's services.
QWidget* programWindow(const std::string& localApps, std::optional<std::string> chosenFolder,
                       const std::function<void(ContentViewServices&)>& more = {});
// The program's window over /Applications whose open panel answers the used drive's folder.
QWidget* usedWindow();

// The window appears as the program's does (it scans), and is looked at once
// its lists, the applications' sizes and the disks' readings are in.
void appearAndSettle(QWidget* window);
void settle(QWidget* window);
// Presses the shown button of this object name, as a person does.
void press(QWidget* window, const char* objectName);
// Chooses the folder with the window's own button, as its open panel answers.
void chooseFolder(QWidget* window);
// The window appears, its folder is chosen with its own button, two
// applications are picked on this Mac and one on the drive.
void chooseAndPick(QWidget* window);
// The row of the application `name` on a side.
std::string rowID(ContentView& view, bool local, const std::string& name);
// Runs the interface's events until `done`, for at most `seconds`.
bool pumpUntil(const std::function<bool()>& done, int seconds);
// Runs `open` (a person's step that puts up one of the program's modal
// panels), takes the panel's content of this object name out of it to be
// drawn alone, and ends the panel as its Cancel does; answers the content.
QWidget* takenFromPanel(const std::function<void()>& open, const char* objectName);

// The window appears (its folder chosen with its own button first when
// `folderFirst`) and opens its settings with the sidebar's entry, on `tab`
// with the page's own tab; the page's background readings are in.
void openSettingsPage(QWidget* window, AppStoreSettingsView::SettingsTab tab, bool folderFirst = false);
// Clicks the shown push button titled `title` (a source text), as a person does.
void pressTitled(QWidget* root, const char* title);
// The window over the world, shown and open on its settings' `tab`, once the
// button titled `title` there has been pressed.
QWidget* settingsAfterPressing(AppStoreSettingsView::SettingsTab tab, const char* title);
// Full Disk Access withheld from the program until `shown` goes: the user's
// privacy database unreadable to it, as the system keeps it from a program
// without the permission.
void withoutFullDiskAccessWhileUp(QWidget* shown);
// The shown widget of C++ type T within `root`: the views are no QObject
// classes of their own, so findChild would take any widget for one.
template <typename T>
T* shownOfType(QWidget* root) {
    for (auto* widget : root->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<T*>(widget); found && found->isVisible()) return found;
    return nullptr;
}
// What the window put up as a window of its own (a dialog it parents), taken
// out of it to be drawn alone: the window is hidden and goes with it.
QWidget* takenOutOf(QWidget* window, QWidget* shown);

}  // namespace moorwick::world_window
