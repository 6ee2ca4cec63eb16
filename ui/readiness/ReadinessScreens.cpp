// Screens of the readiness checks from a real run in the sandbox world: the
// settings' General tab in the program's window while the system withholds
// Full Disk Access from it (its checks read the world's privacy database,
// unreadable to the program), and what the checklist's "clear old permission
// records" answers there: this renderer lies in no Applications folder, so
// the program asks to be put there first.
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/WorldWindow.hpp"

#include <QApplication>

#include <stdexcept>

using namespace moorwick;

namespace {

namespace ww = world_window;

// The window over the world, opened on the General tab while the permission is withheld.
void openWithoutFullDiskAccess(QWidget* window) {
    ww::withoutFullDiskAccessWhileUp(window);
    ww::openSettingsPage(window, AppStoreSettingsView::SettingsTab::general);
}

// The guidance the checklist's reset answers with, taken out of its panel and cancelled there.
QWidget* installationGuidanceFromReadiness() {
    QWidget* window = ww::usedWindow();
    window->show();
    openWithoutFullDiskAccess(window);
    WarningSheet::installAsPresenter();
    struct Uninstalled {
        ~Uninstalled() { WarningSheetPresenter::install({}); }
    } uninstalled;
    QWidget* sheet = ww::takenFromPanel([window] { ww::pressTitled(window, "清理旧版授权记录"); }, "WarningSheet");
    window->close();
    delete window;
    return sheet;
}

}  // namespace

MOORWICK_SCREENS(ReadinessScreens) {
    ScreenEntry settings{"settings-general-without-full-disk-access", ww::usedWindow, true, openWithoutFullDiskAccess,
                         true};
    settings.fromRealRun = true;
    settings.madeAgainAlike = true;
    catalog.add(std::move(settings));
    ScreenEntry guidance{"readiness-installation-guidance", installationGuidanceFromReadiness, true, {}};
    guidance.fromRealRun = true;
    catalog.add(std::move(guidance));
}
