/*
 * Puts the main window together and keeps its widgets in step with the lists, the navigation, the
 * task center and the operation state. Service news arrives through queued calls on the interface
 * thread; it refreshes the sidebar, toolbar and pages at once in refreshChrome and the two
 * application panes later through scheduleRender and render, which skips unchanged input. User
 * actions go the other way, from widget signals to the list, move and row-action helpers. One
 * progress card is shared by moves and other work, with cardShowsMoves_ telling who owns it.
 * appear and disappear bracket the scans, monitors and retry timer.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/tasks/MigrationTaskDetail.hpp"

#include "apps/search/AppSearchRecordStore.hpp"
#include "apps/lists/AppLibraryVolumeObserver.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "core/fs/FolderMonitor.hpp"
#include "core/diagnostics/LaunchBanner.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathEntry.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/workspace/ApplicationEvents.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/app-list/BadgePopover.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/kit/SplitDirection.hpp"
#include "ui/main-window/AppListPane.hpp"
#include "ui/main-window/AppListWatch.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "ui/main-window/LegacyPermissionPrompt.hpp"
#include "ui/main-window/MainSidebar.hpp"
#include "ui/sidebar/SidebarSplitView.hpp"
#include "ui/readiness/ReadinessCheckSheet.hpp"
#include "ui/kit/FolderPanel.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/PageToolbar.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"
#include "ui/kit/AppPageVisibility.hpp"
#include "ui/update/AppUpdateSheet.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace moorwick {

using Side = AppListScanPipeline::Side;

namespace {

QString contentText(const std::string& source) { return QString::fromStdString(localized(source)); }

// In the order of the toolbar's segments, which is also their index.
constexpr AppConnectionFilter connectionFilters[] = {AppConnectionFilter::all, AppConnectionFilter::linked,
                                                     AppConnectionFilter::unlinked};

// The applications page is built in; every other page exists only if the services bring a maker
// for it. Selecting a page that is not offered does nothing.
bool offersPage(const ContentViewServices& services, MainTab tab) {
    return tab == MainTab::apps || services.pages.count(tab) > 0;
}

// Looked up by id at the time of the click: a job that is gone by then opens nothing.
void openJobDetail(MigrationTaskCenter* center, const std::string& id) {
    if (!center) return;
    if (auto job = center->job(id)) center->openJobDetail(*job);
}

// The page toolbar of the applications page: the search field and the connection filter.
QWidget* makeToolbar(QWidget* detail, ToolbarSearchField*& searchField, std::vector<QPushButton*>& segments) {
    auto* toolbar = new QWidget(detail);
    toolbar->setObjectName("toolbar");
    toolbar->setFixedHeight(48);
    auto* bar = new QHBoxLayout(toolbar);
    bar->setContentsMargins(10, 0, 10, 0);
    bar->setSpacing(12);
    searchField = new ToolbarSearchField(contentText("搜索应用 (本地 / 外部)..."), toolbar);
    bar->addWidget(searchField);
    bar->addStretch(1);
    auto* row = new QHBoxLayout();
    row->setSpacing(2);
    for (auto filter : connectionFilters) {
        auto* segment = new QPushButton(contentText(connectionFilterTitle(filter)), toolbar);
        segment->setObjectName(QStringLiteral("segment%1").arg(static_cast<int>(filter)));
        segment->setCheckable(true);
        segment->setFlat(true);
        segment->setAutoDefault(false);
        segment->setFixedHeight(24);
        QFont f = segment->font();
        f.setPixelSize(12);
        f.setWeight(QFont::Medium);
        segment->setFont(f);
        row->addWidget(segment);
        segments.push_back(segment);
    }
    bar->addLayout(row);
    return toolbar;
}

// The banner that leads back to an operation started on another page.
QWidget* makeOperationBanner(QWidget* detail, QPushButton*& button) {
    auto* banner = new QWidget(detail);
    banner->setObjectName("operationBanner");
    auto* bannerOuter = new QHBoxLayout(banner);
    bannerOuter->setContentsMargins(8, 8, 8, 0);
    auto* bannerBox = new QFrame(banner);
    bannerBox->setObjectName("operationBannerBox");
    // The rule is bound to the box's object name, because a bare rule would also give the border
    // and background to the label and button inside it.
    themed_style::apply(bannerBox, [](Appearance appearance) {
        return QStringLiteral("#operationBannerBox { background: %1; border: 1px solid %2; border-radius: 10px; }")
                                 .arg(cssColor(SystemColors::accent().withAlpha(0.08).resolve(appearance)),
                                      cssColor(SystemColors::accent().withAlpha(0.2).resolve(appearance)));
    });
    auto* bannerRow = new QHBoxLayout(bannerBox);
    bannerRow->setContentsMargins(12, 8, 12, 8);
    bannerRow->setSpacing(10);
    auto* bannerSymbol = new QLabel(QStringLiteral("⟳"), bannerBox);
    themed_style::apply(bannerSymbol, [](Appearance appearance) {
        return QStringLiteral("color: %1;").arg(cssColor(SystemColors::accent().resolve(appearance)));
    });
    bannerRow->addWidget(bannerSymbol);
    auto* bannerText = new QLabel(contentText("任务正在处理中"), bannerBox);
    QFont bannerFont = bannerText->font();
    bannerFont.setPixelSize(12);
    bannerFont.setWeight(QFont::Medium);
    bannerText->setFont(bannerFont);
    bannerRow->addWidget(bannerText);
    bannerRow->addStretch(1);
    button = new QPushButton(contentText("查看进度"), bannerBox);
    button->setObjectName("operationBannerButton");
    button->setAutoDefault(false);
    bannerRow->addWidget(button);
    bannerOuter->addWidget(bannerBox);
    return banner;
}

}  // namespace

// The starting values are read before the observers are added, so the first notification is
// compared with the state as it was here. buildInterface must precede the first render, which
// writes into the toolbar and both panes.
ContentView::ContentView(ContentViewServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    setObjectName("ContentView");
    if (services_.defaults) state_.loadSettings(*services_.defaults);
    if (services_.operationState) {
        // Records that changed before the window existed are not reported as news by
        // onOperationStateChanged.
        recordsRevision_ = services_.operationState->recordsRevision();
        wasBusy_ = services_.operationState->isBusy();
        navigation_.busyChanged(wasBusy_);
    }
    QPointer<ContentView> self(this);
    // Wraps a member function as an observer that any thread may call. The pointer to the window
    // is only tested in the queued call, on the interface thread, so a notification that is still
    // waiting when the window is destroyed finds it null and does nothing.
    auto toInterface = [self](void (ContentView::*member)()) {
        return [self, member] {
            // Observers are called on the services' threads: only the
            // application object is safe to name there.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [self, member] { if (self) (self.data()->*member)(); },
                Qt::QueuedConnection);
        };
    };
    if (services_.taskCenter) {
        // Detail requests made earlier are not opened again, and jobs that already exist count as
        // seen, so the card does not start following them as new work.
        detailRequests_ = services_.taskCenter->detailRequestCount();
        for (const auto& job : services_.taskCenter->jobs()) seenJobs_.insert(job->id);
    }
    if (services_.taskCenter) taskObserver_ = services_.taskCenter->addObserver(toInterface(&ContentView::onTaskCenterChanged));
    if (services_.operationState)
        operationObserver_ = services_.operationState->addObserver(toInterface(&ContentView::onOperationStateChanged));
    if (services_.permissionReadiness)
        readinessObserver_ = services_.permissionReadiness->addObserver(toInterface(&ContentView::refreshChrome));

    makeFlows();
    moveProgressTimer_ = new QTimer(this);
    // Four looks a second while there is something to show; refreshMoveProgress starts and stops
    // the timer.
    moveProgressTimer_->setInterval(250);
    connect(moveProgressTimer_, &QTimer::timeout, this, &ContentView::refreshMoveProgress);

    buildInterface();
    sheetHost_ = std::make_unique<WarningSheetHost>(this);
    sheets_ = std::make_unique<WarningSheetHost>(this);
    guidanceSheet_ = std::make_unique<WarningSheetHost>(this);
    // The user may have changed a permission in another program, so both checks run again on
    // return. A hidden window skips them; appear does its own.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive || !state_.isVisible) return;
        prompts_->refreshReadiness();
        prompts_->refreshGuidance();
    });
    // An icon that arrives late needs only a repaint of the visible rows, not a rebuild of the
    // panes.
    connect(&AppIconLoader::shared(), &AppIconLoader::iconReady, this, [this] {
        if (localPane_) localPane_->listView()->viewport()->update();
        if (externalPane_) externalPane_->listView()->viewport()->update();
    });
    // With no earlier key to compare, this first pass always fills the panes.
    render();
}

// The order matters. First nothing new can come in: the watch is stopped and the observers are
// removed. Then the watch and the lists go, and last the window's own background work is waited
// for, while the remaining members that it may use still exist.
ContentView::~ContentView() {
    watch_->stop();
    if (services_.taskCenter && taskObserver_) services_.taskCenter->removeObserver(taskObserver_);
    if (services_.operationState && operationObserver_) services_.operationState->removeObserver(operationObserver_);
    if (services_.permissionReadiness && readinessObserver_) services_.permissionReadiness->removeObserver(readinessObserver_);
    watch_.reset();
    lists_.reset();  // cancels and waits for a running scan
    ownWork_.waitForAll();
}

// Lays out the sidebar beside a column of toolbar, banner and page stack. At the minimum width of
// 930 the column's own minimum of 660 leaves 270 for the sidebar and the split. refreshChrome
// comes last because it reads the toolbar, the banner and the stack.
void ContentView::buildInterface() {
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    setMinimumSize(930, 620);

    SidebarTargetSection::Services target;
    target.images = services_.libraryImages;
    target.ejection = services_.storage.ejection;
    target.operations = services_.operationState;
    target.imageOptions = services_.libraryImageOptions;
    target.ejectionOptions = services_.ejectionOptions;
    sidebar_ = new MainSidebar(services_.storage, std::move(target), this);
    auto* detail = new QWidget(this);
    detail->setObjectName("detail");
    detail->setMinimumWidth(660);
    auto* column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    split_ = new SidebarSplitView(sidebar_, detail, this);
    root->addWidget(split_, 1);
    toolbar_ = makeToolbar(detail, searchField_, segments_);
    column->addWidget(toolbar_);
    banner_ = makeOperationBanner(detail, bannerButton_);
    column->addWidget(banner_);
    // The panes do not exist yet. The handlers reach them through the members only when a signal
    // fires, so connecting this early is fine as long as nothing is emitted before the page is
    // built.
    connectSignals();

    // The pages lie on top of each other; only the selected one is shown.
    pageStack_ = new QWidget(detail);
    pageStack_->setObjectName("pages");
    auto* stack = new QGridLayout(pageStack_);
    stack->setContentsMargins(0, 0, 0, 0);
    column->addWidget(pageStack_, 1);
    // Only this page is built up front; refreshChrome makes the others when the navigation first
    // calls for them.
    pages_[MainTab::apps] = buildAppsPage(pageStack_);
    stack->addWidget(pages_[MainTab::apps], 0, 0);
    refreshChrome();
}

// The sidebar, the toolbar and the banner; each page connects its own.
void ContentView::connectSignals() {
    // The index is a position in primaryNavigationTabs(), so the sidebar's rows must keep that
    // order. An entry with a data tab selects the page and its sub-page together.
    connect(sidebar_, &MainSidebar::tabPressed, this, [this](int index) {
        const auto& tab = primaryNavigationTabs().at(static_cast<size_t>(index));
        if (tab.dataTab) selectDataDirsTab(*tab.dataTab);
        else selectTab(tab.tab);
    });
    connect(sidebar_, &MainSidebar::tasksPressed, this, [this] { selectTab(MainTab::tasks); });
    connect(sidebar_, &MainSidebar::settingsPressed, this, [this] { selectTab(MainTab::settings); });
    connect(sidebar_, &MainSidebar::chooseFolderPressed, this, [this] { openPanelForExternalDrive(); });
    // The image's library folder is the target as it stands; a plain folder is chosen as any other.
    connect(sidebar_, &MainSidebar::imageReady, this,
            [this](const QString& library) { setExternalDrivePath(library.toStdString()); });
    connect(sidebar_, &MainSidebar::useDirectoryPressed, this,
            [this](const QString& folder) { lists_->chooseExternalFolder(folder.toStdString()); });
    connect(sidebar_, &MainSidebar::appearancePressed, this, [this] {
        // Stores and applies the next appearance.
        const std::string next = appearance_switch::next(
            services_.defaults ? services_.defaults->string(main_window_keys::appearance).value_or("system") : "system");
        // Stored before refreshChrome, which reads the setting back for the sidebar.
        if (services_.defaults) services_.defaults->set(main_window_keys::appearance, next);
        if (services_.applyAppearance) services_.applyAppearance(next);
        refreshChrome();
    });
    connect(searchField_, &ToolbarSearchField::textEdited, this,
            [this](const QString& text) { lists_->setSearchText(text.toStdString()); });
    // The down key enters the local list, or the external one when the local list cannot take the
    // focus.
    connect(searchField_, &ToolbarSearchField::downPressed, this, [this] {
        if (!localPane_->focusList()) externalPane_->focusList();
    });
    // The filter's numeric value serves as the segment's index, so the enum, connectionFilters and
    // the buttons must share one order; a value beyond the last button makes at() throw.
    for (auto filter : connectionFilters)
        connect(segments_.at(static_cast<size_t>(filter)), &QPushButton::clicked, this, [this, filter] {
            lists_->setConnectionFilter(filter);
            // A click on the checked segment would uncheck it: the filter stays, and so does its mark.
            for (size_t i = 0; i < segments_.size(); ++i) segments_[i]->setChecked(connectionFilters[i] == filter);
        });
    connect(bannerButton_, &QPushButton::clicked, this, [this] {
        navigation_.showOperationPage();
        refreshChrome();
    });
}

QWidget* ContentView::buildAppsPage(QWidget* parent) {
    // The standing offer of each list; makeRowMenu copies these flags and decides the view-task
    // entry anew for each row.
    AppRowCallbacks localCallbacks{true, true, true, true, true, false};
    AppRowCallbacks externalCallbacks{true, true, false, false, true, false};
    auto* page = new QWidget(parent);
    page->setObjectName("appsPage");
    auto* pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(10, 2, 10, 10);
    auto* splitter = new QSplitter(Qt::Horizontal, page);
    splitter->setChildrenCollapsible(false);
    localPane_ = new AppListPane("localPane", true, localCallbacks, splitter);
    externalPane_ = new AppListPane("externalPane", false, externalCallbacks, splitter);
    splitter->addWidget(localPane_);
    splitter->addWidget(externalPane_);
    // The second size is the remainder, not another half, so an odd width loses no pixel: 1001
    // gives 500 and 501.
    split_direction::resetOnDirectionChange(splitter, [splitter] {
        const int half = splitter->width() / 2;
        return QList<int>{half, splitter->width() - half};
    });
    pageColumn->addWidget(splitter, 1);

    // Both panes get the same wiring; the captured side is what tells the handlers apart. Rows are
    // passed by id and looked up again when the signal is handled, because a scan may have
    // replaced the list since the row was drawn, and a row that is gone is ignored.
    for (auto [pane, side] : {std::pair{localPane_, Side::local}, std::pair{externalPane_, Side::external}}) {
        connect(pane, &AppListPane::sortingRequested, this, [this, side](AppListSort sort) { lists_->setSorting(side, sort); });
        connect(pane, &AppListPane::selectionEdited, this,
                [this, side](const std::set<std::string>& ids) { lists_->setSelection(side, ids); });
        // Refreshing one pane scans that side only: for the local pane the call is scan(true,
        // false, true).
        connect(pane, &AppListPane::refreshRequested, this,
                [this, side] { lists_->scan(side == Side::local, side == Side::external, true); });
        connect(pane, &AppListPane::rowActionsRequested, this, [this, side](const QString& id, const QPoint& at) {
            // Null when the row has vanished. popup returns at once, so the menu has to delete
            // itself when it closes.
            QMenu* menu = makeRowMenu(side, id.toStdString(), this);
            if (!menu) return;
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(at);
        });
        connect(pane, &AppListPane::repairSignatureRequested, this, [this, side](const QString& id) {
            if (const AppItem* app = lists_->row(side, id.toStdString())) openSignatureRepair(*app);
        });
        connect(pane, &AppListPane::viewTaskRequested, this, [this, side](const QString& id) {
            if (const AppItem* app = lists_->row(side, id.toStdString()))
                if (auto job = moveFlow_->claimingJob(*app)) openJobDetail(services_.taskCenter, job->id);
        });
        connect(pane->delegate(), &AppRowDelegate::badgeExplanationRequested, this,
                [this](const QString&, const QString& message, const QRect& anchor) {
                    auto* popover = new BadgePopover(message, this);
                    popover->showBelow(anchor);
                });
    }
    connect(localPane_, &AppListPane::footerPressed, this, [this](int) { moveFlow_->moveOutSelection(); });
    // The index follows the order in which render passes the footer buttons: 0 moves back, the
    // other one links in. Reordering them there means changing this too.
    connect(externalPane_, &AppListPane::footerPressed, this, [this](int index) {
        if (index == 0) moveFlow_->performBatchMoveBack();
        else moveFlow_->performLinkIn();
    });
    connect(externalPane_, &AppListPane::chooseFolderRequested, this, [this] { openPanelForExternalDrive(); });
    // The same header button has a different meaning in each pane: here it adds a folder to scan,
    // in the external pane it opens the search exclusion.
    connect(localPane_, &AppListPane::actionRequested, this, [this] {
        if (auto chosen = chooseFolder(textKey("选择要额外扫描的应用目录"))) lists_->addScanFolder(*chosen);
    });
    connect(externalPane_, &AppListPane::actionRequested, this, &ContentView::presentSearchExclusion);
    connect(localPane_, &AppListPane::scanSourceRemoveRequested, this,
            [this](const QString& path) { lists_->removeScanFolder(path.toStdString()); });
    connect(localPane_, &AppListPane::showAllRequested, this, [this] { lists_->setLocalAppFilter(LocalAppFilter::all); });
    return page;
}

// A snapshot of bare pointers that stay owned by the window. The overlays, their card and the
// sheets opened on demand are null until first shown, and a page can be replaced, so callers
// should ask again and not keep the result.
ContentView::Parts ContentView::parts() const {
    Parts p;
    p.sidebar = sidebar_;
    p.splitView = split_;
    p.pageToolbar = toolbar_;
    p.searchField = searchField_;
    p.connectionSegments = segments_;
    p.operationBanner = banner_;
    p.operationBannerButton = bannerButton_;
    p.pages = pages_;
    p.localPane = localPane_;
    p.externalPane = externalPane_;
    p.progressOverlay = progressOverlay_;
    p.progressCard = progressCard_;
    p.detailOverlay = detailOverlay_;
    p.questionSheet = sheetHost_.get();
    p.promptSheet = sheets_.get();
    p.guidanceSheet = guidanceSheet_.get();
    p.updatePresentation = updatePresentation_;
    p.searchExclusionSheet = qobject_cast<SearchExclusionSheet*>(searchExclusionSheet_.data());
    p.repairSheet = repairSheet_;
    return p;
}

// Joins a burst of changes into one render: three calls before the event loop runs again queue a
// single pass. The flag is cleared before render, so a change signalled during the pass queues
// another one.
void ContentView::scheduleRender() {
    if (renderScheduled_) return;
    renderScheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] {
            renderScheduled_ = false;
            render();
        },
        Qt::QueuedConnection);
}

void ContentView::render() {
    AppsPageRenderKey key = lists_->renderKey();
    // Sent even when the panes stay as they are, because other pages may depend on input that is
    // not in this key. panesRebuilt at the end is sent only after a real rebuild.
    emit pageInputsChanged();
    if (lastKey_ && *lastKey_ == key) return;
    // The local key is moved from here on and must not be read again; the code below uses
    // lastKey_.
    lastKey_ = std::move(key);
    ++paneRebuilds_;
    refreshChrome();
    const auto context = lists_->updateContext();
    // Covers both panes as a whole; without an operation state nothing blocks them.
    const bool interactive = !(services_.operationState && services_.operationState->blocksInteraction());
    for (size_t i = 0; i < segments_.size(); ++i) segments_[i]->setChecked(connectionFilters[i] == state_.appConnectionFilter);
    // Written only when it differs: setText moves the cursor to the end and drops the undo
    // history, which would disturb the user while typing.
    if (searchField_->text().toStdString() != state_.searchText)
        searchField_->setText(QString::fromStdString(state_.searchText));

    // Makes the display rows of one side. A row whose id is still pending shows no status yet, and
    // all rows are disabled while that side's scanned list is empty, so what is shown before a
    // scan has delivered can be read but not acted on.
    auto entriesOf = [&](Side side, const std::vector<AppItem>& rows) {
        const auto& scanned = side == Side::local ? state_.localApps : state_.externalApps;
        const auto& pending = (side == Side::local ? state_.localScanState : state_.externalScanState).pendingIDs;
        std::vector<AppListEntry> entries;
        entries.reserve(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            AppListEntry e;
            e.id = rows[i].id();
            e.app = rows[i];
            e.index = static_cast<int>(i);
            e.showsStatus = !pending.count(e.id);
            e.enabled = !scanned.empty();
            // A job that claims the application puts its badge and id on the row, which is what
            // leads to the job's detail.
            if (auto job = moveFlow_->claimingJob(rows[i])) {
                e.activeTaskStatus = job->badgeStatus();
                e.activeJobID = job->id;
            }
            entries.push_back(std::move(e));
        }
        return entries;
    };

    // Local pane.
    auto localRows = state_.filteredLocalApps();
    AppListPane::Header localHeader;
    localHeader.title = textKey("Mac 本地应用");
    localHeader.subtitle = state_.localAppsSubtitle(services_.localAppsPath);
    localHeader.symbol = "desktopcomputer";
    localHeader.appCount = static_cast<int64_t>(localRows.size());
    localHeader.isRefreshing = state_.localScanState.isScanning;
    localHeader.hasAction = true;
    localPane_->setHeader(localHeader);
    localPane_->setScanSources(services_.localAppsPath, state_.customLocalScanPaths,
                               QString::fromStdString(state_.localAppsSubtitle(services_.localAppsPath)));
    localPane_->setSorting(state_.localAppSort);
    localPane_->setBanner(state_.localAppFilter == LocalAppFilter::signatureReplaced);
    localPane_->setUpdateContext(context);
    localPane_->setEntries(entriesOf(Side::local, localRows), state_.selectedLocalApps);
    // The scanning text appears only while nothing at all has been found. With 12 scanned
    // applications and a filter that matches none, the pane says that nothing matches, even if
    // another scan is running.
    if (!localRows.empty()) localPane_->setBody(AppListPane::Body::list);
    else if (!state_.localScanState.isScanning || !state_.localApps.empty())
        localPane_->setBody(AppListPane::Body::emptyState, "doc.text.magnifyingglass", "未找到匹配应用");
    else localPane_->setBody(AppListPane::Body::emptyState, "magnifyingglass", "正在扫描...");
    // Taken once for both panes, so the three footer buttons are judged by the same selection and
    // state.
    auto in = moveFlow_->moveInputs();
    localPane_->setFooter({{move_actions::moveButtonTitle(in).text(), "arrow.right", move_actions::canMoveOut(in), true}});

    // External pane.
    auto externalRows = state_.filteredExternalApps();
    AppListPane::Header externalHeader;
    externalHeader.title = textKey("外部应用库");
    externalHeader.subtitle = state_.externalDrivePath ? *state_.externalDrivePath : localized("未选择");
    externalHeader.symbol = "externaldrive.fill";
    externalHeader.appCount = static_cast<int64_t>(externalRows.size());
    externalHeader.sizeSummary = AppListDisplaySizeSummary::make(externalRows).headerText();
    externalHeader.isRefreshing = state_.externalScanState.isScanning;
    // The search-exclusion sheet is offered while an external folder is chosen.
    externalHeader.hasAction = state_.externalDrivePath.has_value();
    externalHeader.actionTitle = textKey("排除索引");
    externalHeader.actionTooltip = textKey("排除外盘应用索引");
    externalPane_->setHeader(externalHeader);
    externalPane_->setSorting(state_.externalAppSort);
    externalPane_->setUpdateContext(context);
    externalPane_->setEntries(entriesOf(Side::external, externalRows), state_.selectedExternalApps);
    // The first case that holds wins, so the order is the rule. An absent drive is announced only
    // when there are no rows; remaining rows are still listed. An interrupted move is named ahead
    // of scanning, but only with an empty search text, since a search without hits has its own
    // message. The last case is left for a chosen folder that has no applications, is not being
    // scanned and is not being searched.
    if (!state_.externalDrivePath) externalPane_->setBody(AppListPane::Body::folderPrompt);
    else if (lastKey_ && lastKey_->externalDriveAway && externalRows.empty())
        externalPane_->setBody(AppListPane::Body::emptyState, "externaldrive.badge.exclamationmark",
                               "外部存储未连接。\n重新连接后，这里会再次列出其中的应用，中断的迁移也会自动完成或撤销，并在此告诉你结果。");
    else if (!externalRows.empty()) externalPane_->setBody(AppListPane::Body::list);
    else if (lastKey_ && lastKey_->settlesInterruptedAppMove() && state_.searchText.empty())
        externalPane_->setBody(AppListPane::Body::emptyState, "arrow.triangle.2.circlepath", "正在处理上次未完成的应用迁移…");
    else if (state_.externalScanState.isScanning && state_.externalApps.empty())
        externalPane_->setBody(AppListPane::Body::emptyState, "magnifyingglass", "正在扫描...");
    else if (!state_.externalApps.empty() || !state_.searchText.empty())
        externalPane_->setBody(AppListPane::Body::emptyState, "doc.text.magnifyingglass", "未找到匹配应用");
    else externalPane_->setBody(AppListPane::Body::emptyState, "folder", "空文件夹");
    externalPane_->setFooter({{move_actions::moveBackButtonTitle(in).text(), "arrow.turn.up.left",
                               move_actions::canMoveBack(in), false},
                              {move_actions::linkButtonTitle(in).text(), "link", move_actions::canLinkIn(in), true}});
    // Set after the contents, for the whole pane and on top of each row's own enabled state.
    localPane_->setInteractive(interactive);
    externalPane_->setInteractive(interactive);
    emit panesRebuilt();
}

// Start-up, scans and monitoring.

void ContentView::appear() {
    // From here the window becomes live in a fixed order: permissions, saved folder, cached lists,
    // monitors, then scans. The cached rows give the user something to look at before the first
    // scan ends, and the monitors already run when that scan starts.
    prompts_->refreshReadiness();
    prompts_->checkLegacyPermissionsOnce();
    state_.isVisible = true;
    // The timer is made on the first appearance and only restarted on later ones, so there is
    // never a second one. While the window is shown it starts a maintenance pass every 60 seconds.
    if (!maintenanceRetry_) {
        maintenanceRetry_ = new QTimer(this);
        maintenanceRetry_->setInterval(std::chrono::seconds(60));
        connect(maintenanceRetry_, &QTimer::timeout, this, [this] { watch_->remount("retry"); });
    }
    maintenanceRetry_->start();
    if (services_.defaults) {
        auto saved = MainWindowState::storedExternalDrive(*services_.defaults);
        // A saved folder that no longer exists (a detached drive) is kept:
        // its list shows from the cache, the rescan finds it gone and the
        // pane says the drive is away, and the drive's return brings its
        // list and the settling of an interrupted move without the user
        // choosing the folder again, as when the drive is pulled while the
        // window is open.
        state_.externalDrivePath = saved;
        // The sidebar shows the saved folder at once, without waiting for a scan.
        refreshChrome();
        // The check only chooses what is logged and whether the readme files are brought up to
        // date, which needs a folder that is there; the path itself is kept either way.
        if (saved && path_entry::isFolder(*saved)) {
            AppLogger::shared().logContext("恢复已保存的外部路径", {{"path", *saved}, {"is_directory", "true"}}, LogLevel::info);
            LaunchBanner::shared().logExternalDriveInfo(*saved);
            lists_->keepReadmesCurrent(*saved);
        } else if (saved) {
            AppLogger::shared().logContext("已保存的外部路径当前不可用，保留待外置盘重新连接", {{"path", *saved}}, LogLevel::warn);
        }
    }
    AppLogger::shared().log("主界面已出现，开始初始化扫描与监控", LogLevel::info);
    if (evaluatesGuidanceOnAppear_) prompts_->refreshGuidance();
    lists_->restoreCachedLists();
    if (services_.searchesReplacedSignatures) signatureFlow_->checkSignatureReplacedAppsOnLaunch(lists_->localFolders());
    watch_->start();
    // The look for a newer version runs on every appearance, busy or not.
    prompts_->checkForUpdate();
    if (lists_->scanOnAppear()) watch_->remount("launch");
}

// The counterpart of appear. isVisible goes first, so that the application becoming active no
// longer triggers the permission checks; then the retry timer, the monitors and the lists stop. A
// later appear starts them again.
void ContentView::disappear() {
    state_.isVisible = false;
    if (maintenanceRetry_) maintenanceRetry_->stop();
    watch_->stop();
    lists_->stop();
}

// The destructor waits for the window's own queue only. Work handed to the services' queue may
// outlive the window and must not hold a bare pointer to it.
void ContentView::runInBackground(std::function<void()> work) {
    (services_.background ? *services_.background : ownWork_).run(std::move(work));
}

void ContentView::onTaskCenterChanged() {
    // A job's detail asked for (a row's button, a notification): the card shows that job.
    const uint64_t requests = services_.taskCenter ? services_.taskCenter->detailRequestCount() : 0;
    // Requests are counted because the id alone would not show a repeated one: asking twice for
    // the same job raises the count twice, and a card the user has hidden is brought back.
    if (requests != detailRequests_) {
        detailRequests_ = requests;
        auto job = services_.taskCenter->detail();
        if (job && job->category == MigrationCategory::apps) moveProgress_->show(job->id);
    }
    // Work the program finishes by itself (a move interrupted by a pulled
    // drive, settled when it returns) is shown and reported like a move.
    if (services_.taskCenter)
        for (const auto& job : services_.taskCenter->jobs())
            if (job->observedKey && job->category == MigrationCategory::apps && seenJobs_.insert(job->id).second)
                moveProgress_->follow({job->id});
    // Must run before followTaskCenterRequests, which asks whether the card already shows the job;
    // the other way round, a move could get the detail overlay in addition to its card. Each
    // self-started job was handed to the card once: seenJobs_ accepts an id a single time, and
    // only after the job has its observed key.
    refreshMoveProgress();
    followTaskCenterRequests();
    refreshChrome();
    scheduleRender();
}

// What the caller set stays; the window fills in only the task center and operation state that
// were left empty.
TaskViewServices ContentView::taskViewServices() const {
    TaskViewServices t = services_.taskViews;
    if (!t.center) t.center = services_.taskCenter;
    if (!t.operationState) t.operationState = services_.operationState;
    return t;
}

void ContentView::followTaskCenterRequests() {
    MigrationTaskCenter* center = services_.taskCenter;
    if (!center) return;
    auto detail = center->detail();
    // A move the window's card shows has its presentation already: the card.
    if (detail && !moveProgress_->isHidden() && moveProgress_->follows(detail->id) &&
        !MigrationJob::isFinished(detail->status())) {
        // The request counts as answered. With `detail` cleared as well, the call below closes an
        // overlay that may still be open. A finished job does not get here and is shown in the
        // overlay.
        center->setDetailID(std::nullopt);
        detail = nullptr;
    }
    // Called with null too: that is how the overlay is closed.
    showDetailOverlay(detail);
    if (center->showsList()) {
        selectTab(MainTab::tasks);
        // The flag is a one-time request. Left set, it would pull the user back to the task list
        // at every change of a job.
        center->setShowsList(false);
    }
    if (auto recovery = center->recoveryJobID()) recoverJob(*recovery);
}

// Null closes the overlay. The dimmed layer is hidden and kept for the next time, while the detail
// inside it is thrown away, since it belongs to one job.
void ContentView::showDetailOverlay(const std::shared_ptr<MigrationJob>& job) {
    if (!job) {
        if (detailOverlay_) detailOverlay_->hide();
        if (taskDetail_) {
            taskDetail_->deleteLater();
            taskDetail_ = nullptr;
        }
        return;
    }
    if (!detailOverlay_) {
        detailOverlay_ = new QWidget(this);
        detailOverlay_->setObjectName("detailOverlay");
        detailOverlay_->setAttribute(Qt::WA_StyledBackground, true);
        detailOverlay_->setStyleSheet(QStringLiteral("#detailOverlay { background: %1; }")
                                          .arg(sheet_frame::dimColor().name(QColor::HexArgb)));
        new QGridLayout(detailOverlay_);
        // A click on the dimmed area closes the detail; the job goes on.
        detailOverlay_->installEventFilter(this);
    }
    // This runs at every change of the task center, so the widget is replaced only for a different
    // job; otherwise each bit of progress would swap it while the user is working in it.
    if (!taskDetail_ || taskDetail_->job() != job) {
        if (taskDetail_) taskDetail_->deleteLater();
        taskDetail_ = new MigrationTaskDetail(job, taskViewServices(), detailOverlay_);
        static_cast<QGridLayout*>(detailOverlay_->layout())->addWidget(taskDetail_, 0, 0, Qt::AlignCenter);
    }
    // The overlay lies above the window's layout, which does not size it; resizeEvent repeats this
    // when the window changes.
    detailOverlay_->setGeometry(rect());
    detailOverlay_->show();
    detailOverlay_->raise();
    taskDetail_->setFocus();
}

bool ContentView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == detailOverlay_ && event->type() == QEvent::MouseButtonRelease && services_.taskCenter) {
        // Only the request is withdrawn here. The overlay itself disappears when
        // followTaskCenterRequests next finds no detail.
        services_.taskCenter->setDetailID(std::nullopt);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ContentView::recoverJob(const std::string& id) {
    MigrationTaskCenter* center = services_.taskCenter;
    auto job = center->job(id);
    // A request for a job that is gone changes nothing, not even the request.
    if (!job) return;
    // All three requests are cleared before the pages change, so the next notification neither
    // reopens the detail nor runs the recovery a second time.
    center->setDetailID(std::nullopt);
    center->setShowsList(false);
    center->setRecoveryJobID(std::nullopt);
    // Leads to the page the job was started from; for the two kinds of data folders the sub-page
    // is chosen first, then the page.
    switch (job->category) {
        case MigrationCategory::apps: selectTab(MainTab::apps); break;
        case MigrationCategory::appData:
            selectDataDirsTab(DataDirsTab::appDirs);
            selectTab(MainTab::dataDirs);
            break;
        case MigrationCategory::tools:
            selectDataDirsTab(DataDirsTab::toolDirs);
            selectTab(MainTab::dataDirs);
            break;
        case MigrationCategory::directories: selectTab(MainTab::customDirs); break;
    }
    // After the page switch has been applied.
    QPointer<ContentView> self(this);
    // The captured shared pointer keeps the job alive until the queued call runs, and its recovery
    // action is fetched only then.
    QMetaObject::invokeMethod(
        this,
        [self, job] {
            if (!self) return;
            if (auto action = job->recoveryAction()) action();
        },
        Qt::QueuedConnection);
}

// Decides what the shared card shows for moves, in this order: the values of a running move, else
// a result the user has not dismissed, else nothing. It is called by the timer, by task center
// changes and by the card's own buttons.
void ContentView::refreshMoveProgress() {
    // A card shown for other work (a Dock repair) is left to it.
    if (progressOverlay_ && !progressOverlay_->isHidden() && !cardShowsMoves_) return;
    // A result is handed over once, so it is kept in moveResult_ until the user closes the card; a
    // newer one replaces it.
    if (auto result = moveProgress_->takeResult()) moveResult_ = std::move(result);
    // Polling goes on while a result is waiting, not only while a move runs, so a result that
    // arrives during a Dock repair is still shown once that card has gone.
    if (moveProgress_->isFollowing() || moveResult_) moveProgressTimer_->start();
    else moveProgressTimer_->stop();
    // A result waits until no move has values to show. If one of two moves ends, the card stays
    // with the running one and the result follows.
    if (moveResult_ && !moveProgress_->values()) {
        ProgressOverlayValues ended;
        ended.title = localized(moveResult_->title);
        ended.result = moveResult_->message;
        cardShowsMoves_ = true;
        QPointer<ContentView> self(this);
        // An ended move has nothing to cancel. Closing the card drops the result and comes back
        // here, where, with nothing else to show, the last branch hides the card.
        setProgress(ended, {}, [self] {
            if (!self) return;
            self->moveResult_.reset();
            self->refreshMoveProgress();
        });
        return;
    }
    if (auto values = moveProgress_->values()) {
        cardShowsMoves_ = true;
        QPointer<ContentView> self(this);
        std::function<void()> cancel;
        // Left empty when the move cannot be cancelled now; decided again at each refresh, so the
        // choice follows the state of the move.
        if (moveProgress_->canCancelShown())
            cancel = [self] {
                if (self) self->moveProgress_->cancelShown();
            };
        setProgress(*values, std::move(cancel),
                    [self] {
                        if (!self) return;
                        self->moveProgress_->hide();
                        self->refreshMoveProgress();
                    });
        return;
    }
    // Only a card put up by this method is taken down, and only once.
    if (cardShowsMoves_) {
        cardShowsMoves_ = false;
        setProgress(std::nullopt);
    }
}

// Pages and navigation.

void ContentView::selectTab(MainTab tab) {
    if (!offersPage(services_, tab)) return;
    navigation_.select(tab);
    refreshChrome();
}

void ContentView::selectDataDirsTab(DataDirsTab tab) {
    if (!offersPage(services_, MainTab::dataDirs)) return;
    navigation_.selectDataDirs(tab);
    refreshChrome();
}

// Brings the sidebar, toolbar, banner and page stack in line with the current state. It can be
// called at any time and as often as wanted, since it recomputes everything from the members and
// keeps no history; before buildInterface has made the sidebar it does nothing.
void ContentView::refreshChrome() {
    if (!sidebar_) return;
    const bool blocks = services_.operationState && services_.operationState->blocksInteraction();
    MainSidebar::Inputs in;
    in.navigation = navigation_;
    for (auto tab : {MainTab::apps, MainTab::dataDirs, MainTab::customDirs, MainTab::tasks, MainTab::settings})
        if (offersPage(services_, tab)) in.availablePages.insert(tab);
    if (services_.taskCenter) {
        in.unfinishedJobs = services_.taskCenter->unfinishedCount();
        in.jobsNeedAttention = services_.taskCenter->hasAttention();
    }
    in.externalDrivePath = state_.externalDrivePath;
    if (services_.operationState) in.recordsRevision = services_.operationState->recordsRevision();
    in.appearance = services_.defaults ? services_.defaults->string(main_window_keys::appearance).value_or("system")
                                       : "system";
    if (services_.permissionReadiness) {
        in.readinessLevel = services_.permissionReadiness->level();
        in.attentionText = services_.permissionReadiness->attentionText();
    }
    in.blocksInteraction = blocks;
    sidebar_->update(in);

    // The applications page brings its own bar; the other pages bring theirs with them.
    toolbar_->setVisible(navigation_.mainTab == MainTab::apps);
    toolbar_->setEnabled(!blocks);
    banner_->setVisible(navigation_.showsOperationBanner(blocks));

    auto* stack = static_cast<QGridLayout*>(pageStack_->layout());
    for (auto& [tab, make] : services_.pages) {
        // Compares what the navigation wants with what is built and makes or removes the
        // difference. The loop runs over the makers, so erasing from pages_ does not disturb it.
        const bool present = navigation_.pageIsPresent(tab);
        auto found = pages_.find(tab);
        QWidget* built = found == pages_.end() ? nullptr : found->second;
        if (present && !built) {
            built = make(*this, pageStack_);
            built->setObjectName(built->objectName().isEmpty() ? QStringLiteral("page") : built->objectName());
            pages_[tab] = built;
            stack->addWidget(built, 0, 0);
        } else if (!present && built) {
            // The task list and the settings are made anew each time they are selected.
            pages_.erase(tab);
            // Hidden at once but deleted later: the page was given this window and may itself have
            // asked for the switch, in which case its handler is still on the call stack.
            built->hide();
            built->deleteLater();
        }
    }
    // Every built page is told whether it is the current one, not just the two that change. A
    // blocking operation also disables the custom folders page here; the application panes are
    // handled in render.
    for (auto& [tab, widget] : pages_) {
        AppPageVisibility::setActive(widget, tab == navigation_.mainTab);
        if (tab == MainTab::customDirs) widget->setEnabled(!blocks);
    }
    emit pageInputsChanged();
}

void ContentView::onOperationStateChanged() {
    if (!services_.operationState) return;
    // The new values are compared with the remembered ones and then replace them. The lists need
    // both the old and the new busy state to recognise the moment an operation ends, hence the
    // copy in `wasBusy` before it is overwritten.
    const bool busy = services_.operationState->isBusy();
    const uint64_t revision = services_.operationState->recordsRevision();
    const bool recordsChanged = revision != recordsRevision_;
    recordsRevision_ = revision;
    // Comes before refreshChrome, which hands the navigation to the sidebar and decides on the
    // banner from it.
    if (busy != wasBusy_) navigation_.busyChanged(busy);
    const bool wasBusy = wasBusy_;
    wasBusy_ = busy;
    refreshChrome();
    // Changed records may move an application into the library image or out
    // of it, which decides what the agents are installed for.
    if (recordsChanged && services_.agentSelectionChanged) services_.agentSelectionChanged();
    // The last argument keeps the lists from scanning a folder on a drive that is being ejected or
    // paused.
    lists_->operationStateChanged(busy, wasBusy, recordsChanged, watch_->listWatch().leavesExternalAlone());
    scheduleRender();
}

// The external folder.

void ContentView::setExternalDrivePath(const std::optional<std::string>& url) { lists_->setExternalFolder(url); }

std::optional<std::string> ContentView::chooseFolder(const std::string& message) {
    // A chooser supplied by the services replaces the panel entirely, and its answer is passed on
    // unchecked.
    if (services_.chooseFolder) return services_.chooseFolder(message);
    // An empty message stands for the choice of the external library: the panel then has the
    // general title and opens at /Volumes. With a message the start folder is left to the system.
    // No result means that the user cancelled.
    QFileDialog panel(this, contentText(message.empty() ? "选择文件夹" : message),
                      message.empty() ? QStringLiteral("/Volumes") : QString());
    panel.setFileMode(QFileDialog::Directory);
    panel.setOption(QFileDialog::ShowDirsOnly, true);
    panel.setLabelText(QFileDialog::Accept, contentText("选择文件夹"));
    prepareFolderPanel(panel);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return std::nullopt;
    return panel.selectedFiles().first().toStdString();
}

std::optional<std::string> ContentView::openPanelForExternalDrive() {
    AppLogger::shared().logContext("打开外部路径选择面板", {}, LogLevel::info);
    auto chosen = chooseFolder({});
    if (!chosen) {
        AppLogger::shared().logContext("用户取消选择外部路径", {}, LogLevel::trace);
        return std::nullopt;
    }
    // A file or a vanished path chosen by typing its name cannot hold applications.
    if (!path_entry::isFolder(*chosen)) {
        showError("错误", localizedFormat("「%@」不是文件夹", {*chosen}));
        return std::nullopt;
    }
    // Reached only with an existing folder; the chosen path is also returned, while both earlier
    // exits return nothing and leave the current folder as it was.
    lists_->chooseExternalFolder(*chosen);
    return chosen;
}

// Row menu.

QMenu* ContentView::makeRowMenu(Side side, const std::string& id, QWidget* parent) {
    // The menu is built for the row as it is now. Null tells the caller that the row has gone and
    // there is nothing to pop up.
    const AppItem* found = lists_->row(side, id);
    if (!found) return nullptr;
    // A copy, because a scan may replace the rows while the menu is open; the actions below
    // capture this copy, not the pointer into the list.
    AppItem app = *found;
    auto* pane = side == Side::local ? localPane_ : externalPane_;
    AppRowCallbacks callbacks = pane->delegate()->callbacks();
    auto job = moveFlow_->claimingJob(app);
    // Offered only while a job claims the application. The action keeps the job's id, and a job
    // that has gone by the time of the click opens nothing.
    callbacks.onViewTask = job != nullptr;
    auto* menu = new QMenu(parent);
    menu->setObjectName("rowMenu");
    for (const auto& item : appRowMenuItems(app, callbacks, pane->delegate()->showDeleteLinkButton())) {
        if (item.dividerBefore) menu->addSeparator();
        QAction* action = menu->addAction(contentText(item.title));
        action->setEnabled(item.enabled);
        // The action's code travels with the entry, so it can be recognised without reading its
        // translated title.
        action->setData(static_cast<int>(item.action));
        switch (item.action) {
            case AppRowMenuItem::Action::revealInFinder:
                connect(action, &QAction::triggered, this, [path = app.path] { revealInFileViewer({path}); });
                break;
            case AppRowMenuItem::Action::viewTask:
                connect(action, &QAction::triggered, this, [this, jobID = job ? job->id : std::string()] {
                    openJobDetail(services_.taskCenter, jobID);
                });
                break;
            case AppRowMenuItem::Action::moveOutWholeSymlink:
                connect(action, &QAction::triggered, this, [this, app] { moveFlow_->performMoveOutWholeSymlink(app); });
                break;
            case AppRowMenuItem::Action::repairDock:
                connect(action, &QAction::triggered, this, [this, app] { rowActions_->repairDockShortcuts(app); });
                break;
            case AppRowMenuItem::Action::resign:
                connect(action, &QAction::triggered, this, [this, app] { performSingleResign(app); });
                break;
            case AppRowMenuItem::Action::restoreSignature:
                connect(action, &QAction::triggered, this, [this, app] { performRestoreSignature(app); });
                break;
            case AppRowMenuItem::Action::repairSignature:
                connect(action, &QAction::triggered, this, [this, app] { openSignatureRepair(app); });
                break;
            case AppRowMenuItem::Action::deleteLink:
                connect(action, &QAction::triggered, this, [this, app] { rowActions_->confirmAndDeleteLink(app); });
                break;
            default: break;
        }
    }
    return menu;
}

// Shows, updates or, without values, hides the one progress card. Each call replaces the values
// and both actions, so no closure of earlier work stays on the card; the caller has to pass the
// actions again with every update.
void ContentView::setProgress(std::optional<ProgressOverlayValues> values, std::function<void()> onCancel,
                              std::function<void()> onHide) {
    if (!values) {
        if (progressOverlay_ && !progressOverlay_->isHidden()) {
            progressOverlay_->hide();
            // The keyboard goes back where it was before the card came.
            if (focusBeforeProgress_ && focusBeforeProgress_->isVisible() && focusBeforeProgress_->isEnabled())
                focusBeforeProgress_->setFocus(Qt::OtherFocusReason);
        }
        // Forgotten even when the card was not shown, so that a later card never returns the
        // keyboard to a widget from an earlier occasion.
        focusBeforeProgress_ = nullptr;
        return;
    }
    if (!progressOverlay_) {
        // Dims the whole window and takes every click until the work ends.
        progressOverlay_ = new QWidget(this);
        progressOverlay_->setObjectName("progressOverlay");
        progressOverlay_->setAttribute(Qt::WA_StyledBackground, true);
        progressOverlay_->setStyleSheet(QStringLiteral("#progressOverlay { background: %1; }")
                                            .arg(sheet_frame::dimColor().name(QColor::HexArgb)));
        auto* center = new QGridLayout(progressOverlay_);
        progressCard_ = new ProgressOverlay(*values, progressOverlay_);
        center->addWidget(progressCard_, 0, 0, Qt::AlignCenter);
    }
    // The overlay is built once and reused, so values and actions are set here on every call, the
    // first included.
    progressCard_->setValues(*values);
    progressCard_->setActions(std::move(onCancel), std::move(onHide));
    progressOverlay_->setGeometry(rect());
    // Remembered only on the step from hidden to shown. During an update the card itself has the
    // focus, and storing that would lose the widget to return to. A focus outside this window is
    // not taken note of.
    if (progressOverlay_->isHidden()) {
        QWidget* focused = QApplication::focusWidget();
        focusBeforeProgress_ = focused && isAncestorOf(focused) ? focused : nullptr;
    }
    progressOverlay_->show();
    progressOverlay_->raise();
    // Clicks are caught by the overlay; taking the focus keeps the keyboard away from the dimmed
    // widgets too.
    progressCard_->takeFocus();
}

void ContentView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Both overlays cover the window without being part of its layout, so they have to follow its
    // size by hand. They are null until first needed.
    if (progressOverlay_) progressOverlay_->setGeometry(rect());
    if (detailOverlay_) detailOverlay_->setGeometry(rect());
}

// The title is a source text that is translated here, while the message must arrive already
// translated and is shown as it is. The log keeps the untranslated title.
void ContentView::showError(const std::string& title, const std::string& message) {
    AppLogger::shared().logContext("向用户展示错误", {{"title", title}, {"message", message}}, LogLevel::info);
    if (services_.alert) {
        services_.alert(localized(title), message);
        return;
    }
    // open does not block, so the caller goes on while the box is up, and the box deletes itself
    // when closed.
    auto* box = new QMessageBox(QMessageBox::Warning, contentText(title), QString::fromStdString(message), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace moorwick
