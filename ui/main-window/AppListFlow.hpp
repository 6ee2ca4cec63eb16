#pragma once
// The two application lists of the main window, apart from any widget: the
// folders they read (the applications folder, the extra scan folders, the
// chosen external folder), the rows the cache restores before a scan, the
// scans themselves and what their answers change, the filters, sorts and
// selections, the running marks, and a finished move shown in both lists
// at once. The window draws what `renderKey` says and forwards the user's
// edits; everything here runs on the interface thread, and the scans' and
// the background reads' answers come back to it through `Host::post`.
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/model/AppItem.hpp"
#include "apps/model/UpdateRecommendationContext.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "ui/main-window/AppListScanPipeline.hpp"
#include "ui/main-window/AppsPageRenderKey.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class AppListTransfer;
class AppOperationState;
class AppSearchRecordStore;
class MigrationTaskCenter;
class UserDefaults;
struct MainWindowState;

class AppListFlow {
public:
    using Side = AppListScanPipeline::Side;

    struct Host {
        // The window's lists, selections and folders (read and written on the interface thread).
        MainWindowState* state = nullptr;
        AppOperationState* operationState = nullptr;
        MigrationTaskCenter* taskCenter = nullptr;
        UserDefaults* defaults = nullptr;
        AppListCacheStore* listCache = nullptr;
        AppSizeCacheStore* sizeCache = nullptr;
        std::string localAppsPath;
        AppListScanPipeline::RunningApplications runningApplications;
        std::optional<std::string> signatureBackups;
        // The options of the relocation service of the local scan's upkeep (its defaults when empty).
        std::function<AppMigrationService::Options()> relocationOptions;
        // The portal records the scans keep current and the moves write (none: the shared store).
        const AppSearchRecordStore* searchRecords = nullptr;
        // Whether the chosen external folder is there (none: asked of the disk).
        std::function<bool(const std::string& folder)> externalFolderPresent;
        // Whether the update guardian's agent is ready (none: the program has none).
        std::function<bool()> guardianReady;
        // Runs work later on the interface thread; callable from any thread.
        std::function<void(std::function<void()>)> post;
        // Runs work off the interface thread, waited for where it runs.
        std::function<void(std::function<void()>)> runInBackground;
        // The lists or their settings changed: draw again (soon, once).
        std::function<void()> changed;
        // Another external folder is stored: the chrome and the pages follow.
        std::function<void()> externalFolderStored;
        // The new external folder's list is set up: its monitors, the agents, the guidance follow.
        std::function<void()> externalFolderListed;
        // The extra scan folders changed: the local monitors follow.
        std::function<void()> scanFoldersChanged;
        // Keeps the read-me files of a chosen external folder current (off the interface thread).
        std::function<void(const std::string& folder)> readmeUpkeep;
        // A local scan ended well: the applications whose signature was replaced.
        std::function<void(const std::vector<SignatureReplacedApp>&)> localScanned;
        // A scan of a side ended (well or not).
        std::function<void(Side)> scanFinished;
    };

    explicit AppListFlow(Host host);
    ~AppListFlow();
    AppListFlow(const AppListFlow&) = delete;
    AppListFlow& operator=(const AppListFlow&) = delete;

    // --- Start and end of the window's appearance ------------------------------------------
    // The sizes and both lists as the caches last saw them.
    void restoreCachedLists();
    // The first scans, or (busy) the cached rows until the work ends; false when busy.
    bool scanOnAppear();
    // The window went: scans and running marks under way are dropped.
    void stop();

    // --- Scans ------------------------------------------------------------------------------
    // Starts (replacing any running one) the scan of the chosen lists.
    void scan(bool local, bool external, bool forceSizeRefresh);
    // Fresh lists now, or once the program is no longer busy.
    void requestFullRescan();
    // Both lists scanned now, an owed rescan paid.
    void rescanBoth();
    // The cached lists stand in and a rescan is owed (once the program is idle).
    void oweRescan();
    // A scan of the external folder is let go of (the drive is going).
    void cancelExternalScan();
    // Every scan under way is dropped and no rows are pending: the lists wait for a fresh scan.
    void abandonScans();
    // The program's operation state changed: fresh lists when the records
    // changed, or once idle when a rescan is owed; `externalLeftAlone`: a
    // drive being ejected is still mounted, and its ejection's end brings the rescan.
    void operationStateChanged(bool busy, bool wasBusy, bool recordsChanged, bool externalLeftAlone);
    // Recomputes the running marks of both lists off the interface thread.
    void refreshRunningMarks();

    // --- Folders ----------------------------------------------------------------------------
    void setExternalFolder(const std::optional<std::string>& folder);
    // A folder the user chose: stored, listed, its read-me files kept.
    void chooseExternalFolder(const std::string& folder);
    // The read-me files of the folders in an external folder kept current, off the interface thread.
    void keepReadmesCurrent(const std::string& folder);
    // The extra folders the local list scans besides the applications folder.
    void addScanFolder(const std::string& folder);
    void removeScanFolder(const std::string& folder);
    // Any stored setting changed (this process or another): the scan folders may be new.
    void storedSettingsChanged();
    // The applications folder, then the extra scan folders.
    std::vector<std::string> localFolders() const;

    // --- The lists' settings ----------------------------------------------------------------
    void setSearchText(const std::string& text);
    void setConnectionFilter(AppConnectionFilter filter);
    void setLocalAppFilter(LocalAppFilter filter);
    void setSorting(Side side, AppListSort sort);
    void setSelection(Side side, std::set<std::string> ids);

    // --- Moves --------------------------------------------------------------------------------
    // A finished relocation shown in both lists at once (its records already written).
    void recordCompletedTransfer(const AppListTransfer& transfer);
    // What a move calls on its job's thread to write a finished move into the portal records.
    std::function<void(const AppListTransfer&)> transferRecorder() const;
    // When a transfer job has ended: fresh lists now, or once the program is idle.
    void refreshAfterTransferJob();

    // --- What the window draws ----------------------------------------------------------------
    AppsPageRenderKey renderKey() const;
    // What the update badges of the rows are shaped by.
    UpdateRecommendationContext updateContext() const;
    const AppItem* row(Side side, const std::string& id) const;
    const AppSearchRecordStore& searchRecords() const;

private:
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
    void restoreCachedListsInBackground();
    void prepareSources(bool local, bool external);
    void applyScanFolders(std::vector<std::string> folders);
    void storeScanFoldersAndRescan(std::vector<std::string> folders);
    AppListCacheStore::Source localSource() const;
    std::optional<AppListCacheStore::Source> externalSource() const;
    AppListScanState& scanState(Side side);
    std::vector<AppItem>& apps(Side side);
    bool isBusy() const;
    void onPreview(Side side, const AppListScanState::Request& request, std::vector<AppItem> rows);
    void onRows(Side side, const AppListScanState::Request& request, std::vector<AppItem> rows);
    void onCachedUpdates(Side side, const AppListScanState::Request& request, std::map<std::string, AppItem> updates);
    void onSizes(Side side, const AppListScanState::Request& request,
                 std::map<std::string, AppSizeCacheStore::Entry> sizes);
    void onFinished(Side side, const AppListScanState::Request& request, std::optional<std::string> failure);

    Host host_;
    MainWindowState& state_;
    std::optional<AppScanner::UpdateInspections> inspections_;
    std::unique_ptr<AppListScanPipeline> pipeline_;
    uint64_t cachedListsGeneration_ = 0;
    uint64_t runningMarksGeneration_ = 0;
    // Whether this flow is still there when a background answer arrives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
