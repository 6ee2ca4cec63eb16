// Screens of the main window from a real run in the sandbox world: the
// program's window over the world's /Applications, a drive holding
// applications moved out earlier plugged in and its folder chosen with the
// window's own button; a row picked, a row's menu and a badge's explanation
// opened as a person opens them; the appearance switched with the window's
// button; the window before any folder is chosen, and over an empty folder of
// applications and an empty folder on a fresh drive.
#include "apps/model/AppStatus.hpp"
#include "ui/app-list/AppRowView.hpp"
#include "ui/app-list/BadgePopover.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/AppListPane.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/main-window/WorldWindow.hpp"

#include <QApplication>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>

#include <stdexcept>

namespace moorwick {
namespace {

namespace ww = world_window;

// The badge's explanation the window opened, taken out of it to be drawn alone.
QWidget* takenOutExplanation(QWidget* window) {
    BadgePopover* found = nullptr;
    for (auto* p : window->findChildren<BadgePopover*>())
        if (p->isVisible()) found = p;
    if (!found) throw std::runtime_error("the main window opened no explanation of the badge");
    // Drawn alone it stays up: the clicks and keys that close it on screen are the picture's own.
    found->hide();
    qApp->removeEventFilter(found);
    found->setAttribute(Qt::WA_DeleteOnClose, false);
    found->setParent(nullptr, Qt::Widget);
    window->close();
    delete window;
    return found;
}

// A row's menu as its "..." button opens it, on the first linked row of this Mac.
QWidget* rowMenu() {
    QWidget* window = ww::usedWindow();
    window->show();
    ww::chooseAndPick(window);
    ContentView& view = *window_samples::contentOf(window);
    std::string id;
    for (const auto& row : view.state().localApps)
        if (id.empty() && row.status == app_status::linked) id = row.id();
    if (id.empty()) throw std::runtime_error("the main window lists no linked application");
    QMenu* menu = view.makeRowMenu(AppListScanPipeline::Side::local, id, nullptr);
    window->close();
    delete window;
    return menu;
}

// A badge's explanation, opened by a click on the first badge of the
// applications on this Mac that has one.
QWidget* badgeExplanation() {
    QWidget* window = ww::usedWindow();
    window->show();
    ww::chooseAndPick(window);
    ContentView& view = *window_samples::contentOf(window);
    AppListPane* pane = view.parts().localPane;
    QListView* list = pane->listView();
    const auto& entries = pane->model()->entries();
    for (int row = 0; row < int(entries.size()); ++row) {
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        if (!rect.isValid() || !list->viewport()->rect().intersects(rect)) continue;
        const auto badges = pane->delegate()->badges(entries[row]);
        const auto geometry = pane->delegate()->geometry(rect, entries[row]);
        for (size_t i = 0; i < badges.size() && i < geometry.badgeRects.size(); ++i) {
            if (!badges[i].interactive || !badges[i].drawn || !badges[i].message) continue;
            const QPointF at = geometry.badgeRects[i].center();
            for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                QMouseEvent click(type, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
                QApplication::sendEvent(list->viewport(), &click);
            }
            for (int j = 0; j < 3; ++j) QApplication::processEvents();
            return takenOutExplanation(window);
        }
    }
    throw std::runtime_error("no application of the main window shows a badge that explains itself");
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(MainWindowScreens) {
    auto real = [&](const char* name, std::function<QWidget*()> build, bool differs, std::function<void(QWidget*)> after,
                    bool upWhileSwitching) {
        ScreenEntry entry{name, std::move(build), differs, std::move(after), upWhileSwitching};
        entry.fromRealRun = true;
        entry.madeAgainAlike = true;
        catalog.add(std::move(entry));
    };
    real("main-window", ww::usedWindow, true, ww::chooseAndPick, true);
    // The appearance switched from the window's own button while it is up,
    // from the system's (light) to light, to dark, and on back to the
    // system's: every text must stay readable.
    real("main-window-dark-by-button", ww::usedWindow, false, [](QWidget* window) {
        ww::chooseAndPick(window);
        ww::press(window, "appearanceSwitch");
        ww::press(window, "appearanceSwitch");
    }, false);
    real("main-window-light-again-by-button", ww::usedWindow, false, [](QWidget* window) {
        ww::chooseAndPick(window);
        for (int i = 0; i < 3; ++i) ww::press(window, "appearanceSwitch");
    }, false);
    real("main-window-empty", [] { return ww::programWindow(ww::emptyApplications(), ww::emptyDrive()); }, true,
         [](QWidget* window) {
             ww::appearAndSettle(window);
             ww::chooseFolder(window);
         },
         true);
    // The first look: no folder chosen yet.
    real("main-window-no-folder", [] {
        ww::usedDrive();
        return ww::programWindow("/Applications", std::nullopt);
    }, true, ww::appearAndSettle, true);
    real("main-window-row-menu", rowMenu, true, {}, false);
    real("main-window-badge-popover", badgeExplanation, true, {}, false);
}
