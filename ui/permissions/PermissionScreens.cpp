// The boundary statement as the settings' "Boundary & Consensus" button opens
// it in the program's window over the sandbox world, and a sample of the
// guide card that follows System Settings' window while a permission is
// granted there (the world has no System Settings window for it to follow).
#include "ui/kit/AppAppearance.hpp"
#include "ui/boundary/BoundaryConsensusView.hpp"
#include "ui/main-window/WorldWindow.hpp"
#include "ui/permissions/PermissionViews.hpp"
#include "ui/kit/ScreenCatalog.hpp"

#include <QVBoxLayout>

#include <stdexcept>

namespace moorwick {
namespace {

QWidget* permissionCanvas() {
    auto* page = new QWidget();
    AppAppearance::paintCanvas(page, AppSurfaceColors::canvas());
    return page;
}

QWidget* guideSample() {
    auto* page = permissionCanvas();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    auto* card = new FullDiskAccessGuideView("/Applications/Moorwick.app", LaunchReadinessChecker::Item::Action::fullDiskAccess, {});
    card->setFixedSize(FullDiskAccessGuideView::panelWidth, FullDiskAccessGuideView::panelHeight);
    layout->addWidget(card);
    return page;
}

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
    catalog.add({"kit-permission-guide", [] { return guideSample(); }, true, {}});
    ScreenEntry boundary{"boundary-consensus", boundaryFromSettings, true, {}};
    boundary.fromRealRun = true;
    boundary.madeAgainAlike = true;
    catalog.add(std::move(boundary));
}
