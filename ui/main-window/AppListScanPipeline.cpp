#include "ui/main-window/AppListScanPipeline.hpp"
#include "platform/metadata/NodeStatus.hpp"

#include "apps/model/AppStatus.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/volumes/VolumeFacts.hpp"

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
        auto onProgress = [&](const std::map<std::string, AppItem>& found) {
            std::vector<AppItem> preview;
            for (const auto& [id, row] : found) preview.push_back(row);
            post([p = &pipeline, side, request, preview = std::move(preview)]() mutable {
                if (p->listener_.preview) p->listener_.preview(side, request, std::move(preview));
            });
        };
        if (side != Side::local)
            return scanner.scanExternalApps(job.directory, job.localAppsDirectory,
                                            AppScanner::ExternalGrouping::byIdentity, runningURLs, running, onProgress);
        std::vector<AppItem> rows =
            scanner.scanLocalApps(job.directory, runningURLs, job.externalDirectory, running, onProgress);
        std::set<std::string> seen;
        for (const auto& row : rows) seen.insert(row.id());
        for (const auto& folder : job.extraFolders) {
            for (auto& row : scanner.scanLocalApps(folder, runningURLs, job.externalDirectory, running))
                if (seen.insert(row.id()).second) rows.push_back(std::move(row));
        }
        return rows;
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

    // False when cancelled.
    bool runJob(const Job& job) {
        const Side side = job.side;
        const auto request = job.request;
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
