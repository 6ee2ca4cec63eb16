// The screen's life cycle and shell: the services it defaults to, its
// workers, the reactions to being shown, hidden, switched and to outside
// events, the one reload entry, the WeChat switch and what a row offers.
#include "platform/portable/TextKey.hpp"
#include "ui/data-directories/DataDirsScreen.hpp"

#include "apps/running/ApplicationQuitRequest.hpp"
#include "core/jobs/MigrationPreferences.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "core/volumes/ExternalFolderVolume.hpp"
#include "core/volumes/OwnershipStorageAdvisory.hpp"
#include "data/custom/CustomDirConfigStore.hpp"
#include "data/discovery/LibraryFolderTable.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "data/sizes/MemoryDirectorySizeCache.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/processes/ThreadPriority.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"
#include "platform/workspace/Workspace.hpp"
#include "privileged/FullDiskAccessGuide.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationApplicationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "ui/data-browser/DataDirOperationButtons.hpp"
#include "ui/data-directories/DataDirsStatistics.hpp"
#include "ui/kit/AppInstallationLocation.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/kit/ModalResponse.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/volume-password/VolumePasswordModel.hpp"
#include "ui/writer-resolution/WriterResolutionSheet.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <atomic>

namespace moorwick {

struct DataDirsScreen::Workers {
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<TaskCancellation> cancellation;
    };
    std::mutex mutex;
    std::vector<Worker> running;

    void add(Worker worker) {
        std::vector<Worker> finished;
        {
            std::lock_guard lock(mutex);
            for (auto it = running.begin(); it != running.end();) {
                if (it->done->load()) {
                    finished.push_back(std::move(*it));
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
            running.push_back(std::move(worker));
        }
        for (auto& w : finished) w.thread.join();
    }
    void stopAll() {
        std::vector<Worker> all;
        {
            std::lock_guard lock(mutex);
            all.swap(running);
        }
        for (auto& w : all) w.cancellation->cancel();
        for (auto& w : all) w.thread.join();
    }
    ~Workers() { stopAll(); }
};

namespace {

void fillDefaults(DataDirsScreen::Services& s) {
    if (!s.taskCenter) s.taskCenter = &MigrationTaskCenter::shared();
    if (!s.operationState) s.operationState = &AppOperationState::shared();
    if (!s.ejection) s.ejection = &DiskEjectionController::shared();
    if (!s.defaults) s.defaults = &UserDefaults::standard();
    if (!s.store) s.store = &ContainerMountStore::shared();
    if (!s.toolSizeCache) s.toolSizeCache = &ToolDirectorySizeCacheStore::shared();
    if (!s.appDataSizeCache) s.appDataSizeCache = &ToolDirectorySizeCacheStore::appDataDirectories();
    if (!s.volumeNotifications) s.volumeNotifications = &workspace::notificationCenter();
    if (s.homeDirectory.empty()) s.homeDirectory = volume_facts::standardizedPath(user_paths::home());
    if (!s.makeMover) s.makeMover = [] { return std::make_unique<DataDirMover>(); };
    if (!s.migratorConfiguration) s.migratorConfiguration = [] { return ContainerVolumeMigrator::Configuration{}; };
    if (!s.fullDiskAccess)
        s.fullDiskAccess = [] {
            return LaunchReadinessChecker::fullDiskAccessState(LaunchReadinessChecker::defaultCandidatePaths(),
                                                               LaunchReadinessChecker::defaultOpenProbe);
        };
    if (!s.detectWriters)
        s.detectWriters = [home = s.homeDirectory, store = s.store](const std::string& path) {
            return DataOperationSafety(home, store, false, weChatBundleIdentifier).detectWriterProcessesForOperation(path);
        };
    if (!s.presentWriters)
        s.presentWriters = [](const std::string& path, std::vector<WriterProcess> processes,
                              std::function<void(bool)> answer) {
            WriterInterventionPanel::shared().present(path, std::move(processes), std::move(answer));
        };
    if (!s.runningApplications) s.runningApplications = [] { return workspace::runningApplications(); };
    if (!s.quitApplication) s.quitApplication = application_quit::request;
    if (!s.bundleIdentifier) s.bundleIdentifier = [](const std::string& bundle) { return CodeSigningQueries::bundleIdentifier(bundle); };
    if (!s.isInstalled) s.isInstalled = [] { return AppInstallationLocation::isInstalled(); };
    if (!s.presentInstallationGuidance)
        s.presentInstallationGuidance = [] {
            WarningSheet::presentModal(AppInstallationLocation::makeGuidanceRequest(), [](ModalResponse) {});
        };
    if (!s.preflightProbe.pathExists) s.preflightProbe = MountMigrationPreflight::Probe::live();
    if (!s.passwordDisk) s.passwordDisk = [] { return std::make_shared<DiskUtility>(nullptr, 180); };
    if (!s.readoptPair)
        s.readoptPair = [home = s.homeDirectory](const CustomDirConfig& pair) {
            CustomDirConfigStore::shared().readopt(pair, home);
        };
    if (!s.openURL) s.openURL = [](const std::string& url) { return workspace::openURL(url); };
    if (!s.openFullDiskAccessSettings)
        s.openFullDiskAccessSettings = [] { FullDiskAccessGuide::shared().openSettings(FullDiskAccessGuide::Action::fullDiskAccess); };
    if (!s.runMaintenance)
        s.runMaintenance = [](const std::optional<std::string>& id) { return OperationMaintenance::runManagedDataOperations(id); };
    if (!s.prefersMountMigration) s.prefersMountMigration = external_folder_volume::prefersMountMigration;
    if (!s.ownershipNote)
        s.ownershipNote = [](const std::string& destination) {
            const auto limitation = OwnershipStorageAdvisory().limitation(destination);
            if (!limitation) return LinkDestinationNote{};
            const std::string drive = MountMigrationGuidance::driveName(destination);
            AppLogger::shared().logContext(
                "迁移目标盘不保存文件所有者",
                {{"destination", destination},
                 {"drive_name", drive},
                 {"limitation", std::string(limitation->kind == OwnershipStorageAdvisory::Limitation::Kind::noFileOwners
                                                ? "noFileOwners("
                                                : "ignoredOwnership(") +
                                    limitation->filesystemType + ")"}},
                LogLevel::warn);
            return LinkDestinationNote::of(limitation, drive, destination);
        };
    if (!s.isValidCategoryDestination)
        s.isValidCategoryDestination = [](const std::string& category, const std::string& root) {
            return ExternalDirectoryNaming::isValidCategoryDestination(category, root);
        };
    if (!s.canNormalizeLinkTarget) s.canNormalizeLinkTarget = DataDirMover::canNormalizeExistingLinkTarget;
    if (!s.isApplicationRunning)
        s.isApplicationRunning = [](const std::optional<std::string>& url, const std::optional<std::string>& id) {
            return MigrationApplicationState::isRunning(url, id);
        };
}

}  // namespace

LinkDestinationNote LinkDestinationNote::of(const std::optional<OwnershipStorageAdvisory::Limitation>& limitation,
                                            const std::string& driveName, const std::string& destination) {
    if (!limitation) return {};
    if (OwnershipStorageAdvisory::refusesLinkedDataFolders(limitation->filesystemType)) {
        const std::string format = filesystemDisplayName(limitation->filesystemType).value_or(limitation->filesystemType);
        return {"", localizedDescription(DataDirError::unsupportedFileSystem(destination, driveName, format))};
    }
    return {"\n\n" + limitation->advisoryMessage(driveName), std::nullopt};
}

DataDirsScreen::DataDirsScreen(Host host, Services services, bool isActive)
    : host_(std::move(host)),
      services_(std::move(services)),
      credentials_(std::make_shared<Credentials>()),
      workers_(std::make_unique<Workers>()),
      alive_(std::make_shared<DataDirsScreen*>(this)) {
    fillDefaults(services_);
    if (!host_.post) host_.post = runOnMainThread;
    state_.isActive = isActive;
    state_.isVisible = isActive;
    state_.dotFolderScanToken = uuid_text::random();
    state_.libraryScanToken = uuid_text::random();
    state_.recordRefreshToken = uuid_text::random();
    state_.appListSizeScanToken = uuid_text::random();
    state_.mountPreferenceToken = uuid_text::random();
    settings_ = std::make_unique<DataDirsListSettings>(state_, *services_.defaults, [this] { changed(); },
                                                       [this] { return listingContext(); });
    settings_->load();
    recordsRevision_ = services_.operationState->recordsRevision();
    wasBusy_ = services_.operationState->isBusy();
    auto alive = alive_;
    auto post = host_.post;
    operationObserver_ = services_.operationState->addObserver([alive, post] {
        post([alive] {
            if (!*alive) return;
            DataDirsScreen& self = **alive;
            const uint64_t revision = self.services_.operationState->recordsRevision();
            if (revision != self.recordsRevision_) {
                self.recordsRevision_ = revision;
                self.recordsRevisionChanged();
            }
            if (self.services_.operationState->isBusy() != self.wasBusy_) self.busyChanged();
        });
    });
    for (const auto& job : services_.taskCenter->jobs())
        if ((job->category == MigrationCategory::appData || job->category == MigrationCategory::tools) &&
            !MigrationJob::isFinished(job->status()))
            inheritedJobs_.insert(job->id);
    // A job's state is each row's badge: the rows are drawn again.
    taskObserver_ = services_.taskCenter->addObserver([alive, post] {
        post([alive] {
            if (*alive) (*alive)->tasksChanged();
        });
    });
    ejectionObserver_ = services_.ejection->addObserver([alive, post] {
        post([alive] {
            if (*alive) (*alive)->ejectionChanged();
        });
    });
    auto observe = [&](const char* name, void (DataDirsScreen::*member)(const std::optional<std::string>&)) {
        volumeObservers_.push_back(services_.volumeNotifications->addObserver(
            name, NotificationCenter::ObjectObserver([alive, post, member](const std::string&, const std::string& object) {
                std::optional<std::string> volume;
                if (!object.empty()) volume = object;
                post([alive, member, volume] {
                    if (*alive) ((*alive)->*member)(volume);
                });
            })));
    };
    observe(workspace::notification::didMount, &DataDirsScreen::volumeMounted);
    observe(workspace::notification::willUnmount, &DataDirsScreen::volumeWillUnmount);
    observe(workspace::notification::didUnmount, &DataDirsScreen::volumeUnmounted);
}

DataDirsScreen::~DataDirsScreen() {
    *alive_ = nullptr;
    services_.operationState->removeObserver(operationObserver_);
    services_.ejection->removeObserver(ejectionObserver_);
    services_.taskCenter->removeObserver(taskObserver_);
    for (uint64_t token : volumeObservers_) services_.volumeNotifications->removeObserver(token);
    workers_->stopAll();
}

void DataDirsScreen::waitForWorkers() {
    for (;;) {
        std::vector<Workers::Worker> all;
        {
            std::lock_guard lock(workers_->mutex);
            all.swap(workers_->running);
        }
        if (all.empty()) return;
        for (auto& w : all) w.thread.join();
    }
}

void DataDirsScreen::changed() {
    if (host_.changed) host_.changed();
}

std::shared_ptr<TaskCancellation> DataDirsScreen::startWork(bool utility, std::function<void()> work) {
    auto cancellation = TaskCancellation::make();
    TaskContext context;
    context.cancellation = cancellation;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = startThread(std::move(context), [utility, work = std::move(work), done] {
        if (utility) thread_priority::runCurrentThreadAtUtility();
        try {
            work();
        } catch (const std::exception& e) {
            // A worker's own failure is reported by its work; what escapes is
            // logged rather than ending the program.
            AppLogger::shared().logContext("数据目录后台任务失败", {{"error", e.what()}}, LogLevel::error);
        }
        done->store(true);
    });
    workers_->add({std::move(thread), done, cancellation});
    return cancellation;
}

void DataDirsScreen::background(std::function<void()> work, std::function<void()> then) {
    auto alive = alive_;
    auto post = host_.post;
    startWork(false, [work = std::move(work), then = std::move(then), alive, post]() mutable {
        work();
        post([alive, then = std::move(then)] {
            if (*alive && then) then();
        });
    });
}

void DataDirsScreen::onMain(std::function<void()> step) {
    auto alive = alive_;
    host_.post([alive, step = std::move(step)] {
        if (*alive) step();
    });
}

data_dirs_listing::Context DataDirsScreen::listingContext() const {
    return {services_.homeDirectory, state_.selectedApp && splitEnabled(*state_.selectedApp)};
}

bool DataDirsScreen::splitEnabled(const AppItem& app) const {
    return MigrationPreferences::isPartialWeChatMigrationEnabled(app.path, *services_.defaults);
}

// --- Life cycle ------------------------------------------------------------------------------

void DataDirsScreen::appear() {
    state_.isVisible = state_.isActive;
    if (state_.selectedTab == DataDirsTab::appDirs) state_.hasOpenedAppDirs = true;
    else state_.hasOpenedToolDirs = true;
    state_.lastObservedTab = state_.selectedTab;
    refreshExternalDriveMountPreference();
    if (!state_.hasLoadedDirectories) {
        state_.hasLoadedDirectories = true;
        reloadCurrentTab(false, true);
    }
    changed();
}

void DataDirsScreen::disappear() {
    state_.isVisible = false;
    suspendDirectoryScans();
    if (host_.onBatchSizingChanged) host_.onBatchSizingChanged(false);
    changed();
}

void DataDirsScreen::setActive(bool active) {
    if (state_.isActive == active) return;
    state_.isActive = active;
    activeTabChanged();
}

void DataDirsScreen::setSelectedTab(DataDirsTab tab) {
    if (state_.selectedTab == tab) return;
    state_.selectedTab = tab;
    activeTabChanged();
}

void DataDirsScreen::activeTabChanged() {
    state_.isVisible = state_.isActive;
    if (!state_.isVisible) {
        suspendDirectoryScans();
        changed();
        return;
    }
    if (state_.selectedTab == DataDirsTab::appDirs) state_.hasOpenedAppDirs = true;
    else state_.hasOpenedToolDirs = true;
    if (!state_.lastObservedTab || *state_.lastObservedTab != state_.selectedTab) {
        state_.directoryRevealRequest.reset();
        state_.summaryFilter.reset();
        state_.lastObservedTab = state_.selectedTab;
    }
    state_.hasLoadedDirectories = true;
    reloadCurrentTab(false, true);
    changed();
}

void DataDirsScreen::setExternalDrivePath(const std::optional<std::string>& url) {
    if (state_.externalDrivePath == url) return;
    state_.externalDrivePath = url;
    refreshExternalDriveMountPreference();
    invalidateAppDataCaches();
    reloadCurrentTab(false, false);
    changed();
}

void DataDirsScreen::setScanningApps(bool scanning) {
    state_.isScanningApps = scanning;
    changed();
}

void DataDirsScreen::setClassicMode(bool active) {
    state_.classicModeActive = active;
    changed();
}

void DataDirsScreen::recordsRevisionChanged() {
    invalidateAppDataCaches();
    if (state_.isVisible) reloadCurrentTab(false, false);
    changed();
}

// A job this screen submitted reloads it when it ends; one it found running
// when it was made (asked for by the content a language switch replaced)
// changes the folders it lists as much, and is looked for here.
void DataDirsScreen::tasksChanged() {
    bool ended = false;
    for (auto it = inheritedJobs_.begin(); it != inheritedJobs_.end();) {
        const auto job = services_.taskCenter->job(*it);
        if (job && !MigrationJob::isFinished(job->status())) {
            ++it;
            continue;
        }
        ended = true;
        it = inheritedJobs_.erase(it);
    }
    if (ended && state_.isVisible) reloadCurrentTab(false, false);
    changed();
}

void DataDirsScreen::volumeMounted(const std::optional<std::string>& volume) {
    refreshExternalDriveMountPreference();
    if (volume) invalidateSizeCache(*volume);
    invalidateAppDataCaches();
    if (services_.operationState->isBusy()) state_.deferredTabReloadAfterBusy = true;
    else if (state_.isVisible) reloadCurrentTab(false, false);
    changed();
}

void DataDirsScreen::ejectionChanged() {
    if (services_.ejection->suppressesVolumeAccess(state_.externalDrivePath)) {
        state_.deferredTabReloadAfterBusy = false;
        suspendDirectoryScans();
        changed();
    }
}

void DataDirsScreen::volumeWillUnmount(const std::optional<std::string>& volume) {
    if (!volume || !state_.externalDrivePath) return;
    if (!DiskEjectionController::pathIsWithin(*state_.externalDrivePath, *volume)) return;
    state_.deferredTabReloadAfterBusy = false;
    suspendDirectoryScans();
    changed();
}

void DataDirsScreen::volumeUnmounted(const std::optional<std::string>& volume) {
    refreshExternalDriveMountPreference();
    if (volume) invalidateSizeCache(*volume);
    invalidateAppDataCaches();
    if (state_.externalDrivePath && services_.ejection->suppressesVolumeAccess(state_.externalDrivePath) &&
        DiskEjectionController::mountedExternalVolumeRoot(*state_.externalDrivePath)) {
        state_.deferredTabReloadAfterBusy = false;
    } else if (services_.operationState->isBusy()) {
        state_.deferredTabReloadAfterBusy = true;
    } else if (state_.isVisible) {
        reloadCurrentTab(false, false);
    }
    changed();
}

void DataDirsScreen::refreshRequested() {
    invalidateAppDataCaches();
    MemoryDirectorySizeCache::shared().removeAll();
    services_.appDataSizeCache->removeAll();
    reloadCurrentTab(true, false);
    changed();
}

void DataDirsScreen::busyChanged() {
    const bool busy = services_.operationState->isBusy();
    wasBusy_ = busy;
    if (busy) {
        if (state_.isBatchSizingApps) state_.appListSizeNeedsResume = true;
        cancelAppListSizeScan();
        changed();
        return;
    }
    if (state_.externalDrivePath && services_.ejection->suppressesVolumeAccess(state_.externalDrivePath) &&
        DiskEjectionController::mountedExternalVolumeRoot(*state_.externalDrivePath)) {
        state_.deferredTabReloadAfterBusy = false;
        state_.appListSizeNeedsResume = false;
    } else if (state_.deferredTabReloadAfterBusy) {
        state_.deferredTabReloadAfterBusy = false;
        state_.appListSizeNeedsResume = false;
        if (state_.isVisible) reloadCurrentTab(false, false);
    } else if (state_.appListSizeNeedsResume && state_.isVisible && state_.selectedTab == DataDirsTab::appDirs) {
        state_.appListSizeNeedsResume = false;
        scanAppListSizes(false);
    }
    changed();
}

// --- The shell's operations ------------------------------------------------------------------

void DataDirsScreen::reloadCurrentTab(bool forceToolSizeRefresh, bool useCachedAppData) {
    if (!state_.isVisible) return;
    const bool appData = state_.selectedTab == DataDirsTab::appDirs;
    if (appData) {
        refreshOperationRecords();
    } else {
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
        state_.libraryScanToken = uuid_text::random();
        scanDotFolders(forceToolSizeRefresh);
    } else {
        state_.dotFolderScanToken = uuid_text::random();
        if (state_.selectedApp) scanLibraryDirs(*state_.selectedApp, useCachedAppData, forceToolSizeRefresh, {});
        else clearAppDataSelection();
        scanAppListSizes(forceToolSizeRefresh);
    }
    changed();
}

void DataDirsScreen::suspendDirectoryScans() {
    state_.requestedRestoredPaths.reset();
    if (state_.recordRefreshTask) state_.recordRefreshTask->cancel();
    state_.recordRefreshToken = uuid_text::random();
    if (state_.isScanning) state_.hasLoadedDirectories = false;
    if (state_.directoryScanTask) state_.directoryScanTask->cancel();
    state_.dotFolderScanToken = uuid_text::random();
    state_.libraryScanToken = uuid_text::random();
    state_.isScanning = false;
    state_.appListSizeNeedsResume = false;
    cancelAppListSizeScan();
}

void DataDirsScreen::invalidateAppDataCaches() {
    state_.appDataScanCache = AppDataScanCache{};
    state_.completedBatchSizedAppIDs.clear();
    state_.inFlightBatchSizedAppIDs.clear();
}

void DataDirsScreen::refreshExternalDriveMountPreference() {
    const std::string token = uuid_text::random();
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
                   if (state_.mountPreferenceToken != token) return;
                   if (state_.externalDrivePrefersMountMigration == *answer) return;
                   state_.externalDrivePrefersMountMigration = *answer;
                   changed();
               });
}

bool DataDirsScreen::partialWeChatMigrationEnabled() const {
    (void)state_.weChatPreferenceRevision;
    return state_.selectedApp && splitEnabled(*state_.selectedApp);
}

void DataDirsScreen::setPartialWeChatMigrationEnabled(bool enabled) {
    if (!state_.selectedApp) return;
    const AppItem app = *state_.selectedApp;
    MigrationPreferences::setPartialWeChatMigrationEnabled(enabled, app.path, *services_.defaults);
    ++state_.weChatPreferenceRevision;
    settings_->clearAppDataFilters();
    state_.directorySearchText.clear();
    MemoryDirectorySizeCache::shared().removeAll();
    scanLibraryDirs(app, true, false, {});
    changed();
}

DataDirItem DataDirsScreen::configuredWeChatMigrationItem(
    const DataDirItem& item, WeChatAccountMigrationService::Mode mode,
    const std::optional<WeChatAccountMigrationService::Sizing>& sizing) const {
    using Mode = WeChatAccountMigrationService::Mode;
    DataDirItem row = item;
    if (mode == Mode::whole) {
        row.weChatSplitMembers.clear();
        row.weChatExpectedMemberCount = 2;
    } else {
        const PartialWeChatMigrationPolicy policy(services_.homeDirectory, state_.weChatContainerIdentifier);
        const auto group = mode == Mode::split ? PartialWeChatMigrationPolicy::SplitGroup::media
                                               : PartialWeChatMigrationPolicy::SplitGroup::filesAndVideos;
        row.weChatSplitMembers.clear();
        for (const auto& member : policy.existingDirectoryMembers(item.path, group)) {
            DataDirItem m;
            const std::string parentName = path_components::lastComponent(path_components::parent(member));
            const std::string own = path_components::lastComponent(member);
            const bool labelled = volume_facts::standardizedPath(member).find("/xwechat_files/") != std::string::npos &&
                                  parentName == "msg" && (own == "file" || own == "video");
            m.name = labelled ? "msg/" + own : own;
            m.path = member;
            m.type = DataDirType::containers;
            m.priority = DataDirPriority::critical;
            m.description = localized(library_folder_table::containerInnerDescription);
            m.status = DataDirStatus::local;
            m.isMigratable = true;
            m.requiresMountMigration = true;
            m.managesExternalSlotDirectory = true;
            row.weChatSplitMembers.push_back(std::move(m));
        }
        row.weChatExpectedMemberCount =
            mode == Mode::split ? 2 : std::max(1, static_cast<int>(row.weChatSplitMembers.size()));
    }
    if (sizing) {
        const DirectorySizeResult& result =
            mode == Mode::whole ? sizing->total : (mode == Mode::split ? sizing->media : sizing->filesAndVideos);
        row.applySize(result);
    }
    return row;
}

void DataDirsScreen::confirmWeChatMigration(WeChatAccountMigrationService::Mode mode,
                                            const std::optional<WeChatAccountMigrationService::Sizing>& sizing) {
    if (!state_.weChatMigrationItem) return;
    const DataDirItem item = *state_.weChatMigrationItem;
    state_.weChatMigrationItem.reset();
    state_.weChatMigrationMode = mode;
    const DataDirItem row = configuredWeChatMigrationItem(item, mode, sizing);
    changed();
    onMain([this, row] { checkMountMigrationDestination(row, state_.externalDrivePath); });
}

void DataDirsScreen::readinessCheckDismissed() {
    state_.showReadinessCheck = false;
    if (state_.appDataPermissionIncomplete && state_.selectedApp) scanLibraryDirs(*state_.selectedApp, true, false, {});
    changed();
    if (!state_.isVisible || state_.selectedTab != DataDirsTab::appDirs) return;
    if (!state_.appDataPermissionIncomplete && !state_.appDataSizeSummaries.empty()) return;
    scanAppListSizes(false);
}

void DataDirsScreen::openReadinessCheck() {
    state_.showReadinessCheck = true;
    changed();
}

// --- A row's actions ------------------------------------------------------------------------

std::shared_ptr<MigrationJob> DataDirsScreen::RowActions::activeJob(const DataDirItem& item) const {
    return screen_.activeJob(item);
}
void DataDirsScreen::RowActions::openJob(const MigrationJob& job) { screen_.openJob(job); }
void DataDirsScreen::RowActions::askMigrate(const DataDirItem& item) { screen_.askMigrate(item); }
void DataDirsScreen::RowActions::askRestore(const DataDirItem& item) { screen_.askRestore(item); }
void DataDirsScreen::RowActions::askManageExistingLink(const DataDirItem& item) { screen_.askManageExistingLink(item); }
void DataDirsScreen::RowActions::askNormalizeManagedLink(const DataDirItem& item) { screen_.askNormalizeManagedLink(item); }
void DataDirsScreen::RowActions::askRelinkExternalData(const DataDirItem& item) { screen_.askRelinkExternalData(item); }
void DataDirsScreen::RowActions::askMountMigrate(const DataDirItem& item) { screen_.askMountMigrate(item); }
void DataDirsScreen::RowActions::askMountRestore(const DataDirItem& item) { screen_.askMountRestore(item); }
void DataDirsScreen::RowActions::performMount(const DataDirItem& item,
                                              const std::optional<MigrationJob::RetryToken>& retrying) {
    screen_.performMount(item, retrying);
}
void DataDirsScreen::RowActions::performUnmount(const DataDirItem& item) { screen_.performUnmount(item); }

DataDirOperationCallbacks DataDirsScreen::RowActions::operationCallbacks() const {
    DataDirsScreen* s = &screen_;
    DataDirOperationCallbacks callbacks;
    callbacks.onMigrate = [s](const DataDirItem& i) { s->askMigrate(i); };
    callbacks.onRestore = [s](const DataDirItem& i) { s->askRestore(i); };
    callbacks.onManageExistingLink = [s](const DataDirItem& i) { s->askManageExistingLink(i); };
    callbacks.onNormalizeManagedLink = [s](const DataDirItem& i) { s->askNormalizeManagedLink(i); };
    callbacks.onRelinkExternalData = [s](const DataDirItem& i) { s->askRelinkExternalData(i); };
    callbacks.onMountMigrate = [s](const DataDirItem& i) { s->askMountMigrate(i); };
    callbacks.onMount = [s](const DataDirItem& i) { s->performMount(i, std::nullopt); };
    callbacks.onUnmount = [s](const DataDirItem& i) { s->performUnmount(i); };
    callbacks.onMountRestore = [s](const DataDirItem& i) { s->askMountRestore(i); };
    return callbacks;
}
bool DataDirsScreen::RowActions::offersRestoreSignature() const { return static_cast<bool>(screen_.host_.onRestoreSignature); }
bool DataDirsScreen::RowActions::offersRepairSignature() const { return static_cast<bool>(screen_.host_.onRepairSignature); }

void DataDirsScreen::RowActions::restoreSignature(const AppItem& app) {
    if (screen_.host_.onRestoreSignature) screen_.host_.onRestoreSignature(app);
}

void DataDirsScreen::RowActions::repairSignature(const AppItem& app) {
    if (screen_.host_.onRepairSignature) screen_.host_.onRepairSignature(app);
}

void DataDirsScreen::dismissError() {
    state_.showError = false;
    changed();
}

void DataDirsScreen::showError(const std::string& message) {
    state_.errorMessage = message;
    state_.showError = true;
    changed();
}

}  // namespace moorwick
