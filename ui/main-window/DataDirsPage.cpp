/*
 * Puts a toolbar above the data directories screen and keeps both in step with the window's shared
 * state. State comes in through sync(), which runs once in the constructor and again on the
 * window's pageInputsChanged. It goes back out through the host callbacks, which store the chosen
 * application in the window's state or call the window's actions. Toolbar input goes to the
 * screen, and refreshToolbar() then reads the screen's state back into the widgets.
 */
#include "ui/main-window/DataDirsPage.hpp"

#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/Localization.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/data-directories/AppDataPane.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppPageVisibility.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/PageToolbar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace moorwick {
namespace {

using interface_text::translated;

}  // namespace

// Copies the matching entries in their given order, so the result holds its own items. A list of
// one folder, one localOnly application and one other application yields just the last.
std::vector<AppItem> DataDirsPage::dataDirsApps(const std::vector<AppItem>& localApps) {
    std::vector<AppItem> out;
    for (const auto& app : localApps)
        if (!app.isFolder && app.bodyMigrationPolicy != AppBodyMigrationPolicy::localOnly) out.push_back(app);
    return out;
}

DataDirsPage::DataDirsPage(ContentView& window, DataDirsScreen::Services services,
                           DataDirsView::Presentation presentation, QWidget* parent)
    : QWidget(parent), window_(window) {
    setObjectName("dataDirsPage");
    // A service the caller passed wins, and only a null one is taken from the window. This has to
    // come before the services are moved into the view.
    if (!services.taskCenter) services.taskCenter = window.services().taskCenter;
    if (!services.operationState) services.operationState = window.services().operationState;
    if (!services.defaults) services.defaults = window.services().defaults;
    if (!services.ejection) services.ejection = window.services().storage.ejection;
    DataDirsScreen::Host host;
    // While sync() runs, a selection reported by the screen is an echo of the state being pushed
    // in. Writing it back would also change the very field that sync() is reading by reference.
    host.selectedAppChanged = [this](const std::optional<AppItem>& app) {
        if (!syncing_) window_.state().selectedDataDirsApp = app;
    };
    // The flag is stored as well as passed on, because refreshToolbar() sets the sort button's
    // measuring state again on each run.
    host.onBatchSizingChanged = [this](bool sizing) {
        measuring_ = sizing;
        if (sort_) sort_->setMeasuring(sizing);
    };
    host.onSelectExternalDrive = [this] { return window_.openPanelForExternalDrive(); };
    host.onRepairSignature = [this](const AppItem& app) { window_.openSignatureRepair(app); };
    host.onResignApp = [this](const AppItem& app) { window_.performSingleResign(app); };
    host.onRestoreSignature = [this](const AppItem& app) { window_.performRestoreSignature(app); };
    // A call that arrives while the view is still under construction finds view_ null, and
    // refreshToolbar() returns at once.
    host.changed = [this] { refreshToolbar(); };
    // The bundle path is preferred, and the item's own path stands in when there is none.
    host.resolveRealAppPath = [](const AppItem& app) { return CodeSigningQueries::resolveAppPath(app.bundlePath.value_or(app.path)); };
    const bool active = window.navigation().mainTab == MainTab::dataDirs;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The toolbar comes before the view: refreshToolbar() takes a non-null view_ as the sign that
    // the toolbar's widgets exist and does not check them one by one.
    column->addWidget(buildToolbar());
    view_ = new DataDirsView(std::move(host), std::move(services), active, std::move(presentation), this);
    column->addWidget(view_, 1);
    connect(&window, &ContentView::pageInputsChanged, this, [this] { sync(); });
    // The signal reports later changes only, so the first state has to be fetched here.
    sync();
}

// The handlers connected here use screen(), which goes through view_. That is still null while
// this method runs, so they must fire only after the constructor has created the view, and nothing
// here may call screen() directly.
QWidget* DataDirsPage::buildToolbar() {
    toolbar_ = new QWidget(this);
    toolbar_->setObjectName("dataDirsToolbar");
    toolbar_->setFixedHeight(48);
    auto* bar = new QHBoxLayout(toolbar_);
    bar->setContentsMargins(10, 0, 10, 0);
    bar->setSpacing(12);
    search_ = new ToolbarSearchField(translated("搜索应用..."), toolbar_);
    bar->addWidget(search_);
    appName_ = new ThemedLabel(QString(), systemFont(12), SystemColors::secondaryLabel(), toolbar_);
    appName_->setObjectName("selectedAppName");
    bar->addWidget(appName_, 1);
    bar->addStretch(0);
    sort_ = new AppListSortMenuButton(toolbar_);
    sort_->setObjectName("appListSortMenu");
    sort_->onChoose = [this](AppDataAppListSortMode mode) {
        screen().settings().setAppListSortMode(mode);
        refreshToolbar();
    };
    bar->addWidget(sort_);
    refresh_ = new ToolbarIconButton(translated("刷新"), toolbar_);
    refresh_->setObjectName("dataDirsRefresh");
    connect(refresh_, &QToolButton::clicked, this, [this] { screen().refreshRequested(); });
    bar->addWidget(refresh_);
    // The down key moves from the search field into the application list, which is not the list on
    // display in the tool sub-tab.
    connect(search_, &ToolbarSearchField::downPressed, this, [this] {
        if (screen().state().selectedTab != DataDirsTab::toolDirs) view_->appDataPane()->focusAppList();
    });
    // One field serves two lists, each with its own stored text. Typing "git" in the tool sub-tab
    // leaves the application search as it was, and refreshToolbar() shows the matching text again
    // after a switch.
    connect(search_, &ToolbarSearchField::textEdited, this, [this](const QString& text) {
        if (screen().state().selectedTab == DataDirsTab::toolDirs) screen().settings().setToolDirsSearchText(text.toStdString());
        else screen().settings().setAppSearchText(text.toStdString());
    });
    return toolbar_;
}

// The flag drops a nested call and mutes selectedAppChanged while the setters run. It must be
// cleared on each way out, so an early return added between the two assignments would block later
// syncs.
void DataDirsPage::sync() {
    if (syncing_) return;
    syncing_ = true;
    const auto& nav = window_.navigation();
    const auto& state = window_.state();
    auto& s = screen();
    // Without a defaults service, or without a stored value, classic mode is off.
    s.setClassicMode(window_.services().defaults &&
                     window_.services().defaults->boolean(data_dirs_keys::classicDataMigration).value_or(false));
    s.setScanningApps(state.localScanState.isScanning);
    s.setExternalDrivePath(state.externalDrivePath);
    s.setLocalApps(dataDirsApps(state.localApps));
    // The window chose an application (the repair sheet's "前往应用数据").
    const auto& wanted = state.selectedDataDirsApp;
    const auto& shown = s.state().selectedApp;
    // Applications are compared by path, so one whose other fields changed is not selected again.
    // With nothing wanted and one shown, selectApp() receives an empty optional and clears the
    // choice. The list is set earlier, so the selection meets the current applications.
    if ((wanted.has_value() != shown.has_value()) || (wanted && shown && wanted->path != shown->path)) s.selectApp(wanted);
    s.setSelectedTab(nav.selectedDataDirsTab);
    s.setActive(nav.mainTab == MainTab::dataDirs);
    syncing_ = false;
    refreshToolbar();
}

// Can be called at any time, also in the middle of sync() through host.changed, since it only
// reads the screen's state and sets widgets.
void DataDirsPage::refreshToolbar() {
    if (!view_) return;
    const auto& s = screen().state();
    const bool tools = s.selectedTab == DataDirsTab::toolDirs;
    search_->setPlaceholder(translated(tools ? "搜索目录或路径…" : "搜索应用..."));
    search_->setText(QString::fromStdString(tools ? s.toolDirsSearchText : s.appSearchText));
    appName_->setVisible(!tools && s.selectedApp.has_value());
    appName_->setText(s.selectedApp ? QString::fromStdString(s.selectedApp->displayName()) : QString());
    sort_->setVisible(!tools);
    sort_->setMode(data_dirs_listing::appListSortMode(s.appListSortModeRaw));
    sort_->setMeasuring(measuring_);
    refresh_->setRefreshing(s.isScanning);
    // Disabling the toolbar disables its child widgets too. Without an operation state it stays
    // enabled.
    const auto* operations = screen().services().operationState;
    toolbar_->setEnabled(!(operations && operations->blocksInteraction()));
}

}  // namespace moorwick
