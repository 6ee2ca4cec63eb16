/*
 * Drives the local and the external app list between the window state, the scan pipeline and the
 * caches. scan stamps a request on each side and starts the pipeline, whose results come back
 * through the listeners; onRows, onSizes and onFinished act only while that request is still the
 * side's current one. While an operation is busy, the entry points that would scan show cached
 * rows and set needsAppRescan, and operationStateChanged asks for the owed scan once the work
 * ends. Results posted from background work are dropped when alive_ has expired.
 */
#include "ui/main-window/AppListFlow.hpp"

#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "core/diagnostics/LaunchBanner.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/main-window/MainWindowState.hpp"

#include <algorithm>

namespace moorwick {

// state_ refers to the object behind host_.state, which must be set and must outlive the flow. The
// listeners hold a plain this, so they rely on the posting wrapper given to the pipeline below.
AppListFlow::AppListFlow(Host host) : host_(std::move(host)), state_(*host_.state) {
    std::weak_ptr<bool> alive = alive_;
    AppListScanPipeline::Listener listener;
    listener.preview = [this](Side s, const AppListScanState::Request& r, std::vector<AppItem> rows) {
        onPreview(s, r, std::move(rows));
    };
    listener.rows = [this](Side s, const AppListScanState::Request& r, std::vector<AppItem> rows) {
        onRows(s, r, std::move(rows));
    };
    listener.sizes = [this](Side s, const AppListScanState::Request& r, std::map<std::string, AppSizeCacheStore::Entry> sizes) {
        onSizes(s, r, std::move(sizes));
    };
    listener.finished = [this](Side s, const AppListScanState::Request& r, std::optional<std::string> failure) {
        onFinished(s, r, std::move(failure));
    };
    // Kept from one scan to the next: scan passes them on as what is already known.
    listener.inspections = [this](AppScanner::UpdateInspections updates) { inspections_ = std::move(updates); };
    listener.cachedUpdates = [this](Side s, const AppListScanState::Request& r, std::map<std::string, AppItem> rows) {
        onCachedUpdates(s, r, std::move(rows));
    };
    pipeline_ = std::make_unique<AppListScanPipeline>(
        [post = host_.post, alive](std::function<void()> work) {
            // Tested when the work runs, not when it is queued, since the flow can go in between.
            // This relies on post delivering on the thread that destroys the flow; on another
            // thread the flow could go while work is still running.
            post([alive, work = std::move(work)] {
                if (!alive.expired()) work();
            });
        },
        std::move(listener));
    if (host_.runningApplications) pipeline_->runningApplications = host_.runningApplications;
    pipeline_->signatureBackups = host_.signatureBackups;
    // The local scan keeps the portal records, the stubs and the casks in
    // step with what it found, off the interface thread and never while an
    // operation runs.
    AppListScanPipeline::LocalUpkeep upkeep;
    AppOperationState* operations = host_.operationState;
    // The upkeep callbacks capture these values and not this, as they run off the interface
    // thread. The operation state and the record store are held by plain pointer and must live
    // until the pipeline is gone. The options function is called anew at each step, so every
    // service is built with the options of that moment.
    auto options = host_.relocationOptions;
    const AppSearchRecordStore* records = &searchRecords();
    upkeep.mayProceed = [operations] { return !operations || !operations->isBusy(); };
    upkeep.refreshEntries = [options, records](const std::string& path, uint64_t generation) {
        const AppMigrationService service = options ? AppMigrationService(options()) : AppMigrationService();
        AppPortalMaintenance::refreshEntries(path, generation, false, *records, &service);
    };
    upkeep.reconcileHomebrew = [options, records](uint64_t generation) {
        const AppMigrationService service = options ? AppMigrationService(options()) : AppMigrationService();
        return service.reconcileHomebrew(*records, generation);
    };
    upkeep.reconcileLocalPresence = [records] { records->reconcileLocalPresence(); };
    pipeline_->upkeep = std::move(upkeep);
}

AppListFlow::~AppListFlow() {
    // Goes first, so that results already queued, and those posted while the pipeline winds down,
    // find it expired and do nothing.
    alive_.reset();
    pipeline_.reset();  // cancels and waits for a running scan
}

bool AppListFlow::isBusy() const { return host_.operationState && host_.operationState->isBusy(); }

const AppSearchRecordStore& AppListFlow::searchRecords() const {
    return host_.searchRecords ? *host_.searchRecords : AppSearchRecordStore::shared();
}

std::vector<std::string> AppListFlow::localFolders() const {
    // The cached local list is filed under these folders, so a change to the custom ones can make
    // prepareSources see a new source and drop the rows shown.
    std::vector<std::string> folders{host_.localAppsPath};
    folders.insert(folders.end(), state_.customLocalScanPaths.begin(), state_.customLocalScanPaths.end());
    return folders;
}

AppListCacheStore::Source AppListFlow::localSource() const { return AppListCacheStore::Source::make(localFolders()); }

std::optional<AppListCacheStore::Source> AppListFlow::externalSource() const {
    if (!state_.externalDrivePath) return std::nullopt;
    return AppListCacheStore::Source::make({*state_.externalDrivePath});
}

AppListScanState& AppListFlow::scanState(Side side) {
    return side == Side::local ? state_.localScanState : state_.externalScanState;
}

std::vector<AppItem>& AppListFlow::apps(Side side) { return side == Side::local ? state_.localApps : state_.externalApps; }

const AppItem* AppListFlow::row(Side side, const std::string& id) const {
    return state_.listedApp(side == Side::local, id);
}

UpdateRecommendationContext AppListFlow::updateContext() const {
    UpdateRecommendationContext context;
    using Guardian = UpdateRecommendationContext::Guardian;
    // A host that gives no way to ask counts as disabled, not as unavailable. When there is one,
    // it is asked on every call and the answer is not kept.
    if (!state_.guardianEnabled || !host_.guardianReady) context.guardian = Guardian::disabled;
    else context.guardian = host_.guardianReady() ? Guardian::ready : Guardian::unavailable;
    return context;
}

AppsPageRenderKey AppListFlow::renderKey() const {
    AppsPageRenderKey key;
    key.localApps = state_.localApps;
    key.localPreview = state_.localScanState.preview;
    key.localPendingIDs = state_.localScanState.pendingIDs;
    key.localIsScanning = state_.localScanState.isScanning;
    key.externalApps = state_.externalApps;
    key.externalPreview = state_.externalScanState.preview;
    key.externalPendingIDs = state_.externalScanState.pendingIDs;
    key.externalIsScanning = state_.externalScanState.isScanning;
    key.selectedLocalApps = state_.selectedLocalApps;
    key.selectedExternalApps = state_.selectedExternalApps;
    key.searchText = state_.searchText;
    key.appConnectionFilter = state_.appConnectionFilter;
    key.localAppFilter = state_.localAppFilter;
    key.localAppSort = state_.localAppSort;
    key.externalAppSort = state_.externalAppSort;
    key.externalDrivePath = state_.externalDrivePath;
    // Without a check from the host, each key built looks at the folder itself, so this method may
    // touch the disk.
    if (state_.externalDrivePath)
        key.externalDriveAway = host_.externalFolderPresent ? !host_.externalFolderPresent(*state_.externalDrivePath)
                                                            : !path_entry::isFolder(*state_.externalDrivePath);
    key.customLocalScanPaths = state_.customLocalScanPaths;
    if (host_.taskCenter) key.activeJobSignatures = activeJobSignatures(*host_.taskCenter);
    if (host_.operationState) {
        key.isBusy = host_.operationState->isBusy();
        key.blocksInteraction = host_.operationState->blocksInteraction();
    }
    key.guardianEnabled = state_.guardianEnabled;
    // False for a disabled guardian as well as for an unavailable one.
    key.guardianReady = updateContext().guardian == UpdateRecommendationContext::Guardian::ready;
    key.localeIdentifier = LanguageManager::shared().localeIdentifier();
    return key;
}

// --- Cached lists --------------------------------------------------------------------------

AppListFlow::CachedLists AppListFlow::loadCachedLists(AppListCacheStore& cache, const AppListCacheStore::Source& local,
                                                     const std::optional<AppListCacheStore::Source>& external,
                                                     const std::map<std::string, AppSizeCacheStore::Entry>& sizes) {
    // restoreCachedListsInBackground runs this off the interface thread, so it works from its
    // parameters alone; reading state_ here would race with the interface.
    auto restore = [&](AppListCacheStore::Pane pane, const AppListCacheStore::Source& source) {
        auto rows = cache.load(pane, source, sizes);
        if (!rows.empty())
            AppLogger::shared().logContext("恢复首页应用清单",
                                           {{"pane", AppListCacheStore::rawValue(pane)},
                                            {"count", std::to_string(rows.size())}},
                                           LogLevel::trace);
        return rows;
    };
    CachedLists lists{local, restore(AppListCacheStore::Pane::local, local), external, {}};
    if (external) lists.externalRows = restore(AppListCacheStore::Pane::external, *external);
    return lists;
}

// Fills in the restored rows and their source but leaves the lists themselves alone; scanOnAppear
// or a scan's preview brings the rows into view. With the source recorded, a later prepareSources
// for the same folders returns early and does not read the cache again. When no external source is
// given, the external side keeps what it had.
void AppListFlow::applyCachedLists(CachedLists lists) {
    state_.localScanState.restoredRows = std::move(lists.localRows);
    state_.localScanState.source = lists.local;
    if (lists.external) {
        state_.externalScanState.restoredRows = std::move(lists.externalRows);
        state_.externalScanState.source = lists.external;
    }
}

void AppListFlow::restoreCachedLists() {
    // Sizes come before the lists, because loading the rows takes the size cache as input. They
    // are read once; later changes are made in state_.sizeCache. Everything here runs on the
    // calling thread, unlike restoreCachedListsInBackground.
    if (!state_.hasRestoredSizeCache && host_.sizeCache) {
        state_.sizeCache = host_.sizeCache->load().entries;
        state_.hasRestoredSizeCache = true;
    }
    if (!host_.listCache) return;
    applyCachedLists(loadCachedLists(*host_.listCache, localSource(), externalSource(), state_.sizeCache));
}

void AppListFlow::restoreCachedListsInBackground() {
    if (!host_.listCache) return;
    // The cache's reading waits behind its queued saves, each forced to
    // disk: not on the interface thread. A scan started meanwhile, or other
    // folders chosen, supersede what it finds.
    const uint64_t generation = ++cachedListsGeneration_;
    std::weak_ptr<bool> alive = alive_;
    host_.runInBackground([this, alive, post = host_.post, generation, cache = host_.listCache, local = localSource(),
                           external = externalSource(), sizes = state_.sizeCache] {
        // Held by a shared pointer so that copying the posted callable does not copy the rows, and
        // so that they can still be moved out: a lambda's plain captures are const.
        auto lists = std::make_shared<CachedLists>(loadCachedLists(*cache, local, external, sizes));
        post([this, alive, generation, lists] {
            if (alive.expired() || cachedListsGeneration_ != generation) return;
            // The generation alone is not enough. A folder chosen while an operation is busy
            // starts no scan and so does not raise it; comparing the sources catches that case.
            if (!(lists->local == localSource()) || lists->external != externalSource()) return;
            applyCachedLists(std::move(*lists));
        });
    });
}

void AppListFlow::prepareSources(bool local, bool external) {
    auto prepare = [&](Side side, std::optional<AppListCacheStore::Source> source) {
        auto& s = scanState(side);
        // An unchanged source keeps its rows, its selection and a scan under way.
        if (s.source == source) return;
        apps(side).clear();
        (side == Side::local ? state_.selectedLocalApps : state_.selectedExternalApps).clear();
        // The new state carries no request, so results of a scan of the old folders no longer
        // match in onRows. When the folders go from A to A and B, the list is emptied and no
        // cached rows are loaded; when there was no source before, the cached rows for the new one
        // become the preview.
        AppListScanState next;
        next.source = source;
        // Cached rows stand in only for the first source a list gets; a list
        // whose folders changed stays empty until its scan has rows.
        if (!s.source && source && host_.listCache)
            next.restoredRows = host_.listCache->load(
                side == Side::local ? AppListCacheStore::Pane::local : AppListCacheStore::Pane::external, *source,
                state_.sizeCache);
        next.resetPreview();
        s = std::move(next);
    };
    if (local) prepare(Side::local, localSource());
    if (external) prepare(Side::external, externalSource());
    host_.changed();
}

// Returns whether a scan was started; false means that one is owed instead.
bool AppListFlow::scanOnAppear() {
    if (isBusy()) {
        // Busy: show the cached lists; the rescan comes when the work ends.
        for (auto side : {Side::local, Side::external}) {
            auto& s = scanState(side);
            // The rows go into the list itself, not into a preview, as no scan is coming soon to
            // replace them. When nothing was restored, the list keeps what it shows.
            if (!s.restoredRows.empty()) apps(side) = s.restoredRows;
        }
        state_.needsAppRescan = true;
        host_.changed();
        return false;
    }
    scan(true, state_.externalDrivePath.has_value(), false);
    return true;
}

void AppListFlow::stop() {
    ++runningMarksGeneration_;  // a refresh under way is dropped
    pipeline_->cancel();
    for (auto side : {Side::local, Side::external}) scanState(side).cancelInFlight();
}

// --- Scans -------------------------------------------------------------------------------------

void AppListFlow::scan(bool local, bool external, bool forceSizeRefresh) {
    ++cachedListsGeneration_;  // the scan's rows replace whatever a restore still on its way finds
    std::vector<AppListScanPipeline::Job> jobs;
    // A running scan of the other side is replaced too: scan it again with this one.
    if (!local && state_.localScanState.isScanning) local = true;
    if (!external && state_.externalScanState.isScanning) external = true;
    // Without a drive the external list is emptied rather than scanned, which is why rescanBoth
    // can ask for both sides whatever is chosen.
    if (external && !state_.externalDrivePath) {
        state_.externalApps.clear();
        state_.externalScanState = AppListScanState();
        external = false;
    }
    auto prepare = [&](Side side, std::string directory, std::vector<std::string> extra) {
        auto& s = scanState(side);
        // This is the request that the callbacks compare their results with. Storing a new one is
        // what makes them pass over results that carry a different one.
        s.request = AppListScanState::Request::make(state_.externalDrivePath, state_.customLocalScanPaths,
                                                    forceSizeRefresh);
        s.isScanning = true;
        s.needsSizeRefresh = forceSizeRefresh;
        // Has to come before the job is filled in, as the job's restored rows are taken from the
        // preview further down.
        s.resetPreview();
        AppListScanPipeline::Job job;
        job.side = side;
        job.request = *s.request;
        job.directory = std::move(directory);
        job.extraFolders = std::move(extra);
        job.externalDirectory = state_.externalDrivePath;
        job.localAppsDirectory = host_.localAppsPath;
        job.forceSizeRefresh = forceSizeRefresh;
        // Read before the pipeline starts, so it stands for the time before the scan looked at
        // anything. Read later, a change made during the scan would seem to be part of what it
        // saw.
        job.portalGeneration = AppMigrationService::mutationCoordinator().currentGeneration();
        // Only a list still empty shows restored rows whose update information may be checked.
        if (apps(side).empty()) job.restoredRows = s.preview;
        jobs.push_back(std::move(job));
    };
    if (local) prepare(Side::local, host_.localAppsPath, state_.customLocalScanPaths);
    if (external) prepare(Side::external, *state_.externalDrivePath, state_.customLocalScanPaths);
    if (jobs.empty()) {
        // Still reported, because the external list may just have been emptied above.
        host_.changed();
        return;
    }
    // Bundles unchanged since they were last inspected keep how they update,
    // unless the user asked for everything anew; the rows shown, restored
    // ones included, say what was found. Always a dictionary, so that every
    // row of this scan records its inspection for the list cache.
    AppScanner::UpdateInspections known;
    if (!forceSizeRefresh) {
        // Inspections kept from earlier go in first and the rows shown overwrite them by id. If A
        // and B are known from before and a row shown for B has its own inspection, the result
        // holds the old one for A and the row's for B. A forced refresh passes an empty
        // dictionary.
        if (inspections_) known = *inspections_;
        for (const auto& job : jobs) {
            const auto& shown = apps(job.side).empty() ? scanState(job.side).preview : apps(job.side);
            for (const auto& row : shown)
                if (row.updateInspection) known[row.id()] = *row.updateInspection;
        }
    }
    pipeline_->start(std::move(jobs), state_.sizeCache, std::move(known));
    host_.changed();
}

void AppListFlow::requestFullRescan() {
    if (isBusy()) {
        // Busy: the cached lists stand in, and the rescan comes when the work ends.
        oweRescan();
        return;
    }
    rescanBoth();
}

void AppListFlow::rescanBoth() {
    // Cleared before the scan starts, so that a rescan owed while scan reports its changes is not
    // wiped out. This method does not test for a busy operation; its callers do that first.
    state_.needsAppRescan = false;
    scan(true, true, false);
}

void AppListFlow::oweRescan() {
    prepareSources(true, true);
    state_.needsAppRescan = true;
}

void AppListFlow::operationStateChanged(bool busy, bool wasBusy, bool recordsChanged, bool externalLeftAlone) {
    // A list never scanned (its first scan fell into the busy period) is
    // scanned once the period ends, as well as one whose rescan is owed;
    // also when the whole busy period passed between two deliveries of the
    // change.
    const bool neverScanned = !state_.localScanState.request || !state_.externalScanState.request;
    // A period that ends with wasBusy true and one side without a request is owed a scan even if
    // needsAppRescan was never set. The external side has no request while no drive is chosen, so
    // the end of a busy period then brings a rescan too.
    const bool owed = !busy && (state_.needsAppRescan || (wasBusy && neverScanned)) && !externalLeftAlone;
    // Changed records ask for a rescan even while busy, when requestFullRescan only notes the
    // debt. externalLeftAlone holds back an owed rescan but not one for changed records. With the
    // window hidden nothing happens here, and needsAppRescan stays as it is.
    if (state_.isVisible && (recordsChanged || owed)) requestFullRescan();
}

void AppListFlow::cancelExternalScan() {
    // A replaced scan may still be reading the drive: it is let go of too.
    pipeline_->waitForReplaced();
    if (!state_.externalScanState.isScanning) return;
    // The pipeline is cancelled as a whole, not by side, so a local scan under way ends as well
    // and both states have to be settled.
    pipeline_->cancel();
    state_.localScanState.cancelInFlight();
    state_.externalScanState.cancelInFlight();
}

// Clearing the requests is what makes results already on their way match nothing. Rows in the
// lists stay, while previews and restored rows go. Each side then counts as never scanned in
// operationStateChanged, so the end of a busy period can bring a new scan.
void AppListFlow::abandonScans() {
    pipeline_->cancel();
    for (AppListScanState* s : {&state_.localScanState, &state_.externalScanState}) {
        s->request.reset();
        s->isScanning = false;
        s->preview.clear();
        s->restoredRows.clear();
        s->pendingIDs.clear();
    }
}

void AppListFlow::onPreview(Side side, const AppListScanState::Request& request, std::vector<AppItem> rows) {
    scanState(side).publishPreview(rows, request);
    host_.changed();
}

void AppListFlow::onCachedUpdates(Side side, const AppListScanState::Request& request,
                                  std::map<std::string, AppItem> updates) {
    auto& s = scanState(side);
    if (!state_.isVisible || !s.request || !(*s.request == request) || !s.isScanning) return;
    size_t replaced = 0;
    // Counts the updates whose rows the preview still marks as pending. With a and b pending and
    // updates for b and c, the count is 1 and the updates are published; with none pending,
    // nothing is logged or reported.
    for (const auto& [id, row] : updates) replaced += s.pendingIDs.count(id);
    if (replaced == 0) return;
    s.publishCachedUpdates(updates, request);
    AppLogger::shared().logContext("首页预览复用更新方式",
                                   {{"pane", side == Side::local ? "local" : "external"},
                                    {"count", std::to_string(replaced)}},
                                   LogLevel::trace);
    host_.changed();
}

void AppListFlow::onRows(Side side, const AppListScanState::Request& request, std::vector<AppItem> rows) {
    auto& s = scanState(side);
    // Results of a replaced or abandoned scan end here. recordCompletedTransfer clears the request
    // for this reason: rows read before a move must not overwrite the lists it has just corrected.
    if (!s.request || !(*s.request == request)) return;
    // A row measured before keeps its size until the new measurement comes.
    for (auto& row : rows) {
        if (row.size) continue;
        auto cached = state_.sizeCache.find(row.id());
        // The same id may have been measured as a local portal and no longer be one, or the other
        // way round. The old size is used only when both agree on what was measured.
        if (cached != state_.sizeCache.end() &&
            cached->second.isLocalPortal == AppListScanPipeline::measuresLocalPortal(side, row)) {
            row.size = cached->second.size;
            row.sizeBytes = cached->second.bytes;
        }
    }
    // Full rows take the place of everything provisional, so preview, pending marks and restored
    // rows are all cleared. The selections are pruned afterwards, once the new rows are there to
    // judge them by.
    apps(side) = std::move(rows);
    s.preview.clear();
    s.pendingIDs.clear();
    s.restoredRows.clear();
    state_.pruneHiddenAppSelections();
    host_.changed();
}

void AppListFlow::onSizes(Side side, const AppListScanState::Request& request,
                          std::map<std::string, AppSizeCacheStore::Entry> sizes) {
    auto& s = scanState(side);
    if (!s.request || !(*s.request == request)) return;
    for (auto& row : apps(side)) {
        auto found = sizes.find(row.id());
        if (found == sizes.end()) continue;
        row.size = found->second.size;
        row.sizeBytes = found->second.bytes;
    }
    // Has to follow the loop over the rows, as it moves the entries out of the map. Sizes whose
    // row is no longer listed are kept in the cache too.
    for (auto& [id, entry] : sizes) state_.sizeCache[id] = std::move(entry);
    host_.changed();
}

void AppListFlow::onFinished(Side side, const AppListScanState::Request& request, std::optional<std::string> failure) {
    auto& s = scanState(side);
    if (!s.request || !(*s.request == request)) return;
    s.finish(request);
    // A failed scan saves neither list nor sizes, so the stored ones from before stay. The host
    // still hears of the change and of the end of the scan below.
    if (failure) {
        AppLogger::shared().logContext("扫描应用列表失败",
                                       {{"pane", side == Side::local ? "local" : "external"}, {"error", *failure}},
                                       LogLevel::error);
    } else {
        if (host_.listCache) {
            auto source = side == Side::local ? std::optional(localSource()) : externalSource();
            // The external source is empty when no drive is chosen, and then there is nothing to
            // file the rows under.
            if (source)
                host_.listCache->save(apps(side), side == Side::local ? AppListCacheStore::Pane::local
                                                                      : AppListCacheStore::Pane::external,
                                      *source, updateContext());
        }
        if (host_.sizeCache) host_.sizeCache->save(state_.sizeCache, std::chrono::system_clock::now());
        if (side == Side::local && host_.localScanned) {
            std::vector<SignatureReplacedApp> replaced;
            for (const auto& app : state_.localApps)
                if (app.signatureReplaced) replaced.push_back({app.name, app.bundlePath, app.path});
            // Called after each successful local scan, with an empty list when no app qualifies.
            host_.localScanned(replaced);
        }
    }
    host_.changed();
    if (host_.scanFinished) host_.scanFinished(side);
}

void AppListFlow::refreshRunningMarks() {
    if (!state_.isVisible || (state_.localApps.empty() && state_.externalApps.empty())) return;
    // Each call makes the earlier ones out of date, so only the newest result is applied. The rows
    // are copied into the task here because the background thread must not read state_.
    const uint64_t generation = ++runningMarksGeneration_;
    std::weak_ptr<bool> alive = alive_;
    host_.runInBackground([this, alive, post = host_.post, generation, running = host_.runningApplications,
                           local = state_.localApps, external = state_.externalApps] {
        // Without a way to list running applications the list is empty, as if none were running.
        const auto applications = running ? running() : std::vector<AppRunningState::RunningApplication>{};
        // One mark per standardized path: running when any row of that path runs.
        auto marks = [&](const std::vector<AppItem>& rows) {
            std::map<std::string, bool> byPath;
            for (const auto& row : AppRunningState::applyingRunningState(rows, applications)) {
                bool& mark = byPath[AppRunningState::standardPath(row.path)];
                mark = mark || row.isRunning;
            }
            return byPath;
        };
        // The marks are worked out in the captures, still on the background thread; only the
        // finished maps travel to the interface.
        post([this, alive, generation, localMarks = marks(local), externalMarks = marks(external)] {
            if (alive.expired() || !state_.isVisible || runningMarksGeneration_ != generation) return;
            bool changed = false;
            auto apply = [&](std::vector<AppItem>& rows, const std::map<std::string, bool>& byPath) {
                for (auto& row : rows) {
                    auto found = byPath.find(AppRunningState::standardPath(row.path));
                    // The lists may have changed since the copy was taken: a row whose path was
                    // not in it keeps its mark. Equal marks are skipped, so a refresh that finds
                    // nothing new is not reported.
                    if (found == byPath.end() || found->second == row.isRunning) continue;
                    row.isRunning = found->second;
                    changed = true;
                }
            };
            apply(state_.localApps, localMarks);
            apply(state_.externalApps, externalMarks);
            if (changed) host_.changed();
        });
    });
}

// --- Folders -----------------------------------------------------------------------------------

void AppListFlow::setExternalFolder(const std::optional<std::string>& folder) {
    // Standardized before the comparison, so that another spelling of the same folder need not
    // count as a change.
    std::optional<std::string> chosen = folder ? std::optional(volume_facts::standardizedPath(*folder)) : std::nullopt;
    if (chosen == state_.externalDrivePath) return;
    AppLogger::shared().logContext("外部路径变更", {{"old_path", state_.externalDrivePath.value_or("")},
                                                    {"new_path", chosen.value_or("")}},
                                   LogLevel::info);
    state_.externalDrivePath = chosen;
    state_.selectedExternalApps.clear();
    if (host_.defaults) {
        if (chosen) host_.defaults->set(main_window_keys::externalDrivePath, *chosen);
        else host_.defaults->remove(main_window_keys::externalDrivePath);
    }
    // The host hears twice: here once the setting is stored, and again below once the external
    // list is emptied and its cached rows are loaded.
    if (host_.externalFolderStored) host_.externalFolderStored();
    state_.externalApps.clear();
    // Drops the old drive's request along with its rows, so a late result from that drive is
    // passed over in onRows.
    state_.externalScanState = AppListScanState();
    if (chosen && host_.listCache) {
        state_.externalScanState.restoredRows =
            host_.listCache->load(AppListCacheStore::Pane::external, *externalSource(), state_.sizeCache);
        state_.externalScanState.source = externalSource();
    }
    if (host_.externalFolderListed) host_.externalFolderListed();
    if (isBusy()) {
        if (!state_.externalScanState.restoredRows.empty()) state_.externalApps = state_.externalScanState.restoredRows;
        state_.needsAppRescan = true;
        host_.changed();
        return;
    }
    // With no folder and no local scan running, this only reports the change. A local scan under
    // way is started over, since its request was made with the old drive.
    scan(false, chosen.has_value(), false);
}

// Choosing the folder already in use changes nothing in setExternalFolder, but the log entries and
// the readme upkeep still follow. They get the path as given, not its standardized form.
void AppListFlow::chooseExternalFolder(const std::string& folder) {
    setExternalFolder(folder);
    AppLogger::shared().logContext("用户选择外部路径", {{"path", folder}}, LogLevel::info);
    LaunchBanner::shared().logExternalDriveInfo(folder);
    keepReadmesCurrent(folder);
}

void AppListFlow::keepReadmesCurrent(const std::string& folder) {
    if (!host_.readmeUpkeep) return;
    // It reads and writes the drive: never on the interface thread. It logs its own failures.
    host_.runInBackground([upkeep = host_.readmeUpkeep, folder] { upkeep(folder); });
}

void AppListFlow::addScanFolder(const std::string& folder) {
    // Starts from the stored folders rather than those in memory, so that a change stored
    // elsewhere is not overwritten.
    auto folders = host_.defaults ? MainWindowState::storedScanPaths(*host_.defaults) : state_.customLocalScanPaths;
    state_.customLocalScanPaths = folders;
    // An exact comparison of strings: a folder already in the list is neither stored nor scanned
    // again.
    if (std::find(folders.begin(), folders.end(), folder) != folders.end()) return;
    folders.push_back(folder);
    storeScanFoldersAndRescan(std::move(folders));
}

void AppListFlow::removeScanFolder(const std::string& folder) {
    auto folders = host_.defaults ? MainWindowState::storedScanPaths(*host_.defaults) : state_.customLocalScanPaths;
    // Removes every occurrence. A folder that is not in the list still leads to a store and a
    // rescan.
    folders.erase(std::remove(folders.begin(), folders.end(), folder), folders.end());
    storeScanFoldersAndRescan(std::move(folders));
}

void AppListFlow::storeScanFoldersAndRescan(std::vector<std::string> folders) {
    if (host_.defaults) {
        plist::Array stored;
        for (const auto& entry : folders) stored.push_back(plist::Value(entry));
        host_.defaults->set(main_window_keys::customLocalScanPaths, plist::Value(std::move(stored)));
    }
    applyScanFolders(std::move(folders));
}

// Does not store anything, since storedSettingsChanged also comes here with folders it has just
// read from the defaults.
void AppListFlow::applyScanFolders(std::vector<std::string> folders) {
    state_.customLocalScanPaths = std::move(folders);
    if (host_.scanFoldersChanged) host_.scanFoldersChanged();
    if (isBusy()) {
        // The new sources wait for the end of the work to be scanned.
        oweRescan();
        host_.changed();
        return;
    }
    rescanBoth();
}

void AppListFlow::storedSettingsChanged() {
    if (!host_.defaults || !state_.isVisible) return;
    std::vector<std::string> folders;
    try {
        folders = MainWindowState::storedScanPaths(*host_.defaults);
    } catch (const Error&) {
        return;  // an unreadable domain is reported by the defaults themselves
    }
    // Also ends the echo of this flow's own write: when the notice arrives after
    // storeScanFoldersAndRescan is done, the state already holds the same folders.
    if (folders == state_.customLocalScanPaths) return;
    applyScanFolders(std::move(folders));
}

// --- The lists' settings -----------------------------------------------------------------------

void AppListFlow::setSearchText(const std::string& text) {
    if (text == state_.searchText) return;
    state_.searchText = text;
    // A new search text or filter can hide selected rows, so the selection is cut back with each
    // of them. Sorting hides nothing and needs no such step.
    state_.pruneHiddenAppSelections();
    host_.changed();
}

void AppListFlow::setConnectionFilter(AppConnectionFilter filter) {
    state_.appConnectionFilter = filter;
    state_.pruneHiddenAppSelections();
    host_.changed();
}

void AppListFlow::setLocalAppFilter(LocalAppFilter filter) {
    state_.localAppFilter = filter;
    state_.pruneHiddenAppSelections();
    host_.changed();
}

// Each side's order is stored under its own key; the search text and the filters above are kept in
// the state alone.
void AppListFlow::setSorting(Side side, AppListSort sort) {
    (side == Side::local ? state_.localAppSort : state_.externalAppSort) = sort;
    if (host_.defaults)
        host_.defaults->set(side == Side::local ? main_window_keys::localSort : main_window_keys::externalSort,
                            app_list_sort::rawValue(sort));
    host_.changed();
}

// The ids are taken as given and not compared with the rows listed.
void AppListFlow::setSelection(Side side, std::set<std::string> ids) {
    (side == Side::local ? state_.selectedLocalApps : state_.selectedExternalApps) = std::move(ids);
    host_.changed();
}

// --- Moves ---------------------------------------------------------------------------------------

std::function<void(const AppListTransfer&)> AppListFlow::transferRecorder() const {
    // A copy of the store: it shares the file's lock with every other, and
    // outlives the window if the job does.
    return [records = searchRecords()](const AppListTransfer& transfer) {
        // The move itself is done by the time this is called, so a record that cannot be saved is
        // logged and not thrown into the job.
        try {
            AppPortalMaintenance::recordCompletedTransfer(transfer, records);
        } catch (const Error& error) {
            AppLogger::shared().logContext("保存应用搜索记录失败", AppLogger::errorDetails(error, "error"), LogLevel::error);
        } catch (const std::exception& error) {
            AppLogger::shared().logContext("保存应用搜索记录失败", {{"error_description", error.what()}}, LogLevel::error);
        }
    };
}

// The records were written on the job's thread (transferRecorder).
void AppListFlow::recordCompletedTransfer(const AppListTransfer& transfer) {
    // A scan still in flight no longer matches: its rows would undo this.
    for (auto* scan : {&state_.localScanState, &state_.externalScanState}) {
        scan->request.reset();
        scan->isScanning = false;
        scan->preview.clear();
        scan->restoredRows.clear();
        scan->pendingIDs.clear();
    }
    // apply corrects both lists and returns the ids whose measured size no longer holds. Left in
    // the cache, such a size could be given to the row again by onRows.
    for (const auto& stale : transfer.apply(state_.localApps, state_.externalApps)) state_.sizeCache.erase(stale);
    auto keepListed = [](std::set<std::string>& selection, const std::vector<AppItem>& rows) {
        std::set<std::string> listed;
        for (const auto& row : rows) listed.insert(row.id());
        // erase returns the element after the removed one, so the loop moves on in one place only.
        // A selection of a, b and c with a and c listed keeps a and c.
        for (auto it = selection.begin(); it != selection.end();)
            it = listed.count(*it) ? std::next(it) : selection.erase(it);
    };
    keepListed(state_.selectedLocalApps, state_.localApps);
    keepListed(state_.selectedExternalApps, state_.externalApps);
    // The corrected rows stand in until a scan confirms them; operationStateChanged or
    // refreshAfterTransferJob starts it.
    state_.needsAppRescan = true;
    host_.changed();
}

// Another operation may still be running when a job ends. Then the cached lists are fetched in the
// background, so this returns before they arrive, and the scan stays owed. Otherwise both sides
// are scanned at once.
void AppListFlow::refreshAfterTransferJob() {
    if (isBusy()) {
        restoreCachedListsInBackground();
        state_.needsAppRescan = true;
        host_.changed();
        return;
    }
    rescanBoth();
}

}  // namespace moorwick
