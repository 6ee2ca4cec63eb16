#pragma once
// The main window's root view: the sidebar beside the page area (the page
// toolbar, the banner of an operation running elsewhere, the pages), the
// applications page with the local and the external list side by side. The
// decisions of its flows (the lists, the moves, the signatures, the rows'
// other actions, the search exclusion, what it watches and asks unprompted)
// are widget-free models it binds to its widgets and sheets.
#include "ui/sidebar/AppLibraryImageControls.hpp"
#include "ui/sidebar/DiskEjectionControls.hpp"
#include "ui/sidebar/SidebarStorageModel.hpp"
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/running/AppRunningState.hpp"
#include "ui/app-list/MoveActions.hpp"
#include "ui/main-window/AppListFlow.hpp"
#include "ui/main-window/AppListScanPipeline.hpp"
#include "ui/main-window/AppRowActions.hpp"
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
#include "ui/main-window/SearchExclusionFlow.hpp"
#include "ui/main-window/WindowPrompts.hpp"
#include "ui/main-window/WindowWatch.hpp"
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
    using Side = AppListScanPipeline::Side;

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
    // Rebuilds the panes when (and only when) the lists' render key changed.
    void render();
    int paneRebuildCount() const { return paneRebuilds_; }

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

    // The flows the window's controls drive, each apart from any widget:
    // the lists and their scans, the moves and the card that follows them,
    // the signatures, the search exclusion, the rows' other actions, what
    // the window watches and what it asks unprompted.
    AppListFlow& lists() { return *lists_; }
    MoveFlow& moves() { return *moveFlow_; }
    MoveProgress& moveProgress() { return *moveProgress_; }
    SignatureFlow& signatures() { return *signatureFlow_; }
    SearchExclusionFlow& searchExclusion() { return *searchExclusion_; }
    AppRowActions& rowActions() { return *rowActions_; }
    WindowWatch& watch() { return *watch_; }
    WindowPrompts& prompts() { return *prompts_; }

    // The window's widgets as they are now, for the tests of its wiring and
    // the sample screens.
    struct Parts {
        MainSidebar* sidebar = nullptr;
        SidebarSplitView* splitView = nullptr;
        QWidget* pageToolbar = nullptr;
        ToolbarSearchField* searchField = nullptr;
        // In the order of the toolbar: all, linked, unlinked.
        std::vector<QPushButton*> connectionSegments;
        QWidget* operationBanner = nullptr;
        QPushButton* operationBannerButton = nullptr;
        // The pages in the page stack (the applications page always).
        std::map<MainTab, QWidget*> pages;
        AppListPane* localPane = nullptr;
        AppListPane* externalPane = nullptr;
        // The progress card over the dimmed window, and the dimmed layer with a job's detail.
        QWidget* progressOverlay = nullptr;
        ProgressOverlay* progressCard = nullptr;
        QWidget* detailOverlay = nullptr;
        // The sheets: the moves' and signatures' questions, the permission
        // question, the App Store guidance; the sheets shown while open.
        WarningSheetHost* questionSheet = nullptr;
        WarningSheetHost* promptSheet = nullptr;
        WarningSheetHost* guidanceSheet = nullptr;
        AppUpdatePresentation* updatePresentation = nullptr;
        SearchExclusionSheet* searchExclusionSheet = nullptr;
        SignatureRepairSheet* repairSheet = nullptr;
    };
    Parts parts() const;
    // The row's actions menu, filled from its current state (caller owns it).
    QMenu* makeRowMenu(Side side, const std::string& id, QWidget* parent);
    // The window's progress card over a dimmed window (none: hidden), with
    // its cancel and hide buttons while their actions are set.
    void setProgress(std::optional<ProgressOverlayValues> values, std::function<void()> onCancel = {},
                     std::function<void()> onHide = {});
    // The card shows the moves under way, or their result.
    void refreshMoveProgress();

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
    void makeFlows();
    // What the window watches and what it asks unprompted, given how work reaches the interface thread and leaves it.
    void makeWatchAndPrompts(const std::function<void(std::function<void()>)>& post,
                             const std::function<void(std::function<void()>)>& background);
    void makeSignatureFlow();
    void buildInterface();
    QWidget* buildAppsPage(QWidget* parent);
    void connectSignals();
    // Sidebar, toolbar, banner and page stack after a change of the navigation or the busy state.
    void refreshChrome();
    void scheduleRender();
    void onTaskCenterChanged();
    void onOperationStateChanged();
    // The task center's requests: its detail, its list, a job's recovery.
    void followTaskCenterRequests();
    void showDetailOverlay(const std::shared_ptr<MigrationJob>& job);
    void recoverJob(const std::string& id);
    void showError(const std::string& title, const std::string& message);
    std::optional<std::string> chooseFolder(const std::string& message);
    // The first question of the moves and the signatures, in the question sheet.
    void presentSheets();
    void presentRepairSheet();
    void runInBackground(std::function<void()> work);

    ContentViewServices services_;
    MainWindowState state_;
    MainNavigation navigation_;
    std::optional<AppsPageRenderKey> lastKey_;
    int paneRebuilds_ = 0;
    bool renderScheduled_ = false;
    uint64_t recordsRevision_ = 0;
    bool wasBusy_ = false;
    uint64_t taskObserver_ = 0;
    uint64_t operationObserver_ = 0;
    uint64_t readinessObserver_ = 0;
    bool evaluatesGuidanceOnAppear_ = true;
    // The window's own runner, where the services bring none; waited for when the window goes.
    BackgroundWork ownWork_;

    std::unique_ptr<AppListFlow> lists_;
    std::unique_ptr<MoveFlow> moveFlow_;
    std::unique_ptr<SignatureFlow> signatureFlow_;
    std::unique_ptr<MoveProgress> moveProgress_;
    std::unique_ptr<AppRowActions> rowActions_;
    std::unique_ptr<SearchExclusionFlow> searchExclusion_;
    std::unique_ptr<WindowWatch> watch_;
    std::unique_ptr<WindowPrompts> prompts_;

    // While the window is shown, a maintenance pass is asked for every minute;
    // the pass itself declines when the last one ended less than a minute ago.
    QTimer* maintenanceRetry_ = nullptr;
    // While moves are followed, the card is drawn again a few times a second.
    QTimer* moveProgressTimer_ = nullptr;
    std::optional<MoveProgress::Result> moveResult_;
    bool cardShowsMoves_ = false;
    uint64_t detailRequests_ = 0;
    // The jobs already known to the window; a new observed one is followed.
    std::set<std::string> seenJobs_;

    AppUpdatePresentation* updatePresentation_ = nullptr;
    std::unique_ptr<WarningSheetHost> sheetHost_;
    std::unique_ptr<WarningSheetHost> sheets_;
    std::unique_ptr<WarningSheetHost> guidanceSheet_;
    QWidget* progressOverlay_ = nullptr;
    QWidget* detailOverlay_ = nullptr;
    class MigrationTaskDetail* taskDetail_ = nullptr;
    ProgressOverlay* progressCard_ = nullptr;
    QPointer<QWidget> focusBeforeProgress_;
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
    QPointer<SignatureRepairSheet> repairSheet_;
    QPointer<QWidget> searchExclusionSheet_;
};

}  // namespace moorwick
