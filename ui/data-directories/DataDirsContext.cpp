// What the flows of the data screen share: the services it defaults to,
// its workers and the few facts every flow asks for.
#include "ui/data-directories/DataDirsContext.hpp"

#include "apps/running/ApplicationQuitRequest.hpp"
#include "core/jobs/MigrationPreferences.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "core/volumes/ExternalFolderVolume.hpp"
#include "core/volumes/OwnershipStorageAdvisory.hpp"
#include "data/custom/CustomDirConfigStore.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/ToolDirectorySizeCacheStore.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/notifications/NotificationCenter.hpp"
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
#include "ui/kit/AppInstallationLocation.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/kit/ModalResponse.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/writer-resolution/WriterResolutionSheet.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace moorwick {

// The threads started by startWork(), kept so that each is joined: destroying a std::thread that
// is still joinable ends the program. The mutex guards `running` alone and is never held during a
// join, so a worker can register another one while somebody waits for it.
struct DataDirsContext::Workers {
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<TaskCancellation> cancellation;
    };
    std::mutex mutex;
    std::vector<Worker> running;

    // Registers a worker and, on the way, clears out those that have finished, so the list does
    // not grow with each job. A worker that starts another never joins itself here, since its own
    // flag is set only after its work has returned.
    void add(Worker worker) {
        std::vector<Worker> finished;
        {
            std::lock_guard lock(mutex);
            for (auto it = running.begin(); it != running.end();) {
                if (it->done->load()) {
                    // The entry is moved out before the erase, which shifts later entries down by
                    // assignment; assigning over a thread that is still joinable would call
                    // std::terminate.
                    finished.push_back(std::move(*it));
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
            running.push_back(std::move(worker));
        }
        // These joins are short: the flag is the last thing the thread's function sets.
        for (auto& w : finished) w.thread.join();
    }
    void stopAll() {
        std::vector<Worker> all;
        {
            std::lock_guard lock(mutex);
            all.swap(running);
        }
        // All are cancelled before the first join, so three workers wind down side by side and not
        // one after another. Cancelling is only a request; the join lasts until the work returns.
        for (auto& w : all) w.cancellation->cancel();
        for (auto& w : all) w.thread.join();
    }
    ~Workers() { stopAll(); }
};

namespace {

// Fills only what the caller left empty, so a test can replace single services. The order matters:
// homeDirectory and store are settled before the lambdas that copy them, detectWriters and
// readoptPair. A later change to either field does not reach those lambdas.
void fillDefaults(DataDirsServices& s) {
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
    // The probe is judged by pathExists alone: one that lacks it is replaced whole, including any
    // other members the caller had set.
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
            // Without a limitation the note is empty and nothing is logged. Otherwise the kind and
            // the file system are logged as one text, for example noFileOwners(exfat), and of()
            // decides between a refusal and an advisory.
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

// Gives one of three results: nothing, a refusal with an empty advisory, or an advisory with no
// refusal. The two texts are never both set.
LinkDestinationNote LinkDestinationNote::of(const std::optional<OwnershipStorageAdvisory::Limitation>& limitation,
                                            const std::string& driveName, const std::string& destination) {
    if (!limitation) return {};
    if (OwnershipStorageAdvisory::refusesLinkedDataFolders(limitation->filesystemType)) {
        // A file system without a display name is named by its raw type, so the refusal is never
        // left without a format.
        const std::string format = filesystemDisplayName(limitation->filesystemType).value_or(limitation->filesystemType);
        return {"", localizedDescription(DataDirError::unsupportedFileSystem(destination, driveName, format))};
    }
    // The advisory is appended to the confirmation's text, hence the blank line in front.
    return {"\n\n" + limitation->advisoryMessage(driveName), std::nullopt};
}

// The defaults are filled in the member `services`, after the move, so flows that hold a reference
// to it see the completed set.
DataDirsContext::DataDirsContext(DataDirsHost h, DataDirsServices s, bool isActive)
    : host(std::move(h)), services(std::move(s)), workers_(std::make_unique<Workers>()), alive_(std::make_shared<bool>(true)) {
    fillDefaults(services);
    if (!host.post) host.post = runOnMainThread;
    state.isActive = isActive;
    state.isVisible = isActive;
    state.dotFolderScanToken = uuid_text::random();
    state.libraryScanToken = uuid_text::random();
    state.recordRefreshToken = uuid_text::random();
    state.appListSizeScanToken = uuid_text::random();
    state.mountPreferenceToken = uuid_text::random();
}

DataDirsContext::~DataDirsContext() { close(); }

// Must run on the interface thread, where posted steps read the flag. The flag falls before the
// joins, because a worker may still post while it is being waited for; that step runs later, finds
// false and does nothing. Calling it again is harmless: the destructor does so after an explicit
// close.
void DataDirsContext::close() {
    *alive_ = false;
    workers_->stopAll();
}

// Joins without cancelling, unlike close(). It goes round again because a worker just joined may
// have started another, and ends on a pass that finds the list empty. A worker must not call it,
// as it would wait for itself.
void DataDirsContext::waitForWorkers() {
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

void DataDirsContext::changed() {
    if (host.changed) host.changed();
}

// Both fields are set before changed(), so the redraw finds the message together with the flag
// that shows it.
void DataDirsContext::showError(const std::string& message) {
    state.errorMessage = message;
    state.showError = true;
    changed();
}

// The same cancellation object goes into the thread's context and into the registry, and is
// returned, so the caller can stop this one job and close() can stop them all.
std::shared_ptr<TaskCancellation> DataDirsContext::startWork(bool utility, std::function<void()> work) {
    auto cancellation = TaskCancellation::make();
    TaskContext context;
    context.cancellation = cancellation;
    // Shared by the thread and its registry entry, so neither depends on the other's lifetime.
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
        // Reached after a logged exception as well, so a failed worker is also cleared out by the
        // next add().
        done->store(true);
    });
    workers_->add({std::move(thread), done, cancellation});
    return cancellation;
}

// If `work` throws, the post below it is skipped: the exception is logged in startWork() and
// `then` never runs. Work whose failure must reach the screen has to catch it and leave the result
// for `then`. The cancellation is not returned, so only close() cancels such a job.
void DataDirsContext::background(std::function<void()> work, std::function<void()> then) {
    // The flag and the post function are copied here, so the worker and the posted step do not
    // need the context itself; the step may run after the context is gone.
    auto alive = alive_;
    auto post = host.post;
    startWork(false, [work = std::move(work), then = std::move(then), alive, post]() mutable {
        work();
        post([alive, then = std::move(then)] {
            if (*alive && then) then();
        });
    });
}

void DataDirsContext::onMain(std::function<void()> step) {
    auto alive = alive_;
    // The flag is read when the step runs, not when it is posted, so a step still queued at
    // close() is dropped.
    host.post([alive, step = std::move(step)] {
        if (*alive) step();
    });
}

// The selection counts only on the applications tab: an application still selected while another
// tab is open gives no result. An application named by the operation wins on any tab.
std::optional<AppItem> DataDirsContext::effectiveApp(const std::optional<AppItem>& associatedApp) const {
    if (associatedApp) return associatedApp;
    if (state.selectedTab == DataDirsTab::appDirs) return state.selectedApp;
    return std::nullopt;
}

std::optional<std::string> DataDirsContext::resolvedBundleIdentifier(const AppItem& app) const {
    // Without a resolver from the host the bundle path is used, or the row's own path when there
    // is none; a portal is then not followed.
    if (!host.resolveRealAppPath) return services.bundleIdentifier(app.bundlePath.value_or(app.path));
    try {
        return services.bundleIdentifier(host.resolveRealAppPath(app));
    } catch (const std::exception&) {
        // A bundle that cannot be followed leaves the row's own identifier.
        return std::nullopt;
    }
}

bool DataDirsContext::splitEnabled(const AppItem& app) const {
    // The preference is looked up by the row's path, not by the resolved bundle, so it has to be
    // saved under that same path.
    return MigrationPreferences::isPartialWeChatMigrationEnabled(app.path, *services.defaults);
}

bool DataDirsContext::isWeChatAccount(const DataDirItem& item) const {
    // Built afresh on each call, so a change of the container identifier in the state takes effect
    // at once.
    const PartialWeChatMigrationPolicy policy(services.homeDirectory, state.weChatContainerIdentifier);
    return policy.isAccount(item.path);
}

}  // namespace moorwick
