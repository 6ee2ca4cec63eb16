#include "ui/main-window/AppListScanPipeline.hpp"

#include "apps/model/AppStatus.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <set>
#include <sys/stat.h>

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

bool AppListScanPipeline::measuresLocalPortal(Side side, const AppItem& row) {
    return side == Side::local && row.status == app_status::linked;
}

std::optional<AppSizeCacheStore::Date> AppListScanPipeline::modificationTime(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return AppSizeCacheStore::Date(std::chrono::duration_cast<AppSizeCacheStore::Date::duration>(since));
}

void AppListScanPipeline::run(std::vector<Job> jobs, std::map<std::string, AppSizeCacheStore::Entry> sizeCache,
                              std::optional<AppScanner::UpdateInspections> inspections,
                              std::vector<AppRunningState::RunningApplication> running) {
    AppScanner scanner(std::nullopt, std::move(inspections));
    std::vector<std::string> runningURLs;
    for (const auto& app : running)
        if (app.bundleURL) runningURLs.push_back(*app.bundleURL);

    for (const auto& job : jobs) {
        if (TaskContext::isTaskCancelled()) return;
        const Side side = job.side;
        const auto request = job.request;
        std::optional<std::string> failure;
        std::vector<AppItem> rows;
        try {
            auto onProgress = [&](const std::map<std::string, AppItem>& found) {
                std::vector<AppItem> preview;
                for (const auto& [id, row] : found) preview.push_back(row);
                post_([this, side, request, preview = std::move(preview)]() mutable {
                    if (listener_.preview) listener_.preview(side, request, std::move(preview));
                });
            };
            if (side == Side::local) {
                rows = scanner.scanLocalApps(job.directory, runningURLs, job.externalDirectory, running, onProgress);
                std::set<std::string> seen;
                for (const auto& row : rows) seen.insert(row.id());
                for (const auto& folder : job.extraFolders) {
                    for (auto& row : scanner.scanLocalApps(folder, runningURLs, job.externalDirectory, running))
                        if (seen.insert(row.id()).second) rows.push_back(std::move(row));
                }
            } else {
                rows = scanner.scanExternalApps(job.directory, job.localAppsDirectory,
                                                AppScanner::ExternalGrouping::byIdentity, runningURLs, running,
                                                onProgress);
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (TaskContext::isTaskCancelled()) return;
        if (failure) {
            post_([this, side, request, failure] {
                if (listener_.finished) listener_.finished(side, request, failure);
            });
            continue;
        }

        // Sizes of items unchanged since they were measured are taken as they are.
        std::vector<size_t> toMeasure;
        std::vector<std::optional<AppSizeCacheStore::Date>> mtimes(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            auto& row = rows[i];
            const bool portal = measuresLocalPortal(side, row);
            const std::string measured = portal ? row.path : AppScanner::resolveSizeCalculationURL(row.path);
            mtimes[i] = modificationTime(measured);
            auto cached = sizeCache.find(row.id());
            if (!job.forceSizeRefresh && cached != sizeCache.end() && cached->second.isLocalPortal == portal &&
                cached->second.mtime && cached->second.mtime == mtimes[i]) {
                row.size = cached->second.size;
                row.sizeBytes = cached->second.bytes;
            } else {
                toMeasure.push_back(i);
            }
        }
        post_([this, side, request, rows]() mutable {
            if (listener_.rows) listener_.rows(side, request, std::move(rows));
        });

        std::map<std::string, AppSizeCacheStore::Entry> batch;
        double lastPublish = systemUptime();
        auto flush = [&] {
            if (batch.empty()) return;
            post_([this, side, request, batch = std::move(batch)]() mutable {
                if (listener_.sizes) listener_.sizes(side, request, std::move(batch));
            });
            batch.clear();
            lastPublish = systemUptime();
        };
        for (size_t i : toMeasure) {
            if (TaskContext::isTaskCancelled()) return;
            const auto& row = rows[i];
            const bool portal = measuresLocalPortal(side, row);
            int64_t bytes = scanner.calculateDirectorySize(
                row.path, portal ? AppScanner::AppSizeMode::localEntry : AppScanner::AppSizeMode::resolvedApplication);
            AppSizeCacheStore::Entry entry;
            entry.bytes = bytes;
            entry.size = LocalizedByteCountFormatter::string(bytes);
            entry.mtime = mtimes[i];
            entry.isLocalPortal = portal;
            batch[row.id()] = entry;
            if (systemUptime() - lastPublish > 0.25) flush();
        }
        flush();
        post_([this, side, request] {
            if (listener_.finished) listener_.finished(side, request, std::nullopt);
        });
    }
    if (auto updates = scanner.cachedUpdates())
        post_([this, updates = *updates]() mutable {
            if (listener_.inspections) listener_.inspections(std::move(updates));
        });
}

}  // namespace moorwick
