// The scans of the data screen: one application's data folders, the tool
// folders, the sizes of the whole application list and the screen's copy of
// the journal. Each runs on a worker thread under a generation token; every
// step that publishes hops to the interface thread and does nothing once a
// newer scan (or a suspension) has renewed the token.
#include "ui/data-directories/DataDirsScans.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "data/discovery/AppDataBatchPlan.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/model/CustomDirConfig.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "data/safety/DataCleanupResolution.hpp"
#include "data/sizes/AppDataDetailSizing.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "data/summary/DataDirSizeSummary.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/PendingItems.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace moorwick {
namespace {

// Runs `measure` for indices 0..count-1 on at most `width` child threads of
// the calling task; no further index starts once the task is cancelled.
// The results come in the order they arrived.
template <typename R>
std::vector<R> measureConcurrently(size_t count, size_t width, const std::function<std::vector<R>(size_t)>& measure) {
    // One mutex guards both the next index and the collected results. The worker lambdas hold
    // references to these locals, which is valid because every thread is joined before the
    // function returns.
    std::mutex mutex;
    size_t next = 0;
    std::vector<R> collected;
    // The context is captured on the calling thread, before any child exists, so that the children
    // belong to the caller's task and see its cancellation.
    const TaskContext parent = TaskContext::capture();
    std::vector<std::thread> threads;
    // With 10 indices and a width of 4 this starts 4 threads; with 2 indices it starts 2. A count
    // of zero starts none and the result is empty.
    for (size_t t = 0; t < std::min(width, count); ++t) {
        threads.push_back(startThread(TaskContext::child(parent), [&] {
            for (;;) {
                size_t index = 0;
                {
                    std::lock_guard lock(mutex);
                    // The index is claimed and cancellation checked under the same lock, so no
                    // index is handed out twice. A measurement already begun runs to its end, and
                    // a cancelled run therefore returns a partial list; callers must check for
                    // cancellation before treating it as complete.
                    if (next >= count || TaskContext::isTaskCancelled()) return;
                    index = next++;
                }
                // This runs outside the lock, so several calls of `measure` overlap and it must
                // not write to shared data without its own protection.
                auto results = measure(index);
                std::lock_guard lock(mutex);
                for (auto& r : results) collected.push_back(std::move(r));
            }
        }));
    }
    for (auto& thread : threads) thread.join();
    return collected;
}

// The first eight characters of a random UUID, in upper case, tie together the log lines of one
// tool scan. The id plays no part in deciding which scan is current; the token does that.
std::string scanID() {
    return "scan-dot-folders-" + ascii_case::uppercased(uuid_text::random()).substr(0, 8);
}

// Both texts are lowered before the search, and only ASCII letters are folded. An empty needle is
// found in every text.
bool contains(const std::string& haystack, const std::string& needle) {
    return ascii_case::lowercased(haystack).find(ascii_case::lowercased(needle)) != std::string::npos;
}

}  // namespace

// --- One application's data folders ------------------------------------------------------------

void DataDirsScans::scanLibraryDirs(const AppItem& app, bool useCachedResult, bool forceSizeRefresh,
                                    Completion completion) {
    if (!state_.isVisible) return;
    // The app-data scan and the tool scan share this one task slot, so starting either cancels the
    // other. Cancelling does not recall steps already posted; the token renewed next is what makes
    // those harmless.
    if (state_.directoryScanTask) state_.directoryScanTask->cancel();
    const std::string token = uuid_text::random();
    state_.libraryScanToken = token;
    state_.isScanning = true;
    state_.appDataPermissionIncomplete = false;
    // The context is the identity of a result: application, external drive, split setting and
    // journal revision. It decides below whether the rows on screen may stay, which cached
    // snapshot fits, and at the end whether the measured result is still valid.
    AppDataScanCache::Context context{app, state_.externalDrivePath, splitEnabled(app),
                                      services_.operationState->recordsRevision()};
    // Rows shown for the same context stay visible while they are refreshed. For a different one
    // they are cleared at once, so that one application's folders never stand under another's name
    // during the scan.
    if (!(state_.displayedAppDataContext && *state_.displayedAppDataContext == context)) {
        state_.libraryItems.clear();
        state_.libraryReadIssues.clear();
        state_.libraryIdentityIssue.reset();
        state_.displayedAppDataContext.reset();
    }
    // The cache is the screen's and read here; it answers for granted access only.
    std::optional<AppDataScanCache::Snapshot> cached;
    if (useCachedResult && !forceSizeRefresh)
        cached = state_.appDataScanCache.snapshot(context, LaunchReadinessChecker::FullDiskAccessState::granted);
    changed();

    auto alive = context_.alive();
    DataDirsScans* flow = this;
    auto post = host_.post;
    auto onMainIfCurrent = [alive, flow, post, token](std::function<void(DataDirsScans&)> step) {
        post([alive, flow, token, step = std::move(step)] {
            // `alive` is tested first because `flow` is a plain pointer and may dangle once the
            // screen is gone. Swapping the two conditions would read freed memory.
            if (*alive && flow->state_.libraryScanToken == token) step(*flow);
        });
    };
    // The services are copied for the worker, which reads them and its other captures and leaves
    // `state_` to the posted steps.
    const DataDirsServices services = services_;
    state_.directoryScanTask = startWork(false, [=] {
        using Access = LaunchReadinessChecker::FullDiskAccessState;
        // Access is asked again on the worker, even when a cached snapshot was found, because that
        // lookup merely assumed granted access. If it is missing, every cached size and row is
        // dropped, the list scan is stopped too, and the completion is not called.
        if (services.fullDiskAccess() != Access::granted) {
            if (TaskContext::isTaskCancelled()) return;
            onMainIfCurrent([](DataDirsScans& self) {
                auto& s = self.state_;
                s.appDataScanCache = AppDataScanCache{};
                s.appDataSizeSummaries.clear();
                self.cancelAppListSizeScan();
                s.displayedAppDataContext.reset();
                s.libraryItems.clear();
                s.libraryReadIssues.clear();
                s.libraryIdentityIssue.reset();
                s.appDataPermissionIncomplete = true;
                s.isScanning = false;
                AppLogger::shared().log("应用数据扫描已停止：读取权限未就绪", LogLevel::warn);
                self.changed();
            });
            return;
        }
        if (TaskContext::isTaskCancelled()) return;
        // A cached snapshot ends the scan here without touching the disk. It still updates the
        // application's entry in the list and calls the completion, just as a full scan does.
        if (cached) {
            onMainIfCurrent([cached, completion, app](DataDirsScans& self) {
                self.applyAppDataSnapshot(*cached);
                self.syncAppListSummary(*cached);
                self.state_.isScanning = false;
                AppLogger::shared().logContext("应用数据扫描使用缓存", {{"app_name", app.displayName()}}, LogLevel::info);
                self.changed();
                if (completion) completion(cached->items);
            });
            return;
        }
        AppLogger::shared().logContext("开始扫描应用数据目录", {{"app_name", app.displayName()}}, LogLevel::info);

        const std::string bundle = app.bundlePath.value_or(app.path);
        // An application counts as WeChat by its display name or by its bundle identifier. Once it
        // does, its own resolved identifier replaces the default container identifier, so a copy
        // named "WeChat 2" with another identifier is scanned under its own container. If the
        // identity cannot be resolved, the default stays.
        bool isWeChat = contains(app.displayName(), "wechat");
        std::string containerIdentifier = weChatBundleIdentifier;
        const auto identity = AppIdentityResolver::resolve(bundle);
        if (const auto* resolved = std::get_if<ResolvedAppIdentity>(&identity)) {
            if (resolved->bundleIdentifier == weChatBundleIdentifier) isWeChat = true;
            if (isWeChat) containerIdentifier = resolved->bundleIdentifier;
        }
        // The stored split setting has an effect for WeChat alone; for other applications the
        // scanner and the grouping below are told there is no split.
        const bool split = isWeChat && context.splitMode;
        DataDirScanner::Options options;
        options.homeDir = services.homeDirectory;
        options.mountStore = services.store;
        options.partialWeChatMigrationEnabled = split;
        options.weChatContainerIdentifier = containerIdentifier;
        DataDirScanner scanner(options);
        const bool sandboxed = app.isFolder ? false : scanner.isSandboxedApplication(bundle);
        if (TaskContext::isTaskCancelled()) return;
        const DataDirScanResult result = scanner.scanLibraryDirsWithDiagnostics(app, context.externalRoot);
        if (TaskContext::isTaskCancelled()) return;

        AppDataScanCache::Snapshot snapshot;
        snapshot.context = context;
        snapshot.items = WeChatAccountMigrationService::groupedItems(result.items, services.homeDirectory, split,
                                                                     std::nullopt, containerIdentifier);
        snapshot.readIssues = result.readIssues;
        snapshot.identityIssue = result.identityIssue;
        snapshot.isSandboxed = sandboxed;
        snapshot.isWeChat = isWeChat;
        snapshot.containerIdentifier = containerIdentifier;

        // Sizes the persistent cache still vouches for; the rest is measured.
        const uint64_t epoch = services.appDataSizeCache->currentEpoch();
        // These are the sizes kept from earlier runs, keyed by row id. The epoch is read before
        // them and travels unchanged to the merge after measuring.
        const auto entries = services.appDataSizeCache->load().entries;
        std::vector<size_t> toMeasure;
        for (size_t i = 0; i < snapshot.items.size(); ++i) {
            DataDirItem& row = snapshot.items[i];
            bool fromCache = false;
            // A stored size is reused when the refresh is not forced, the row has no split
            // members, is not a user directory link, does not involve a paused mount, and the
            // policy allows caching it. The paused-mount test uses the link's destination where
            // there is one, since that is where the data lies.
            if (!forceSizeRefresh && row.weChatSplitMembers.empty() && !row.isUserDirectoryLink() &&
                !directoryIncludesPausedMount(row.linkedDestination.value_or(row.path), result.pausedMountDirectories) &&
                result.sizeCachePolicy.isCacheable(row)) {
                const auto identity = ToolDirectorySizeCacheStore::identity(row, result.sizeCachePolicy.topologyFingerprint(row));
                auto entry = entries.find(row.id());
                // A path match is not enough: the identity computed now must equal the one saved
                // with the size. If either is missing or they differ, the row joins the list to be
                // measured. Of rows 0, 1 and 2 with only row 1 matching, `toMeasure` becomes 0 and
                // 2.
                if (identity && entry != entries.end() && entry->second.identity == *identity) {
                    row.applySize(DirectorySizeResult{entry->second.bytes, {}});
                    fromCache = true;
                }
            }
            if (!fromCache) toMeasure.push_back(i);
        }
        // The rows appear before measuring starts, with cached sizes where these were found. This
        // is an interim view: the scanning flag stays set, nothing is put in the screen's cache
        // and the completion is not called yet.
        onMainIfCurrent([snapshot](DataDirsScans& self) {
            self.applyAppDataSnapshot(snapshot);
            self.changed();
        });

        AppDataDetailSizing sizing;
        sizing.items = snapshot.items;
        sizing.policy = result.sizeCachePolicy;
        sizing.paused = result.pausedMountDirectories;
        sizing.forceRefresh = forceSizeRefresh;
        const auto groups = sizing.groups(toMeasure);
        // Up to four groups are measured at a time. Results arrive in any order, so each carries
        // the index of its row and is matched by that index, not by its position in the list.
        const auto results = measureConcurrently<AppDataDetailSizing::RowResult>(
            groups.size(), 4, [&](size_t g) { return sizing.measure(groups[g]); });
        std::vector<ToolDirectorySizeCacheStore::Entry> fresh;
        for (const auto& r : results) {
            if (r.index >= snapshot.items.size()) continue;
            DataDirItem& row = snapshot.items[r.index];
            row.applySize(r.result);
            // Member sizes are paired with the split members by position, so they are applied only
            // when the counts agree. Two results for three members would be left out, while the
            // row's own total is still set.
            if (!r.memberResults.empty() && r.memberResults.size() == row.weChatSplitMembers.size())
                for (size_t j = 0; j < r.memberResults.size(); ++j) row.weChatSplitMembers[j].applySize(r.memberResults[j]);
            for (const auto& issue : r.result.readIssues) snapshot.readIssues.push_back(issue);
            if (r.cacheEntry) fresh.push_back(*r.cacheEntry);
        }
        // The merge comes before the cancellation check on purpose of keeping work: sizes already
        // measured are stored even when this scan has been replaced and its rows will not be
        // shown.
        if (!fresh.empty()) services.appDataSizeCache->merge(fresh, epoch);
        if (TaskContext::isTaskCancelled()) return;

        onMainIfCurrent([snapshot, completion, app](DataDirsScans& self) {
            // The journal revision may have moved while folders were being measured. Such a
            // snapshot describes the state before that change, so it is neither shown nor cached,
            // even though the token still matches.
            if (self.services_.operationState->recordsRevision() != snapshot.context.recordsRevision) return;
            self.applyAppDataSnapshot(snapshot);
            self.syncAppListSummary(snapshot);
            self.state_.appDataScanCache.store(snapshot);
            self.state_.isScanning = false;
            AppLogger::shared().logContext("应用数据目录扫描及大小统计完成",
                                           {{"app_name", app.displayName()},
                                            {"count", std::to_string(snapshot.items.size())}},
                                           LogLevel::info);
            self.changed();
            if (completion) completion(snapshot.items);
        });
    });
}

// Replaces the whole app-data pane from one snapshot, so rows, problems and WeChat facts always
// come from the same scan. Setting the displayed context lets the next scan for an equal context
// keep these rows on screen.
void DataDirsScans::applyAppDataSnapshot(const AppDataScanCache::Snapshot& snapshot) {
    state_.displayedAppDataContext = snapshot.context;
    state_.libraryItems = snapshot.items;
    state_.libraryReadIssues = snapshot.readIssues;
    state_.libraryIdentityIssue = snapshot.identityIssue;
    state_.selectedAppIsWeChat = snapshot.isWeChat;
    state_.weChatContainerIdentifier = snapshot.containerIdentifier;
    state_.appDataPermissionIncomplete = false;
}

// The list's entry is derived from the same rows as the detail pane, so both show matching figures
// after a scan. Any read problem or identity problem is passed on as a flag to the summary.
void DataDirsScans::syncAppListSummary(const AppDataScanCache::Snapshot& snapshot) {
    const DataDirDisplaySizeSummary summary(snapshot.items,
                                            !snapshot.readIssues.empty() || snapshot.identityIssue.has_value());
    state_.appDataSizeSummaries[snapshot.context.app.id()] = summary.rowSummary();
}

// --- The tool folders --------------------------------------------------------------------------

void DataDirsScans::scanDotFolders(bool forceSizeRefresh) {
    if (!state_.isVisible) return;
    if (state_.directoryScanTask) state_.directoryScanTask->cancel();
    const std::string token = uuid_text::random();
    state_.dotFolderScanToken = token;
    state_.isScanning = true;
    // The problems are emptied here because both later steps append to the list instead of
    // replacing it; without this, a repeated scan would show old problems again.
    state_.dotFolderReadIssues.clear();
    const std::string id = scanID();
    const auto externalRoot = state_.externalDrivePath;
    AppLogger::shared().logContext("开始扫描工具目录", {{"scan_id", id}, {"external_root", externalRoot}}, LogLevel::info);
    changed();

    auto alive = context_.alive();
    DataDirsScans* flow = this;
    auto post = host_.post;
    const DataDirsServices services = services_;
    state_.directoryScanTask = startWork(false, [=] {
        DataDirScanner::Options options;
        options.homeDir = services.homeDirectory;
        options.mountStore = services.store;
        DataDirScanner scanner(options);
        std::vector<DataDirItem> rows = scanner.scanKnownDotFolders(externalRoot);
        const std::set<std::string> paused = scanner.pausedMountDirectories();
        if (TaskContext::isTaskCancelled()) return;

        const uint64_t epoch = services.toolSizeCache->currentEpoch();
        ToolDirectorySizeCacheStore::Snapshot cache = services.toolSizeCache->load();
        std::vector<std::optional<std::string>> identities;
        // Identities are taken before any folder is measured and stay parallel to `rows` by index.
        // They serve twice: to accept a cached size now, and to detect after measuring that a
        // folder has changed meanwhile.
        for (const auto& row : rows) identities.push_back(ToolDirectorySizeCacheStore::identity(row, std::nullopt));
        std::vector<size_t> listed;
        for (size_t i = 0; i < rows.size(); ++i) {
            DataDirItem& row = rows[i];
            const std::string key = row.id();
            // A row that involves a paused mount loses its cached size, shows a dash and is left
            // out of measuring.
            if (directoryIncludesPausedMount(row.path, paused)) {
                cache.entries.erase(key);
                row.size = "—";
                continue;
            }
            auto entry = cache.entries.find(key);
            if (!forceSizeRefresh && identities[i] && entry != cache.entries.end() &&
                entry->second.identity == *identities[i]) {
                row.applySize(DirectorySizeResult{entry->second.bytes, {}});
                continue;
            }
            // The old entry goes before measuring, not after. If the new measurement then fails or
            // cannot be trusted for caching, the outdated size is already absent from the snapshot
            // to be saved.
            cache.entries.erase(key);
            listed.push_back(i);
        }
        std::vector<DataDirReadIssue> pauseIssues;
        for (const auto& row : rows) {
            // This is narrower than the test for the dash: the row's own id must be in the paused
            // set, so a row that merely involves a paused folder elsewhere adds no problem here.
            if (!paused.count(row.id())) continue;
            DataDirReadIssue issue(row.path, ManualMountPauseError::paused(), paused);
            if (issue.isExpectedMountPause()) pauseIssues.push_back(issue);
        }
        post([alive, flow, token, rows, pauseIssues] {
            if (!*alive || flow->state_.dotFolderScanToken != token) return;
            auto& s = flow->state_;
            s.dotFolderItems = rows;
            for (const auto& issue : pauseIssues) s.dotFolderReadIssues.push_back(issue);
            flow->changed();
        });
        // A count per status for the log line, in the map's sorted order. Two rows with status "a"
        // and one with "b" give "a=2, b=1"; no rows give an empty text.
        std::map<std::string, int> byStatus;
        for (const auto& row : rows) ++byStatus[row.status];
        std::string statuses;
        for (const auto& [status, count] : byStatus)
            statuses += (statuses.empty() ? "" : ", ") + status + "=" + std::to_string(count);
        AppLogger::shared().logContext("工具目录扫描完成",
                                       {{"scan_id", id}, {"count", std::to_string(rows.size())}, {"statuses", statuses}},
                                       LogLevel::info);
        if (TaskContext::isTaskCancelled()) return;

        struct Measured {
            size_t index;
            DirectorySizeResult result;
        };
        const auto results = measureConcurrently<Measured>(listed.size(), 4, [&](size_t k) {
            // `k` counts through the rows left to measure, while the result carries the row's real
            // index. With `listed` holding 1 and 4, `k` = 1 measures row 4.
            const size_t index = listed[k];
            return std::vector<Measured>{{index, measureDataDirectorySize(rows[index], false, {}, true)}};
        });
        if (TaskContext::isTaskCancelled()) return;
        for (const auto& m : results) {
            // A size with read problems may be too small, so it is shown but not cached. A row
            // without an identity is skipped as well, because a later scan could not check its
            // entry.
            if (!m.result.readIssues.empty() || !identities[m.index]) continue;
            const DataDirItem& row = rows[m.index];
            // The identity is computed a second time after measuring. If it differs from the
            // first, the folder changed during the count and the total may mix two states, so it
            // is not kept for later scans.
            const auto again = ToolDirectorySizeCacheStore::identity(row, std::nullopt);
            if (!again || *again != *identities[m.index] || row.isUserDirectoryLink() ||
                !row.weChatSplitMembers.empty())
                continue;
            ToolDirectorySizeCacheStore::Entry entry;
            entry.identity = *again;
            entry.sourcePath = row.id();
            // The target is the place whose bytes were counted: the link's destination for a
            // linked row, otherwise the row's own path.
            entry.targetPath = canonicalSizePath(row.linkedDestination.value_or(row.path));
            entry.bytes = m.result.bytes;
            entry.measuredAt = ToolDirectorySizeCacheStore::Date::clock::now();
            cache.entries[row.id()] = entry;
        }
        const bool measuredSomething = !listed.empty();
        post([alive, flow, token, results, cache, measuredSomething, epoch, store = services.toolSizeCache] {
            if (!*alive || flow->state_.dotFolderScanToken != token) return;
            auto& s = flow->state_;
            // Saving waits until the token has been checked on the interface thread, so a replaced
            // scan cannot write its snapshot over that of a newer one. When every row was cached
            // or paused, nothing is written.
            if (measuredSomething) store->save(cache, epoch);
            for (const auto& m : results) {
                if (m.index >= s.dotFolderItems.size()) continue;
                s.dotFolderItems[m.index].applySize(m.result);
                for (const auto& issue : m.result.readIssues) s.dotFolderReadIssues.push_back(issue);
            }
            s.isScanning = false;
            flow->changed();
        });
    });
}

// --- The application list's sizes -------------------------------------------------------------

void DataDirsScans::cancelAppListSizeScan() {
    if (state_.appListSizeTask) state_.appListSizeTask->cancel();
    // The new token silences steps this scan has already posted. The summaries and the set of
    // completed applications are left alone, so sizes shown so far remain on screen.
    state_.appListSizeScanToken = uuid_text::random();
    state_.inFlightBatchSizedAppIDs.clear();
    if (state_.isBatchSizingApps) {
        state_.isBatchSizingApps = false;
        if (host_.onBatchSizingChanged) host_.onBatchSizingChanged(false);
    }
}

void DataDirsScans::scanAppListSizes(bool forceSizeRefresh) {
    if (!state_.isVisible || state_.selectedTab != DataDirsTab::appDirs) return;
    // While an operation runs, folders may be moving, so no sizes are taken. The flag records that
    // a scan is owed, and the next call that gets past this point clears it.
    if (services_.operationState->isBusy()) {
        state_.appListSizeNeedsResume = true;
        cancelAppListSizeScan();
        return;
    }
    state_.appListSizeNeedsResume = false;
    std::set<std::string> ids;
    for (const auto& app : state_.localApps) ids.insert(app.id());
    // The host hears about sizing only when the state really changes, so repeated calls with the
    // same value cause no extra notices.
    auto setSizing = [this](bool sizing) {
        if (state_.isBatchSizingApps == sizing) return;
        state_.isBatchSizingApps = sizing;
        if (host_.onBatchSizingChanged) host_.onBatchSizingChanged(sizing);
    };
    if (forceSizeRefresh) {
        state_.completedBatchSizedAppIDs.clear();
    } else if (!ids.empty()) {
        const bool allMeasured = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
            return state_.appDataSizeSummaries.count(id) != 0;
        });
        // Work is skipped when the same applications were already completed and each still has a
        // summary, or, further down, when a scan of the same set is running. If A and B were
        // completed and C is added, the sets differ and all three are scanned again. A forced
        // refresh bypasses both tests and restarts a running scan.
        if (state_.completedBatchSizedAppIDs == ids && allMeasured) {
            setSizing(false);
            return;
        }
        if (state_.isBatchSizingApps && state_.inFlightBatchSizedAppIDs == ids) return;
    }
    if (state_.appListSizeTask) state_.appListSizeTask->cancel();
    const std::string token = uuid_text::random();
    state_.appListSizeScanToken = token;
    // An empty list has nothing to measure, so all results are cleared. The token was renewed just
    // before, which keeps a batch from the previous scan from filling the summaries again.
    if (state_.localApps.empty()) {
        state_.completedBatchSizedAppIDs.clear();
        state_.inFlightBatchSizedAppIDs.clear();
        state_.appDataSizeSummaries.clear();
        setSizing(false);
        changed();
        return;
    }
    state_.inFlightBatchSizedAppIDs = ids;
    setSizing(true);
    // Applications with moved data and the selected one are named as priority for the batch
    // measurement. The set is copied now, so a later selection does not affect a scan under way.
    std::set<std::string> priority = state_.migratedAppDataIDs;
    if (state_.selectedApp) priority.insert(state_.selectedApp->id());
    changed();

    auto alive = context_.alive();
    DataDirsScans* flow = this;
    auto post = host_.post;
    const DataDirsServices services = services_;
    const auto apps = state_.localApps;
    const auto externalRoot = state_.externalDrivePath;
    auto onMainIfCurrent = [alive, flow, post, token](std::function<void(DataDirsScans&)> step) {
        post([alive, flow, token, step = std::move(step)] {
            if (*alive && flow->state_.appListSizeScanToken == token) step(*flow);
        });
    };
    state_.appListSizeTask = startWork(true, [=] {
        using Access = LaunchReadinessChecker::FullDiskAccessState;
        if (services.fullDiskAccess() != Access::granted) {
            if (TaskContext::isTaskCancelled()) return;
            onMainIfCurrent([](DataDirsScans& self) {
                auto& s = self.state_;
                s.completedBatchSizedAppIDs.clear();
                s.inFlightBatchSizedAppIDs.clear();
                s.appDataSizeSummaries.clear();
                if (s.isBatchSizingApps) {
                    s.isBatchSizingApps = false;
                    if (self.host_.onBatchSizingChanged) self.host_.onBatchSizingChanged(false);
                }
                AppLogger::shared().log("应用列表大小统计已停止：完全磁盘访问权限未就绪", LogLevel::warn);
                self.changed();
            });
            return;
        }
        if (TaskContext::isTaskCancelled()) return;
        DataDirScanner::Options options;
        options.homeDir = services.homeDirectory;
        options.mountStore = services.store;
        DataDirScanner scanner(options);
        const auto plan = scanner.buildAppDataBatchPlan(apps, externalRoot);
        if (TaskContext::isTaskCancelled()) return;
        DataDirScanner::measureAppDataBatch(
            plan, apps, priority, forceSizeRefresh, *services.appDataSizeCache, scanner.mountPointTest(),
            [&](const std::map<std::string, AppDataRowSizeSummary>& batch) {
                // Summaries are published batch by batch, so the list fills in while the rest is
                // still being measured. The batch is captured by value because the posted step may
                // run after the callback has returned.
                onMainIfCurrent([batch](DataDirsScans& self) {
                    for (const auto& [id, summary] : batch) self.state_.appDataSizeSummaries[id] = summary;
                    self.changed();
                });
            });
        if (TaskContext::isTaskCancelled()) return;
        std::set<std::string> measured;
        for (const auto& app : apps) measured.insert(app.id());
        onMainIfCurrent([measured](DataDirsScans& self) {
            auto& s = self.state_;
            // Summaries of applications no longer in the list are removed once the scan is
            // complete. With summaries for A, B and C and a scan of A and B, C goes. `erase`
            // returns the next position, which keeps the loop valid.
            for (auto it = s.appDataSizeSummaries.begin(); it != s.appDataSizeSummaries.end();)
                it = measured.count(it->first) ? std::next(it) : s.appDataSizeSummaries.erase(it);
            s.completedBatchSizedAppIDs = measured;
            s.inFlightBatchSizedAppIDs.clear();
            if (s.isBatchSizingApps) {
                s.isBatchSizingApps = false;
                if (self.host_.onBatchSizingChanged) self.host_.onBatchSizingChanged(false);
            }
            self.changed();
        });
    });
}

// --- The copy of the journal ------------------------------------------------------------------

void DataDirsScans::refreshOperationRecords() {
    if (!state_.isVisible) return;
    if (state_.recordRefreshTask) state_.recordRefreshTask->cancel();
    const std::string token = uuid_text::random();
    state_.recordRefreshToken = token;
    auto alive = context_.alive();
    DataDirsScans* flow = this;
    auto post = host_.post;
    const DataDirsServices services = services_;
    const auto apps = state_.localApps;
    state_.recordRefreshTask = startWork(true, [=] {
        auto onMainIfCurrent = [&](std::function<void(DataDirsScans&)> step) {
            post([alive, flow, token, step = std::move(step)] {
                if (*alive && flow->state_.recordRefreshToken == token) step(*flow);
            });
        };
        ContainerMountStore::Inspection inspection;
        try {
            // If the journal cannot be read at all, the copies already in the state stay as they
            // are. The pending request for restored paths is dropped and the error is shown.
            inspection = services.store->recordsForInspection();
        } catch (const Error& error) {
            if (TaskContext::isTaskCancelled()) return;
            const std::string message = localizedDescription(error);
            onMainIfCurrent([message](DataDirsScans& self) {
                self.state_.requestedRestoredPaths.reset();
                self.showError(message);
            });
            return;
        }
        const auto currentPaths = DataCleanupResolution::currentDataPaths(inspection.transfers, *services.store);
        // An absent value means the saved pairs are unknown, because there is no settings store or
        // the saved list is damaged. That is kept distinct from an empty list, which says there
        // are truly no pairs.
        std::optional<std::vector<CustomDirConfig>> savedPairs;
        if (services.defaults) {
            auto saved = CustomDirConfig::readSavedConfigs(*services.defaults);
            if (!saved.isDamaged()) savedPairs = std::move(saved.configs);
        }
        const auto unpaired = pending_items::unpairedFolderLinks(inspection.managedLinks, savedPairs);
        const auto unpairedVolumes = pending_items::unpairedFolderVolumes(inspection.mounts, savedPairs);
        std::set<std::string> movedBundles;
        for (const auto& mount : inspection.mounts)
            if (mount.bundleIdentifier) movedBundles.insert(*mount.bundleIdentifier);
        for (const auto& link : inspection.managedLinks)
            if (link.bundleIdentifier) movedBundles.insert(*link.bundleIdentifier);
        std::set<std::string> movedApps;
        // Bundle identifiers are looked up for each application only when some record names one,
        // which spares the lookups in the common case. An application counts as moved if a mount
        // or a managed link carries its identifier.
        if (!movedBundles.empty()) {
            for (const auto& app : apps) {
                if (TaskContext::isTaskCancelled()) return;
                const auto id = services.bundleIdentifier(app.bundlePath.value_or(app.path));
                if (id && movedBundles.count(*id)) movedApps.insert(app.id());
            }
        }
        if (TaskContext::isTaskCancelled()) return;
        std::optional<std::string> validation;
        if (inspection.validationError) validation = localizedDescription(*inspection.validationError);
        onMainIfCurrent([inspection, currentPaths, movedApps, validation, unpaired,
                         unpairedVolumes](DataDirsScans& self) {
            auto& s = self.state_;
            s.migratedAppDataIDs = movedApps;
            s.dataTransfers = inspection.transfers;
            s.currentDataPaths = currentPaths;
            s.preservedMaterials = inspection.preservedMaterials;
            s.pendingCleanups = inspection.cleanups;
            s.unpairedFolderLinks = unpaired;
            s.unpairedFolderVolumes = unpairedVolumes;
            s.unreadableTransfers = inspection.unreadableTransfers;
            // A validation error differs from a failed read: the records that were obtained are
            // still published above. The clean-up decision, however, is not advanced on a journal
            // in doubt, and the pending request is dropped.
            if (!validation) {
                self.updateRestoredCleanupResolution(inspection.transfers);
            } else {
                s.requestedRestoredPaths.reset();
                self.showError(*validation);
            }
            self.changed();
        });
    });
}

void DataDirsScans::updateRestoredCleanupResolution(const std::vector<DataTransferRecord>& transfers) {
    // A pending request is consumed once. If transfers are still kept for those paths, the
    // clean-up prompt opens and nothing is rescanned; if none are, control falls through to the
    // rescan below.
    if (state_.requestedRestoredPaths) {
        const auto paths = *state_.requestedRestoredPaths;
        state_.requestedRestoredPaths.reset();
        if (!DataCleanupResolution::retainedTransfers(transfers, paths).empty()) {
            state_.cleanupResolution = CleanupResolution::restored(paths);
            return;
        }
    } else {
        // Without a request, a prompt already open is looked at again. One that covers everything
        // is left alone, and one for given paths stays while any of their transfers is kept. When
        // the last is gone the prompt closes and the rescan follows.
        if (!state_.cleanupResolution || state_.cleanupResolution->kind == CleanupResolution::Kind::all) return;
        if (!DataCleanupResolution::retainedTransfers(transfers, state_.cleanupResolution->paths).empty()) return;
        state_.cleanupResolution.reset();
    }
    // Reached when nothing is left to clean up for the paths concerned. The folders may now look
    // different, so the snapshots are dropped and the selected application is scanned without the
    // cache.
    state_.appDataScanCache = AppDataScanCache{};
    if (state_.selectedApp) scanLibraryDirs(*state_.selectedApp, false, false, {});
}

// --- The reload of the tab shown ----------------------------------------------------------

void DataDirsScans::reloadCurrentTab(bool forceToolSizeRefresh, bool useCachedAppData) {
    if (!state_.isVisible) return;
    const bool appData = state_.selectedTab == DataDirsTab::appDirs;
    if (appData) {
        refreshOperationRecords();
    } else {
        // The tool tab does not use the journal copy, so a refresh under way is stopped and its
        // late results are voided by the new token.
        state_.requestedRestoredPaths.reset();
        if (state_.recordRefreshTask) state_.recordRefreshTask->cancel();
        state_.recordRefreshToken = uuid_text::random();
    }
    AppLogger::shared().logContext(
        "刷新数据目录当前标签",
        {{"selected_tab", appData ? "appData" : "toolDirs"},
         {"selected_app", state_.selectedApp ? std::optional(state_.selectedApp->displayName()) : std::nullopt}},
        LogLevel::trace);
    refreshExternalDriveMountPreference();
    if (!appData) {
        cancelAppListSizeScan();
        // Each branch renews the other tab's token itself, because the scan it starts renews just
        // its own. Otherwise a step already posted by the old tab's scan could still change the
        // state after the switch.
        state_.libraryScanToken = uuid_text::random();
        scanDotFolders(forceToolSizeRefresh);
    } else {
        state_.dotFolderScanToken = uuid_text::random();
        // Despite its name, the forced size refresh applies to application data here as well, and
        // it overrides the use of cached data. With no application selected, the pane is cleared
        // instead of scanned.
        if (state_.selectedApp) scanLibraryDirs(*state_.selectedApp, useCachedAppData, forceToolSizeRefresh, {});
        else clearAppDataSelection();
        scanAppListSizes(forceToolSizeRefresh);
    }
    changed();
}

void DataDirsScans::suspendDirectoryScans() {
    state_.requestedRestoredPaths.reset();
    if (state_.recordRefreshTask) state_.recordRefreshTask->cancel();
    state_.recordRefreshToken = uuid_text::random();
    // This must be read before the scanning flag is cleared below. A scan cut short leaves
    // incomplete rows, so the directories are marked as not loaded; a finished scan keeps its
    // mark.
    if (state_.isScanning) state_.hasLoadedDirectories = false;
    if (state_.directoryScanTask) state_.directoryScanTask->cancel();
    state_.dotFolderScanToken = uuid_text::random();
    state_.libraryScanToken = uuid_text::random();
    state_.isScanning = false;
    state_.appListSizeNeedsResume = false;
    cancelAppListSizeScan();
}

// Forgets which results may be reused, without touching what is on screen: rows and summaries stay
// visible. With the completed set empty, the next scan of a non-empty list cannot take the
// shortcut for finished work.
void DataDirsScans::invalidateAppDataCaches() {
    state_.appDataScanCache = AppDataScanCache{};
    state_.completedBatchSizedAppIDs.clear();
    state_.inFlightBatchSizedAppIDs.clear();
}

void DataDirsScans::refreshExternalDriveMountPreference() {
    const std::string token = uuid_text::random();
    // The token is renewed before the check for a drive, so an answer still pending for a drive
    // just removed cannot set the preference again after it was reset to false.
    state_.mountPreferenceToken = token;
    if (!state_.externalDrivePath) {
        state_.externalDrivePrefersMountMigration = false;
        return;
    }
    // statfs of a drive that is going away can hang: asked on a worker.
    auto answer = std::make_shared<bool>(false);
    background([answer, folder = *state_.externalDrivePath, probe = services_.prefersMountMigration] {
        *answer = probe(folder);
    },
               [this, answer, token] {
                   // An answer for an earlier drive is ignored, and an unchanged answer causes no
                   // redraw. The shared value is written by the worker function and read here,
                   // after that function has finished.
                   if (state_.mountPreferenceToken != token) return;
                   if (state_.externalDrivePrefersMountMigration == *answer) return;
                   state_.externalDrivePrefersMountMigration = *answer;
                   changed();
               });
}


// --- The app-data pane's reactions -----------------------------------------------------------

void DataDirsScans::clearAppDataSelection() {
    // Stops the running scan and voids its late steps before emptying the pane; in the other order
    // of effect, an old step could bring the rows back. The snapshot cache is kept, so selecting
    // the application again may be answered from it.
    if (state_.directoryScanTask) state_.directoryScanTask->cancel();
    state_.libraryScanToken = uuid_text::random();
    state_.libraryItems.clear();
    state_.libraryReadIssues.clear();
    state_.libraryIdentityIssue.reset();
    state_.displayedAppDataContext.reset();
    state_.selectedItemID.reset();
    state_.selectedAppIsWeChat = false;
    state_.appDataPermissionIncomplete = false;
    state_.isScanning = false;
    changed();
}



}  // namespace moorwick
