// The screen's life cycle: the flows it is made of, the reactions to being
// shown, switched and to outside events, the WeChat switch and the sheets'
// answers, each handed to the flow it belongs to.
#include "ui/data-directories/DataDirsScreen.hpp"

#include "core/jobs/MigrationPreferences.hpp"
#include "core/log/AppLogger.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "data/sizes/MemoryDirectorySizeCache.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

namespace moorwick {

// Each flow takes references to the context and to flows named before it here, and dereferences
// their pointers while it is being made. C++ initialises members in the order the class declares
// them, not the order of this list, so the declarations have to keep the same sequence: context,
// scans, jobs, volumes, links.
DataDirsScreen::DataDirsScreen(Host host, Services services, bool isActive)
    : context_(std::make_unique<DataDirsContext>(std::move(host), std::move(services), isActive)),
      scans_(std::make_unique<DataDirsScans>(*context_)),
      jobs_(std::make_unique<DataDirsJobs>(*context_, *scans_)),
      volumes_(std::make_unique<DataDirsVolumeFlow>(*context_, *scans_, *jobs_)),
      links_(std::make_unique<DataDirsLinkFlow>(*context_, *jobs_, *volumes_)) {
    DataDirsContext& c = *context_;
    // Both callbacks capture this, so the screen has to stay at one address for as long as the
    // settings exist. The listing context is asked for through a function rather than passed as a
    // value, so it follows the application selected at the moment of the call.
    settings_ = std::make_unique<DataDirsListSettings>(c.state, *c.services.defaults, [this] { context_->changed(); },
                                                       [this] { return listingContext(); });
    settings_->load();
    // The revision and the busy state are recorded before the observer is added, so the first
    // notification is compared with real starting values and not with defaults.
    recordsRevision_ = c.services.operationState->recordsRevision();
    wasBusy_ = c.services.operationState->isBusy();
    // The observers hold copies of the alive flag and of the post function, so the callback itself
    // reads nothing from the screen. Only the posted step uses self, and only after it has tested
    // the flag, because it can run after the screen has been destroyed.
    auto alive = c.alive();
    auto post = c.host.post;
    DataDirsScreen* self = this;
    operationObserver_ = c.services.operationState->addObserver([alive, post, self] {
        post([alive, self] {
            if (!*alive) return;
            // The revision is read when the posted step runs, not when the notification arrives,
            // so bursts collapse. If it goes from 4 to 6 in two notifications before either step
            // runs, the first step sees 6 and reloads, and the second finds 6 already recorded and
            // does nothing.
            const uint64_t revision = self->context_->services.operationState->recordsRevision();
            if (revision != self->recordsRevision_) {
                self->recordsRevision_ = revision;
                self->recordsRevisionChanged();
            }
            // A transition is handled once, because busyChanged records the new state in wasBusy_.
            // A busy spell that begins and ends before the step runs goes unnoticed here.
            if (self->context_->services.operationState->isBusy() != self->wasBusy_) self->busyChanged();
        });
    });
    // Unfinished application data and tool jobs that exist at this moment are remembered by id.
    // tasksChanged removes them as they end and reloads the tab for them.
    for (const auto& job : c.services.taskCenter->jobs())
        if ((job->category == MigrationCategory::appData || job->category == MigrationCategory::tools) &&
            !MigrationJob::isFinished(job->status()))
            inheritedJobs_.insert(job->id);
    // A job's state is each row's badge: the rows are drawn again.
    taskObserver_ = c.services.taskCenter->addObserver([alive, post, self] {
        post([alive, self] {
            if (*alive) self->tasksChanged();
        });
    });
    ejectionObserver_ = c.services.ejection->addObserver([alive, post, self] {
        post([alive, self] {
            if (*alive) self->ejectionChanged();
        });
    });
    auto observe = [&](const char* name, void (DataDirsScreen::*member)(const std::optional<std::string>&)) {
        volumeObservers_.push_back(c.services.volumeNotifications->addObserver(
            name, NotificationCenter::ObjectObserver([alive, post, self, member](const std::string&, const std::string& object) {
                // An empty object becomes no volume, so the handlers can tell a notification
                // without a path from one that names a volume. The value is copied into the posted
                // step because the string reference is only good during the callback.
                std::optional<std::string> volume;
                if (!object.empty()) volume = object;
                post([alive, self, member, volume] {
                    if (*alive) (self->*member)(volume);
                });
            })));
    };
    observe(workspace::notification::didMount, &DataDirsScreen::volumeMounted);
    observe(workspace::notification::willUnmount, &DataDirsScreen::volumeWillUnmount);
    observe(workspace::notification::didUnmount, &DataDirsScreen::volumeUnmounted);
}

DataDirsScreen::~DataDirsScreen() {
    // The observers go first, so no new step is posted while the context is closed. Steps posted
    // earlier stay queued, and the alive flag is what they test before they touch the screen.
    const auto& s = context_->services;
    s.operationState->removeObserver(operationObserver_);
    s.ejection->removeObserver(ejectionObserver_);
    s.taskCenter->removeObserver(taskObserver_);
    for (uint64_t token : volumeObservers_) s.volumeNotifications->removeObserver(token);
    context_->close();
}

void DataDirsScreen::waitForWorkers() { context_->waitForWorkers(); }

data_dirs_listing::Context DataDirsScreen::listingContext() const {
    const auto& s = context_->state;
    // The second value is true only with an application selected whose split is enabled; without a
    // selection splitEnabled is not called.
    return {context_->services.homeDirectory, s.selectedApp && context_->splitEnabled(*s.selectedApp)};
}

// --- Life cycle ------------------------------------------------------------------------------

void DataDirsScreen::appear() {
    context_->state.isVisible = context_->state.isActive;
    if (context_->state.selectedTab == DataDirsTab::appDirs) context_->state.hasOpenedAppDirs = true;
    else context_->state.hasOpenedToolDirs = true;
    // Recording the tab now means that a later activation on the same tab keeps the reveal request
    // and the summary filter.
    context_->state.lastObservedTab = context_->state.selectedTab;
    scans_->refreshExternalDriveMountPreference();
    // The load from here happens once; a later appearance only refreshes the mount preference and
    // redraws. The flag is set even if the screen is inactive and the reload does nothing, which
    // costs no data, since activeTabChanged reloads without consulting it.
    if (!context_->state.hasLoadedDirectories) {
        context_->state.hasLoadedDirectories = true;
        scans_->reloadCurrentTab(false, true);
    }
    context_->changed();
}

void DataDirsScreen::setActive(bool active) {
    if (context_->state.isActive == active) return;
    context_->state.isActive = active;
    activeTabChanged();
}

void DataDirsScreen::setSelectedTab(DataDirsTab tab) {
    if (context_->state.selectedTab == tab) return;
    context_->state.selectedTab = tab;
    activeTabChanged();
}

// Shared end of setActive and setSelectedTab: hiding stops the scans, while showing or switching
// reloads the tab from the cache where possible.
void DataDirsScreen::activeTabChanged() {
    context_->state.isVisible = context_->state.isActive;
    if (!context_->state.isVisible) {
        scans_->suspendDirectoryScans();
        context_->changed();
        return;
    }
    if (context_->state.selectedTab == DataDirsTab::appDirs) context_->state.hasOpenedAppDirs = true;
    else context_->state.hasOpenedToolDirs = true;
    // The tab is compared with the last one actually shown, not the last one selected. If the tab
    // is switched while the screen is hidden, the early return above leaves the old value in
    // place, so the difference is still found on the next showing and the other tab's filter is
    // dropped. Hiding and showing the same tab keeps both.
    if (!context_->state.lastObservedTab || *context_->state.lastObservedTab != context_->state.selectedTab) {
        context_->state.directoryRevealRequest.reset();
        context_->state.summaryFilter.reset();
        context_->state.lastObservedTab = context_->state.selectedTab;
    }
    context_->state.hasLoadedDirectories = true;
    scans_->reloadCurrentTab(false, true);
    context_->changed();
}

void DataDirsScreen::setExternalDrivePath(const std::optional<std::string>& url) {
    if (context_->state.externalDrivePath == url) return;
    context_->state.externalDrivePath = url;
    // The preference and the caches are brought up to date before the reload, which is told not to
    // use cached data, so no rows found for the previous path are shown. No visibility test is
    // needed, as the reload does nothing while the screen is hidden.
    scans_->refreshExternalDriveMountPreference();
    scans_->invalidateAppDataCaches();
    scans_->reloadCurrentTab(false, false);
    context_->changed();
}

void DataDirsScreen::setScanningApps(bool scanning) {
    context_->state.isScanningApps = scanning;
    context_->changed();
}

void DataDirsScreen::setClassicMode(bool active) {
    context_->state.classicModeActive = active;
    context_->changed();
}

void DataDirsScreen::recordsRevisionChanged() {
    // The caches are dropped even while the screen is hidden, because activeTabChanged later asks
    // for cached data and would otherwise show rows from before the journal changed.
    scans_->invalidateAppDataCaches();
    if (context_->state.isVisible) scans_->reloadCurrentTab(false, false);
    context_->changed();
}

// A job this screen submitted reloads it when it ends; one it found running
// when it was made (asked for by the content a language switch replaced)
// changes the folders it lists as much, and is looked for here.
void DataDirsScreen::tasksChanged() {
    bool ended = false;
    for (auto it = inheritedJobs_.begin(); it != inheritedJobs_.end();) {
        const auto job = context_->services.taskCenter->job(*it);
        // A job the task center no longer knows counts as ended, like a finished one. With two
        // inherited jobs of which one has finished, that one is erased, a single reload follows,
        // and the other is kept for the next notification.
        if (job && !MigrationJob::isFinished(job->status())) {
            ++it;
            continue;
        }
        ended = true;
        it = inheritedJobs_.erase(it);
    }
    if (ended && context_->state.isVisible) scans_->reloadCurrentTab(false, false);
    context_->changed();
}

void DataDirsScreen::volumeMounted(const std::optional<std::string>& volume) {
    scans_->refreshExternalDriveMountPreference();
    if (volume) invalidateSizeCache(*volume);
    scans_->invalidateAppDataCaches();
    // While an operation runs, the reload is only noted, and busyChanged performs it once the
    // operation ends. The note is made for a hidden screen too, since visibility is tested at that
    // later point.
    if (context_->services.operationState->isBusy()) context_->state.deferredTabReloadAfterBusy = true;
    else if (context_->state.isVisible) scans_->reloadCurrentTab(false, false);
    context_->changed();
}

void DataDirsScreen::ejectionChanged() {
    if (context_->services.ejection->suppressesVolumeAccess(context_->state.externalDrivePath)) {
        // A reload still waiting for the operation to end is dropped as well, or busyChanged could
        // start reading a volume whose access is being suppressed.
        context_->state.deferredTabReloadAfterBusy = false;
        scans_->suspendDirectoryScans();
        context_->changed();
    }
}

void DataDirsScreen::volumeWillUnmount(const std::optional<std::string>& volume) {
    if (!volume || !context_->state.externalDrivePath) return;
    // Only the volume that holds the external folder matters; the unmounting of another one leaves
    // the scans running. The caches are left alone here and are dropped in volumeUnmounted, once
    // the volume has gone.
    if (!DiskEjectionController::pathIsWithin(*context_->state.externalDrivePath, *volume)) return;
    context_->state.deferredTabReloadAfterBusy = false;
    scans_->suspendDirectoryScans();
    context_->changed();
}

void DataDirsScreen::volumeUnmounted(const std::optional<std::string>& volume) {
    scans_->refreshExternalDriveMountPreference();
    if (volume) invalidateSizeCache(*volume);
    scans_->invalidateAppDataCaches();
    // Three outcomes, tried in this order. If access is suppressed and the external path still has
    // a mounted root, nothing is reloaded, now or later. Otherwise a running operation defers the
    // reload, and without one a visible screen reloads at once.
    if (context_->state.externalDrivePath && context_->services.ejection->suppressesVolumeAccess(context_->state.externalDrivePath) &&
        DiskEjectionController::mountedExternalVolumeRoot(*context_->state.externalDrivePath)) {
        context_->state.deferredTabReloadAfterBusy = false;
    } else if (context_->services.operationState->isBusy()) {
        context_->state.deferredTabReloadAfterBusy = true;
    } else if (context_->state.isVisible) {
        scans_->reloadCurrentTab(false, false);
    }
    context_->changed();
}

void DataDirsScreen::refreshRequested() {
    // All three caches are emptied before the reload starts, so the new scan cannot pick up a size
    // measured earlier. This is also the one reload here that forces the tool sizes.
    scans_->invalidateAppDataCaches();
    MemoryDirectorySizeCache::shared().removeAll();
    context_->services.appDataSizeCache->removeAll();
    scans_->reloadCurrentTab(true, false);
    context_->changed();
}

void DataDirsScreen::busyChanged() {
    const bool busy = context_->services.operationState->isBusy();
    wasBusy_ = busy;
    if (busy) {
        // Whether a list scan is running is read before that scan is cancelled, so the
        // interruption is remembered and the scan can be started again when the operation ends.
        if (context_->state.isBatchSizingApps) context_->state.appListSizeNeedsResume = true;
        scans_->cancelAppListSizeScan();
        context_->changed();
        return;
    }
    if (context_->state.externalDrivePath && context_->services.ejection->suppressesVolumeAccess(context_->state.externalDrivePath) &&
        DiskEjectionController::mountedExternalVolumeRoot(*context_->state.externalDrivePath)) {
        context_->state.deferredTabReloadAfterBusy = false;
        context_->state.appListSizeNeedsResume = false;
    } else if (context_->state.deferredTabReloadAfterBusy) {
        // A deferred reload takes precedence over resuming the list sizes and clears both flags,
        // so one operation's end does not start both. If the screen is hidden the note is simply
        // dropped, as the next showing reloads the tab anyway.
        context_->state.deferredTabReloadAfterBusy = false;
        context_->state.appListSizeNeedsResume = false;
        if (context_->state.isVisible) scans_->reloadCurrentTab(false, false);
    } else if (context_->state.appListSizeNeedsResume && context_->state.isVisible && context_->state.selectedTab == DataDirsTab::appDirs) {
        context_->state.appListSizeNeedsResume = false;
        scans_->scanAppListSizes(false);
    }
    context_->changed();
}

bool DataDirsScreen::partialWeChatMigrationEnabled() const {
    (void)context_->state.weChatPreferenceRevision;
    return context_->state.selectedApp && context_->splitEnabled(*context_->state.selectedApp);
}

void DataDirsScreen::setPartialWeChatMigrationEnabled(bool enabled) {
    if (!context_->state.selectedApp) return;
    const AppItem app = *context_->state.selectedApp;
    MigrationPreferences::setPartialWeChatMigrationEnabled(enabled, app.path, *context_->services.defaults);
    ++context_->state.weChatPreferenceRevision;
    // The switch changes which folders are listed, so filters and search text chosen for the
    // former list are cleared before the scan; left in place, they could hide the new rows.
    settings_->clearAppDataFilters();
    context_->state.directorySearchText.clear();
    MemoryDirectorySizeCache::shared().removeAll();
    scans_->scanLibraryDirs(app, true, false, {});
    context_->changed();
}

void DataDirsScreen::readinessCheckDismissed() {
    context_->state.showReadinessCheck = false;
    if (context_->state.appDataPermissionIncomplete && context_->state.selectedApp) scans_->scanLibraryDirs(*context_->state.selectedApp, true, false, {});
    context_->changed();
    if (!context_->state.isVisible || context_->state.selectedTab != DataDirsTab::appDirs) return;
    // The list sizes are scanned again only if permission was incomplete or there are no summaries
    // yet. With complete permission and 12 summaries nothing happens; with complete permission and
    // none, the scan starts.
    if (!context_->state.appDataPermissionIncomplete && !context_->state.appDataSizeSummaries.empty()) return;
    scans_->scanAppListSizes(false);
}

void DataDirsScreen::openReadinessCheck() {
    context_->state.showReadinessCheck = true;
    context_->changed();
}

void DataDirsScreen::dismissError() {
    context_->state.showError = false;
    context_->changed();
}

// --- The application list ------------------------------------------------------------------

void DataDirsScreen::selectApp(const std::optional<AppItem>& app) {
    // The old path is taken before the selection is overwritten. The same path with a newer item
    // replaces the item and informs the host, but keeps search, filter and rows without a new
    // scan.
    const std::optional<std::string> before = context_->state.selectedApp ? std::optional(context_->state.selectedApp->path) : std::nullopt;
    const std::optional<std::string> after = app ? std::optional(app->path) : std::nullopt;
    context_->state.selectedApp = app;
    if (context_->host.selectedAppChanged) context_->host.selectedAppChanged(app);
    if (before == after) {
        context_->changed();
        return;
    }
    context_->state.requestedRestoredPaths.reset();
    context_->state.selectedAppIsWeChat = false;
    context_->state.directorySearchText.clear();
    context_->state.directoryRevealRequest.reset();
    context_->state.summaryFilter.reset();
    if (!app) scans_->clearAppDataSelection();
    else scans_->scanLibraryDirs(*app, true, false, {});
    context_->changed();
}

void DataDirsScreen::setLocalApps(std::vector<AppItem> apps) {
    if (apps == context_->state.localApps) return;
    context_->state.localApps = std::move(apps);
    scans_->refreshOperationRecords();
    if (context_->state.selectedApp) {
        // The selection is matched by path and replaced with the fresh item from the new list. If
        // no application has that path, the earlier selection stays as it is.
        for (const auto& app : context_->state.localApps) {
            if (app.path != context_->state.selectedApp->path) continue;
            context_->state.selectedApp = app;
            if (context_->host.selectedAppChanged) context_->host.selectedAppChanged(app);
            break;
        }
    }
    std::set<std::string> ids;
    for (const auto& app : context_->state.localApps) ids.insert(app.id());
    // Sets make order and duplicates irrelevant: a list that goes from A, B to B, A needs no new
    // size scan if both are already sized. The ids of a scan in progress count only while it is
    // running, so an unfinished scan that was stopped does not pass for a completed one.
    const bool unchanged = ids == context_->state.completedBatchSizedAppIDs ||
                           (context_->state.isBatchSizingApps && ids == context_->state.inFlightBatchSizedAppIDs);
    if (!unchanged && context_->state.isVisible && context_->state.selectedTab == DataDirsTab::appDirs) scans_->scanAppListSizes(false);
    context_->changed();
}


// --- The sheets' answers, each the flow's it belongs to ------------------------------------

void DataDirsScreen::confirmWeChatMigration(WeChatAccountMigrationService::Mode mode,
                                            const std::optional<WeChatAccountMigrationService::Sizing>& sizing) {
    volumes_->confirmWeChatMigration(mode, sizing);
}

void DataDirsScreen::confirmEncryptedRequest(const EncryptedMigrationRequest& request,
                                             const APFSVolumeEncryption::Credentials& credentials) {
    volumes_->confirmEncryptedRequest(request, credentials);
}

// Unlike most handlers above, these forwarding calls do not announce a change themselves; that is
// left to the flow that does the work.
void DataDirsScreen::cancelEncryptedRequest() { volumes_->cancelEncryptedRequest(); }
void DataDirsScreen::clearManagedLinkNormalizationState() { links_->clearManagedLinkNormalizationState(); }
void DataDirsScreen::refreshOperationRecords() { scans_->refreshOperationRecords(); }
void DataDirsScreen::restoreFolderPair(const std::string& operationID) { jobs_->restoreFolderPair(operationID); }

void DataDirsScreen::retryPendingOperations(const std::optional<std::string>& operationID) {
    jobs_->retryPendingOperations(operationID);
}

}  // namespace moorwick
