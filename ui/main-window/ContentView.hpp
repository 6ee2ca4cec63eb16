#pragma once
// The main window's root view: the sidebar beside the page area (the page
// toolbar, the banner of an operation running elsewhere, the pages), the
// applications page with the local and the external list side by side, and
// the window's start-up, scans and row and batch actions.
#include "ui/sidebar/AppLibraryImageControls.hpp"
#include "ui/sidebar/DiskEjectionControls.hpp"
#include "ui/sidebar/SidebarStorageModel.hpp"
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/running/AppRunningState.hpp"
#include "ui/app-list/MoveActions.hpp"
#include "ui/main-window/AppListScanPipeline.hpp"
#include "ui/main-window/AppsPageRenderKey.hpp"
#include "ui/main-window/MainNavigation.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/kit/ProgressOverlay.hpp"
#include "tasks/AppOperationState.hpp"
#include "privileged/LegacyPermissionResetter.hpp"
#include "ui/main-window/MainWindowState.hpp"
#include "ui/main-window/MoveFlow.hpp"
#include "ui/main-window/MoveProgress.hpp"
#include "ui/main-window/SignatureFlow.hpp"
#include "ui/main-window/SignatureRepairModel.hpp"
#include "ui/tasks/TaskViewServices.hpp"
#include "ui/update/UpdateViews.hpp"
#include "updates/UpdateChecker.hpp"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;

namespace moorwick {

class AppListPane;
class AppUpdatePresentation;
class AppSearchRecordStore;
class AppListTransfer;
class AppStoreExternalInstallSettings;
class OperationMaintenance;
class AppLibraryVolumeObserver;
class AppListWatch;
class ContentView;
class MainSidebar;
class SidebarSplitView;
class ProgressOverlay;
class SearchExclusionSheet;
class SignatureRepairSheet;
class ToolbarSearchField;
class WarningSheetHost;
class FolderMonitor;
class MigrationTaskCenter;
class PermissionReadiness;
class UserDefaults;

// Work the window hands elsewhere; empty: the relocation service does it.
struct MainWindowFlows {
    // Re-points the Dock items of a relocated application; returns how many. Throws.
    std::function<int64_t(const AppItem& app)> repairDock;
};

struct ContentViewServices {
    MigrationTaskCenter* taskCenter = nullptr;
    AppOperationState* operationState = nullptr;
    UserDefaults* defaults = nullptr;
    PermissionReadiness* permissionReadiness = nullptr;
    AppListCacheStore* listCache = nullptr;
    AppSizeCacheStore* sizeCache = nullptr;
    AppListScanPipeline::RunningApplications runningApplications;
    // The options of the relocation service of each action (its defaults when empty).
    std::function<AppMigrationService::Options()> relocationOptions;
    // Finishes interrupted work at start-up; none: no pass is asked for.
    OperationMaintenance* maintenance = nullptr;
    // Where the window's background work runs when it may outlive the window
    // (a language switch makes a new one); none: a runner of the window's
    // own, waited for when it goes (tests, whose services end with it).
    BackgroundWork* background = nullptr;
    // The portal records the moves, the link deletions and the search exclusion keep current (none: the shared store).
    const AppSearchRecordStore* searchRecords = nullptr;
    MainWindowFlows flows;
    std::string localAppsPath = MainWindowState::localAppsPath;
    // Questions and alerts: modal dialogs by default, answered directly in tests.
    std::function<bool(const std::string& title, const std::string& message, const std::string& confirm)> confirm;
    std::function<void(const std::string& title, const std::string& message)> alert;
    // Asks for a folder; the message says what for (empty: the external folder).
    std::function<std::optional<std::string>(const std::string& message)> chooseFolder;
    // Watches the listed folders and the volumes while the window is visible.
    bool watchesFolders = false;
    // Where the sidebar's storage section reads the space of the volumes (the disks themselves when not given).
    SidebarStorageModel::Sources storage;
    // The library image the sidebar manages (none: the shared controller), and
    // the panels and alerts of its controls and of the eject control.
    AppLibraryImageController* libraryImages = nullptr;
    AppLibraryImageControls::Options libraryImageOptions;
    DiskEjectionControls::Options ejectionOptions;
    // The pages beside the applications page, by tab; a tab without one is not offered.
    std::map<MainTab, std::function<QWidget*(ContentView& window, QWidget* parent)>> pages;
    // Looks (off the interface thread) for permissions to grant again after
    // the program's signing identity changed; runs once per window.
    std::function<std::optional<LegacyPermissionResetter::ResetPrompt>()> legacyPermissionCheck;
    // Opens the settings pane of a permission; `dismiss` closes the asking sheet.
    std::function<void(LegacyPermissionResetter::PermissionKind, std::function<void()> dismiss)> openPermissionSettings;
    // Applies a stored appearance ("system", "light", "dark") to the program.
    std::function<void(const std::string& appearance)> applyAppearance;
    // Whether the update guardian's agent is installed and ready. None: the
    // program has no guardian agent to wait for, so the update badges say
    // it is off instead of checking forever.
    std::function<bool()> guardianReady;
    // Whether the App Store installs onto the chosen drive; none: no guidance.
    AppStoreExternalInstallSettings* appStoreInstall = nullptr;
    // The background agents learn that the storage target or the records
    // changed, so that they follow the new selection; none: nobody is told.
    std::function<void()> agentSelectionChanged;
    // Whether the chosen external folder is there (none: asked of the disk).
    std::function<bool(const std::string& folder)> externalFolderPresent;
    // Keeps the read-me files of the folders in a chosen external folder current.
    std::function<void(const std::string& folder)> readmeUpkeep;
    // The re-signing, the restore and the repair sheet's checks (the code
    // signer's, the scanner's and the data layer's own where absent).
    SignatureFlow::Services signatures;
    std::function<SignatureRepairModel::Services()> repairServices;
    // The signing backups and records the rows' signature states are read
    // from, as the signer above keeps them; none: the program's own folder.
    std::optional<std::string> signatureBackups;
    // Looks for applications whose signature was replaced when the window first appears.
    bool searchesReplacedSignatures = false;
    // Asks for an official copy of an application (nothing: cancelled); none: an open panel.
    std::function<void(std::function<void(std::optional<std::string>)>)> chooseOriginalApplication;
    // What the task detail and its recovery sheets reach; the window's task
    // center and busy state stand in for missing ones.
    TaskViewServices taskViews;
    // Asks, off the interface thread, whether a newer version of the program
    // was published; none: the window does not look. A found update is shown
    // in the update sheet, with the updater of `updateViews`.
    std::function<UpdateCheckResult()> checkForUpdates;
    UpdateViewServices updateViews;
};

class ContentView : public QWidget {
    Q_OBJECT
public:
    explicit ContentView(ContentViewServices services, QWidget* parent = nullptr);
    ~ContentView() override;

    MainWindowState& state() { return state_; }
    const MainWindowState& state() const { return state_; }
    const ContentViewServices& services() const { return services_; }

    // The window appeared: saved folder, cached lists, then the scans.
    void appear();
    void disappear();
    // The same window in another language (its content is rebuilt): what
    // the earlier content had asked unprompted is asked again, nothing more;
    // the page it showed and the applications chosen in its lists and on
    // the data page stay.
    struct LanguageSwitchMemory {
        bool guidanceShown = false;
        bool legacyPermissionChecked = false;
        MainTab tab = MainTab::apps;
        DataDirsTab dataTab = DataDirsTab::appDirs;
        std::set<std::string> selectedLocalApps;
        std::set<std::string> selectedExternalApps;
        std::optional<AppItem> dataDirsApp;
    };
    LanguageSwitchMemory memoryForLanguageSwitch() const;
    void appearInNewLanguage(const LanguageSwitchMemory& earlier);
    // Rebuilds the panes when (and only when) the render key changed.
    void render();

    // Navigation between the pages.
    const MainNavigation& navigation() const { return navigation_; }
    void selectTab(MainTab tab);
    void selectDataDirsTab(DataDirsTab tab);

    // What the pages ask of the window: the external folder (chosen with a
    // panel, nothing when cancelled), the signature actions on an
    // application, the search-exclusion sheet of the external folder and the
    // task views' services as the window hands them on.
    std::optional<std::string> openPanelForExternalDrive();
    void setExternalDrivePath(const std::optional<std::string>& url);
    void performSingleResign(const AppItem& app);
    void performRestoreSignature(const AppItem& app);
    void openSignatureRepair(const AppItem& app);
    void presentSearchExclusion();
    TaskViewServices taskViewServices() const;

signals:
    void panesRebuilt();
    // Another external folder was chosen (or none); it is stored already.
    void externalDriveChanged();
    // One of the user's applications ended while the window was shown.
    void applicationExited();
    void scanFinished(int side);
    // What the window hands its pages may have changed (navigation, lists,
    // the external folder, the busy state): a page reads what it needs again.
    void pageInputsChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The steps and widgets below are reached by the window's own controls;
    // tests and the sample screens reach them through ContentViewSeam.
    friend class ContentViewSeam;

    // Starts (replacing any running one) the scan of the chosen lists.
    void scanAppLists(bool local, bool external, bool forceSizeRefresh);
    // Fresh lists now, or once the program is no longer busy.
    void requestFullRescan();
    // The external folder applied directly.
    void applyExternalDriveSelection(const std::string& folder);
    // Extra folders the local list scans besides the applications folder.
    void addCustomLocalScanPath();
    void removeCustomLocalScanPath(const std::string& path);
    void setSearchText(const std::string& text);
    void setConnectionFilter(AppConnectionFilter filter);
    void setLocalAppFilter(LocalAppFilter filter);
    void setSorting(AppListScanPipeline::Side side, AppListSort sort);
    void setSelection(AppListScanPipeline::Side side, std::set<std::string> ids);

    MoveSelectionInputs moveInputs() const;
    std::shared_ptr<MigrationJob> claimingJob(const AppItem& app) const;
    AppsPageRenderKey renderKey() const;
    int paneRebuildCount() const { return paneRebuilds_; }

    bool hasPage(MainTab tab) const;
    // The page widget of a tab while it is in the page stack.
    QWidget* page(MainTab tab) const;
    // The appearance switch: stores and applies the next appearance.
    void cycleAppearance();
    MainSidebar* sidebar() const { return sidebar_; }
    SidebarSplitView* splitView() const { return split_; }
    // The confirmation sheet of the window (permissions to grant again...).
    WarningSheetHost* sheets() const { return sheets_.get(); }
    // The sheet of the newer version the window found on appearing, while it is shown.
    AppUpdatePresentation* updatePresentation() const { return updatePresentation_; }
    void presentLegacyPermissionPrompt(const LegacyPermissionResetter::ResetPrompt& prompt);
    // The guidance that lets the App Store install onto the chosen drive:
    // shown when due and the window is free, closed when no longer due.
    void refreshMASGuidance();
    WarningSheetRequest makeMASGuidanceRequest();
    WarningSheetHost* guidanceSheet() const { return guidanceSheet_.get(); }
    QWidget* pageToolbar() const { return toolbar_; }
    QWidget* operationBanner() const { return banner_; }
    QPushButton* operationBannerButton() const { return bannerButton_; }

    AppListPane* localPane() const { return localPane_; }
    AppListPane* externalPane() const { return externalPane_; }
    ToolbarSearchField* searchField() const { return searchField_; }
    QPushButton* connectionSegment(AppConnectionFilter filter) const;
    // The row's actions menu, filled from its current state (caller owns it).
    QMenu* makeRowMenu(AppListScanPipeline::Side side, const std::string& id, QWidget* parent);
    const AppItem* row(AppListScanPipeline::Side side, const std::string& id) const;
    // What the update badges of the rows are shaped by.
    UpdateRecommendationContext updateContext() const;

    // Row and batch actions.
    void performMoveOut();
    void performMoveOutWholeSymlink(const AppItem& app);
    void performBatchMoveBack();
    void performLinkIn();
    void performDeleteLink(const AppItem& app);
    void performRepairDockShortcuts(const AppItem& app);
    // Recomputes the running marks of both lists off the interface thread.
    void scheduleRunningAppsRefresh();
    // The window's progress card over a dimmed window (none: hidden), with
    // its cancel and hide buttons while their actions are set.
    void setProgress(std::optional<ProgressOverlayValues> values, std::function<void()> onCancel = {},
                     std::function<void()> onHide = {});
    QWidget* progressOverlay() const { return progressOverlay_; }
    // The dimmed layer with the detail of the job the task center names.
    QWidget* detailOverlay() const { return detailOverlay_; }
    ProgressOverlay* progressCard() const { return progressCard_; }
    // How the lists follow outside changes (monitors, volumes, ejections).
    const AppListWatch& listWatch() const { return *listWatch_; }
    // What the card shows of the moves under way, and their result.
    MoveProgress& moveProgress() { return *moveProgress_; }
    void refreshMoveProgress();
    void confirmAndDeleteLink(const AppItem& app);
    void showError(const std::string& title, const std::string& message);

    // A finished relocation shown in both lists at once.
    void recordCompletedTransfer(const AppListTransfer& transfer);
    // What the window's moves call on their job's thread to write a finished
    // move into the portal records this window was given.
    std::function<void(const AppListTransfer&)> transferRecorder() const;
    // Removes the portal; throws the service's error.
    // Called on the removal's own thread: only what it is handed, nothing of the window.
    static void removePortalKeepingRecords(const AppItem& app, const AppMigrationService& service,
                                           const AppSearchRecordStore& records);
    // When a transfer job has ended: fresh lists now, or once the program is idle.
    void refreshAfterTransferJob();
    // Asks for a maintenance pass ("launch", "volume-mounted", "retry"...).
    void remountContainerVolumes(const std::string& trigger);

    // The search-exclusion sheet while it is shown, and its two operations;
    // each answers its report later on the interface thread.
    SearchExclusionSheet* searchExclusionSheet() const;
    void loadExternalAppSearchStatus(std::function<void(AppSearchExclusionReport)> answer);
    void excludeExternalAppsFromSearch(std::function<void(AppSearchExclusionReport)> answer);
    // The applications folder, then the extra scan folders.
    std::vector<std::string> searchExclusionLocalDirectories() const;
    const AppSearchRecordStore& searchRecords() const;

    // The re-signing and the restore of the official signature, the reminder and the repair sheet.
    SignatureFlow& signatureFlow() { return *signatureFlow_; }
    SignatureRepairSheet* repairSheet() const;
    void checkSignatureReplacedAppsOnLaunch();

    // The moves: who may move, their questions and their jobs.
    MoveFlow& moveFlow() { return *moveFlow_; }
    const MoveFlowSlots& moveSlots() const { return moveFlow_->questions(); }
    // The sheet of the move questions.
    WarningSheetHost* sheetHost() const { return sheetHost_.get(); }

    void buildInterface();
    QWidget* buildToolbar(QWidget* detail);
    QWidget* buildOperationBanner(QWidget* detail);
    void connectSignals();
    QWidget* buildAppsPage(QWidget* parent);
    // Sidebar, toolbar, banner and page stack after a change of the navigation or the busy state.
    void refreshChrome();
    void scheduleRender();
    void rebuildPanes();
    void onTaskCenterChanged();
    void onOperationStateChanged();
    void onPreview(AppListScanPipeline::Side side, const AppListScanState::Request& request, std::vector<AppItem> rows);
    void onRows(AppListScanPipeline::Side side, const AppListScanState::Request& request, std::vector<AppItem> rows);
    void onCachedUpdates(AppListScanPipeline::Side side, const AppListScanState::Request& request,
                         std::map<std::string, AppItem> updates);
    void onSizes(AppListScanPipeline::Side side, const AppListScanState::Request& request,
                 std::map<std::string, AppSizeCacheStore::Entry> sizes);
    void onScanFinished(AppListScanPipeline::Side side, const AppListScanState::Request& request,
                        std::optional<std::string> failure);
    void restoreCachedLists();
    void restoreCachedListsInBackground();
    // Both lists as the list cache last saw them, for the folders they were read from.
    struct CachedLists {
        AppListCacheStore::Source local;
        std::vector<AppItem> localRows;
        std::optional<AppListCacheStore::Source> external;
        std::vector<AppItem> externalRows;
    };
    static CachedLists loadCachedLists(AppListCacheStore& cache, const AppListCacheStore::Source& local,
                                       const std::optional<AppListCacheStore::Source>& external,
                                       const std::map<std::string, AppSizeCacheStore::Entry>& sizes);
    void applyCachedLists(CachedLists lists);
    // Called on a job's thread: only what it is handed, nothing of the window.
    static void recordTransferInSearchRecords(const AppListTransfer& transfer, const AppSearchRecordStore& records);
    uint64_t cachedListsGeneration_ = 0;
    void prepareAppListSources(bool local, bool external);
    void refreshPermissionReadiness();
    void startReadmeUpkeep(const std::string& folder);
    void onApplicationStateChanged(Qt::ApplicationState state);
    std::optional<std::string> chooseFolder(const std::string& message);
    void storeScanPathsAndRescan(std::vector<std::string> paths);
    // New extra scan folders: local monitors follow, both lists are rescanned (or owed while busy).
    void applyScanPaths(std::vector<std::string> paths);
    // Any stored setting changed (this process or another): the scan folders may be new.
    void userDefaultsChanged();
    AppListCacheStore::Source localSource() const;
    std::optional<AppListCacheStore::Source> externalSource() const;
    AppListScanState& scanState(AppListScanPipeline::Side side);
    std::vector<AppItem>& apps(AppListScanPipeline::Side side);
    void openJobDetail(const std::string& id);
    // The task center's requests: its detail, its list, a job's recovery.
    void followTaskCenterRequests();
    void showDetailOverlay(const std::shared_ptr<MigrationJob>& job);
    void recoverJob(const std::string& id);
    AppMigrationService relocationService() const;
    void presentSheets();
    void startLocalMonitors();
    // The external monitors, unless the drive is being ejected, paused or unmounted.
    void startExternalMonitoring();
    void startExternalMonitors();
    void stopMonitoring();

    ContentViewServices services_;
    MainWindowState state_;
    std::optional<AppScanner::UpdateInspections> inspections_;
    std::unique_ptr<AppListScanPipeline> pipeline_;
    std::optional<AppsPageRenderKey> lastKey_;
    int paneRebuilds_ = 0;
    bool renderScheduled_ = false;
    uint64_t recordsRevision_ = 0;
    bool wasBusy_ = false;
    uint64_t taskObserver_ = 0;
    uint64_t operationObserver_ = 0;
    uint64_t readinessObserver_ = 0;
    std::vector<uint64_t> applicationObservers_;
    uint64_t runningStateGeneration_ = 0;

    std::vector<std::unique_ptr<FolderMonitor>> localMonitors_;
    std::vector<std::unique_ptr<FolderMonitor>> externalMonitors_;
    std::unique_ptr<AppLibraryVolumeObserver> volumeObserver_;
    std::unique_ptr<FolderMonitor> defaultsMonitor_;
    std::vector<uint64_t> volumeNotices_;
    // The monitors call it from their threads: the destructor stops them before it goes.
    std::unique_ptr<AppListWatch> listWatch_;
    // While the window is shown, a maintenance pass is asked for every minute;
    // the pass itself declines when the last one ended less than a minute ago.
    QTimer* maintenanceRetry_ = nullptr;
    void startMaintenanceRetries();

    MainNavigation navigation_;
    bool hasEvaluatedLegacyPermissionReset_ = false;
    bool evaluatesGuidanceOnAppear_ = true;
    // The window's own runner, where the services bring none; waited for when the window goes.
    BackgroundWork ownWork_;
    void runInBackground(std::function<void()> work);
    // Each appearance looks for a newer version once; only the latest look may show its answer.
    void checkForUpdateOnAppear();
    uint64_t updateCheckGeneration_ = 0;
    AppUpdatePresentation* updatePresentation_ = nullptr;
    std::unique_ptr<WarningSheetHost> sheets_;
    std::unique_ptr<WarningSheetHost> guidanceSheet_;
    QWidget* progressOverlay_ = nullptr;
    QWidget* detailOverlay_ = nullptr;
    class MigrationTaskDetail* taskDetail_ = nullptr;
    ProgressOverlay* progressCard_ = nullptr;
    QPointer<QWidget> focusBeforeProgress_;
    std::shared_ptr<AppOperationState::Task> dockRepair_;
    std::shared_ptr<AppOperationState::Task> portalRemoval_;
    std::map<MainTab, QWidget*> pages_;
    MainSidebar* sidebar_ = nullptr;
    SidebarSplitView* split_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QWidget* banner_ = nullptr;
    QPushButton* bannerButton_ = nullptr;
    QWidget* pageStack_ = nullptr;
    AppListPane* localPane_ = nullptr;
    AppListPane* externalPane_ = nullptr;
    ToolbarSearchField* searchField_ = nullptr;
    std::vector<QPushButton*> segments_;

    std::unique_ptr<MoveFlow> moveFlow_;
    std::unique_ptr<SignatureFlow> signatureFlow_;
    QPointer<SignatureRepairSheet> repairSheet_;
    void makeSignatureFlow();
    void presentRepairSheet();
    std::unique_ptr<MoveProgress> moveProgress_;
    // While moves are followed, the card is drawn again a few times a second.
    QTimer* moveProgressTimer_ = nullptr;
    std::optional<MoveProgress::Result> moveResult_;
    bool cardShowsMoves_ = false;
    uint64_t detailRequests_ = 0;
    // The jobs already known to the window; a new observed one is followed.
    std::set<std::string> seenJobs_;
    std::unique_ptr<WarningSheetHost> sheetHost_;
    QPointer<QWidget> searchExclusion_;
    std::shared_ptr<AppOperationState::Task> exclusionTask_;
};

}  // namespace moorwick
