#pragma once
// How the main window's lists follow changes made outside the program, apart
// from any widget: every folder monitor and volume event goes through one
// debouncer, whose action rescans both lists (or, while the program is busy,
// restores them from their caches and owes the rescan); a drive that is being
// ejected or paused, or whose volume announced its unmount, is left alone:
// its monitors (which hold descriptors on it) are let go and not re-opened,
// and its events start no rescan until the ejection ends or an announced
// unmount neither completes nor is followed by a mount within the grace.
// Called on the interface thread except `folderChanged`.
#include "ui/main-window/RescanDebouncer.hpp"
#include "volumes/ejection/DiskEjectionController.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {


class AppListWatch {
public:
    struct Host {
        std::function<bool()> isVisible;
        std::function<std::optional<std::string>()> externalFolder;
        std::function<bool()> isBusy;
        // The mount point of the external volume holding a path, when it is mounted.
        std::function<std::optional<std::string>(const std::string&)> mountedExternalVolumeRoot;
        // What the user ejects and pauses (none: the shared controller).
        DiskEjectionController* ejection = nullptr;
        // Whether the external monitors run; start replaces them, stop lets the folder go.
        std::function<bool()> externalMonitorsRunning;
        std::function<void()> startExternalMonitors;
        std::function<void()> stopExternalMonitors;
        // Stops a scan of the external list under way.
        std::function<void()> cancelExternalScan;
        // Busy: the lists from their caches, and a rescan owed (`needsAppRescan`).
        std::function<void()> restoreCachedListsAndOweRescan;
        // Idle: both lists scanned now (and nothing owed).
        std::function<void()> rescanBoth;
        // A maintenance pass for a trigger ("volume-mounted").
        std::function<void(const std::string& trigger)> remount;
        // Runs work later on the interface thread; callable from any thread. Required.
        std::function<void(std::function<void()>)> post;
        std::chrono::milliseconds debounce{1000};
        std::chrono::milliseconds unmountGrace{10000};
    };

    explicit AppListWatch(Host host);
    ~AppListWatch();
    AppListWatch(const AppListWatch&) = delete;
    AppListWatch& operator=(const AppListWatch&) = delete;

    // A folder monitor fired (`local`: a local folder, else the external folder or its library). Any thread.
    void folderChanged(bool local);
    // The workspace's mount (true) or unmount (false) of any volume.
    void volumeChanged(bool mounted);
    // The workspace announced that a volume will be unmounted (its path, when known).
    void volumeWillUnmount(const std::optional<std::string>& volumePath);
    // The external monitors, unless the external folder must be left alone.
    void startExternalMonitoring();
    // The window went away: nothing pending runs, announced unmounts are forgotten.
    void stop();

    // Whether the external folder (or `path`) must be left alone now.
    bool isExternalAccessSuppressed(const std::optional<std::string>& path) const;
    const std::set<std::string>& unmountingVolumePaths() const { return unmountingVolumePaths_; }
    bool isGraceRunning() const { return grace_.isPending(); }
    bool isRescanPending() const { return debouncer_.isPending(); }
    // The external folder must be left alone and its volume is still
    // mounted: nothing scans it until the ejection resolves.
    bool leavesExternalAlone() const;
    // What started the last rescan: "local" or "external" (empty before the first).
    const std::string& lastTrigger() const { return lastTrigger_; }

private:
    DiskEjectionController& ejection() const;
    void monitorRescan(bool local);
    void scheduleRescan(bool local);
    void yieldExternalAccess(const std::string& reason);
    void resumeExternalMonitoringAfterEjectionIfNeeded(bool triggerScan);
    void ejectionChanged();
    void later(std::function<void()> work);

    Host host_;
    std::set<std::string> unmountingVolumePaths_;
    bool wasSuppressed_ = false;
    uint64_t lastYieldRevision_ = 0;
    std::vector<DiskEjectionPauseStore::Pause> lastPauses_;
    std::vector<DiskEjectionPauseStore::ImagePause> lastImagePauses_;
    std::string lastTrigger_;
    uint64_t ejectionObserver_ = 0;
    std::shared_ptr<AppListWatch*> alive_;
    RescanDebouncer debouncer_;
    RescanDebouncer grace_;
};

}  // namespace moorwick
