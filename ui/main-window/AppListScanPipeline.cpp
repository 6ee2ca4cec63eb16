#include "ui/main-window/AppListScanPipeline.hpp"
#include "platform/metadata/NodeStatus.hpp"

#include "apps/model/AppStatus.hpp"
#include "apps/search/SearchExclusionPass.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "ui/app-list/MoveActions.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

namespace moorwick {

AppListScanPipeline::AppListScanPipeline(Post post, Listener listener)
    : post_(std::move(post)), listener_(std::move(listener)) {}

AppListScanPipeline::~AppListScanPipeline() { cancel(); }

void AppListScanPipeline::cancel() {
    if (cancellation_) cancellation_->cancel();
    if (worker_.joinable()) worker_.join();
    cancellation_.reset();
    waitForReplaced();
}

void AppListScanPipeline::waitForReplaced() {
    for (auto& retired : retired_) retired.thread.join();
    retired_.clear();
}

void AppListScanPipeline::joinEndedRetired() {
    std::erase_if(retired_, [](Retired& retired) {
        if (!retired.ended->load()) return false;
        retired.thread.join();  // its body has returned: only the thread's exit is left
        return true;
    });
}

void AppListScanPipeline::start(std::vector<Job> jobs, std::map<std::string, AppSizeCacheStore::Entry> sizeCache,
                                std::optional<AppScanner::UpdateInspections> inspections) {
    // The scan being replaced stops at its next checkpoint, on its own time:
    // waiting for it here would hold the interface thread for as long as its
    // current step (a size walk, a folder listing) takes.
    if (cancellation_) cancellation_->cancel();
    if (worker_.joinable()) retired_.push_back({std::move(worker_), std::move(workerEnded_)});
    joinEndedRetired();
    cancellation_ = TaskCancellation::make();
    workerEnded_ = std::make_shared<std::atomic<bool>>(false);
    TaskContext context = TaskContext::child(TaskContext::capture());
    context.cancellation = cancellation_;
    // The list of running applications is read on the worker: reading /proc
    // for every process is not work for the interface thread.
    auto running = runningApplications;
    worker_ = startThread(std::move(context), [this, jobs = std::move(jobs), sizeCache = std::move(sizeCache),
                                               inspections = std::move(inspections), running,
                                               ended = workerEnded_]() mutable {
        run(std::move(jobs), std::move(sizeCache), std::move(inspections), running ? running() : decltype(running())());
        ended->store(true);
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
    std::vector<std::string> runningPaths;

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
                                                   runningPaths, running, progressOver(rows)));
            }
            return rows;
        }
        for (size_t i = 0; i < localFolders.size(); ++i) {
            if (TaskContext::isTaskCancelled()) return {};
            const std::string& folder = i == 0 ? job.directory : localFolders[i];
            rows = mergeLocalRows(rows, scanner.scanLocalApps(folder, runningPaths, job.externalDirectory, running,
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
                AppLogger::shared().logContext("核对本地入口搜索状态失败", AppLogger::errorDetails(error, "error"), LogLevel::error);
            } catch (const std::exception& error) {
                AppLogger::shared().logContext("核对本地入口搜索状态失败", {{"error", error.what()}}, LogLevel::error);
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
            const std::string measured = portal ? row.path : AppScanner::resolveSizeCalculationPath(row.path);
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

    int64_t measureOne(Side side, const AppItem& row) {
        const auto mode = measuresLocalPortal(side, row) ? AppScanner::AppSizeMode::localEntry
                                                         : AppScanner::AppSizeMode::resolvedApplication;
        try {
            return pipeline.measureSize ? pipeline.measureSize(row.path, mode)
                                        : scanner.calculateDirectorySize(row.path, mode);
        } catch (const std::exception& error) {
            // A size is an estimate: an item that cannot be measured shows nothing rather than ending the scan.
            AppLogger::shared().logContext("计算应用大小失败", {{"path", row.path}, {"error", error.what()}}, LogLevel::warn);
            return 0;
        }
    }

    // Measures the rest, a few walks at a time so that one large bundle does
    // not hold back the sizes of small ones. False when cancelled: the walks
    // still running are waited for and their sizes dropped.
    //
    // Each size goes to the window as soon as it is measured, unless the
    // window has not yet taken the sizes it was last sent: the sizes measured
    // meanwhile then wait and go together with the next post. So the list
    // fills size by size while the window keeps up, and a busy interface
    // thread never has more than one post of sizes waiting for it.
    bool measureSizes(const Job& job, const std::vector<AppItem>& rows, const Measurement& m) {
        const Side side = job.side;
        const auto request = job.request;
        std::map<std::string, AppSizeCacheStore::Entry> batch;
        auto windowTookSizes = std::make_shared<std::atomic<bool>>(true);
        auto flush = [&] {
            if (batch.empty()) return;
            windowTookSizes->store(false);
            post([p = &pipeline, side, request, batch = std::move(batch), windowTookSizes]() mutable {
                if (p->listener_.sizes) p->listener_.sizes(side, request, std::move(batch));
                windowTookSizes->store(true);
            });
            batch.clear();
        };

        struct Measured {
            size_t slot;
            int64_t bytes;
        };
        const size_t count = m.toMeasure.size();
        std::mutex resultsLock;  // guards `results` only
        std::condition_variable resultArrived;
        std::deque<Measured> results;
        std::vector<std::thread> walks(count);
        size_t nextSlot = 0;
        size_t inFlight = 0;
        auto launch = [&] {
            const size_t slot = nextSlot++;
            const AppItem* row = &rows[m.toMeasure[slot]];
            auto body = [&, slot, row] {
                const int64_t bytes = measureOne(side, *row);
                {
                    std::lock_guard guard(resultsLock);
                    results.push_back({slot, bytes});
                }
                resultArrived.notify_one();
            };
            ++inFlight;
            try {
                walks[slot] = startThread(TaskContext::capture(), body);
            } catch (const std::system_error&) {
                body();  // no thread to be had: measured here, one fewer in parallel
            }
        };
        while (nextSlot < std::min<size_t>(count, maxSizeMeasurements)) launch();

        bool cancelled = false;
        while (inFlight > 0) {
            Measured done{};
            {
                std::unique_lock guard(resultsLock);
                resultArrived.wait(guard, [&] { return !results.empty(); });
                done = results.front();
                results.pop_front();
            }
            if (walks[done.slot].joinable()) walks[done.slot].join();
            --inFlight;
            if (cancelled || TaskContext::isTaskCancelled()) {
                cancelled = true;
                continue;
            }
            const auto& row = rows[m.toMeasure[done.slot]];
            AppSizeCacheStore::Entry entry;
            entry.bytes = done.bytes;
            entry.size = LocalizedByteCountFormatter::string(done.bytes);
            entry.mtime = m.mtimes[m.toMeasure[done.slot]];
            entry.isLocalPortal = measuresLocalPortal(side, row);
            batch[row.id()] = entry;
            if (windowTookSizes->load()) flush();
            // Each size handled frees one place for the next walk.
            if (nextSlot < count) launch();
        }
        if (cancelled) return false;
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

    // What a side found that still has to be measured.
    struct SizeWork {
        const Job* job;
        std::vector<AppItem> rows;
        Measurement measurement;
    };

    // One side's rows, posted with the sizes known so far. Hands back the
    // measuring still owed, or nothing when the side is done (finished,
    // failed or cancelled).
    std::optional<SizeWork> discover(const Job& job) {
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
        if (TaskContext::isTaskCancelled()) return std::nullopt;
        if (failure) {
            post([p = &pipeline, side, request, failure] {
                if (p->listener_.finished) p->listener_.finished(side, request, failure);
            });
            return std::nullopt;
        }
        Measurement measurement = reuseCachedSizes(job, rows);
        AppLogger::shared().logContext(side == Side::local ? "本地应用扫描完成" : "外部应用扫描完成",
                                       {{"count", std::to_string(rows.size())},
                                        {"size_remeasure_count", std::to_string(measurement.toMeasure.size())},
                                        {"status_summary", move_actions::summarizeStatuses(rows)}},
                                       LogLevel::trace);
        post([p = &pipeline, side, request, rows]() mutable {
            if (p->listener_.rows) p->listener_.rows(side, request, std::move(rows));
        });
        if (measurement.toMeasure.empty()) {
            // Every size was known: the side need not wait behind the other side's measuring.
            postFinished(job);
            return std::nullopt;
        }
        return SizeWork{&job, std::move(rows), std::move(measurement)};
    }

    void postFinished(const Job& job) const {
        post([p = &pipeline, side = job.side, request = job.request] {
            if (p->listener_.finished) p->listener_.finished(side, request, std::nullopt);
        });
    }

    // False when cancelled.
    bool measure(const SizeWork& work) {
        if (!measureSizes(*work.job, work.rows, work.measurement)) return false;
        postFinished(*work.job);
        return true;
    }
};

void AppListScanPipeline::run(std::vector<Job> jobs, std::map<std::string, AppSizeCacheStore::Entry> sizeCache,
                              std::optional<AppScanner::UpdateInspections> inspections,
                              std::vector<AppRunningState::RunningApplication> running) {
    // The scanner guards its caches itself, so both sides share it and its
    // update inspections come back as one set.
    Pass pass{*this, AppScanner(signatureBackups, std::move(inspections)), std::move(sizeCache), std::move(running), {}};
    for (const auto& app : pass.running)
        if (app.bundlePath) pass.runningPaths.push_back(*app.bundlePath);

    // Each side is found on a thread of its own; the sides' sizes are
    // measured here, one side after the other, in the order they were found.
    std::mutex handOverLock;  // guards `found` only
    std::condition_variable handedOver;
    std::deque<std::optional<Pass::SizeWork>> found;
    std::vector<std::thread> discoveries;
    size_t expected = 0;
    for (const auto& job : jobs) {
        if (TaskContext::isTaskCancelled()) break;
        const Job* side = &job;
        auto body = [&pass, side, &handOverLock, &handedOver, &found] {
            std::optional<Pass::SizeWork> work;
            try {
                work = pass.discover(*side);
            } catch (const std::exception& error) {
                // Reported like a failed scan, so the side does not stay in its scanning state.
                pass.post([p = &pass.pipeline, s = side->side, request = side->request, failure = std::string(error.what())] {
                    if (p->listener_.finished) p->listener_.finished(s, request, failure);
                });
            }
            {
                std::lock_guard guard(handOverLock);
                found.push_back(std::move(work));
            }
            handedOver.notify_one();
        };
        ++expected;
        try {
            discoveries.push_back(startThread(TaskContext::capture(), body));
        } catch (const std::system_error&) {
            body();  // no thread to be had: this side is found here, before the next starts
        }
    }

    bool cancelled = false;
    for (size_t taken = 0; taken < expected; ++taken) {
        std::optional<Pass::SizeWork> work;
        {
            std::unique_lock guard(handOverLock);
            handedOver.wait(guard, [&] { return !found.empty(); });
            work = std::move(found.front());
            found.pop_front();
        }
        if (cancelled || TaskContext::isTaskCancelled()) {
            cancelled = true;
            continue;
        }
        if (work && !pass.measure(*work)) cancelled = true;
    }
    for (auto& discovery : discoveries) discovery.join();
    if (cancelled || TaskContext::isTaskCancelled()) return;
    if (auto updates = pass.scanner.cachedUpdates())
        post_([this, updates = *updates]() mutable {
            if (listener_.inspections) listener_.inspections(std::move(updates));
        });
}

}  // namespace moorwick
