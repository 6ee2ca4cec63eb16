#pragma once
// The main window's root view: the applications page with the local and
// the external list side by side, the search field and connection filter
// above them, and the window's start-up, scans and row and batch actions.
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/running/AppRunningState.hpp"
#include "ui/app-list/MoveActions.hpp"
#include "ui/main-window/AppListScanPipeline.hpp"
#include "ui/main-window/AppsPageRenderKey.hpp"
#include "ui/main-window/MainWindowState.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;

namespace moorwick {

class AppListPane;
class AppLibraryVolumeObserver;
class FolderMonitor;
class AppOperationState;
class MigrationTaskCenter;
class UserDefaults;

// The work behind the moves: each hands the applications to the task center
// and returns at once. A flow left empty leaves its buttons without effect.
struct MainWindowFlows {
    std::function<void(const std::vector<AppItem>& apps, const std::string& destination, bool wholeSymlink)> moveOut;
    std::function<void(const std::vector<AppItem>& apps)> moveBack;
    std::function<void(const std::vector<AppItem>& apps, bool lockExternal)> linkIn;
    // Throws when the portal could not be removed.
    std::function<void(const AppItem& app)> deleteLink;
};

struct ContentViewServices {
    MigrationTaskCenter* taskCenter = nullptr;
    AppOperationState* operationState = nullptr;
    UserDefaults* defaults = nullptr;
    AppListCacheStore* listCache = nullptr;
    AppSizeCacheStore* sizeCache = nullptr;
    AppListScanPipeline::RunningApplications runningApplications;
    MainWindowFlows flows;
    std::string localAppsURL = MainWindowState::localAppsURL;
    // Questions and alerts: modal dialogs by default, answered directly in tests.
    std::function<bool(const std::string& title, const std::string& message, const std::string& confirm)> confirm;
    std::function<void(const std::string& title, const std::string& message)> alert;
    std::function<std::optional<std::string>()> chooseFolder;
    // Watches the listed folders and the volumes while the window is visible.
    bool watchesFolders = false;

    // The shared services of the program.
    static ContentViewServices standard();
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

    // Starts (replacing any running one) the scan of the chosen lists.
    void scanAppLists(bool local, bool external, bool forceSizeRefresh);
    // Fresh lists now, or once the program is no longer busy.
    void requestFullRescan();
    void setExternalDriveURL(const std::optional<std::string>& url);
    void openPanelForExternalDrive();
    void setSearchText(const std::string& text);
    void setConnectionFilter(AppConnectionFilter filter);
    void setLocalAppFilter(LocalAppFilter filter);
    void setSorting(AppListScanPipeline::Side side, AppListSort sort);
    void setSelection(AppListScanPipeline::Side side, std::set<std::string> ids);

    MoveSelectionInputs moveInputs() const;
    std::shared_ptr<MigrationJob> claimingJob(const AppItem& app) const;
    AppsPageRenderKey renderKey() const;
    // Rebuilds the panes when (and only when) the render key changed.
    void render();
    int paneRebuildCount() const { return paneRebuilds_; }

    AppListPane* localPane() const { return localPane_; }
    AppListPane* externalPane() const { return externalPane_; }
    QLineEdit* searchField() const { return searchField_; }
    QPushButton* connectionSegment(AppConnectionFilter filter) const;
    // The row's actions menu, filled from its current state (caller owns it).
    QMenu* makeRowMenu(AppListScanPipeline::Side side, const std::string& id, QWidget* parent);
    const AppItem* row(AppListScanPipeline::Side side, const std::string& id) const;

    // Row and batch actions.
    void performMoveOut();
    void performMoveOutWholeSymlink(const AppItem& app);
    void performBatchMoveBack();
    void performLinkIn();
    void performDeleteLink(const AppItem& app);
    void confirmAndDeleteLink(const AppItem& app);
    void showError(const std::string& title, const std::string& message);

signals:
    void panesRebuilt();
    void scanFinished(int side);

private:
    void buildInterface();
    void scheduleRender();
    void rebuildPanes();
    void onTaskCenterChanged();
    void onOperationStateChanged();
    void onPreview(AppListScanPipeline::Side side, const AppListScanState::Request& request, std::vector<AppItem> rows);
    void onRows(AppListScanPipeline::Side side, const AppListScanState::Request& request, std::vector<AppItem> rows);
    void onSizes(AppListScanPipeline::Side side, const AppListScanState::Request& request,
                 std::map<std::string, AppSizeCacheStore::Entry> sizes);
    void onScanFinished(AppListScanPipeline::Side side, const AppListScanState::Request& request,
                        std::optional<std::string> failure);
    void restoreCachedLists();
    AppListCacheStore::Source localSource() const;
    std::optional<AppListCacheStore::Source> externalSource() const;
    AppListScanState& scanState(AppListScanPipeline::Side side);
    std::vector<AppItem>& apps(AppListScanPipeline::Side side);
    void openJobDetail(const std::string& id);
    void startLocalMonitors();
    void startExternalMonitoring();
    void stopMonitoring();
    void scheduleMonitorRescan(bool local);
    void volumesChanged(bool mounted);
    UpdateRecommendationContext updateContext() const;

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

    std::vector<std::unique_ptr<FolderMonitor>> localMonitors_;
    std::vector<std::unique_ptr<FolderMonitor>> externalMonitors_;
    std::unique_ptr<AppLibraryVolumeObserver> volumeObserver_;
    QTimer* monitorRescan_ = nullptr;

    AppListPane* localPane_ = nullptr;
    AppListPane* externalPane_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    std::vector<QPushButton*> segments_;
};

}  // namespace moorwick
