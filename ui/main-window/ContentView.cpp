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

}  // namespace

ContentView::ContentView(ContentViewServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    setObjectName("ContentView");
    if (services_.defaults) state_.loadSettings(*services_.defaults);
    if (services_.operationState) {
        recordsRevision_ = services_.operationState->recordsRevision();
        wasBusy_ = services_.operationState->isBusy();
        navigation_.busyChanged(wasBusy_);
    }
    QPointer<ContentView> self(this);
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
        detailRequests_ = services_.taskCenter->detailRequestCount();
        for (const auto& job : services_.taskCenter->jobs()) seenJobs_.insert(job->id);
    }
    if (services_.taskCenter) taskObserver_ = services_.taskCenter->addObserver(toInterface(&ContentView::onTaskCenterChanged));
    if (services_.operationState)
        operationObserver_ = services_.operationState->addObserver(toInterface(&ContentView::onOperationStateChanged));
    if (services_.permissionReadiness)
        readinessObserver_ = services_.permissionReadiness->addObserver(toInterface(&ContentView::refreshChrome));

    AppListScanPipeline::Listener listener;
    listener.preview = [this](Side s, const AppListScanState::Request& r, std::vector<AppItem> rows) { onPreview(s, r, std::move(rows)); };
    listener.rows = [this](Side s, const AppListScanState::Request& r, std::vector<AppItem> rows) { onRows(s, r, std::move(rows)); };
    listener.sizes = [this](Side s, const AppListScanState::Request& r, std::map<std::string, AppSizeCacheStore::Entry> sizes) {
        onSizes(s, r, std::move(sizes));
    };
    listener.finished = [this](Side s, const AppListScanState::Request& r, std::optional<std::string> failure) {
        onScanFinished(s, r, std::move(failure));
    };
    listener.inspections = [this](AppScanner::UpdateInspections updates) { inspections_ = std::move(updates); };
    listener.cachedUpdates = [this](Side s, const AppListScanState::Request& r, std::map<std::string, AppItem> rows) {
        onCachedUpdates(s, r, std::move(rows));
    };
    pipeline_ = std::make_unique<AppListScanPipeline>(
        [self](std::function<void()> work) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [self, work = std::move(work)] { if (self) work(); },
                Qt::QueuedConnection);
        },
        std::move(listener));
    if (services_.runningApplications) pipeline_->runningApplications = services_.runningApplications;
    pipeline_->signatureBackups = services_.signatureBackups;
    {
        // The local scan keeps the portal records, the stubs and the casks in
        // step with what it found, off the interface thread and never while
        // an operation runs.
        AppListScanPipeline::LocalUpkeep upkeep;
        AppOperationState* operations = services_.operationState;
        auto options = services_.relocationOptions;
        const AppSearchRecordStore* records = &searchRecords();
        upkeep.mayProceed = [operations] { return !operations || !operations->isBusy(); };
        upkeep.refreshEntries = [options, records](const std::string& path, uint64_t generation) {
            const AppMigrationService service = options ? AppMigrationService(options()) : AppMigrationService();
            AppPortalMaintenance::refreshEntries(path, generation, false, *records, &service);
        };
        upkeep.reconcileHomebrew = [options, records](uint64_t generation) {
            const AppMigrationService service = options ? AppMigrationService(options()) : AppMigrationService();
            return service.reconcileHomebrew(*records, generation);
        };
        upkeep.reconcileLocalPresence = [records] { records->reconcileLocalPresence(); };
        pipeline_->upkeep = std::move(upkeep);
    }

    MoveFlow::Host moves;
    moves.state = &state_;
    moves.taskCenter = services_.taskCenter;
    moves.defaults = services_.defaults;
    moves.relocationOptions = services_.relocationOptions;
    moves.localAppsPath = services_.localAppsPath;
    const auto post = [self](std::function<void()> work) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, work = std::move(work)] { if (self) work(); }, Qt::QueuedConnection);
    };
    moves.post = post;
    moves.changed = [this] {
        presentSheets();
        scheduleRender();
    };
    moves.showError = [this](const std::string& title, const std::string& message) { showError(title, message); };
    moves.openJobDetail = [this](const std::string& id) { openJobDetail(id); };
    moves.openPermissionSettings = services_.openPermissionSettings;
    moves.submitted = [this](const std::vector<std::string>& ids) {
        moveProgress_->follow(ids);
        refreshMoveProgress();
    };
    moves.recordTransfer = transferRecorder();
    moves.transferred = [this](const AppListTransfer& transfer) { recordCompletedTransfer(transfer); };
    moves.jobEnded = [this](const std::string&) { refreshAfterTransferJob(); };
    moveFlow_ = std::make_unique<MoveFlow>(std::move(moves));
    makeSignatureFlow();
    moveProgress_ = std::make_unique<MoveProgress>(services_.taskCenter);
    moveProgressTimer_ = new QTimer(this);
    moveProgressTimer_->setInterval(250);
    connect(moveProgressTimer_, &QTimer::timeout, this, &ContentView::refreshMoveProgress);

    AppListWatch::Host watch;
    watch.isVisible = [this] { return state_.isVisible; };
    watch.externalFolder = [this] { return state_.externalDrivePath; };
    watch.isBusy = [this] { return services_.operationState && services_.operationState->isBusy(); };
    watch.mountedExternalVolumeRoot = services_.storage.mountedExternalVolumeRoot;
    watch.ejection = services_.storage.ejection;
    watch.externalMonitorsRunning = [this] { return !externalMonitors_.empty(); };
    watch.startExternalMonitors = [this] { startExternalMonitors(); };
    watch.stopExternalMonitors = [this] {
        AppLogger::shared().log("停止外部目录监控", LogLevel::trace);
        externalMonitors_.clear();
    };
    watch.cancelExternalScan = [this] {
        // A replaced scan may still be reading the drive: it is let go of too.
        pipeline_->waitForReplaced();
        if (!state_.externalScanState.isScanning) return;
        pipeline_->cancel();
        state_.localScanState.cancelInFlight();
        state_.externalScanState.cancelInFlight();
    };
    watch.restoreCachedListsAndOweRescan = [this] {
        prepareAppListSources(true, true);
        state_.needsAppRescan = true;
    };
    watch.rescanBoth = [this] {
        state_.needsAppRescan = false;
        scanAppLists(true, true, false);
    };
    watch.remount = [this](const std::string& trigger) { remountContainerVolumes(trigger); };
    watch.post = post;
    listWatch_ = std::make_unique<AppListWatch>(std::move(watch));

    buildInterface();
    sheetHost_ = std::make_unique<WarningSheetHost>(this);
    sheets_ = std::make_unique<WarningSheetHost>(this);
    guidanceSheet_ = std::make_unique<WarningSheetHost>(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &ContentView::onApplicationStateChanged);
    connect(&AppIconLoader::shared(), &AppIconLoader::iconReady, this, [this] {
        if (localPane_) localPane_->listView()->viewport()->update();
        if (externalPane_) externalPane_->listView()->viewport()->update();
    });
    render();
}

ContentView::~ContentView() {
    stopMonitoring();
    if (services_.taskCenter && taskObserver_) services_.taskCenter->removeObserver(taskObserver_);
    if (services_.operationState && operationObserver_) services_.operationState->removeObserver(operationObserver_);
    if (services_.permissionReadiness && readinessObserver_) services_.permissionReadiness->removeObserver(readinessObserver_);
    pipeline_.reset();  // cancels and waits for a running scan
    ownWork_.waitForAll();
}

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
    column->addWidget(buildToolbar(detail));
    column->addWidget(buildOperationBanner(detail));
    connectSignals();

    // The pages lie on top of each other; only the selected one is shown.
    pageStack_ = new QWidget(detail);
    pageStack_->setObjectName("pages");
    auto* stack = new QGridLayout(pageStack_);
    stack->setContentsMargins(0, 0, 0, 0);
    column->addWidget(pageStack_, 1);
    pages_[MainTab::apps] = buildAppsPage(pageStack_);
    stack->addWidget(pages_[MainTab::apps], 0, 0);
    refreshChrome();
}

// The page toolbar of the applications page: the search field and the connection filter.
QWidget* ContentView::buildToolbar(QWidget* detail) {
    toolbar_ = new QWidget(detail);
    toolbar_->setObjectName("toolbar");
    toolbar_->setFixedHeight(48);
    auto* bar = new QHBoxLayout(toolbar_);
    bar->setContentsMargins(10, 0, 10, 0);
    bar->setSpacing(12);
    searchField_ = new ToolbarSearchField(contentText("搜索应用 (本地 / 外部)..."), toolbar_);
    bar->addWidget(searchField_);
    bar->addStretch(1);
    auto* segments = new QHBoxLayout();
    segments->setSpacing(2);
    for (auto filter : connectionFilters) {
        auto* segment = new QPushButton(contentText(connectionFilterTitle(filter)), toolbar_);
        segment->setObjectName(QStringLiteral("segment%1").arg(static_cast<int>(filter)));
        segment->setCheckable(true);
        segment->setFlat(true);
        segment->setAutoDefault(false);
        segment->setFixedHeight(24);
        QFont f = segment->font();
        f.setPixelSize(12);
        f.setWeight(QFont::Medium);
        segment->setFont(f);
        segments->addWidget(segment);
        segments_.push_back(segment);
    }
    bar->addLayout(segments);
    return toolbar_;
}

// The banner that leads back to an operation started on another page.
QWidget* ContentView::buildOperationBanner(QWidget* detail) {
    banner_ = new QWidget(detail);
    banner_->setObjectName("operationBanner");
    auto* bannerOuter = new QHBoxLayout(banner_);
    bannerOuter->setContentsMargins(8, 8, 8, 0);
    auto* bannerBox = new QFrame(banner_);
    bannerBox->setObjectName("operationBannerBox");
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
    bannerButton_ = new QPushButton(contentText("查看进度"), bannerBox);
    bannerButton_->setObjectName("operationBannerButton");
    bannerButton_->setAutoDefault(false);
    bannerRow->addWidget(bannerButton_);
    bannerOuter->addWidget(bannerBox);
    return banner_;
}

// The sidebar, the toolbar and the banner; each page connects its own.
void ContentView::connectSignals() {
    connect(sidebar_, &MainSidebar::tabPressed, this, [this](int index) {
        const auto& tab = primaryNavigationTabs().at(static_cast<size_t>(index));
        if (tab.dataTab) selectDataDirsTab(*tab.dataTab);
        else selectTab(tab.tab);
    });
    connect(sidebar_, &MainSidebar::tasksPressed, this, [this] { selectTab(MainTab::tasks); });
    connect(sidebar_, &MainSidebar::settingsPressed, this, [this] { selectTab(MainTab::settings); });
    connect(sidebar_, &MainSidebar::chooseFolderPressed, this, &ContentView::openPanelForExternalDrive);
    // The image's library folder is the target as it stands; a plain folder is chosen as any other.
    connect(sidebar_, &MainSidebar::imageReady, this,
            [this](const QString& library) { setExternalDrivePath(library.toStdString()); });
    connect(sidebar_, &MainSidebar::useDirectoryPressed, this,
            [this](const QString& folder) { applyExternalDriveSelection(folder.toStdString()); });
    connect(sidebar_, &MainSidebar::appearancePressed, this, &ContentView::cycleAppearance);
    connect(searchField_, &ToolbarSearchField::textEdited, this,
            [this](const QString& text) { setSearchText(text.toStdString()); });
    connect(searchField_, &ToolbarSearchField::downPressed, this, [this] {
        if (!localPane_->focusList()) externalPane_->focusList();
    });
    for (auto filter : connectionFilters)
        connect(connectionSegment(filter), &QPushButton::clicked, this, [this, filter] { setConnectionFilter(filter); });
    connect(bannerButton_, &QPushButton::clicked, this, [this] {
        navigation_.showOperationPage();
        refreshChrome();
    });
}

QWidget* ContentView::buildAppsPage(QWidget* parent) {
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
    split_direction::resetOnDirectionChange(splitter, [splitter] {
        const int half = splitter->width() / 2;
        return QList<int>{half, splitter->width() - half};
    });
    pageColumn->addWidget(splitter, 1);

    for (auto [pane, side] : {std::pair{localPane_, Side::local}, std::pair{externalPane_, Side::external}}) {
        connect(pane, &AppListPane::sortingRequested, this, [this, side](AppListSort sort) { setSorting(side, sort); });
        connect(pane, &AppListPane::selectionEdited, this,
                [this, side](const std::set<std::string>& ids) { setSelection(side, ids); });
        connect(pane, &AppListPane::refreshRequested, this,
                [this, side] { scanAppLists(side == Side::local, side == Side::external, true); });
        connect(pane, &AppListPane::rowActionsRequested, this, [this, side](const QString& id, const QPoint& at) {
            QMenu* menu = makeRowMenu(side, id.toStdString(), this);
            if (!menu) return;
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(at);
        });
        connect(pane, &AppListPane::repairSignatureRequested, this, [this, side](const QString& id) {
            if (const AppItem* app = row(side, id.toStdString())) openSignatureRepair(*app);
        });
        connect(pane, &AppListPane::viewTaskRequested, this, [this, side](const QString& id) {
            if (const AppItem* app = row(side, id.toStdString()))
                if (auto job = claimingJob(*app)) openJobDetail(job->id);
        });
        connect(pane->delegate(), &AppRowDelegate::badgeExplanationRequested, this,
                [this](const QString&, const QString& message, const QRect& anchor) {
                    auto* popover = new BadgePopover(message, this);
                    popover->showBelow(anchor);
                });
    }
    connect(localPane_, &AppListPane::footerPressed, this, [this](int) { performMoveOut(); });
    connect(externalPane_, &AppListPane::footerPressed, this, [this](int index) {
        if (index == 0) performBatchMoveBack();
        else performLinkIn();
    });
    connect(externalPane_, &AppListPane::chooseFolderRequested, this, &ContentView::openPanelForExternalDrive);
    connect(localPane_, &AppListPane::actionRequested, this, &ContentView::addCustomLocalScanPath);
    connect(externalPane_, &AppListPane::actionRequested, this, &ContentView::presentSearchExclusion);
    connect(localPane_, &AppListPane::scanSourceRemoveRequested, this,
            [this](const QString& path) { removeCustomLocalScanPath(path.toStdString()); });
    connect(localPane_, &AppListPane::showAllRequested, this, [this] { setLocalAppFilter(LocalAppFilter::all); });
    return page;
}

QPushButton* ContentView::connectionSegment(AppConnectionFilter filter) const {
    return segments_.at(static_cast<size_t>(filter));
}

AppListScanState& ContentView::scanState(Side side) {
    return side == Side::local ? state_.localScanState : state_.externalScanState;
}

std::vector<AppItem>& ContentView::apps(Side side) { return side == Side::local ? state_.localApps : state_.externalApps; }

const AppItem* ContentView::row(Side side, const std::string& id) const {
    return state_.listedApp(side == Side::local, id);
}

UpdateRecommendationContext ContentView::updateContext() const {
    UpdateRecommendationContext context;
    using Guardian = UpdateRecommendationContext::Guardian;
    if (!state_.guardianEnabled || !services_.guardianReady) context.guardian = Guardian::disabled;
    else context.guardian = services_.guardianReady() ? Guardian::ready : Guardian::unavailable;
    return context;
}

std::shared_ptr<MigrationJob> ContentView::claimingJob(const AppItem& app) const { return moveFlow_->claimingJob(app); }

MoveSelectionInputs ContentView::moveInputs() const { return moveFlow_->moveInputs(); }

AppsPageRenderKey ContentView::renderKey() const {
    AppsPageRenderKey key;
    key.localApps = state_.localApps;
    key.localPreview = state_.localScanState.preview;
    key.localPendingIDs = state_.localScanState.pendingIDs;
    key.localIsScanning = state_.localScanState.isScanning;
    key.externalApps = state_.externalApps;
    key.externalPreview = state_.externalScanState.preview;
    key.externalPendingIDs = state_.externalScanState.pendingIDs;
    key.externalIsScanning = state_.externalScanState.isScanning;
    key.selectedLocalApps = state_.selectedLocalApps;
    key.selectedExternalApps = state_.selectedExternalApps;
    key.searchText = state_.searchText;
    key.appConnectionFilter = state_.appConnectionFilter;
    key.localAppFilter = state_.localAppFilter;
    key.localAppSort = state_.localAppSort;
    key.externalAppSort = state_.externalAppSort;
    key.externalDrivePath = state_.externalDrivePath;
    if (state_.externalDrivePath)
        key.externalDriveAway = services_.externalFolderPresent ? !services_.externalFolderPresent(*state_.externalDrivePath)
                                                                : !path_entry::isFolder(*state_.externalDrivePath);
    key.customLocalScanPaths = state_.customLocalScanPaths;
    if (services_.taskCenter) key.activeJobSignatures = activeJobSignatures(*services_.taskCenter);
    if (services_.operationState) {
        key.isBusy = services_.operationState->isBusy();
        key.blocksInteraction = services_.operationState->blocksInteraction();
    }
    key.guardianEnabled = state_.guardianEnabled;
    key.guardianReady = updateContext().guardian == UpdateRecommendationContext::Guardian::ready;
    key.localeIdentifier = LanguageManager::shared().localeIdentifier();
    return key;
}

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
    AppsPageRenderKey key = renderKey();
    emit pageInputsChanged();
    if (lastKey_ && *lastKey_ == key) return;
    lastKey_ = std::move(key);
    rebuildPanes();
}

void ContentView::rebuildPanes() {
    ++paneRebuilds_;
    refreshChrome();
    const auto context = updateContext();
    const bool interactive = !(services_.operationState && services_.operationState->blocksInteraction());
    for (auto* segment : segments_)
        segment->setChecked(segment == connectionSegment(state_.appConnectionFilter));

    auto entriesOf = [&](Side side, const std::vector<AppItem>& rows) {
        const auto& scanned = apps(side);
        const auto& pending = scanState(side).pendingIDs;
        std::vector<AppListEntry> entries;
        entries.reserve(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            AppListEntry e;
            e.id = rows[i].id();
            e.app = rows[i];
            e.index = static_cast<int>(i);
            e.showsStatus = !pending.count(e.id);
            e.enabled = !scanned.empty();
            if (auto job = claimingJob(rows[i])) {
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
    if (!localRows.empty()) localPane_->setBody(AppListPane::Body::list);
    else if (!state_.localScanState.isScanning || !state_.localApps.empty())
        localPane_->setBody(AppListPane::Body::emptyState, "doc.text.magnifyingglass", "未找到匹配应用");
    else localPane_->setBody(AppListPane::Body::emptyState, "magnifyingglass", "正在扫描...");
    auto in = moveInputs();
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
    localPane_->setInteractive(interactive);
    externalPane_->setInteractive(interactive);
    emit panesRebuilt();
}

// Start-up, scans and monitoring.

AppListCacheStore::Source ContentView::localSource() const {
    std::vector<std::string> folders{services_.localAppsPath};
    folders.insert(folders.end(), state_.customLocalScanPaths.begin(), state_.customLocalScanPaths.end());
    return AppListCacheStore::Source::make(folders);
}

std::optional<AppListCacheStore::Source> ContentView::externalSource() const {
    if (!state_.externalDrivePath) return std::nullopt;
    return AppListCacheStore::Source::make({*state_.externalDrivePath});
}

ContentView::CachedLists ContentView::loadCachedLists(AppListCacheStore& cache, const AppListCacheStore::Source& local,
                                                     const std::optional<AppListCacheStore::Source>& external,
                                                     const std::map<std::string, AppSizeCacheStore::Entry>& sizes) {
    auto restore = [&](AppListCacheStore::Pane pane, const AppListCacheStore::Source& source) {
        auto rows = cache.load(pane, source, sizes);
        if (!rows.empty())
            AppLogger::shared().logContext("恢复首页应用清单",
                                           {{"pane", AppListCacheStore::rawValue(pane)},
                                            {"count", std::to_string(rows.size())}},
                                           LogLevel::trace);
        return rows;
    };
    CachedLists lists{local, restore(AppListCacheStore::Pane::local, local), external, {}};
    if (external) lists.externalRows = restore(AppListCacheStore::Pane::external, *external);
    return lists;
}

void ContentView::applyCachedLists(CachedLists lists) {
    state_.localScanState.restoredRows = std::move(lists.localRows);
    state_.localScanState.source = lists.local;
    if (lists.external) {
        state_.externalScanState.restoredRows = std::move(lists.externalRows);
        state_.externalScanState.source = lists.external;
    }
}

void ContentView::restoreCachedLists() {
    if (!services_.listCache) return;
    applyCachedLists(loadCachedLists(*services_.listCache, localSource(), externalSource(), state_.sizeCache));
}

void ContentView::restoreCachedListsInBackground() {
    if (!services_.listCache) return;
    // The cache's reading waits behind its queued saves, each forced to
    // disk: not on the interface thread. A scan started meanwhile, or other
    // folders chosen, supersede what it finds.
    const uint64_t generation = ++cachedListsGeneration_;
    QPointer<ContentView> self(this);
    runInBackground([self, generation, cache = services_.listCache, local = localSource(), external = externalSource(),
                     sizes = state_.sizeCache] {
        auto lists = std::make_shared<CachedLists>(loadCachedLists(*cache, local, external, sizes));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, lists] {
                if (!self || self->cachedListsGeneration_ != generation) return;
                if (!(lists->local == self->localSource()) || lists->external != self->externalSource()) return;
                self->applyCachedLists(std::move(*lists));
            },
            Qt::QueuedConnection);
    });
}

void ContentView::runInBackground(std::function<void()> work) {
    (services_.background ? *services_.background : ownWork_).run(std::move(work));
}

void ContentView::refreshPermissionReadiness() {
    if (!services_.permissionReadiness) return;
    // The probes read the privacy databases: not on the interface thread.
    PermissionReadiness* readiness = services_.permissionReadiness;
    runInBackground([readiness] { readiness->refresh(); });
}

void ContentView::onApplicationStateChanged(Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive || !state_.isVisible) return;
    refreshPermissionReadiness();
    refreshMASGuidance();
}

void ContentView::presentLegacyPermissionPrompt(const LegacyPermissionResetter::ResetPrompt& prompt) {
    LegacyPermissionPromptActions actions;
    QPointer<ContentView> self(this);
    actions.openSettings = [self](LegacyPermissionResetter::PermissionKind kind) {
        if (!self || !self->services_.openPermissionSettings) return;
        self->services_.openPermissionSettings(kind, [self] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [self] { if (self) self->sheets_->setRequest(std::nullopt); },
                Qt::QueuedConnection);
        });
    };
    // After the asking sheet has gone, so that the two never overlap.
    actions.openReadinessCheck = [self] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self] { if (self) ReadinessCheckDialog::present(self->window()); },
            Qt::QueuedConnection);
    };
    sheets_->setRequest(makeLegacyPermissionResetRequest(prompt, std::move(actions)));
}

void ContentView::prepareAppListSources(bool local, bool external) {
    auto prepare = [&](Side side, std::optional<AppListCacheStore::Source> source) {
        auto& s = scanState(side);
        if (s.source == source) return;
        apps(side).clear();
        (side == Side::local ? state_.selectedLocalApps : state_.selectedExternalApps).clear();
        AppListScanState next;
        next.source = source;
        // Cached rows stand in only for the first source a list gets; a list
        // whose folders changed stays empty until its scan has rows.
        if (!s.source && source && services_.listCache)
            next.restoredRows = services_.listCache->load(
                side == Side::local ? AppListCacheStore::Pane::local : AppListCacheStore::Pane::external, *source,
                state_.sizeCache);
        next.resetPreview();
        s = std::move(next);
    };
    if (local) prepare(Side::local, localSource());
    if (external) prepare(Side::external, externalSource());
    scheduleRender();
}

void ContentView::appear() {
    refreshPermissionReadiness();
    if (!hasEvaluatedLegacyPermissionReset_ && services_.legacyPermissionCheck) {
        hasEvaluatedLegacyPermissionReset_ = true;
        QPointer<ContentView> self(this);
        auto check = services_.legacyPermissionCheck;
        PermissionReadiness* readiness = services_.permissionReadiness;
        runInBackground([self, check, readiness] {
            auto prompt = check();
            if (!prompt) return;
            if (readiness) readiness->refresh();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, prompt = *prompt] { if (self) self->presentLegacyPermissionPrompt(prompt); },
                Qt::QueuedConnection);
        });
    }
    state_.isVisible = true;
    startMaintenanceRetries();
    if (services_.defaults) {
        auto saved = MainWindowState::storedExternalDrive(*services_.defaults);
        // A saved folder that no longer exists (a detached drive) is kept:
        // its list shows from the cache, the rescan finds it gone and the
        // pane says the drive is away, and the drive's return brings its
        // list and the settling of an interrupted move without the user
        // choosing the folder again, as when the drive is pulled while the
        // window is open.
        state_.externalDrivePath = saved;
        refreshChrome();
        if (saved && path_entry::isFolder(*saved)) {
            AppLogger::shared().logContext("恢复已保存的外部路径", {{"path", *saved}, {"is_directory", "true"}}, LogLevel::info);
            LaunchBanner::shared().logExternalDriveInfo(*saved);
            startReadmeUpkeep(*saved);
        } else if (saved) {
            AppLogger::shared().logContext("已保存的外部路径当前不可用，保留待外置盘重新连接", {{"path", *saved}}, LogLevel::warn);
        }
    }
    AppLogger::shared().log("主界面已出现，开始初始化扫描与监控", LogLevel::info);
    if (evaluatesGuidanceOnAppear_) refreshMASGuidance();
    if (!state_.hasRestoredSizeCache && services_.sizeCache) {
        state_.sizeCache = services_.sizeCache->load().entries;
        state_.hasRestoredSizeCache = true;
    }
    restoreCachedLists();
    checkSignatureReplacedAppsOnLaunch();
    if (services_.watchesFolders) {
        startLocalMonitors();
        startExternalMonitoring();
        QPointer<ContentView> self(this);
        volumeObserver_ = std::make_unique<AppLibraryVolumeObserver>(
            workspace::notificationCenter(), [self](std::function<void()> work) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [self, work = std::move(work)] { if (self) work(); },
                    Qt::QueuedConnection);
            });
        volumeObserver_->start([this](bool mounted) { listWatch_->volumeChanged(mounted); });
        // The drive about to go is let go of first.
        volumeNotices_.push_back(workspace::notificationCenter().addObserver(
            workspace::notification::willUnmount,
            NotificationCenter::ObjectObserver([self](const std::string&, const std::string& object) {
                std::optional<std::string> volume;
                if (!object.empty()) volume = object;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [self, volume] { if (self) self->listWatch_->volumeWillUnmount(volume); },
                    Qt::QueuedConnection);
            })));
        if (services_.defaults) {
            // The domain file is replaced on every write, by this process or another.
            const std::string& domain = services_.defaults->path();
            defaultsMonitor_ = std::make_unique<FolderMonitor>(domain.substr(0, domain.find_last_of('/')));
            defaultsMonitor_->startMonitoring([self] {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [self] { if (self) self->userDefaultsChanged(); },
                    Qt::QueuedConnection);
            });
        }
        auto& applications = workspace::applicationNotificationCenter();
        for (const char* name : {workspace::notification::didLaunchApplication,
                                 workspace::notification::didTerminateApplication}) {
            const bool exited = std::string(name) == workspace::notification::didTerminateApplication;
            applicationObservers_.push_back(applications.addObserver(name, [self, exited](const std::string&) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, exited] {
                        if (!self || !self->state_.isVisible) return;
                        self->scheduleRunningAppsRefresh();
                        if (!exited) return;
                        emit self->applicationExited();
                        // A quit application may have held what an earlier pass could not finish.
                        self->remountContainerVolumes("application-exited");
                    },
                    Qt::QueuedConnection);
            }));
        }
    }
    // The look for a newer version runs on every appearance, busy or not.
    checkForUpdateOnAppear();
    if (services_.operationState && services_.operationState->isBusy()) {
        // Busy: show the cached lists; the rescan comes when the work ends.
        for (auto side : {Side::local, Side::external}) {
            auto& s = scanState(side);
            if (!s.restoredRows.empty()) apps(side) = s.restoredRows;
        }
        state_.needsAppRescan = true;
        scheduleRender();
        return;
    }
    scanAppLists(true, state_.externalDrivePath.has_value(), false);
    remountContainerVolumes("launch");
}

void ContentView::checkForUpdateOnAppear() {
    if (!services_.checkForUpdates) return;
    const uint64_t generation = ++updateCheckGeneration_;
    QPointer<ContentView> self(this);
    auto check = services_.checkForUpdates;
    runInBackground([self, check, generation] {
        std::optional<AppUpdateInfo> found;
        try {
            const UpdateCheckResult result = check();
            if (result.kind == UpdateCheckResult::Kind::available) found = result.update;
        } catch (const std::exception&) {
            // A check that did not end with an answer (cancelled) shows nothing.
        }
        if (!found) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, update = *found] {
                if (!self || generation != self->updateCheckGeneration_) return;
                AppLogger::shared().logContext("检测到新版本",
                                               {{"version", update.version},
                                                {"source", AppUpdateInfo::storedForm(update.source)},
                                                {"github_url", update.githubURL.value_or("")},
                                                {"china_download_url", update.chinaDownloadURL}},
                                               LogLevel::info);
                if (!self->updatePresentation_)
                    self->updatePresentation_ = new AppUpdatePresentation(self, self->services_.updateViews.completed());
                self->updatePresentation_->setUpdate(update);
            },
            Qt::QueuedConnection);
    });
}

void ContentView::startMaintenanceRetries() {
    if (!maintenanceRetry_) {
        maintenanceRetry_ = new QTimer(this);
        maintenanceRetry_->setInterval(std::chrono::seconds(60));
        connect(maintenanceRetry_, &QTimer::timeout, this, [this] { remountContainerVolumes("retry"); });
    }
    maintenanceRetry_->start();
}

void ContentView::disappear() {
    state_.isVisible = false;
    if (maintenanceRetry_) maintenanceRetry_->stop();
    stopMonitoring();
    pipeline_->cancel();
    for (auto side : {Side::local, Side::external}) scanState(side).cancelInFlight();
}

void ContentView::scanAppLists(bool local, bool external, bool forceSizeRefresh) {
    ++cachedListsGeneration_;  // the scan's rows replace whatever a restore still on its way finds
    std::vector<AppListScanPipeline::Job> jobs;
    // A running scan of the other side is replaced too: scan it again with this one.
    if (!local && state_.localScanState.isScanning) local = true;
    if (!external && state_.externalScanState.isScanning) external = true;
    if (external && !state_.externalDrivePath) {
        state_.externalApps.clear();
        state_.externalScanState = AppListScanState();
        external = false;
    }
    auto prepare = [&](Side side, std::string directory, std::vector<std::string> extra) {
        auto& s = scanState(side);
        s.request = AppListScanState::Request::make(state_.externalDrivePath, state_.customLocalScanPaths,
                                                    forceSizeRefresh);
        s.isScanning = true;
        s.needsSizeRefresh = forceSizeRefresh;
        s.resetPreview();
        AppListScanPipeline::Job job;
        job.side = side;
        job.request = *s.request;
        job.directory = std::move(directory);
        job.extraFolders = std::move(extra);
        job.externalDirectory = state_.externalDrivePath;
        job.localAppsDirectory = services_.localAppsPath;
        job.forceSizeRefresh = forceSizeRefresh;
        job.portalGeneration = AppMigrationService::mutationCoordinator().currentGeneration();
        // Only a list still empty shows restored rows whose update information may be checked.
        if (apps(side).empty()) job.restoredRows = s.preview;
        jobs.push_back(std::move(job));
    };
    if (local) prepare(Side::local, services_.localAppsPath, state_.customLocalScanPaths);
    if (external) prepare(Side::external, *state_.externalDrivePath, state_.customLocalScanPaths);
    if (jobs.empty()) {
        scheduleRender();
        return;
    }
    // Bundles unchanged since they were last inspected keep how they update,
    // unless the user asked for everything anew; the rows shown, restored
    // ones included, say what was found. Always a dictionary, so that every
    // row of this scan records its inspection for the list cache.
    AppScanner::UpdateInspections known;
    if (!forceSizeRefresh) {
        if (inspections_) known = *inspections_;
        for (const auto& job : jobs) {
            const auto& shown = apps(job.side).empty() ? scanState(job.side).preview : apps(job.side);
            for (const auto& row : shown)
                if (row.updateInspection) known[row.id()] = *row.updateInspection;
        }
    }
    pipeline_->start(std::move(jobs), state_.sizeCache, std::move(known));
    scheduleRender();
}

void ContentView::onPreview(Side side, const AppListScanState::Request& request, std::vector<AppItem> rows) {
    scanState(side).publishPreview(rows, request);
    scheduleRender();
}

void ContentView::onCachedUpdates(Side side, const AppListScanState::Request& request,
                                  std::map<std::string, AppItem> updates) {
    auto& s = scanState(side);
    if (!state_.isVisible || !s.request || !(*s.request == request) || !s.isScanning) return;
    size_t replaced = 0;
    for (const auto& [id, row] : updates) replaced += s.pendingIDs.count(id);
    if (replaced == 0) return;
    s.publishCachedUpdates(updates, request);
    AppLogger::shared().logContext("首页预览复用更新方式",
                                   {{"pane", side == Side::local ? "local" : "external"},
                                    {"count", std::to_string(replaced)}},
                                   LogLevel::trace);
    scheduleRender();
}

void ContentView::onRows(Side side, const AppListScanState::Request& request, std::vector<AppItem> rows) {
    auto& s = scanState(side);
    if (!s.request || !(*s.request == request)) return;
    // A row measured before keeps its size until the new measurement comes.
    for (auto& row : rows) {
        if (row.size) continue;
        auto cached = state_.sizeCache.find(row.id());
        if (cached != state_.sizeCache.end() &&
            cached->second.isLocalPortal == AppListScanPipeline::measuresLocalPortal(side, row)) {
            row.size = cached->second.size;
            row.sizeBytes = cached->second.bytes;
        }
    }
    apps(side) = std::move(rows);
    s.preview.clear();
    s.pendingIDs.clear();
    s.restoredRows.clear();
    state_.pruneHiddenAppSelections();
    scheduleRender();
}

void ContentView::onSizes(Side side, const AppListScanState::Request& request,
                          std::map<std::string, AppSizeCacheStore::Entry> sizes) {
    auto& s = scanState(side);
    if (!s.request || !(*s.request == request)) return;
    for (auto& row : apps(side)) {
        auto found = sizes.find(row.id());
        if (found == sizes.end()) continue;
        row.size = found->second.size;
        row.sizeBytes = found->second.bytes;
    }
    for (auto& [id, entry] : sizes) state_.sizeCache[id] = std::move(entry);
    scheduleRender();
}

void ContentView::onScanFinished(Side side, const AppListScanState::Request& request,
                                 std::optional<std::string> failure) {
    auto& s = scanState(side);
    if (!s.request || !(*s.request == request)) return;
    s.finish(request);
    if (failure) {
        AppLogger::shared().logContext("扫描应用列表失败",
                                       {{"pane", side == Side::local ? "local" : "external"}, {"error", *failure}},
                                       LogLevel::error);
    } else {
        if (services_.listCache) {
            auto source = side == Side::local ? std::optional(localSource()) : externalSource();
            if (source)
                services_.listCache->save(apps(side), side == Side::local ? AppListCacheStore::Pane::local
                                                                          : AppListCacheStore::Pane::external,
                                          *source, updateContext());
        }
        if (services_.sizeCache) services_.sizeCache->save(state_.sizeCache, std::chrono::system_clock::now());
        if (side == Side::local) {
            std::vector<SignatureReplacedApp> replaced;
            for (const auto& app : state_.localApps)
                if (app.signatureReplaced) replaced.push_back({app.name, app.bundlePath, app.path});
            signatureFlow_->presentSignatureRepairReminderIfNeeded(replaced);
        }
    }
    scheduleRender();
    emit scanFinished(static_cast<int>(side));
}

void ContentView::startLocalMonitors() {
    localMonitors_.clear();
    AppLogger::shared().logContext("启动本地目录监控", {{"path", services_.localAppsPath}}, LogLevel::info);
    std::vector<std::string> folders{services_.localAppsPath};
    folders.insert(folders.end(), state_.customLocalScanPaths.begin(), state_.customLocalScanPaths.end());
    QPointer<ContentView> self(this);
    for (const auto& folder : folders) {
        auto monitor = std::make_unique<FolderMonitor>(folder);
        // Called on the monitor's thread: the watch takes any thread.
        AppListWatch* watch = listWatch_.get();
        monitor->startMonitoring([watch] { watch->folderChanged(true); });
        localMonitors_.push_back(std::move(monitor));
    }
}

void ContentView::startExternalMonitoring() {
    if (!services_.watchesFolders) return;
    listWatch_->startExternalMonitoring();
}

void ContentView::startExternalMonitors() {
    externalMonitors_.clear();
    if (!services_.watchesFolders || !state_.externalDrivePath || !path_entry::isFolder(*state_.externalDrivePath)) return;
    AppListWatch* watch = listWatch_.get();
    // The folder itself and the library kept out of the search index inside it.
    for (const auto& folder : {*state_.externalDrivePath, *state_.externalDrivePath + "/Moorwick.noindex"}) {
        if (!path_entry::isFolder(folder)) continue;
        auto monitor = std::make_unique<FolderMonitor>(folder);
        monitor->startMonitoring([watch] { watch->folderChanged(false); });
        externalMonitors_.push_back(std::move(monitor));
    }
}

void ContentView::stopMonitoring() {
    // Monitors hold descriptors of the folders: dropping them lets a drive go.
    localMonitors_.clear();
    externalMonitors_.clear();
    if (volumeObserver_) volumeObserver_->stop();
    volumeObserver_.reset();
    defaultsMonitor_.reset();
    for (uint64_t token : applicationObservers_) workspace::applicationNotificationCenter().removeObserver(token);
    applicationObservers_.clear();
    for (uint64_t token : volumeNotices_) workspace::notificationCenter().removeObserver(token);
    volumeNotices_.clear();
    ++runningStateGeneration_;  // a refresh under way is dropped
    if (listWatch_) listWatch_->stop();
}

void ContentView::requestFullRescan() {
    if (services_.operationState && services_.operationState->isBusy()) {
        // Busy: the cached lists stand in, and the rescan comes when the work ends.
        prepareAppListSources(true, true);
        state_.needsAppRescan = true;
        return;
    }
    state_.needsAppRescan = false;
    scanAppLists(true, true, false);
}

void ContentView::onTaskCenterChanged() {
    // A job's detail asked for (a row's button, a notification): the card shows that job.
    const uint64_t requests = services_.taskCenter ? services_.taskCenter->detailRequestCount() : 0;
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
    refreshMoveProgress();
    followTaskCenterRequests();
    refreshChrome();
    scheduleRender();
}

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
        center->setDetailID(std::nullopt);
        detail = nullptr;
    }
    showDetailOverlay(detail);
    if (center->showsList()) {
        selectTab(MainTab::tasks);
        center->setShowsList(false);
    }
    if (auto recovery = center->recoveryJobID()) recoverJob(*recovery);
}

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
    if (!taskDetail_ || taskDetail_->job() != job) {
        if (taskDetail_) taskDetail_->deleteLater();
        taskDetail_ = new MigrationTaskDetail(job, taskViewServices(), detailOverlay_);
        static_cast<QGridLayout*>(detailOverlay_->layout())->addWidget(taskDetail_, 0, 0, Qt::AlignCenter);
    }
    detailOverlay_->setGeometry(rect());
    detailOverlay_->show();
    detailOverlay_->raise();
    taskDetail_->setFocus();
}

bool ContentView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == detailOverlay_ && event->type() == QEvent::MouseButtonRelease && services_.taskCenter) {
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
    center->setDetailID(std::nullopt);
    center->setShowsList(false);
    center->setRecoveryJobID(std::nullopt);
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
    QMetaObject::invokeMethod(
        this,
        [self, job] {
            if (!self) return;
            if (auto action = job->recoveryAction()) action();
        },
        Qt::QueuedConnection);
}

void ContentView::refreshMoveProgress() {
    // A card shown for other work (a Dock repair) is left to it.
    if (progressOverlay_ && !progressOverlay_->isHidden() && !cardShowsMoves_) return;
    if (auto result = moveProgress_->takeResult()) moveResult_ = std::move(result);
    if (moveProgress_->isFollowing() || moveResult_) moveProgressTimer_->start();
    else moveProgressTimer_->stop();
    if (moveResult_ && !moveProgress_->values()) {
        ProgressOverlayValues ended;
        ended.title = localized(moveResult_->title);
        ended.result = moveResult_->message;
        cardShowsMoves_ = true;
        QPointer<ContentView> self(this);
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
    if (cardShowsMoves_) {
        cardShowsMoves_ = false;
        setProgress(std::nullopt);
    }
}

// Pages and navigation.

bool ContentView::hasPage(MainTab tab) const { return tab == MainTab::apps || services_.pages.count(tab) > 0; }

QWidget* ContentView::page(MainTab tab) const {
    auto found = pages_.find(tab);
    return found == pages_.end() ? nullptr : found->second;
}

void ContentView::selectTab(MainTab tab) {
    if (!hasPage(tab)) return;
    navigation_.select(tab);
    refreshChrome();
}

void ContentView::selectDataDirsTab(DataDirsTab tab) {
    if (!hasPage(MainTab::dataDirs)) return;
    navigation_.selectDataDirs(tab);
    refreshChrome();
}

void ContentView::cycleAppearance() {
    const std::string next = appearance_switch::next(
        services_.defaults ? services_.defaults->string(main_window_keys::appearance).value_or("system") : "system");
    if (services_.defaults) services_.defaults->set(main_window_keys::appearance, next);
    if (services_.applyAppearance) services_.applyAppearance(next);
    refreshChrome();
}

void ContentView::refreshChrome() {
    if (!sidebar_) return;
    const bool blocks = services_.operationState && services_.operationState->blocksInteraction();
    MainSidebar::Inputs in;
    in.navigation = navigation_;
    for (auto tab : {MainTab::apps, MainTab::dataDirs, MainTab::customDirs, MainTab::tasks, MainTab::settings})
        if (hasPage(tab)) in.availablePages.insert(tab);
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
        const bool present = navigation_.pageIsPresent(tab);
        QWidget* built = page(tab);
        if (present && !built) {
            built = make(*this, pageStack_);
            built->setObjectName(built->objectName().isEmpty() ? QStringLiteral("page") : built->objectName());
            pages_[tab] = built;
            stack->addWidget(built, 0, 0);
        } else if (!present && built) {
            // The task list and the settings are made anew each time they are selected.
            pages_.erase(tab);
            built->hide();
            built->deleteLater();
        }
    }
    for (auto& [tab, widget] : pages_) {
        AppPageVisibility::setActive(widget, tab == navigation_.mainTab);
        if (tab == MainTab::customDirs) widget->setEnabled(!blocks);
    }
    emit pageInputsChanged();
}

void ContentView::onOperationStateChanged() {
    if (!services_.operationState) return;
    const bool busy = services_.operationState->isBusy();
    const uint64_t revision = services_.operationState->recordsRevision();
    const bool recordsChanged = revision != recordsRevision_;
    recordsRevision_ = revision;
    if (busy != wasBusy_) navigation_.busyChanged(busy);
    // A list never scanned (its first scan fell into the busy period) is
    // scanned once the period ends, as well as one whose rescan is owed.
    const bool busyEnded = wasBusy_ && !busy;
    const bool neverScanned = !state_.localScanState.request || !state_.externalScanState.request;
    wasBusy_ = busy;
    refreshChrome();
    // Changed records may move an application into the library image or out
    // of it, which decides what the agents are installed for.
    if (recordsChanged && services_.agentSelectionChanged) services_.agentSelectionChanged();
    // A rescan owed while busy is made once idle, also when the whole busy
    // period passed between two deliveries of the change; not while a drive
    // being ejected is still mounted (the end of the ejection's own
    // operation is such a moment): the ejection's end brings it.
    const bool owed =
        !busy && (state_.needsAppRescan || (busyEnded && neverScanned)) && !listWatch_->leavesExternalAlone();
    if (state_.isVisible && (recordsChanged || owed)) requestFullRescan();
    scheduleRender();
}

// State changes of the page.

void ContentView::setExternalDrivePath(const std::optional<std::string>& url) {
    std::optional<std::string> chosen = url ? std::optional(volume_facts::standardizedPath(*url)) : std::nullopt;
    if (chosen == state_.externalDrivePath) return;
    AppLogger::shared().logContext("外部路径变更", {{"old_path", state_.externalDrivePath.value_or("")},
                                                    {"new_path", chosen.value_or("")}},
                                   LogLevel::info);
    state_.externalDrivePath = chosen;
    state_.selectedExternalApps.clear();
    refreshChrome();
    if (services_.defaults) {
        if (chosen) services_.defaults->set(main_window_keys::externalDrivePath, *chosen);
        else services_.defaults->remove(main_window_keys::externalDrivePath);
    }
    emit externalDriveChanged();
    state_.externalApps.clear();
    state_.externalScanState = AppListScanState();
    if (chosen && services_.listCache) {
        state_.externalScanState.restoredRows =
            services_.listCache->load(AppListCacheStore::Pane::external, *externalSource(), state_.sizeCache);
        state_.externalScanState.source = externalSource();
    }
    startExternalMonitoring();
    // The agents follow the new target (the library image it may lie in).
    if (services_.agentSelectionChanged) services_.agentSelectionChanged();
    refreshMASGuidance();
    if (services_.operationState && services_.operationState->isBusy()) {
        if (!state_.externalScanState.restoredRows.empty()) state_.externalApps = state_.externalScanState.restoredRows;
        state_.needsAppRescan = true;
        scheduleRender();
        return;
    }
    scanAppLists(false, chosen.has_value(), false);
}

std::optional<std::string> ContentView::chooseFolder(const std::string& message) {
    if (services_.chooseFolder) return services_.chooseFolder(message);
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
    applyExternalDriveSelection(*chosen);
    return chosen;
}

void ContentView::applyExternalDriveSelection(const std::string& folder) {
    setExternalDrivePath(folder);
    AppLogger::shared().logContext("用户选择外部路径", {{"path", folder}}, LogLevel::info);
    LaunchBanner::shared().logExternalDriveInfo(folder);
    startReadmeUpkeep(folder);
}

void ContentView::addCustomLocalScanPath() {
    auto chosen = chooseFolder(textKey("选择要额外扫描的应用目录"));
    if (!chosen) return;
    auto paths = services_.defaults ? MainWindowState::storedScanPaths(*services_.defaults) : state_.customLocalScanPaths;
    state_.customLocalScanPaths = paths;
    if (std::find(paths.begin(), paths.end(), *chosen) != paths.end()) return;
    paths.push_back(*chosen);
    storeScanPathsAndRescan(std::move(paths));
}

void ContentView::removeCustomLocalScanPath(const std::string& path) {
    auto paths = services_.defaults ? MainWindowState::storedScanPaths(*services_.defaults) : state_.customLocalScanPaths;
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    storeScanPathsAndRescan(std::move(paths));
}

void ContentView::storeScanPathsAndRescan(std::vector<std::string> paths) {
    if (services_.defaults) {
        plist::Array stored;
        for (const auto& entry : paths) stored.push_back(plist::Value(entry));
        services_.defaults->set(main_window_keys::customLocalScanPaths, plist::Value(std::move(stored)));
    }
    applyScanPaths(std::move(paths));
}

void ContentView::applyScanPaths(std::vector<std::string> paths) {
    state_.customLocalScanPaths = std::move(paths);
    if (services_.watchesFolders && state_.isVisible) startLocalMonitors();
    if (services_.operationState && services_.operationState->isBusy()) {
        // The new sources wait for the end of the work to be scanned.
        prepareAppListSources(true, true);
        state_.needsAppRescan = true;
        scheduleRender();
        return;
    }
    state_.needsAppRescan = false;
    scanAppLists(true, true, false);
}

void ContentView::userDefaultsChanged() {
    if (!services_.defaults || !state_.isVisible) return;
    std::vector<std::string> paths;
    try {
        paths = MainWindowState::storedScanPaths(*services_.defaults);
    } catch (const Error&) {
        return;  // an unreadable domain is reported by the defaults themselves
    }
    if (paths == state_.customLocalScanPaths) return;
    applyScanPaths(std::move(paths));
}

void ContentView::setSearchText(const std::string& text) {
    if (text == state_.searchText) return;
    state_.searchText = text;
    if (searchField_) searchField_->setText(QString::fromStdString(text));
    state_.pruneHiddenAppSelections();
    scheduleRender();
}

void ContentView::setConnectionFilter(AppConnectionFilter filter) {
    state_.appConnectionFilter = filter;
    state_.pruneHiddenAppSelections();
    for (auto* segment : segments_) segment->setChecked(segment == connectionSegment(filter));
    scheduleRender();
}

void ContentView::setLocalAppFilter(LocalAppFilter filter) {
    state_.localAppFilter = filter;
    state_.pruneHiddenAppSelections();
    scheduleRender();
}

void ContentView::setSorting(Side side, AppListSort sort) {
    (side == Side::local ? state_.localAppSort : state_.externalAppSort) = sort;
    if (services_.defaults)
        services_.defaults->set(side == Side::local ? main_window_keys::localSort : main_window_keys::externalSort,
                                app_list_sort::rawValue(sort));
    scheduleRender();
}

void ContentView::setSelection(Side side, std::set<std::string> ids) {
    (side == Side::local ? state_.selectedLocalApps : state_.selectedExternalApps) = std::move(ids);
    scheduleRender();
}

// Row menu and actions.

QMenu* ContentView::makeRowMenu(Side side, const std::string& id, QWidget* parent) {
    const AppItem* found = row(side, id);
    if (!found) return nullptr;
    AppItem app = *found;
    auto* pane = side == Side::local ? localPane_ : externalPane_;
    AppRowCallbacks callbacks = pane->delegate()->callbacks();
    auto job = claimingJob(app);
    callbacks.onViewTask = job != nullptr;
    auto* menu = new QMenu(parent);
    menu->setObjectName("rowMenu");
    for (const auto& item : appRowMenuItems(app, callbacks, pane->delegate()->showDeleteLinkButton())) {
        if (item.dividerBefore) menu->addSeparator();
        QAction* action = menu->addAction(contentText(item.title));
        action->setEnabled(item.enabled);
        action->setData(static_cast<int>(item.action));
        switch (item.action) {
            case AppRowMenuItem::Action::revealInFinder:
                connect(action, &QAction::triggered, this, [path = app.path] { revealInFileViewer({path}); });
                break;
            case AppRowMenuItem::Action::viewTask:
                connect(action, &QAction::triggered, this, [this, jobID = job ? job->id : std::string()] {
                    openJobDetail(jobID);
                });
                break;
            case AppRowMenuItem::Action::moveOutWholeSymlink:
                connect(action, &QAction::triggered, this, [this, app] { performMoveOutWholeSymlink(app); });
                break;
            case AppRowMenuItem::Action::repairDock:
                connect(action, &QAction::triggered, this, [this, app] { performRepairDockShortcuts(app); });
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
                connect(action, &QAction::triggered, this, [this, app] { confirmAndDeleteLink(app); });
                break;
            default: break;
        }
    }
    return menu;
}

void ContentView::openJobDetail(const std::string& id) {
    if (!services_.taskCenter) return;
    if (auto job = services_.taskCenter->job(id)) services_.taskCenter->openJobDetail(*job);
}

void ContentView::confirmAndDeleteLink(const AppItem& app) {
    const std::string title = localized("删除本地入口");
    const std::string message = localizedFormat("确定删除「%@」的本地入口吗？外部应用文件会保留。", {app.displayName()});
    bool confirmed = false;
    if (services_.confirm) {
        confirmed = services_.confirm(title, message, localized("直接删除"));
    } else {
        QMessageBox box(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(message),
                        QMessageBox::NoButton, this);
        auto* cancel = box.addButton(contentText("取消"), QMessageBox::RejectRole);
        auto* remove = box.addButton(contentText("直接删除"), QMessageBox::DestructiveRole);
        box.setDefaultButton(cancel);
        box.exec();
        confirmed = box.clickedButton() == remove;
    }
    if (confirmed) performDeleteLink(app);
}

void ContentView::scheduleRunningAppsRefresh() {
    if (!state_.isVisible || (state_.localApps.empty() && state_.externalApps.empty())) return;
    const uint64_t generation = ++runningStateGeneration_;
    QPointer<ContentView> self(this);
    auto running = services_.runningApplications;
    runInBackground([self, generation, running, local = state_.localApps, external = state_.externalApps] {
        const auto applications = running ? running() : std::vector<AppRunningState::RunningApplication>{};
        // One mark per standardized path: running when any row of that path runs.
        auto marks = [&](const std::vector<AppItem>& rows) {
            std::map<std::string, bool> byPath;
            for (const auto& row : AppRunningState::applyingRunningState(rows, applications)) {
                bool& mark = byPath[AppRunningState::standardPath(row.path)];
                mark = mark || row.isRunning;
            }
            return byPath;
        };
        auto localMarks = marks(local);
        auto externalMarks = marks(external);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, localMarks = std::move(localMarks), externalMarks = std::move(externalMarks)] {
                if (!self || !self->state_.isVisible || self->runningStateGeneration_ != generation) return;
                bool changed = false;
                auto apply = [&](std::vector<AppItem>& rows, const std::map<std::string, bool>& byPath) {
                    for (auto& row : rows) {
                        auto found = byPath.find(AppRunningState::standardPath(row.path));
                        if (found == byPath.end() || found->second == row.isRunning) continue;
                        row.isRunning = found->second;
                        changed = true;
                    }
                };
                apply(self->state_.localApps, localMarks);
                apply(self->state_.externalApps, externalMarks);
                if (changed) self->scheduleRender();
            },
            Qt::QueuedConnection);
    });
}

void ContentView::performRepairDockShortcuts(const AppItem& app) {
    if (!services_.operationState || services_.operationState->hasPendingTermination()) return;
    auto operation = services_.operationState->beginOperation();
    if (!operation) return;
    ProgressOverlayValues progress;
    progress.title = localized("修复 Dock 图标");
    progress.appName = app.displayName();
    progress.current = 1;
    progress.total = 1;
    setProgress(progress);

    QPointer<ContentView> self(this);
    auto repair = services_.flows.repairDock;
    if (!repair)
        repair = [options = services_.relocationOptions](const AppItem& item) {
            return (options ? AppMigrationService(options()) : AppMigrationService()).repairDockShortcuts(item);
        };
    AppOperationState* operations = services_.operationState;
    const std::string id = *operation;
    auto done = [self, operations, id, app](std::optional<int64_t> updated, std::optional<Error> failure, bool cancelled) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, operations, id, app, updated, failure, cancelled] {
                if (self) self->setProgress(std::nullopt);
                operations->finish(id, true);
                if (!self || cancelled) return;
                if (updated) {
                    AppLogger::shared().logContext(
                        "用户修复 Dock 固定项完成",
                        {{"app_name", app.displayName()}, {"updated_count", std::to_string(*updated)}}, LogLevel::info);
                    const bool changed = *updated > 0;
                    const std::string title = changed ? textKey("Dock 图标已修复") : textKey("Dock 图标无需修复");
                    const std::string message =
                        changed ? localized("已更新现有 Dock 固定项，位置保持不变。Dock 将短暂刷新；从 Dock 打开此应用需要连接外部存储。")
                                : localized("没有需要更新的 Dock 固定项。如果还未固定此应用，请打开应用后选择“在程序坞中保留”。");
                    if (self->services_.alert) self->services_.alert(localized(title), message);
                    else QMessageBox::information(self, contentText(title), QString::fromStdString(message));
                    return;
                }
                AppLogger::shared().logError("修复 Dock 固定项失败", failure ? &*failure : nullptr,
                                             "APP-DOCK-REPAIR-FAILED", {{"app_name", app.displayName()}},
                                             {{"local", app.path}});
                self->showError("Dock 图标修复失败",
                                localized("无法更新 Dock 固定项。请确认外部存储已连接后重试；也可以移除旧图标，再将运行中的应用保留在程序坞中。"));
            },
            Qt::QueuedConnection);
    };
    dockRepair_ = services_.operationState->startTask(id, [repair, app, done] {
        if (TaskContext::isTaskCancelled()) return done(std::nullopt, std::nullopt, true);
        try {
            const int64_t updated = repair(app);
            done(updated, std::nullopt, TaskContext::isTaskCancelled());
        } catch (const CancellationError&) {
            done(std::nullopt, std::nullopt, true);
        } catch (const Error& error) {
            done(std::nullopt, error, false);
        } catch (const std::exception& error) {
            done(std::nullopt, Error("Moorwick.MainWindow", 1, error.what()), false);
        }
    });
    if (!dockRepair_) {
        setProgress(std::nullopt);
        services_.operationState->finish(id, false);
    }
}

void ContentView::setProgress(std::optional<ProgressOverlayValues> values, std::function<void()> onCancel,
                              std::function<void()> onHide) {
    if (!values) {
        if (progressOverlay_ && !progressOverlay_->isHidden()) {
            progressOverlay_->hide();
            // The keyboard goes back where it was before the card came.
            if (focusBeforeProgress_ && focusBeforeProgress_->isVisible() && focusBeforeProgress_->isEnabled())
                focusBeforeProgress_->setFocus(Qt::OtherFocusReason);
        }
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
    progressCard_->setValues(*values);
    progressCard_->setActions(std::move(onCancel), std::move(onHide));
    progressOverlay_->setGeometry(rect());
    if (progressOverlay_->isHidden()) {
        QWidget* focused = QApplication::focusWidget();
        focusBeforeProgress_ = focused && isAncestorOf(focused) ? focused : nullptr;
    }
    progressOverlay_->show();
    progressOverlay_->raise();
    progressCard_->takeFocus();
}

void ContentView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (progressOverlay_) progressOverlay_->setGeometry(rect());
    if (detailOverlay_) detailOverlay_->setGeometry(rect());
}

void ContentView::showError(const std::string& title, const std::string& message) {
    AppLogger::shared().logContext("向用户展示错误", {{"title", title}, {"message", message}}, LogLevel::info);
    if (services_.alert) {
        services_.alert(localized(title), message);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, contentText(title), QString::fromStdString(message), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace moorwick
