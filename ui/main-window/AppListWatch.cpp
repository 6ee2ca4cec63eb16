/*
 * Decides when both application lists are rescanned and when the external folder's monitors must
 * let go of a drive. Folder and volume events end in one debounced rescan, while ejection notices
 * and announced unmounts stop the monitors, the pending rescan and the external scan. Access is
 * suppressed by the ejection controller or by the set of volumes announced as unmounting, and most
 * paths check both before touching the folder. Timer callbacks go through `later`, which moves
 * them to the interface thread and drops them once the watch is gone.
 */
#include "ui/main-window/AppListWatch.hpp"

#include "core/log/AppLogger.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <stdexcept>

namespace moorwick {

AppListWatch::AppListWatch(Host host)
    : host_(std::move(host)),
      alive_(std::make_shared<AppListWatch*>(this)),
      debouncer_(host_.debounce),
      grace_(host_.unmountGrace) {
    // Without it the rescans ran on the debouncer's thread, beside the
    // interface thread's own use of the window and its monitors.
    if (!host_.post) throw std::logic_error("AppListWatch needs a way onto the interface thread");
    if (!host_.mountedExternalVolumeRoot) host_.mountedExternalVolumeRoot = DiskEjectionController::mountedExternalVolumeRoot;
    // The starting values are taken before the observer is added, so the first notification is
    // compared with the state as it was here and an ejection already under way does not count as a
    // new one.
    wasSuppressed_ = isExternalAccessSuppressed(host_.externalFolder ? host_.externalFolder() : std::nullopt);
    lastYieldRevision_ = ejection().state().yieldRevision;
    lastPauses_ = ejection().state().pauses;
    lastImagePauses_ = ejection().state().imagePauses;
    ejectionObserver_ = ejection().addObserver([this] { ejectionChanged(); });
}

// Clearing the shared pointer turns work already posted but not yet run into a no-op; cancelling
// the timers alone would not reach it.
AppListWatch::~AppListWatch() {
    ejection().removeObserver(ejectionObserver_);
    *alive_ = nullptr;
    debouncer_.cancel();
    grace_.cancel();
}

DiskEjectionController& AppListWatch::ejection() const {
    return host_.ejection ? *host_.ejection : DiskEjectionController::shared();
}

// The weak pointer guards a cell holding the watch's address, not the watch itself. The check is
// made just before the work runs, so the watch has to be destroyed on the thread that runs posted
// work.
void AppListWatch::later(std::function<void()> work) {
    std::weak_ptr<AppListWatch*> alive = alive_;
    auto guarded = [alive, work = std::move(work)] {
        auto watch = alive.lock();
        if (watch && *watch) work();
    };
    host_.post(std::move(guarded));
}

bool AppListWatch::isExternalAccessSuppressed(const std::optional<std::string>& path) const {
    if (!path) return false;
    if (ejection().suppressesVolumeAccess(path)) return true;
    for (const auto& unmounting : unmountingVolumePaths_)
        if (DiskEjectionController::pathIsWithin(DiskEjectionController::normalizedPath(*path), unmounting)) return true;
    return false;
}

// True only while the suppressed volume is still mounted. Once it is gone there is nothing left to
// hold up, and rescans may go ahead.
bool AppListWatch::leavesExternalAlone() const {
    const auto folder = host_.externalFolder();
    return folder && isExternalAccessSuppressed(folder) && host_.mountedExternalVolumeRoot(*folder).has_value();
}

// --- Monitors and the debounced rescan ----------------------------------------------------------

void AppListWatch::folderChanged(bool local) { scheduleRescan(local); }

void AppListWatch::scheduleRescan(bool local) {
    // The last call's trigger is the one the rescan reports.
    debouncer_.schedule([this, local] { later([this, local] { monitorRescan(local); }); });
}

void AppListWatch::monitorRescan(bool local) {
    if (!host_.isVisible()) return;
    // A local trigger is dropped here too, because the rescan below covers both lists.
    if (leavesExternalAlone()) return;
    lastTrigger_ = local ? "local" : "external";
    AppLogger::shared().logContext("Monitor 防抖触发扫描", {{"trigger", lastTrigger_}}, LogLevel::trace);
    // Re-armed, for example after the folder was made anew.
    if (host_.externalFolder()) startExternalMonitoring();
    if (host_.isBusy()) host_.restoreCachedListsAndOweRescan();
    else host_.rescanBoth();
}

void AppListWatch::startExternalMonitoring() {
    host_.stopExternalMonitors();
    // Holds the controller's answer alone, without the announced unmounts, because
    // `ejectionChanged` compares it with that same answer.
    wasSuppressed_ = ejection().suppressesVolumeAccess(host_.externalFolder());
    if (isExternalAccessSuppressed(host_.externalFolder())) {
        AppLogger::shared().logContext("外盘处于弹出退让期，暂不启动外部目录监控",
                                       {{"path", host_.externalFolder().value_or("")}}, LogLevel::diag);
        return;
    }
    host_.startExternalMonitors();
}

void AppListWatch::stop() {
    debouncer_.cancel();
    grace_.cancel();
    unmountingVolumePaths_.clear();
}

// --- Volumes -------------------------------------------------------------------------------------

void AppListWatch::volumeChanged(bool mounted) {
    if (!host_.isVisible()) return;
    const auto folder = host_.externalFolder();
    if (!folder) {
        if (mounted) host_.remount("volume-mounted");
    } else {
        const bool stillMounted = host_.mountedExternalVolumeRoot(*folder).has_value();
        // When another volume goes away, the folder's volume is still mounted and `mounted` is
        // false, so an announced unmount of the folder's own volume stays in force.
        if (!stillMounted || mounted) {
            unmountingVolumePaths_.clear();
            grace_.cancel();
        }
        if (!stillMounted) {
            // Its volume went away: let go of the folder before anything else touches it.
            host_.stopExternalMonitors();
            host_.cancelExternalScan();
        }
        if (mounted) host_.remount("volume-mounted");
    }
    if (!leavesExternalAlone()) scheduleRescan(false);
}

void AppListWatch::volumeWillUnmount(const std::optional<std::string>& volumePath) {
    const auto folder = host_.externalFolder();
    if (!volumePath || !folder) return;
    const std::string volume = DiskEjectionController::normalizedPath(*volumePath);
    if (!DiskEjectionController::pathIsWithin(DiskEjectionController::normalizedPath(*folder), volume)) return;
    // The entry suppresses access until a mount, the loss of the volume, the grace timer or `stop`
    // removes it.
    unmountingVolumePaths_.insert(volume);
    yieldExternalAccess("workspace-will-unmount");
    // An announced unmount that neither completes nor is followed by a mount
    // gives the monitors back, without a scan.
    grace_.schedule([this, volume] {
        later([this, volume] {
            unmountingVolumePaths_.erase(volume);
            resumeExternalMonitoringAfterEjectionIfNeeded(false);
        });
    });
}

// --- Ejections -----------------------------------------------------------------------------------

void AppListWatch::yieldExternalAccess(const std::string& reason) {
    AppLogger::shared().logContext("外盘即将卸载，暂停外部扫描与目录监控",
                                   {{"reason", reason}, {"path", host_.externalFolder().value_or("")}}, LogLevel::diag);
    debouncer_.cancel();
    host_.stopExternalMonitors();
    host_.cancelExternalScan();
}

void AppListWatch::ejectionChanged() {
    const auto& state = ejection().state();
    const bool suppressed = ejection().suppressesVolumeAccess(host_.externalFolder());
    // A second ejection during suppression, say revision 4 to 5, leaves `flipped` false but
    // `started` true, so the drive is let go of again.
    const bool started = state.yieldRevision != lastYieldRevision_;
    const bool pausesChanged = state.pauses != lastPauses_ || state.imagePauses != lastImagePauses_;
    const bool flipped = suppressed != wasSuppressed_;
    lastYieldRevision_ = state.yieldRevision;
    lastPauses_ = state.pauses;
    lastImagePauses_ = state.imagePauses;
    wasSuppressed_ = suppressed;
    // An ejection began that concerns the folder, or a pause now covers it: let go of the drive.
    if (suppressed && (started || flipped)) return yieldExternalAccess("disk-ejection");
    // A pause ended or the ejection went without taking the drive: watch it again.
    if (!suppressed && (flipped || pausesChanged)) resumeExternalMonitoringAfterEjectionIfNeeded(true);
}

void AppListWatch::resumeExternalMonitoringAfterEjectionIfNeeded(bool triggerScan) {
    if (!host_.isVisible()) return;
    const auto folder = host_.externalFolder();
    if (!folder || isExternalAccessSuppressed(folder) || !host_.mountedExternalVolumeRoot(*folder)) return;
    // Pause changes that don't concern this folder also lead here; with the monitors already
    // running they cause neither a restart nor a rescan.
    if (host_.externalMonitorsRunning()) return;
    startExternalMonitoring();
    if (!triggerScan) return;
    if (host_.isBusy()) host_.restoreCachedListsAndOweRescan();
    else host_.rescanBoth();
}

}  // namespace moorwick
