#include "ui/main-window/AppListScanPipeline.hpp"
#include "platform/metadata/NodeStatus.hpp"

#include "apps/model/AppStatus.hpp"
#include "apps/search/SearchExclusionPass.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "ui/app-list/MoveActions.hpp"

#include <algorithm>

#include <set>

namespace moorwick {

AppListScanPipeline::AppListScanPipeline(Post post, Listener listener)
    : post_(std::move(post)), listener_(std::move(listener)) {}

AppListScanPipeline::~AppListScanPipeline() { cancel(); }

void AppListScanPipeline::cancel() {
    if (cancellation_) cancellation_->cancel();
    if (worker_.joinable()) worker_.join();
    cancellation_.reset();
}

void AppListScanPipeline::start(std::vector<Job> jobs, std::map<std::string, AppSizeCacheStore::Entry> sizeCache,
                                std::optional<AppScanner::UpdateInspections> inspections) {
    cancel();
    cancellation_ = TaskCancellation::make();
    TaskContext context = TaskContext::child(TaskContext::capture());
    context.cancellation = cancellation_;
    // The list of running applications is read on the worker: reading /proc
    // for every process is not work for the interface thread.
    auto running = runningApplications;
    worker_ = startThread(std::move(context), [this, jobs = std::move(jobs), sizeCache = std::move(sizeCache),
                                               inspections = std::move(inspections), running]() mutable {
        run(std::move(jobs), std::move(sizeCache), std::move(inspections), running ? running() : decltype(running())());
    });
}

std::vector<AppItem> AppListScanPipeline::mergeExternalApps(std::vector<AppItem> gathered,
                                                            const std::vector<AppItem>& next) {
    // One rule for every list of external copies seen from several folders.
    return search_exclusion_pass::mergeExternalApps(std::move(gathered), next);
}

bool AppListScanPipeline::measuresLocalPortal(Side side, const AppItem& row) {
    return side == Side::local && app_status::isPortal(row.status);
}

std::optional<AppSizeCacheStore::Date> AppListScanPipeline::modificationTime(const std::string& path) {
    NodeStatus st;
    if (NodeStatus::ofPath(path, st) != 0) return std::nullopt;
    auto since = std::chrono::seconds(st.modificationTime.tv_sec) + std::chrono::nanoseconds(st.modificationTime.tv_nsec);
    return AppSizeCacheStore::Date(std::chrono::duration_cast<AppSizeCacheStore::Date::duration>(since));
}

// One pass over the jobs on the worker: each job's rows, then their sizes,
// every answer posted to the interface thread.
struct AppListScanPipeline::Pass {
    AppListScanPipeline& pipeline;
    AppScanner scanner;
    const std::map<std::string, AppSizeCacheStore::Entry> sizeCache;
    const std::vector<AppRunningState::RunningApplication> running;
    std::vector<std::string> runningURLs;

    // The rows still to be measured, and the modification time of every row.
    struct Measurement {
        std::vector<size_t> toMeasure;
        std::vector<std::optional<AppSizeCacheStore::Date>> mtimes;
    };

    void post(std::function<void()> answer) const { pipeline.post_(std::move(answer)); }

    std::vector<AppItem> scanRows(const Job& job) {
        const Side side = job.side;
        const auto request = job.request;
        // Previews show the folders done so far with the one being scanned.
        auto progressOver = [&](const std::vector<AppItem>& completed) {
            return [&, completed](const std::map<std::string, AppItem>& found) {
                std::vector<AppItem> preview;
                for (const auto& [id, row] : found) preview.push_back(row);
                if (!completed.empty())
                    preview = side == Side::local ? mergeLocalRows(completed, preview)
                                                  : AppListScanPipeline::mergeExternalApps(completed, preview);
                post([p = &pipeline, side, request, preview = std::move(preview)]() mutable {
                    if (p->listener_.preview) p->listener_.preview(side, request, std::move(preview));
                });
            };
        };
        std::vector<std::string> localFolders{job.localAppsDirectory};
        localFolders.insert(localFolders.end(), job.extraFolders.begin(), job.extraFolders.end());
        std::vector<AppItem> rows;
        if (side != Side::local) {
            // Whether an external application is linked depends on the local
            // folder that may hold its portal: each is asked in turn.
            for (const auto& folder : localFolders) {
                if (TaskContext::isTaskCancelled()) return {};
                rows = AppListScanPipeline::mergeExternalApps(
                    rows, scanner.scanExternalApps(job.directory, folder, AppScanner::ExternalGrouping::byIdentity,
                                                   runningURLs, running, progressOver(rows)));
            }
            return rows;
        }
        for (size_t i = 0; i < localFolders.size(); ++i) {
            if (TaskContext::isTaskCancelled()) return {};
            const std::string& folder = i == 0 ? job.directory : localFolders[i];
            rows = mergeLocalRows(rows, scanner.scanLocalApps(folder, runningURLs, job.externalDirectory, running,
                                                              progressOver(rows)));
        }
        keepUpLocalRecords(job, rows);
        return rows;
    }

    // The first folder that lists a path wins; a folder's own rows stay as they are.
    static std::vector<AppItem> mergeLocalRows(const std::vector<AppItem>& gathered, const std::vector<AppItem>& next) {
        if (gathered.empty()) return next;
        std::set<std::string> seen;
        for (const auto& row : gathered) seen.insert(row.id());
        std::vector<AppItem> merged = gathered;
        for (const auto& row : next)
            if (!seen.count(row.id())) merged.push_back(row);
        return merged;
    }

    void keepUpLocalRecords(const Job& job, std::vector<AppItem>& rows) const {
        const auto& upkeep = pipeline.upkeep;
        if (upkeep.refreshEntries) {
            for (const auto& row : rows) {
                if (TaskContext::isTaskCancelled()) return;
                if (upkeep.mayProceed && !upkeep.mayProceed()) break;
                upkeep.refreshEntries(row.path, job.portalGeneration);
            }
        }
        if (TaskContext::isTaskCancelled()) return;
        if (upkeep.reconcileHomebrew) {
            const std::set<std::string> retired = upkeep.reconcileHomebrew(job.portalGeneration);
            if (!retired.empty()) {
                // Compared as the records name them: the folder standardized, the name as it is.
                auto normalized = [](const std::string& path) {
                    return path_components::appending(volume_facts::standardizedPath(path_components::parent(path)),
                                                      path_components::lastComponent(path));
                };
                rows.erase(std::remove_if(rows.begin(), rows.end(),
                                          [&](const AppItem& row) { return retired.count(normalized(row.path)) > 0; }),
                           rows.end());
            }
        }
        if (upkeep.reconcileLocalPresence) {
            try {
                upkeep.reconcileLocalPresence();
            } catch (const Error& error) {
                AppLogger::shared().logContext("核对本地入口搜索状态失败", AppLogger::errorDetails(error, "error"), "ERROR");
            } catch (const std::exception& error) {
                AppLogger::shared().logContext("核对本地入口搜索状态失败", {{"error", error.what()}}, "ERROR");
            }
        }
    }

    // Sizes of items unchanged since they were measured are taken as they are.
    Measurement reuseCachedSizes(const Job& job, std::vector<AppItem>& rows) const {
        Measurement m;
        m.mtimes.resize(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            auto& row = rows[i];
            const bool portal = measuresLocalPortal(job.side, row);
            const std::string measured = portal ? row.path : AppScanner::resolveSizeCalculationURL(row.path);
            m.mtimes[i] = modificationTime(measured);
            auto cached = sizeCache.find(row.id());
            if (!job.forceSizeRefresh && cached != sizeCache.end() && cached->second.isLocalPortal == portal &&
                cached->second.mtime && cached->second.mtime == m.mtimes[i]) {
                row.size = cached->second.size;
                row.sizeBytes = cached->second.bytes;
            } else {
                m.toMeasure.push_back(i);
            }
        }
        return m;
    }

    // Measures the rest, posting sizes in batches; false when cancelled.
    bool measureSizes(const Job& job, const std::vector<AppItem>& rows, const Measurement& m) {
        const Side side = job.side;
        const auto request = job.request;
        std::map<std::string, AppSizeCacheStore::Entry> batch;
        double lastPublish = systemUptime();
        auto flush = [&] {
            if (batch.empty()) return;
            post([p = &pipeline, side, request, batch = std::move(batch)]() mutable {
                if (p->listener_.sizes) p->listener_.sizes(side, request, std::move(batch));
            });
            batch.clear();
            lastPublish = systemUptime();
        };
        for (size_t i : m.toMeasure) {
            if (TaskContext::isTaskCancelled()) return false;
            const auto& row = rows[i];
            const bool portal = measuresLocalPortal(side, row);
            int64_t bytes = scanner.calculateDirectorySize(
                row.path, portal ? AppScanner::AppSizeMode::localEntry : AppScanner::AppSizeMode::resolvedApplication);
            AppSizeCacheStore::Entry entry;
            entry.bytes = bytes;
            entry.size = LocalizedByteCountFormatter::string(bytes);
            entry.mtime = m.mtimes[i];
            entry.isLocalPortal = portal;
            batch[row.id()] = entry;
            if (systemUptime() - lastPublish > 0.25) flush();
        }
        flush();
        return true;
    }

    // A restored row keeps showing its cached update information only while
    // that still describes the bundle on disk.
    void verifyRestoredUpdates(const Job& job) const {
        if (job.forceSizeRefresh || job.restoredRows.empty()) return;
        std::map<std::string, AppItem> verified;
        for (const auto& row : job.restoredRows) {
            if (TaskContext::isTaskCancelled()) return;
            if (!row.updateInspection) continue;
            if (auto checked = row.updateInspection->verifiedPreview(row)) verified[row.id()] = std::move(*checked);
        }
        if (verified.empty()) return;
        post([p = &pipeline, side = job.side, request = job.request, verified = std::move(verified)]() mutable {
            if (p->listener_.cachedUpdates) p->listener_.cachedUpdates(side, request, std::move(verified));
        });
    }

    // False when cancelled.
    bool runJob(const Job& job) {
        const Side side = job.side;
        const auto request = job.request;
        verifyRestoredUpdates(job);
        std::optional<std::string> failure;
        std::vector<AppItem> rows;
        try {
            rows = scanRows(job);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (TaskContext::isTaskCancelled()) return false;
        if (failure) {
            post([p = &pipeline, side, request, failure] {
                if (p->listener_.finished) p->listener_.finished(side, request, failure);
            });
            return true;
        }
        const Measurement measurement = reuseCachedSizes(job, rows);
        AppLogger::shared().logContext(side == Side::local ? "本地应用扫描完成" : "外部应用扫描完成",
                                       {{"count", std::to_string(rows.size())},
                                        {"size_remeasure_count", std::to_string(measurement.toMeasure.size())},
                                        {"status_summary", move_actions::summarizeStatuses(rows)}},
                                       "TRACE");
        post([p = &pipeline, side, request, rows]() mutable {
            if (p->listener_.rows) p->listener_.rows(side, request, std::move(rows));
        });
        if (!measureSizes(job, rows, measurement)) return false;
        post([p = &pipeline, side, request] {
            if (p->listener_.finished) p->listener_.finished(side, request, std::nullopt);
        });
        return true;
    }
};

void AppListScanPipeline::run(std::vector<Job> jobs, std::map<std::string, AppSizeCacheStore::Entry> sizeCache,
                              std::optional<AppScanner::UpdateInspections> inspections,
                              std::vector<AppRunningState::RunningApplication> running) {
    Pass pass{*this, AppScanner(std::nullopt, std::move(inspections)), std::move(sizeCache), std::move(running), {}};
    for (const auto& app : pass.running)
        if (app.bundleURL) pass.runningURLs.push_back(*app.bundleURL);

    for (const auto& job : jobs) {
        if (TaskContext::isTaskCancelled()) return;
        if (!pass.runJob(job)) return;
    }
    if (auto updates = pass.scanner.cachedUpdates())
        post_([this, updates = *updates]() mutable {
            if (listener_.inspections) listener_.inspections(std::move(updates));
        });
}

}  // namespace moorwick
