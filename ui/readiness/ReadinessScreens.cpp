// Sample screens of the readiness views and the option button.
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppPopoverButton.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/readiness/ReadinessCard.hpp"
#include "ui/readiness/ReadinessCheckSheet.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"
#include "ui/kit/ScreenCatalog.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace moorwick {
namespace {

using Item = LaunchReadinessChecker::Item;

// Full Disk Access refused, App Management unknown, the drive ready.
std::shared_ptr<ReadinessCheckModel> sampleModel() {
    LaunchReadinessChecker::Probe probe;
    probe.fullDiskAccessState = [] { return LaunchReadinessChecker::FullDiskAccessState::denied; };
    probe.appManagementState = [] { return AppManagementPermission::State::unknown; };
    probe.externalDrivePath = [] { return std::optional<std::string>("/Volumes/Archive"); };
    probe.externalDriveState = [](const std::string& path) {
        return LaunchReadinessChecker::ExternalDriveState{LaunchReadinessChecker::ExternalDriveState::Kind::apfs, path, {}};
    };
    probe.isInstalled = [] { return true; };
    auto model = std::make_shared<ReadinessCheckModel>(LaunchReadinessChecker(probe), [](const auto&) {});
    model->refresh();
    model->waitUntilIdle();
    return model;
}

ReadinessCheckView::Services idleReadinessServices() {
    ReadinessCheckView::Services s;
    s.openSettings = [](Item::Action, std::function<void()>) {};
    s.resetManually = [](const auto& kinds) { return LegacyPermissionResetter::ManualResetOutcome{kinds, kinds, {}}; };
    s.isInstalled = [] { return true; };
    s.presentInstallationGuidance = [] {};
    s.run = [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
    return s;
}

// The checks of a view that came on screen have ended and been drawn.
void settleReadiness(QWidget* root) {
    for (auto* widget : root->findChildren<QWidget*>())
        if (auto* view = dynamic_cast<ReadinessCheckView*>(widget)) view->model().waitUntilIdle();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

QWidget* page(int width) {
    auto* page = new QWidget();
    AppAppearance::paintCanvas(page, AppSettingsStyle::canvasBackground());
    page->setFixedWidth(width);
    return page;
}

// The page as tall as its wrapped texts need at its fixed width.
QWidget* fitted(QWidget* page) {
    page->layout()->activate();
    if (page->layout()->hasHeightForWidth())
        page->setMinimumHeight(page->layout()->totalHeightForWidth(page->width()));
    return page;
}

QWidget* cardsSample() {
    auto* window = page(560);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    const auto items = sampleModel()->items();
    auto* card = new AppSettingsCard();
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) card->addDivider();
        card->addRow(new ReadinessCard(items[i], true, {}));
    }
    layout->addWidget(card);
    for (const auto& item : items) layout->addWidget(new ReadinessCard(item, false, {}));
    return fitted(window);
}

QWidget* embeddedChecklistSample() {
    auto* window = page(560);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(20, 20, 20, 20);
    ReadinessCheckView::Options options;
    options.refreshPlacement = ReadinessCheckView::RefreshPlacement::hidden;
    options.isEmbedded = true;
    options.showsLegacyPermissionReset = true;
    auto* check = new QPushButton(localizedText("检查"));
    auto* group = new AppSettingsGroup(localizedText("权限"), check);
    group->card()->addRow(new ReadinessCheckView(options, sampleModel(), idleReadinessServices()));
    layout->addWidget(group);
    return fitted(window);
}

QWidget* welcomeChecklistSample() {
    auto* window = page(560);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(24, 24, 24, 24);
    ReadinessCheckView::Options options;
    options.refreshPlacement = ReadinessCheckView::RefreshPlacement::bottom;
    options.footnote = localizedText("稍后也可以在设置中重新检查。");
    layout->addWidget(new ReadinessCheckView(options, sampleModel(), idleReadinessServices()));
    return fitted(window);
}

QWidget* sheetSample() {
    LaunchReadinessChecker::RunningApplication application("/Applications/Moorwick.app");
    application.version = "2.4.0";
    application.build = "240";
    auto* dialog = new ReadinessCheckDialog(nullptr, {}, sampleModel(), idleReadinessServices(), application);
    dialog->setModal(false);
    return dialog;
}

QWidget* popoverButtonsSample() {
    auto* window = page(420);
    auto* layout = new QHBoxLayout(window);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    auto content = [] { return new QLabel(localizedText("显示全部")); };
    auto* plain = new AppPopoverButton(localizedText("筛选"), content);
    auto* highlighted = new AppPopoverButton(localizedText("筛选"), content);
    highlighted->setHighlighted(true);
    auto* open = new AppPopoverButton(localizedText("显示选项"), content);
    open->setObjectName(QStringLiteral("open"));
    layout->addWidget(plain);
    layout->addWidget(highlighted);
    layout->addWidget(open);
    layout->addStretch(1);
    return window;
}

}  // namespace
}  // namespace moorwick

MOORWICK_SCREENS(ReadinessScreens) {
    using namespace moorwick;
    catalog.add({"kit-readiness-cards", [] { return cardsSample(); }, true, {}});
    catalog.add({"kit-readiness-checklist-settings", [] { return embeddedChecklistSample(); }, true, settleReadiness});
    catalog.add({"kit-readiness-checklist-welcome", [] { return welcomeChecklistSample(); }, true, settleReadiness});
    catalog.add({"kit-readiness-sheet", [] { return sheetSample(); }, true, settleReadiness});
    catalog.add({"kit-popover-buttons", [] { return popoverButtonsSample(); }, true, [](QWidget* root) {
                     // The third button with its panel open (the panel itself is a window of its own).
                     if (auto* open = root->findChild<QWidget*>("open")) static_cast<AppPopoverButton*>(open)->click();
                     QApplication::processEvents();
                 }});
}
