// The boundary statement as the settings' "Boundary & Consensus" button opens
// it in the program's window over the sandbox world. (The guide card that
// follows System Settings' window while a permission is granted has no
// screen: the world has no System Settings window for it to follow.)
#include "ui/boundary/BoundaryConsensusView.hpp"
#include "ui/main-window/WorldWindow.hpp"
#include "ui/permissions/PermissionViews.hpp"
#include "ui/kit/ScreenCatalog.hpp"

#include <stdexcept>

namespace moorwick {
namespace {

QWidget* boundaryFromSettings() {
    QWidget* window =
        world_window::settingsAfterPressing(AppStoreSettingsView::SettingsTab::logsAndAbout, "边界与共识");
    auto* dialog = world_window::shownOfType<BoundaryConsensusDialog>(window);
    if (!dialog)
        throw std::runtime_error("the settings' Boundary & Consensus opened no statement");
    return world_window::takenOutOf(window, dialog);
}

}  // namespace
}  // namespace moorwick

MOORWICK_SCREENS(PermissionScreens) {
    using namespace moorwick;
    ScreenEntry boundary{"boundary-consensus", boundaryFromSettings, true, {}};
    boundary.fromRealRun = true;
    boundary.madeAgainAlike = true;
    catalog.add(std::move(boundary));
}
