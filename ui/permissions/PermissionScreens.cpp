// Sample screens of the permission views and the boundary statement.
#include "ui/kit/AppAppearance.hpp"
#include "ui/boundary/BoundaryConsensusView.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/permissions/PermissionViews.hpp"
#include "ui/kit/ScreenCatalog.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace moorwick {
namespace {

QWidget* canvas() {
    auto* page = new QWidget();
    AppAppearance::paintCanvas(page, AppSurfaceColors::canvas());
    return page;
}

QWidget* guideSample() {
    auto* page = canvas();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    auto* card = new FullDiskAccessGuideView("/Applications/Moorwick.app", LaunchReadinessChecker::Item::Action::fullDiskAccess, {});
    card->setFixedSize(FullDiskAccessGuideView::panelWidth, FullDiskAccessGuideView::panelHeight);
    layout->addWidget(card);
    return page;
}

QWidget* buttonsSample() {
    auto* page = canvas();
    auto* layout = new QHBoxLayout(page);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(16);
    layout->addWidget(new PermissionSettingsButton(ReadinessLevel::failed, localizedText("需要授权"), true, {}));
    layout->addWidget(new PermissionSettingsButton(std::nullopt, QString(), false, {}));
    layout->addWidget(new PermissionCheckButton(ReadinessLevel::warning, localizedText("无法确认"), {}));
    layout->addWidget(new PermissionCheckButton(ReadinessLevel::ok, QString(), {}));
    layout->addStretch(1);
    page->setFixedWidth(360);
    return page;
}

QWidget* boundarySample() {
    auto* dialog = new BoundaryConsensusDialog(nullptr);
    dialog->setModal(false);
    return dialog;
}

}  // namespace
}  // namespace moorwick

MOORWICK_SCREENS(PermissionScreens) {
    using namespace moorwick;
    catalog.add({"kit-permission-guide", [] { return guideSample(); }, true, {}});
    catalog.add({"kit-permission-buttons", [] { return buttonsSample(); }, true, {}});
    catalog.add({"kit-boundary-consensus", [] { return boundarySample(); }, true, {}});
}
