#include "data/sizes/BatchSizeMeasurement.hpp"

#include "apps/model/AppItem.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/jobs/TaskContext.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "data/sizes/MemoryDirectorySizeCache.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/processes/ThreadPriority.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace moorwick {

namespace batch_size_measurement {

namespace {

using Plan = DataDirScanner::AppDataBatchPlan;
using Summaries = std::map<std::string, AppDataRowSizeSummary>;

struct KnownSize {
    int64_t bytes = 0;
    bool isIncomplete = false;
};

struct ChildResult {
    std::string key;
    DirectorySizeResult result;
    std::optional<ToolDirectorySizeCacheStore::Entry> entry;
};

std::string measuredPath(const DataDirItem& row) {
    return journal_path::standardized(row.linkedDestination ? *row.linkedDestination : row.path);
}

std::optional<std::string> cacheIdentity(const Plan& plan, const DataDirItem& row) {
    if (!plan.sizeCachePolicy.isCacheable(row)) return std::nullopt;
    return ToolDirectorySizeCacheStore::identity(row, plan.sizeCachePolicy.topologyFingerprint(row));
}

int64_t saturatingAdd(int64_t total, int64_t bytes) {
    int64_t sum = 0;
    return __builtin_add_overflow(total, bytes, &sum) ? INT64_MAX : sum;
}

// The state of one run; only the run's own thread touches it.
class Run {
public:
    Run(const Plan& plan, const std::vector<AppItem>& apps, const std::set<std::string>& priorityAppIDs,
        bool forceRefresh, ToolDirectorySizeCacheStore& cacheStore, const DataDirScanner::PathTest& isMountPoint,
        const DataDirScanner::BatchUpdate& onBatchUpdate, const Seams& seams)
        : plan_(plan), apps_(apps), priorityAppIDs_(priorityAppIDs), forceRefresh_(forceRefresh),
          cacheStore_(cacheStore), isMountPoint_(isMountPoint), onBatchUpdate_(onBatchUpdate), seams_(seams) {
        if (!seams_.measure)
            seams_.measure = [](const DataDirItem& row, bool useCache, const std::set<std::string>& paused,
                                bool allowWrite) { return measureDataDirectorySize(row, useCache, paused, allowWrite); };
        if (!seams_.uptimeNanoseconds)
            seams_.uptimeNanoseconds = [] { return static_cast<uint64_t>(systemUptime() * 1e9); };
        if (!isMountPoint_) isMountPoint_ = DataDirScanner::defaultIsMountPoint;
    }

    void execute() {
        if (!cachePass()) return;
        firstUpdate();
        if (TaskContext::isTaskCancelled() || pending_.empty()) return;
        measurementPhase();
        finish();
    }

private:
    // Steps up to the sorted pending keys; false when cancelled (no update at all).
    bool cachePass() {
        if (TaskContext::isTaskCancelled()) return false;
        startEpoch_ = cacheStore_.currentEpoch();
        const auto snapshot = cacheStore_.load();
        for (const auto& [appKey, targets] : plan_.targetsByAppID)
            for (const auto& target : targets) appsByKey_[target.measurementKey].push_back(appKey);
        std::set<std::string> priorityKeys;
        for (const std::string& appKey : priorityAppIDs_) {
            auto targets = plan_.targetsByAppID.find(appKey);
            if (targets == plan_.targetsByAppID.end()) continue;
            for (const auto& target : targets->second) priorityKeys.insert(target.measurementKey);
        }
        MemoryDirectorySizeCache& memory = MemoryDirectorySizeCache::shared();
        for (const auto& [key, row] : plan_.uniqueTargets) {
            if (TaskContext::isTaskCancelled()) return false;
            // A volume that is not mounted is never measured: its folder
            // would show the empty mount point, not the data.
            if (DataDirStatus::isMountStatus(row.status) && row.status != DataDirStatus::mounted) {
                known_[key] = {0, true};
                continue;
            }
            if (row.isUserDirectoryLink() || !row.weChatSplitMembers.empty()) {
                known_[key] = {0, false};
                continue;
            }
            const std::string measured = measuredPath(row);
            const bool pausedBelow = directoryIncludesPausedMount(measured, plan_.pausedMountDirectories);
            const std::optional<std::string> identity = cacheIdentity(plan_, row);
            if (forceRefresh_ || pausedBelow || !identity) {
                pending_.push_back(key);
                continue;
            }
            auto cached = snapshot.entries.find(journal_path::standardized(row.path));
            if (cached != snapshot.entries.end() && cached->second.identity == *identity) {
                known_[key] = {cached->second.bytes, false};
                continue;
            }
            if (auto bytes = memory.lookup(MemoryDirectorySizeCache::key(measured, isMountPoint_(measured)))) {
                known_[key] = {*bytes, false};
                continue;
            }
            pending_.push_back(key);
        }
        std::stable_sort(pending_.begin(), pending_.end(), [&](const std::string& a, const std::string& b) {
            const bool pa = priorityKeys.count(a) != 0, pb = priorityKeys.count(b) != 0;
            if (pa != pb) return pa;
            return a < b;
        });
        return true;
    }

    void firstUpdate() {
        Summaries summaries;
        for (const AppItem& app : apps_) {
            if (app.isFolder) continue;
            const std::string key = app.id();
            summaries[key] = buildSummary(key);
        }
        onBatchUpdate_(summaries);
    }

    AppDataRowSizeSummary buildSummary(const std::string& appKey) const {
        AppDataRowSizeSummary summary;
        summary.isIncomplete = plan_.readIssueAppIDs.count(appKey) != 0;
        auto targets = plan_.targetsByAppID.find(appKey);
        if (targets == plan_.targetsByAppID.end()) return summary;
        for (const auto& target : targets->second) {
            if (target.isMigrated) summary.hasMigratedItems = true;
            auto size = known_.find(target.measurementKey);
            if (size == known_.end()) {
                summary.isCalculating = true;
                continue;
            }
            const int64_t bytes = std::max<int64_t>(size->second.bytes, 0);
            int64_t& total = target.isMigrated ? summary.migratedBytes : summary.localBytes;
            total = saturatingAdd(total, bytes);
            if (size->second.isIncomplete) summary.isIncomplete = true;
        }
        return summary;
    }

    // The walks run on at most `measurementWindow` threads of the caller's
    // task, each taking the next pending folder as soon as its walk ends, so
    // that no walk waits for this thread to be scheduled; only while a batch
    // update is delivered does no new walk start.
    void measurementPhase() {
        lastUpdate_ = seams_.uptimeNanoseconds();
        const size_t workers = std::min(pending_.size(), measurementWindow);
        const TaskContext parent = TaskContext::capture();
        {
            std::lock_guard lock(mutex_);
            activeWorkers_ = workers;
        }
        for (size_t i = 0; i < workers; ++i) {
            TaskContext context = TaskContext::child(parent);
            workerCancellations_.push_back(context.cancellation);
            workers_.push_back(startThread(std::move(context), [this] {
                thread_priority::runCurrentThreadAtUtility();
                work();
            }));
        }
        for (;;) {
            std::optional<ChildResult> done = waitForResult();
            if (!done) break;
            if (TaskContext::isTaskCancelled()) {
                // What the running walks find is dropped; they end at their
                // next checkpoint.
                stopWorkers();
                while (waitForResult()) {
                }
                break;
            }
            known_[done->key] = {done->result.bytes, !done->result.readIssues.empty()};
            if (done->entry) newEntries_.push_back(std::move(*done->entry));
            if (auto apps = appsByKey_.find(done->key); apps != appsByKey_.end())
                changed_.insert(apps->second.begin(), apps->second.end());
            const uint64_t now = seams_.uptimeNanoseconds();
            if (!changed_.empty() && now - lastUpdate_ >= batchIntervalNanoseconds) {
                setHolding(true);
                sendChanged();
                setHolding(false);
                lastUpdate_ = now;
            }
        }
        for (std::thread& worker : workers_) worker.join();
    }

    void finish() {
        // Also after a cancellation: the store drops what a change since the
        // start made stale, and the rest is as good as any later measurement.
        if (!newEntries_.empty()) cacheStore_.merge(newEntries_, startEpoch_);
        if (TaskContext::isTaskCancelled()) return;
        if (!changed_.empty()) sendChanged();
    }

    void sendChanged() {
        Summaries summaries;
        for (const std::string& appKey : changed_) summaries[appKey] = buildSummary(appKey);
        changed_.clear();
        onBatchUpdate_(summaries);
    }

    // One walk thread: the next pending folder until none is left or the
    // task is cancelled.
    void work() {
        for (;;) {
            std::string key;
            {
                std::unique_lock lock(mutex_);
                startable_.wait(lock, [&] { return stop_ || !holding_ || nextPending_ >= pending_.size(); });
                if (stop_ || nextPending_ >= pending_.size() || TaskContext::isTaskCancelled()) {
                    --activeWorkers_;
                    ready_.notify_all();
                    return;
                }
                key = pending_[nextPending_++];
            }
            ChildResult result = measure(key);
            std::lock_guard lock(mutex_);
            finished_.push_back(std::move(result));
            ready_.notify_all();
        }
    }

    ChildResult measure(const std::string& key) const {
        ChildResult result{key, {}, std::nullopt};
        if (TaskContext::isTaskCancelled()) return result;
        const DataDirItem& row = plan_.uniqueTargets.at(key);
        const std::string measured = measuredPath(row);
        const bool pausedBelow = directoryIncludesPausedMount(measured, plan_.pausedMountDirectories);
        const std::optional<std::string> identity = cacheIdentity(plan_, row);
        result.result =
            seams_.measure(row, identity.has_value() && !forceRefresh_, plan_.pausedMountDirectories, identity.has_value());
        // Only a complete size of a folder that is still what it was is kept.
        if (!pausedBelow && identity && result.result.readIssues.empty() && plan_.sizeCachePolicy.isCacheable(row) &&
            cacheIdentity(plan_, row) == identity) {
            const std::string target = path_components::resolvingSymlinks(measured);
            result.entry = ToolDirectorySizeCacheStore::Entry{
                *identity, journal_path::standardized(row.path),
                target.empty() ? measured : journal_path::standardized(target), result.result.bytes,
                std::chrono::system_clock::now()};
        }
        return result;
    }

    // The next result; none once every walk thread has ended.
    std::optional<ChildResult> waitForResult() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !finished_.empty() || activeWorkers_ == 0; });
        if (finished_.empty()) return std::nullopt;
        ChildResult done = std::move(finished_.front());
        finished_.pop_front();
        return done;
    }

    void setHolding(bool holding) {
        std::lock_guard lock(mutex_);
        holding_ = holding;
        if (!holding) startable_.notify_all();
    }

    void stopWorkers() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        for (auto& cancellation : workerCancellations_) cancellation->cancel();
        startable_.notify_all();
    }

    const Plan& plan_;
    const std::vector<AppItem>& apps_;
    const std::set<std::string>& priorityAppIDs_;
    const bool forceRefresh_;
    ToolDirectorySizeCacheStore& cacheStore_;
    DataDirScanner::PathTest isMountPoint_;
    const DataDirScanner::BatchUpdate& onBatchUpdate_;
    Seams seams_;

    uint64_t startEpoch_ = 0;
    std::map<std::string, KnownSize> known_;
    std::map<std::string, std::vector<std::string>> appsByKey_;
    std::vector<std::string> pending_;
    size_t nextPending_ = 0;  // under the mutex once the walks began
    std::set<std::string> changed_;
    std::vector<ToolDirectorySizeCacheStore::Entry> newEntries_;
    uint64_t lastUpdate_ = 0;

    std::vector<std::thread> workers_;
    std::vector<std::shared_ptr<TaskCancellation>> workerCancellations_;
    // Shared with the walk threads, under the mutex.
    std::mutex mutex_;
    std::condition_variable ready_;      // a result, or a walk thread ended
    std::condition_variable startable_;  // a walk may start
    std::deque<ChildResult> finished_;
    size_t activeWorkers_ = 0;
    bool holding_ = false;
    bool stop_ = false;
};

}  // namespace

void run(const DataDirScanner::AppDataBatchPlan& plan, const std::vector<AppItem>& apps,
         const std::set<std::string>& priorityAppIDs, bool forceRefresh, ToolDirectorySizeCacheStore& cacheStore,
         const DataDirScanner::PathTest& isMountPoint, const DataDirScanner::BatchUpdate& onBatchUpdate,
         const Seams& seams) {
    Run(plan, apps, priorityAppIDs, forceRefresh, cacheStore, isMountPoint, onBatchUpdate, seams).execute();
}

}  // namespace batch_size_measurement

void DataDirScanner::measureAppDataBatch(const AppDataBatchPlan& plan, const std::vector<AppItem>& apps,
                                         const std::set<std::string>& priorityAppIDs, bool forceRefresh,
                                         ToolDirectorySizeCacheStore& cacheStore, const PathTest& isMountPoint,
                                         const BatchUpdate& onBatchUpdate) {
    batch_size_measurement::run(plan, apps, priorityAppIDs, forceRefresh, cacheStore, isMountPoint, onBatchUpdate);
}

}  // namespace moorwick
