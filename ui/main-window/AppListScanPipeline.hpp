#pragma once
// The window's list scan: finds the rows of the chosen lists on a worker
// thread, fills in sizes (reusing measured sizes of unchanged items) and
// hands every step back to the interface thread through `post`, tagged with
// its request so that answers of a replaced scan are dropped there.
#include "apps/lists/AppListScanState.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/model/AppItem.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "core/jobs/TaskContext.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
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
        std::vector<std::string> extraFolders;  // local side: the user's scan folders
        std::optional<std::string> externalDirectory;
        std::string localAppsDirectory = "/Applications";
        bool forceSizeRefresh = false;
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
    };

    using Post = std::function<void(std::function<void()>)>;
    using RunningApplications = std::function<std::vector<AppRunningState::RunningApplication>()>;

    AppListScanPipeline(Post post, Listener listener);
    ~AppListScanPipeline();  // cancels and waits for the running scan

    // Replaces the running scan (cancelled; its answers are dropped by the
    // listener's request check) with a scan of the given jobs.
    void start(std::vector<Job> jobs, std::map<std::string, AppSizeCacheStore::Entry> sizeCache,
               std::optional<AppScanner::UpdateInspections> inspections);
    void cancel();
    bool isRunning() const { return worker_.joinable(); }

    RunningApplications runningApplications = [] { return AppRunningState::workspaceApplications(); };

    // What a row's size is measured on, and whether a cached entry still fits.
    static bool measuresLocalPortal(Side side, const AppItem& row);
    static std::optional<AppSizeCacheStore::Date> modificationTime(const std::string& path);

private:
    struct Pass;
    void run(std::vector<Job> jobs, std::map<std::string, AppSizeCacheStore::Entry> sizeCache,
             std::optional<AppScanner::UpdateInspections> inspections,
             std::vector<AppRunningState::RunningApplication> running);

    Post post_;
    Listener listener_;
    std::shared_ptr<TaskCancellation> cancellation_;
    std::thread worker_;
};

}  // namespace moorwick
