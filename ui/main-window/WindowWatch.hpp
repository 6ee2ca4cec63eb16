#pragma once
// What the main window watches while it is shown, apart from any widget: the
// listed folders (its folder monitors, which hold descriptors on them), the
// volumes coming and going, the stored settings, and the user's applications
// starting and ending; and the maintenance passes those changes ask for.
// How the lists follow each change is `AppListWatch`'s. Called on the
// interface thread; the watchers' news comes back to it through `Host::post`.
#include "ui/main-window/AppListWatch.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class AppLibraryVolumeObserver;
class AppListFlow;
class AppOperationState;
class DiskEjectionController;
class FolderMonitor;
class OperationMaintenance;
class UserDefaults;
struct MainWindowState;

class WindowWatch {
public:
    struct Host {
        MainWindowState* state = nullptr;
        AppListFlow* lists = nullptr;
        AppOperationState* operationState = nullptr;
        UserDefaults* defaults = nullptr;
        // Finishes interrupted work; none: no pass is asked for.
        OperationMaintenance* maintenance = nullptr;
        // Whether the folders and the volumes are watched at all.
        bool watchesFolders = false;
        // The mount point of the external volume holding a path, when it is mounted.
        std::function<std::optional<std::string>(const std::string&)> mountedExternalVolumeRoot;
        DiskEjectionController* ejection = nullptr;
        // Runs work later on the interface thread; callable from any thread.
        std::function<void(std::function<void()>)> post;
        // Runs work off the interface thread, waited for where it runs.
        std::function<void(std::function<void()>)> runInBackground;
        // One of the user's applications ended while the window was shown.
        std::function<void()> applicationExited;
    };

    explicit WindowWatch(Host host);
    ~WindowWatch();  // stops every watcher before what they call goes
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    // The window appeared: every watcher starts (when folders are watched).
    void start();
    // Monitors hold descriptors of the folders: dropping them lets a drive go.
    void stop();
    // The local list's folders changed: their monitors follow (while shown).
    void localFoldersChanged();
    // The external monitors, unless the drive is being ejected, paused or unmounted.
    void startExternalMonitoring();
    // Asks for a maintenance pass ("launch", "volume-mounted", "retry"...).
    void remount(const std::string& trigger);
    const AppListWatch& listWatch() const { return *listWatch_; }

private:
    void startLocalMonitors();
    void startExternalMonitors();

    Host host_;
    std::vector<std::unique_ptr<FolderMonitor>> localMonitors_;
    std::vector<std::unique_ptr<FolderMonitor>> externalMonitors_;
    std::unique_ptr<AppLibraryVolumeObserver> volumeObserver_;
    std::unique_ptr<FolderMonitor> defaultsMonitor_;
    std::vector<uint64_t> volumeNotices_;
    std::vector<uint64_t> applicationObservers_;
    // The monitors call it from their threads: stopped before it goes.
    std::unique_ptr<AppListWatch> listWatch_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
