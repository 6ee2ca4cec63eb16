// Screens of the What's New sheet as the settings' "Release Notes" button
// opens it in the program's window over the sandbox world, one per page,
// paged on with the sheet's own button, each demonstration stopped part way
// through its real script.
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/main-window/WorldWindow.hpp"
#include "ui/whats-new/DemoScreenClock.hpp"
#include "ui/whats-new/WhatsNewSheet.hpp"

#include <QApplication>
#include <QPushButton>

#include <stdexcept>

using namespace moorwick;

namespace {

QWidget* whatsNewFromSettings(int page) {
    // The demonstrations started from the button on wait on the screens' clock.
    demo_screen_clock::begin();
    QWidget* window = world_window::settingsAfterPressing(AppStoreSettingsView::SettingsTab::logsAndAbout, "更新说明");
    auto* dialog = world_window::shownOfType<WhatsNewDialog>(window);
    if (!dialog) throw std::runtime_error("the settings' Release Notes opened no What's New");
    for (int i = 0; i < page; ++i) {
        dialog->sheet()->primaryButton()->click();
        for (int j = 0; j < 3; ++j) QApplication::processEvents();
    }
    return world_window::takenOutOf(window, dialog);
}

}  // namespace

MOORWICK_SCREENS(WhatsNewScreens) {
    // When each page's picture is taken: the moment of its script that shows the most.
    const double moments[] = {0, 3.6, 2.0, 3.0, 3.4, 2.4};
    for (int page = 0; page < 6; ++page) {
        const double at = moments[page];
        ScreenEntry entry{"whats-new-sheet-" + std::to_string(page + 1), [page] { return whatsNewFromSettings(page); },
                          true, [at](QWidget* w) {
                              demo_screen_clock::advance(at);
                              demo_screen_clock::settle(w);
                          }};
        entry.fromRealRun = true;
    // The window over the world at rest: opened again, the button opens the same.
    entry.madeAgainAlike = true;
        catalog.add(std::move(entry));
    }
}
