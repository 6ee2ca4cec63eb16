/*
 * Draws the data directories of the applications: a list to choose from on the left, the chosen
 * application's header, warnings and directories on the right. Clicks and keys are turned into
 * calls on the screen object, its settings or its actions, and refresh() draws the outcome from
 * the screen's state, so it has to run after a state change for the change to be seen. The
 * builders run once, from the constructor, and store the widget pointers that the refresh methods
 * rely on. The costly parts, the browser and the row of pills, are rebuilt only when a saved key
 * or set of options differs from the current one.
 */
#include "ui/data-directories/AppDataPane.hpp"

#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/Localization.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/data-browser/AppDataDirectoryBrowser.hpp"
#include "ui/data-browser/DataDirOperationButtons.hpp"
#include "ui/data-browser/DirectoryVisibility.hpp"
#include "ui/data-browser/ElidedLabel.hpp"
#include "ui/data-directories/DataDirsListing.hpp"
#include "ui/data-directories/DataDirsStatistics.hpp"
#include "ui/data-directories/DataDirsWidgets.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppPageVisibility.hpp"
#include "ui/kit/AppPopoverButton.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"
#include "ui/kit/SplitDirection.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QListView>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <sstream>

namespace moorwick {
namespace {

using interface_text::q;
using interface_text::translated;

// Everything the browser shows, in one text: it is rebuilt only when this changes.
std::string browserKeyOf(const std::vector<DataDirGroup>& groups, const std::set<std::string>& matching, bool filtering,
                         bool locked, const std::optional<DataDirTree::RevealRequest>& reveal, bool classic,
                         bool prefers, DataDirsScreen& screen) {
    // Whatever changes a row or its buttons has to go into this key; a field left out would leave
    // old content in the browser. The four flags come first: with filtering and classic on, the
    // other two off and no reveal request, the key begins with 1010|.
    std::ostringstream key;
    key << filtering << locked << classic << prefers << (reveal ? reveal->id : "") << "|";
    for (const auto& id : matching) key << id << ";";
    // Calls itself for the children, and the braces record the nesting. Leaving out the other
    // fields, an item a with the child b gives a{b{}}, while the two side by side give a{}b{}, so
    // moving an item under another changes the key.
    std::function<void(const DataDirItem&)> add = [&](const DataDirItem& item) {
        key << item.id() << "," << item.status << "," << item.size.value_or("") << "," << item.sizeBytes << ","
            << item.sizeIsIncomplete << item.autoMountPaused << item.isMigratable << item.hasMountTransferRecord
            << item.requiresMountMigration << "," << item.linkedDestination.value_or("") << ",";
        for (const auto& member : item.weChatSplitMembers) key << member.id() << member.status << member.size.value_or("");
        // The running job is not a field of the item, so its id and badge text are added here; a
        // new badge text then rebuilds the browser.
        if (auto job = screen.actions().activeJob(item)) key << job->id << job->badgeStatus();
        key << "{";
        for (const auto& child : item.children) add(child);
        key << "}";
    };
    for (const auto& group : groups) {
        key << "#" << static_cast<int>(group.type);
        for (const auto& item : group.items) add(item);
    }
    return key.str();
}

QPushButton* smallBordered(const QString& title, QWidget* parent) {
    auto* button = new StyledButton(title, StyledButton::Look::bordered, parent);
    button->setFont(systemFont(11));
    return button;
}

}  // namespace

// The screen is kept by reference and has to outlive the pane. Both sides are built before the
// first refresh(), which uses their widget pointers without testing them for null.
AppDataPane::AppDataPane(DataDirsScreen& screen, UserDefaults* defaults, QWidget* parent)
    : QWidget(parent), screen_(screen), defaults_(defaults) {
    setObjectName("appDataPane");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setChildrenCollapsible(false);
    split_->addWidget(buildAppList());
    split_->addWidget(buildDetail());
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({240, 600});
    // After a change of direction the list gets 240 again and the detail the rest: a width of 1000
    // gives 240 and 760, and a width below 240 gives the detail 0 instead of a negative size.
    split_direction::resetOnDirectionChange(split_, [this] { return QList<int>{240, std::max(0, split_->width() - 240)}; });
    layout->addWidget(split_);
    refresh();
}

QWidget* AppDataPane::buildAppList() {
    listStack_ = new QStackedWidget(this);
    listStack_->setMinimumWidth(200);
    listStack_->setMaximumWidth(280);
    list_ = new QListView(listStack_);
    list_->setObjectName("appDataAppList");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMouseTracking(true);
    list_->setUniformItemSizes(true);
    // The rows take the list's width; right to left the list still offered
    // to scroll sideways.
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setContentsMargins(12, 10, 12, 12);
    list_->setSpacing(2);
    list_->viewport()->setAutoFillBackground(false);
    listModel_ = new AppDataAppListModel(list_);
    list_->setModel(listModel_);
    list_->setItemDelegate(new AppListRowDelegate(list_));
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
        clickApp(index.data(AppDataAppListModel::idRole).toString().toStdString());
    });
    // The arrow keys move the current row; the row they reach is chosen as a
    // click would choose it. A row made current by the list itself (focus
    // arriving with none current, a refill) chooses nothing.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current, const QModelIndex& previous) {
                // followingSelection_ is set while refreshAppList() moves the current row, so a
                // refresh does not itself select an application and set off another round.
                if (followingSelection_ || !current.isValid() || !previous.isValid() || !list_->hasFocus()) return;
                clickApp(current.data(AppDataAppListModel::idRole).toString().toStdString());
            });
    connect(list_, &QListView::activated, this, [this](const QModelIndex& index) {
        clickApp(index.data(AppDataAppListModel::idRole).toString().toStdString());
    });
    // Space chooses the focused row, as it does in the application lists.
    list_->installEventFilter(this);
    listEmpty_ = new EmptyStateView(listStack_);
    listStack_->addWidget(list_);
    listStack_->addWidget(listEmpty_);
    return listStack_;
}

// Clicks, activation, arrow keys and Space all end here. A row carries just the id, and the
// application is looked up among the current ones, so an id that is no longer listed does nothing.
void AppDataPane::clickApp(const std::string& id) {
    for (const auto& app : screen_.state().localApps)
        if (app.id() == id) {
            screen_.selectApp(app);
            return;
        }
}

// Leaves the focus alone while the empty view is shown or the list has no rows. Both tests are
// needed, because refreshAppList() leaves the old rows in the model when it switches to the empty
// view.
void AppDataPane::focusAppList() {
    if (listStack_->currentWidget() != list_ || listModel_->rowCount() == 0) return;
    list_->setFocus(Qt::TabFocusReason);
}

bool AppDataPane::eventFilter(QObject* watched, QEvent* event) {
    // The type is tested first because the cast below holds for key events alone. Returning true
    // keeps the list view from handling Space as well; with a modifier held or no current row, the
    // key goes on as usual.
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QModelIndex current = list_->currentIndex();
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier && current.isValid()) {
            clickApp(current.data(AppDataAppListModel::idRole).toString().toStdString());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Stacks header, rule, banner and content. The content alone has a stretch factor, so it takes the
// height the others leave and grows when the banner is hidden.
QWidget* AppDataPane::buildDetail() {
    auto* detail = new QWidget(this);
    detail->setObjectName("appDataDetail");
    detail->setMinimumWidth(340);
    auto* column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    auto* rule = new QFrame(detail);
    rule->setFrameShape(QFrame::HLine);
    rule->setFixedHeight(1);
    themed_style::apply(rule, [](Appearance a) {
        return QStringLiteral("QFrame { border: none; background: %1; }")
            .arg(cssColor(SystemColors::primary().withAlpha(0.1 * 0.6).resolve(a)));
    });
    column->addWidget(rule);
    column->addWidget(buildBanner());
    column->addWidget(buildContent(), 1);
    return detail;
}

QWidget* AppDataPane::buildHeader() {
    auto* header = new QWidget(this);
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(16, 14, 16, 10);
    column->setSpacing(10);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(10);
    // Where the row's controls leave too little room (a long name, a long
    // language), the title is shortened rather than cut at the box beside it.
    title_ = new ElidedLabel(QString(), systemFont(14, QFont::DemiBold), SystemColors::primaryLabel(), Qt::ElideRight,
                             header);
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    title_->setObjectName("appDataTitle");
    titleRow->addWidget(title_);
    weChat_ = new QCheckBox(translated("微信账号拆分迁移"), header);
    weChat_->setObjectName("weChatSplit");
    weChat_->setFont(systemFont(12));
    // Connected to clicked, which comes from the user; toggled would also fire when
    // refreshHeader() calls setChecked(), and would write the state back to the screen.
    connect(weChat_, &QCheckBox::clicked, this, [this](bool on) { screen_.setPartialWeChatMigrationEnabled(on); });
    titleRow->addWidget(weChat_);
    titleRow->addStretch(1);
    restore_ = smallBordered(translated("恢复原始签名"), header);
    restore_->setObjectName("restoreSignature");
    restore_->setToolTip(translated("恢复选中应用的原始代码签名"));
    connect(restore_, &QPushButton::clicked, this, [this] {
        // The selection is read at the moment of the click, because the button outlives a single
        // selection.
        if (screen_.state().selectedApp) screen_.actions().restoreSignature(*screen_.state().selectedApp);
    });
    titleRow->addWidget(restore_);
    sort_ = new RowSortMenu(header);
    connect(sort_, &RowSortMenu::chosen, this, [this](int mode) { screen_.settings().setAppDataSortMode(static_cast<AppDataSortMode>(mode)); });
    titleRow->addWidget(sort_);
    visibility_ = new AppDataVisibilityButton({}, [this](const AppDataVisibilityOptions& o) { applyVisibility(o); }, header);
    titleRow->addWidget(visibility_);
    // Builds new popover content from the state at the time of the call. The handlers are
    // connected to that content as their sender, so they end with it. The choices arrive as plain
    // ints or text, and the ints are cast back to their enums here.
    filter_ = new AppPopoverButton(translated("筛选"), [this]() -> QWidget* {
        auto* content = new FilterPopoverContent(screen_.state());
        connect(content, &FilterPopoverContent::priorityToggled, this,
                [this](int p, bool on) { screen_.settings().setPriorityFilter(static_cast<DataDirPriority>(p), on); });
        connect(content, &FilterPopoverContent::statusToggled, this,
                [this](const QString& s, bool on) { screen_.settings().setStatusFilter(s.toStdString(), on); });
        connect(content, &FilterPopoverContent::typeToggled, this,
                [this](int t, bool on) { screen_.settings().setTypeFilter(static_cast<DataDirType>(t), on); });
        connect(content, &FilterPopoverContent::clearRequested, this, [this] {
            screen_.settings().clearAppDataFilters();
            filter_->contentChanged();
        });
        return content;
    }, AppPopoverController::Edge::bottom, header);
    filter_->setObjectName("appDataFilter");
    filter_->setSymbol("line.3.horizontal.decrease");
    filter_->setHelp(translated("筛选"));
    titleRow->addWidget(filter_);
    column->addLayout(titleRow);

    // Search field, filter summary, statistics and warnings sit in one widget, so refreshHeader()
    // can hide them together while no application is chosen.
    lines_ = new QWidget(header);
    auto* lines = new QVBoxLayout(lines_);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(10);
    search_ = new DirectorySearchField(lines_);
    connect(search_, &DirectorySearchField::textEdited, this,
            [this](const QString& text) { screen_.settings().setDirectorySearchText(text.toStdString()); });
    lines->addWidget(search_);
    summary_ = new FilterSummaryView(lines_);
    connect(summary_, &FilterSummaryView::clearRequested, this, [this] { screen_.settings().clearAppDataFilters(); });
    lines->addWidget(summary_);
    // Made without a parent; adding it to the column below gives it one. refreshHeader() later
    // moves this same object from one layout to another instead of making a new one, so the signal
    // connection stays in place.
    stats_ = new StatsLineView();
    stats_->setMinimumHeight(22);
    connect(stats_, &StatsLineView::summarySelected, this,
            [this](int filter) { screen_.settings().selectSummaryFilter(static_cast<DataDirTree::SummaryFilter>(filter)); });
    // The pills of the display options that are on stand beside the line.
    pillsHost_ = new QWidget();
    pillsHost_->setObjectName("visibilityPills");
    auto* pills = new QHBoxLayout(pillsHost_);
    pills->setContentsMargins(0, 0, 0, 0);
    // The line alone, or beside the pills while an option is on.
    statsRow_ = new QWidget(lines_);
    statsRow_->setMinimumHeight(22);
    auto* statsColumn = new QVBoxLayout(statsRow_);
    statsColumn->setContentsMargins(0, 0, 0, 0);
    statsColumn->addWidget(stats_);
    lines->addWidget(statsRow_);
    identityWarning_ = new IdentityWarningView(lines_);
    lines->addWidget(identityWarning_);
    readWarning_ = new ReadWarningView(lines_);
    connect(readWarning_, &ReadWarningView::checkPermissions, this, [this] { screen_.openReadinessCheck(); });
    lines->addWidget(readWarning_);
    column->addWidget(lines_);
    return header;
}

// Sets up the parts that stay the same. Text, tint, the label of the repair button and the choice
// of visible buttons depend on the signature's condition and are set by refreshBanner(). The
// restore and repair actions read the selected application at the click.
QWidget* AppDataPane::buildBanner() {
    banner_ = new QFrame(this);
    banner_->setObjectName("signatureBanner");
    auto* row = new QHBoxLayout(banner_);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    bannerSymbol_ = new SymbolLabel("exclamationmark.shield.fill", SystemColors::red(), 16, banner_);
    row->addWidget(bannerSymbol_, 0, Qt::AlignTop);
    bannerText_ = (new ThemedLabel(QString(), systemFont(12), SystemColors::secondaryLabel(), banner_))->wrapping();
    row->addWidget(bannerText_, 1);
    bannerRestore_ = smallBordered(translated("恢复原始签名"), banner_);
    bannerRestore_->setObjectName("bannerRestoreSignature");
    bannerRestore_->setToolTip(translated("恢复选中应用的原始代码签名"));
    connect(bannerRestore_, &QPushButton::clicked, this, [this] {
        if (screen_.state().selectedApp) screen_.actions().restoreSignature(*screen_.state().selectedApp);
    });
    row->addWidget(bannerRestore_);
    bannerRepair_ = smallBordered(QString(), banner_);
    bannerRepair_->setObjectName("bannerRepairSignature");
    connect(bannerRepair_, &QPushButton::clicked, this, [this] {
        if (screen_.state().selectedApp) screen_.actions().repairSignature(*screen_.state().selectedApp);
    });
    row->addWidget(bannerRepair_);
    return banner_;
}

// Puts four pages in one stack. The first serves the cases that are just a symbol and a message,
// and refreshContent() fills it before showing it. The others are the permission prompt, the
// loading view and the browser, which keeps its contents while another page is in front.
QWidget* AppDataPane::buildContent() {
    contentStack_ = new QStackedWidget(this);
    contentStack_->setObjectName("appDataContent");
    empty_ = new EmptyStateView(contentStack_);
    permissionPrompt_ = new QWidget(contentStack_);
    auto* prompt = new QVBoxLayout(permissionPrompt_);
    prompt->setSpacing(12);
    prompt->addStretch(1);
    prompt->addWidget(new ThemedLabel(translated("权限不完整"), systemFont(13), SystemColors::secondaryLabel(), permissionPrompt_), 0,
                      Qt::AlignHCenter);
    permission_ = new StyledButton(translated("检查访问权限"), StyledButton::Look::bordered, permissionPrompt_);
    permission_->setObjectName("checkAccess");
    connect(permission_, &QPushButton::clicked, this, [this] { screen_.openReadinessCheck(); });
    prompt->addWidget(permission_, 0, Qt::AlignHCenter);
    prompt->addStretch(1);
    loading_ = new LoadingView(contentStack_);
    browser_ = new AppDataDirectoryBrowser(defaults_, contentStack_);
    contentStack_->addWidget(empty_);
    contentStack_->addWidget(permissionPrompt_);
    contentStack_->addWidget(loading_);
    contentStack_->addWidget(browser_);
    return contentStack_;
}

QLabel* AppDataPane::title() const { return title_; }

// The visibility button and the pills both report the three options together. Comparing each one
// with the state means that switching off a single option makes one settings call, not three.
void AppDataPane::applyVisibility(const AppDataVisibilityOptions& o) {
    const auto& s = screen_.state();
    if (o.showZeroByteDirectories != s.showZeroByteDirectories) screen_.settings().setShowZeroByteDirectories(o.showZeroByteDirectories);
    if (o.showLockedStructure != s.showLockedDirectoryStructure) screen_.settings().setShowLockedDirectoryStructure(o.showLockedStructure);
    if (o.showNonMigratableDirectories != s.showNonMigratableDirectories)
        screen_.settings().setShowNonMigratableDirectories(o.showNonMigratableDirectories);
}

void AppDataPane::setPageActive(bool active) {
    // Repeated calls with the same value stop here, so the browser hears of changes alone.
    if (pageActive_ == active) return;
    pageActive_ = active;
    browser_->setPageActive(active);
}

// The order of the tests decides which case wins. Incomplete permission hides items that were
// already found. Found items beat a running scan, so a rescan with 3 items present keeps the
// browser, or noMatch if the filters leave no row. Identity and read problems decide the page when
// there are no items; with items they appear just as warnings in the header.
AppDataPane::Content AppDataPane::contentFor(const DataDirsState& s, bool hasSortedRows) {
    if (!s.selectedApp) return Content::noApp;
    if (s.appDataPermissionIncomplete) return Content::permission;
    if (s.isScanning && s.libraryItems.empty()) return Content::loading;
    if (!s.libraryItems.empty()) return hasSortedRows ? Content::browser : Content::noMatch;
    if (s.libraryIdentityIssue) return Content::identity;
    if (!data_dirs_listing::readFailures(s.libraryReadIssues).empty()) return Content::unreadable;
    return Content::none;
}

void AppDataPane::refresh() {
    refreshAppList();
    refreshHeader();
    refreshBanner();
    refreshContent();
    // Comes after refreshContent(), which may have replaced the buttons this marks. The path is
    // not part of the browser key, so it is applied at each refresh, even when the browser was not
    // rebuilt.
    DataDirOperationButtons::markPreparing(browser_, screen_.state().preparingPath);
}

void AppDataPane::refreshAppList() {
    const auto& s = screen_.state();
    if (s.localApps.empty()) {
        listEmpty_->setContent(s.isScanningApps ? "magnifyingglass" : "app.dashed",
                               localized(s.isScanningApps ? "正在扫描..." : "无本地应用"));
        listStack_->setCurrentWidget(listEmpty_);
        return;
    }
    listStack_->setCurrentWidget(list_);
    std::vector<AppListRowData> rows;
    for (const auto& app : data_dirs_listing::orderedAppList(s)) {
        AppListRowData r;
        r.app = app;
        r.isSelected = s.selectedApp && s.selectedApp->id() == app.id();
        r.hasMigratedData = s.migratedAppDataIDs.count(app.id()) != 0;
        // Sizes can be known for some applications and not for others; without an entry the row
        // keeps its default summary.
        auto summary = s.appDataSizeSummaries.find(app.id());
        if (summary != s.appDataSizeSummaries.end()) r.sizeSummary = summary->second;
        r.isSizing = s.isBatchSizingApps;
        rows.push_back(std::move(r));
    }
    // Worked out before setRows() takes the rows away. It stays -1 if the chosen application is
    // not among them, and the current row is then left where it is.
    int selectedRow = -1;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].isSelected) selectedRow = static_cast<int>(i);
    listModel_->setRows(std::move(rows));
    // Keys move on from the chosen application, and focus shows on it.
    if (selectedRow >= 0 && list_->currentIndex().row() != selectedRow) {
        followingSelection_ = true;
        // Needs the new rows in the model, so it follows setRows(). NoUpdate moves the current row
        // without touching the list's own selection; the chosen row is marked by isSelected in the
        // row data. If an arrow key has already brought the current row to the chosen application,
        // the test above skips this.
        list_->selectionModel()->setCurrentIndex(listModel_->index(selectedRow), QItemSelectionModel::NoUpdate);
        followingSelection_ = false;
    }
}

void AppDataPane::refreshHeader() {
    const auto& s = screen_.state();
    const auto context = screen_.listingContext();
    if (!s.selectedApp)
        title_->setFullText(translated(s.isScanningApps ? "正在扫描..." : "请从左侧选择应用"));
    else
        title_->setFullText(q(localizedFormat("%@ 的数据目录", {s.selectedApp->displayName()})));
    weChat_->setVisible(s.selectedAppIsWeChat);
    weChat_->setChecked(screen_.partialWeChatMigrationEnabled());
    const bool hasApp = s.selectedApp.has_value();
    // Offered for a re-signed application whose signature is neither replaced nor impossible to
    // check. In those two cases the banner appears with a restore button of its own, so the two
    // buttons are not visible together.
    restore_->setVisible(hasApp && s.selectedApp->isResigned && !s.selectedApp->signatureReplaced &&
                         !s.selectedApp->signatureCheckUnavailable && screen_.actions().offersRestoreSignature());
    sort_->setVisible(hasApp);
    sort_->setMode(s.selectedAppDataSortMode);
    visibility_->setVisible(hasApp);
    filter_->setVisible(hasApp);
    const bool active = data_dirs_listing::hasActiveAppDataFilters(s);
    filter_->setHighlighted(active);
    const int count = data_dirs_listing::activeAppDataFilterCount(s);
    filter_->setText(translated("筛选"));
    filter_->setBadge(active ? q(localizedFormat("%lld", {std::to_string(count)})) : QString());
    filter_->contentChanged();
    lines_->setVisible(hasApp);
    // The code below may assume a chosen application. Without one the lines are hidden, and
    // filling them waits until there is one.
    if (!hasApp) return;
    search_->setState(s.directorySearchText, data_dirs_listing::visibleLibraryItemCount(s, context),
                      static_cast<int>(s.libraryItems.size()));
    summary_->setVisible(active);
    if (active) summary_->setState(s);
    // Problems count as well: a scan that found no items but met a read or identity issue still
    // has something to report in the line.
    const bool showsStats = !s.libraryItems.empty() || !s.libraryReadIssues.empty() || s.libraryIdentityIssue;
    statsRow_->setVisible(showsStats);
    AppDataVisibilityOptions options;
    options.showZeroByteDirectories = s.showZeroByteDirectories;
    options.showLockedStructure = s.showLockedDirectoryStructure;
    options.showNonMigratableDirectories = s.showNonMigratableDirectories;
    visibility_->setOptions(options);
    const auto shown = std::make_tuple(options.showZeroByteDirectories, options.showLockedStructure,
                                       options.showNonMigratableDirectories);
    // Pills and row are rebuilt when one of the three options has changed, not at each refresh, so
    // an unrelated update leaves them in place.
    if (shownPills_ != shown) {
        shownPills_ = shown;
        while (QLayoutItem* item = pillsHost_->layout()->takeAt(0)) {
            // takeAt() hands over the layout item but does not remove its widget, so each is
            // disposed of separately. deleteLater() lets a pill whose click led here finish its
            // handler first.
            if (QWidget* w = item->widget()) {
                w->hide();  // else drawn where it stood until deleted
                w->deleteLater();
            }
            delete item;
        }
        const bool any = options.showZeroByteDirectories || options.showLockedStructure || options.showNonMigratableDirectories;
        auto* statsColumn = static_cast<QVBoxLayout*>(statsRow_->layout());
        // Both are taken out of the old row before it goes, because a widget deletes its children
        // and these two are used again. From here until one of the branches below gives them a
        // parent they have no owner.
        stats_->setParent(nullptr);
        pillsHost_->setParent(nullptr);
        while (QLayoutItem* item = statsColumn->takeAt(0)) {
            QWidget* w = item->widget();
            if (w && w != stats_ && w != pillsHost_) {
                w->hide();  // else drawn where it stood until deleted
                w->deleteLater();
            }
            delete item;
        }
        if (any) {
            statsColumn->addWidget(new VisibilityStatsAccessoryRow(stats_, pillsHost_, statsRow_));
        } else {
            statsColumn->addWidget(stats_);
            // Not placed in a layout, just owned: without a parent the host would be left as a
            // top-level widget. It stays hidden while no option is on.
            pillsHost_->setParent(statsRow_);
        }
        // setParent() hides a widget, so the line has to be shown again and the visibility of the
        // pills set anew.
        stats_->show();
        pillsHost_->setVisible(any);
        if (any)
            pillsHost_->layout()->addWidget(new AppDataVisibilityActivePills(
                options, [this](const AppDataVisibilityOptions& o) { applyVisibility(o); }, pillsHost_));
    }
    if (showsStats) {
        const auto base = data_dirs_listing::summaryBaseLibraryItems(s, context);
        const auto displayed = data_dirs_listing::filteredLibraryItems(s, context);
        stats_->setParts(data_dirs_statistics::statsSummary(base, s.libraryItems, s.libraryReadIssues,
                                                            s.libraryIdentityIssue.has_value(), &displayed, true,
                                                            s.summaryFilter));
    }
    // The warning is filled only while there is an issue; otherwise it is hidden and keeps its
    // last text.
    identityWarning_->setVisible(s.libraryIdentityIssue.has_value());
    if (s.libraryIdentityIssue) identityWarning_->setIssue(*s.libraryIdentityIssue, screen_.services().homeDirectory);
    const auto failures = data_dirs_listing::readFailures(s.libraryReadIssues);
    readWarning_->setVisible(!failures.empty());
    if (!failures.empty()) readWarning_->setIssues(failures, screen_.services().homeDirectory);
}

void AppDataPane::refreshBanner() {
    const auto& s = screen_.state();
    const bool shown = s.selectedApp && (s.selectedApp->signatureReplaced || s.selectedApp->signatureCheckUnavailable);
    banner_->setVisible(shown);
    if (!shown) return;
    // Two conditions share the banner, and an unavailable check wins when both flags are set:
    // orange tint, the advice to connect the drive and a button for checking. A replaced signature
    // alone gives red and a button for the repair steps.
    const bool unavailable = s.selectedApp->signatureCheckUnavailable;
    const DynamicColor tint = unavailable ? SystemColors::orange() : SystemColors::red();
    bannerSymbol_->setSymbol("exclamationmark.shield.fill", tint);
    bannerText_->setText(translated(unavailable ? "暂时无法检查签名。请连接外置盘后重新检查；恢复备份已保留。"
                                        : "此应用的签名曾被 Moorwick 替换，在 macOS 27 上可能无法正常启动。如果它现在能正常启动，可以暂不处理；无法打开请根据右侧修复步骤恢复。"));
    bannerRestore_->setVisible(s.selectedApp->isResigned && screen_.actions().offersRestoreSignature());
    bannerRepair_->setVisible(screen_.actions().offersRepairSignature());
    bannerRepair_->setText(translated(unavailable ? "检查签名" : "查看修复步骤"));
    // The selector uses the object name given in buildBanner(), so background and bottom line stay
    // off the labels and buttons inside. Renaming the banner in one place alone would lose both.
    themed_style::apply(banner_, [tint](Appearance a) {
        return QStringLiteral("#signatureBanner { background: %1; border: none; border-bottom: 1px solid %2; }")
            .arg(cssColor(tint.withAlpha(0.06).resolve(a)), cssColor(tint.withAlpha(0.2).resolve(a)));
    });
}

void AppDataPane::refreshContent() {
    const auto& s = screen_.state();
    const auto context = screen_.listingContext();
    // Listed before the page is chosen, because contentFor() needs to know whether the filters
    // leave a row: library items without one give noMatch instead of the browser.
    const auto sorted = data_dirs_listing::sortedFilteredLibraryItems(s, context);
    content_ = contentFor(s, !sorted.empty());
    switch (content_) {
        case Content::noApp:
            empty_->setContent(s.isScanningApps ? "magnifyingglass" : "arrow.backward.circle",
                               localized(s.isScanningApps ? "正在扫描..." : "从左侧选择一个应用"));
            break;
        case Content::noMatch:
            empty_->setContent("line.3.horizontal.decrease.circle", localized("没有匹配当前筛选条件的数据目录"));
            break;
        case Content::identity: empty_->setContent("exclamationmark.circle", localized("无法完整识别应用数据")); break;
        case Content::unreadable:
            empty_->setContent("exclamationmark.circle", localized("部分目录无法读取，请检查后刷新。"));
            break;
        case Content::none: empty_->setContent("folder.badge.questionmark", localized("未找到关联数据目录")); break;
        case Content::permission:
        case Content::loading:
        case Content::browser: break;
    }
    // The switch above fills the message page, this one picks the page to show. The message cases
    // fall to default and share empty_, whose text is already set by now.
    switch (content_) {
        case Content::permission: contentStack_->setCurrentWidget(permissionPrompt_); break;
        case Content::loading: contentStack_->setCurrentWidget(loading_); break;
        case Content::browser: contentStack_->setCurrentWidget(browser_); break;
        default: contentStack_->setCurrentWidget(empty_); break;
    }
    // While another page is in front, the browser and browserKey_ are left as they are, so coming
    // back to the same content needs no rebuild.
    if (content_ != Content::browser) return;
    AppDataDirectoryBrowserModel::Inputs inputs;
    inputs.groups = data_dirs_listing::groupedLibraryItems(s, context);
    inputs.matchingItemIDs = data_dirs_listing::matchingItemIDs(s, context);
    // A search text with no filter set counts as filtering too.
    inputs.isFiltering = data_dirs_listing::hasActiveAppDataFilters(s) || !s.directorySearchText.empty();
    inputs.showLockedStructure = s.showLockedDirectoryStructure;
    inputs.revealRequest = s.directoryRevealRequest;
    // Built before inputs is moved into the browser. The two mode flags are not among the inputs;
    // they are in the key because operationButtons() uses them, so a change of either has to give
    // new buttons.
    const std::string key = browserKeyOf(inputs.groups, inputs.matchingItemIDs, inputs.isFiltering,
                                         inputs.showLockedStructure, inputs.revealRequest, s.classicModeActive,
                                         s.externalDrivePrefersMountMigration, screen_);
    if (key == browserKey_) return;
    // Stored before setInputs(), so a refresh started from within that call finds the key equal
    // and returns.
    browserKey_ = key;
    // The two functions read the screen when they are called, not now. They capture this, and the
    // browser is a descendant widget of the pane and is destroyed with it.
    browser_->setInputs(
        std::move(inputs),
        [this](const DataDirItem& item) -> std::optional<std::string> {
            if (auto job = screen_.actions().activeJob(item)) return job->badgeStatus();
            return std::nullopt;
        },
        [this](const DataDirItem& item) { return operationButtons(item); });
}

// Returns a new widget with no parent, which the caller has to take over. With a running job it
// also gets a handler that opens the job; without one the handler stays empty. The job is the one
// found at this moment, and since its id is part of the browser key, a different job leads to new
// buttons.
QWidget* AppDataPane::operationButtons(const DataDirItem& item) {
    DataDirOperationCallbacks callbacks = screen_.actions().operationCallbacks();
    DataDirsScreen* s = &screen_;
    std::function<void()> onViewTask;
    if (auto job = screen_.actions().activeJob(item)) onViewTask = [s, job] { s->actions().openJob(*job); };
    const auto& state = screen_.state();
    return new DataDirOperationButtons(item, std::move(callbacks), state.classicModeActive,
                                       state.externalDrivePrefersMountMigration, true, std::move(onViewTask));
}

}  // namespace moorwick
