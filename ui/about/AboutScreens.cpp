// The About window as the settings' "About" button opens it in the program's
// window over the sandbox world, which has no network: the built-in
// contributors and the sponsors of the bundle's list, ranked, under the
// built program's version.
#include "ui/about/AboutWindow.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/WorldWindow.hpp"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <stdexcept>
#include <vector>

using namespace moorwick;

namespace {

std::vector<QWidget*> aboutWindows() {
    std::vector<QWidget*> found;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QStringLiteral("AboutWindow") && top->isVisible()) found.push_back(top);
    return found;
}

QWidget* aboutFromSettings() {
    // Another picture's About window may still be up: this one is the window the press brought.
    const std::vector<QWidget*> before = aboutWindows();
    QWidget* window = world_window::settingsAfterPressing(AppStoreSettingsView::SettingsTab::logsAndAbout, "关于");
    QWidget* about = nullptr;
    for (QWidget* shown : aboutWindows())
        if (std::find(before.begin(), before.end(), shown) == before.end()) about = shown;
    window->close();
    delete window;
    if (!about || !world_window::shownOfType<AboutView>(about)) throw std::runtime_error("the settings' About opened no About window");
    return about;
}

}  // namespace

MOORWICK_SCREENS(AboutScreens) {
    ScreenEntry entry{"about-window", aboutFromSettings, true, [](QWidget* w) {
                          auto* view = world_window::shownOfType<AboutView>(w);
                          // Both requests fail at once without a network; the sponsors then come from the bundle's list.
                          QElapsedTimer timer;
                          timer.start();
                          while (view->sponsors().isLoading() && timer.elapsed() < 15000)
                              QApplication::processEvents(QEventLoop::AllEvents, 20);
                      }};
    entry.fromRealRun = true;
    // The window over the world at rest: opened again, the button opens the same.
    entry.madeAgainAlike = true;
    catalog.add(std::move(entry));
}
