#pragma once
// The window's list scan: finds the rows of the chosen lists on worker
// threads, one per list, fills in sizes (reusing measured sizes of unchanged items) and
// hands every step back to the interface thread through `post`, tagged with
// its request so that answers of a replaced scan are dropped there.
#include "apps/lists/AppListScanState.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/model/AppItem.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "core/jobs/TaskContext.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace moorwick {

class AppListScanPipeline {
public:
    enum class Side { local, external };

    struct Job {
        Side side = Side::local;
        AppListScanState::Request request;
        std::string directory;                 // /Applications, or the external folder
        std::vector<std::string> extraFolders;  // the user's scan folders, after /Applications
        std::optional<std::string> externalDirectory;
        std::string localAppsDirectory = "/Applications";
        bool forceSizeRefresh = false;
        // The portal changes counted when the scan was asked for: upkeep
        // stands aside once a move or a link has changed portals since.
        uint64_t portalGeneration = 0;
        // The rows a start-up shows from the list cache: their update
        // information is checked against the bundles before the scan reaches them.
        std::vector<AppItem> restoredRows;
    };

    // What a local scan keeps in step with the rows it found: the portal
    // records and stale stubs, the casks uninstalled meanwhile, and the
    // records' expectation of a local entry. Each left empty is skipped.
    struct LocalUpkeep {
        // False while an operation runs: the remaining rows wait for the next scan.
        std::function<bool()> mayProceed;
        std::function<void(const std::string& path, uint64_t generation)> refreshEntries;
        // The local paths whose cask is gone, so whose rows leave the list.
        std::function<std::set<std::string>(uint64_t generation)> reconcileHomebrew;
        std::function<void()> reconcileLocalPresence;
    };

    // Answers, each called on the interface thread through `post`.
    struct Listener {
        std::function<void(Side, const AppListScanState::Request&, std::vector<AppItem>)> preview;
        // The rows found, with the sizes known so far.
        std::function<void(Side, const AppListScanState::Request&, std::vector<AppItem>)> rows;
        // Measured sizes by row id, as they come.
        std::function<void(Side, const AppListScanState::Request&, std::map<std::string, AppSizeCacheStore::Entry>)>
            sizes;
        std::function<void(Side, const AppListScanState::Request&, std::optional<std::string> failure)> finished;
        std::function<void(AppScanner::UpdateInspections)> inspections;
        // Restored rows whose update information still fits their bundle, by row id.
        std::function<void(Side, const AppListScanState::Request&, std::map<std::string, AppItem>)> cachedUpdates;
    };

    using Post = std::function<void(std::function<void()>)>;
    using RunningApplications = std::function<std::vector<AppRunningState::RunningApplication>()>;

    AppListScanPipeline(Post post, Listener listener);
    ~AppListScanPipeline();  // cancels and waits for the running scan

    // Replaces the running scan (cancelled; its answers are dropped by the
    // listener's request check) with a scan of the given jobs. The replaced
    // scan is not waited for: it winds down beside the new one, which is
    // safe because everything it shares (the portal records, the locks, the
    // listener behind `post`) takes concurrent callers, and it is joined by
    // a later start, `cancel` or the destructor.
    void start(std::vector<Job> jobs, std::map<std::string, AppSizeCacheStore::Entry> sizeCache,
               std::optional<AppScanner::UpdateInspections> inspections);
    // Cancels the running scan and waits until it and every replaced scan
    // have ended (a drive about to be ejected must be let go of first).
    void cancel();
    bool isRunning() const { return worker_.joinable(); }
    // Waits for the replaced scans, already cancelled, to end; the running
    // one goes on.
    void waitForReplaced();
    // Replaced scans not yet joined.
    size_t windingDown() const { return retired_.size(); }

    RunningApplications runningApplications = [] { return AppRunningState::workspaceApplications(); };
    // Where the rows' signature states are read from; none: the program's own backup folder.
    std::optional<std::string> signatureBackups;
    // How one row's size is taken; left empty, the scanner walks the bundle.
    // Called on measuring threads, up to `maxSizeMeasurements` at a time.
    std::function<int64_t(const std::string& path, AppScanner::AppSizeMode mode)> measureSize;
    static constexpr size_t maxSizeMeasurements = 4;
    LocalUpkeep upkeep;

    // The rows of one application seen from several local folders become
    // one: the better linked row wins, the first folder's among equals, and
    // the row is running when either was.
    static std::vector<AppItem> mergeExternalApps(std::vector<AppItem> gathered, const std::vector<AppItem>& next);

    // What a row's size is measured on, and whether a cached entry still fits.
    static bool measuresLocalPortal(Side side, const AppItem& row);
    static std::optional<AppSizeCacheStore::Date> modificationTime(const std::string& path);

private:
    struct Pass;
    void run(std::vector<Job> jobs, std::map<std::string, AppSizeCacheStore::Entry> sizeCache,
             std::optional<AppScanner::UpdateInspections> inspections,
             std::vector<AppRunningState::RunningApplication> running);

    struct Retired {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    void joinEndedRetired();

    Post post_;
    Listener listener_;
    std::shared_ptr<TaskCancellation> cancellation_;
    std::thread worker_;
    std::shared_ptr<std::atomic<bool>> workerEnded_;
    std::vector<Retired> retired_;
};

}  // namespace moorwick
