/*
 * Turns outside changes into work on the window's lists: folder monitors, volume notices, the
 * settings file, and applications starting or quitting. The constructor only wires `listWatch_` to
 * the window's state and lists; `start` begins the watching and `stop` ends it. External monitors
 * take a round trip: `startExternalMonitoring` asks `listWatch_`, which calls back into
 * `startExternalMonitors` or clears them. Notices go through `post` with a test of `alive_`, while
 * folder monitors call `listWatch_` directly.
 */
#include "ui/main-window/WindowWatch.hpp"

#include "apps/lists/AppLibraryVolumeObserver.hpp"
#include "core/fs/FolderMonitor.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/workspace/ApplicationEvents.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "ui/main-window/AppListFlow.hpp"
#include "ui/main-window/MainWindowState.hpp"

namespace moorwick {

WindowWatch::WindowWatch(Host host) : host_(std::move(host)) {
    // The callbacks keep these bare pointers, so the state and the lists must outlive this object.
    MainWindowState* state = host_.state;
    AppListFlow* lists = host_.lists;
    AppListWatch::Host watch;
    watch.isVisible = [state] { return state->isVisible; };
    watch.externalFolder = [state] { return state->externalDrivePath; };
    // Without an operation state the window counts as not busy.
    watch.isBusy = [operations = host_.operationState] { return operations && operations->isBusy(); };
    watch.mountedExternalVolumeRoot = host_.mountedExternalVolumeRoot;
    watch.ejection = host_.ejection;
    watch.externalMonitorsRunning = [this] { return !externalMonitors_.empty(); };
    watch.startExternalMonitors = [this] { startExternalMonitors(); };
    watch.stopExternalMonitors = [this] {
        AppLogger::shared().log("停止外部目录监控", LogLevel::trace);
        externalMonitors_.clear();
    };
    watch.cancelExternalScan = [lists] { lists->cancelExternalScan(); };
    watch.restoreCachedListsAndOweRescan = [lists] { lists->oweRescan(); };
    watch.rescanBoth = [lists] { lists->rescanBoth(); };
    watch.remount = [this](const std::string& trigger) { remount(trigger); };
    watch.post = host_.post;
    listWatch_ = std::make_unique<AppListWatch>(std::move(watch));
}

WindowWatch::~WindowWatch() {
    // Stopping first cuts off the sources while all members still exist; expiring `alive_` then
    // silences work they had already posted.
    stop();
    alive_.reset();
}

void WindowWatch::start() {
    if (!host_.watchesFolders) return;
    startLocalMonitors();
    startExternalMonitoring();
    std::weak_ptr<bool> alive = alive_;
    // Wraps work so that it runs through `post` and only if this object still exists. `post` is
    // copied, so the wrapper itself reads nothing through `this`.
    auto later = [this, alive, post = host_.post](std::function<void()> work) {
        post([alive, work = std::move(work)] {
            if (!alive.expired()) work();
        });
    };
    volumeObserver_ = std::make_unique<AppLibraryVolumeObserver>(workspace::notificationCenter(), later);
    volumeObserver_->start([this](bool mounted) { listWatch_->volumeChanged(mounted); });
    // The drive about to go is let go of first.
    volumeNotices_.push_back(workspace::notificationCenter().addObserver(
        workspace::notification::willUnmount,
        NotificationCenter::ObjectObserver([this, later](const std::string&, const std::string& object) {
            std::optional<std::string> volume;
            // An empty object names no volume and is passed on as none, not as an empty path.
            if (!object.empty()) volume = object;
            later([this, volume] { listWatch_->volumeWillUnmount(volume); });
        })));
    if (host_.defaults) {
        // The domain file is replaced on every write, by this process or another.
        const std::string& domain = host_.defaults->path();
        // The folder is watched, not the file, since a watch on a replaced file would stay with
        // the old one. `/a/b/c.plist` gives `/a/b`.
        defaultsMonitor_ = std::make_unique<FolderMonitor>(domain.substr(0, domain.find_last_of('/')));
        defaultsMonitor_->startMonitoring([this, later] { later([this] { host_.lists->storedSettingsChanged(); }); });
    }
    auto& applications = workspace::applicationNotificationCenter();
    for (const char* name :
         {workspace::notification::didLaunchApplication, workspace::notification::didTerminateApplication}) {
        // Worked out once per registration, as the callback ignores the name it is handed.
        const bool exited = std::string(name) == workspace::notification::didTerminateApplication;
        applicationObservers_.push_back(applications.addObserver(name, [this, later, exited](const std::string&) {
            later([this, exited] {
                // Tested when the posted work runs, not when the notice came, so a window hidden
                // in between does nothing.
                if (!host_.state->isVisible) return;
                host_.lists->refreshRunningMarks();
                if (!exited) return;
                if (host_.applicationExited) host_.applicationExited();
                // A quit application may have held what an earlier pass could not finish.
                remount("application-exited");
            });
        }));
    }
}

void WindowWatch::startLocalMonitors() {
    localMonitors_.clear();
    const auto folders = host_.lists->localFolders();
    AppLogger::shared().logContext("启动本地目录监控", {{"path", folders.front()}}, LogLevel::info);
    for (const auto& folder : folders) {
        auto monitor = std::make_unique<FolderMonitor>(folder);
        // Called on the monitor's thread: the watch takes any thread.
        AppListWatch* watch = listWatch_.get();
        monitor->startMonitoring([watch] { watch->folderChanged(true); });
        localMonitors_.push_back(std::move(monitor));
    }
}

void WindowWatch::localFoldersChanged() {
    if (host_.watchesFolders && host_.state->isVisible) startLocalMonitors();
}

void WindowWatch::startExternalMonitoring() {
    if (!host_.watchesFolders) return;
    listWatch_->startExternalMonitoring();
}

void WindowWatch::startExternalMonitors() {
    // Cleared before the tests below, so a drive that is gone or no longer chosen leaves no
    // monitor behind and `externalMonitorsRunning` answers false.
    externalMonitors_.clear();
    const auto& folder = host_.state->externalDrivePath;
    if (!host_.watchesFolders || !folder || !path_entry::isFolder(*folder)) return;
    AppListWatch* watch = listWatch_.get();
    // The folder itself and the library kept out of the search index inside it.
    for (const auto& watched : {*folder, *folder + "/Moorwick.noindex"}) {
        if (!path_entry::isFolder(watched)) continue;
        auto monitor = std::make_unique<FolderMonitor>(watched);
        monitor->startMonitoring([watch] { watch->folderChanged(false); });
        externalMonitors_.push_back(std::move(monitor));
    }
}

// Sources go before `listWatch_`, which their callbacks use. The destructor calls this again after
// an explicit stop; the emptied lists and null pointers make these steps do nothing then.
void WindowWatch::stop() {
    localMonitors_.clear();
    externalMonitors_.clear();
    if (volumeObserver_) volumeObserver_->stop();
    volumeObserver_.reset();
    defaultsMonitor_.reset();
    for (uint64_t token : applicationObservers_) workspace::applicationNotificationCenter().removeObserver(token);
    applicationObservers_.clear();
    for (uint64_t token : volumeNotices_) workspace::notificationCenter().removeObserver(token);
    volumeNotices_.clear();
    if (listWatch_) listWatch_->stop();
}

void WindowWatch::remount(const std::string& trigger) {
    if (trigger == "operation-finished" || !host_.maintenance) return;
    // A pass asked for during an operation is dropped here, not queued.
    if (host_.operationState && host_.operationState->isBusy()) return;
    // `retry` gives 60, while other triggers such as `application-exited` give 0.
    const double minimumInterval = trigger == "retry" ? 60 : 0;
    OperationMaintenance* maintenance = host_.maintenance;
    // The pass waits for locks and disks: never on the interface thread. It is
    // waited for where it runs, so it never outlives what it was given.
    host_.runInBackground([maintenance, minimumInterval] { maintenance->run(minimumInterval); });
}

}  // namespace moorwick
