#pragma once
// What every flow of the data-directories screen shares: the main window's
// host, the services the flows work through, the screen's state and the
// workers that run what may block away from the interface thread. A
// worker's result comes back through `DataDirsHost::post` and is published
// only while the screen lives (`alive()`); the flows, owned by the screen,
// live exactly as long.
#include "apps/model/AppItem.hpp"
#include "core/locks/WriterProcess.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "core/volumes/OwnershipStorageAdvisory.hpp"
#include "data/model/CustomDirConfig.hpp"
#include "data/preparation/AppDataMigrationPreparation.hpp"
#include "platform/workspace/RunningApplications.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "ui/data-directories/DataDirsState.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class AppOperationState;
class ContainerMountStore;
class DataDirMover;
class DiskEjectionController;
class MigrationTaskCenter;
class NotificationCenter;
class TaskCancellation;
class ToolDirectorySizeCacheStore;
class UserDefaults;

// What a link move's confirmation says of its destination's drive. A drive
// that keeps no data-folder metadata refuses the move: its refusal stands in
// for the confirmation, which would otherwise promise a move that cannot
// happen. Elsewhere a note about file owners may be added to it.
struct LinkDestinationNote {
    std::string advisory;                // appended to the confirmation; empty: none
    std::optional<std::string> refusal;  // shown instead of the confirmation
    static LinkDestinationNote of(const std::optional<OwnershipStorageAdvisory::Limitation>& limitation,
                                  const std::string& driveName, const std::string& destination);
};

// The services the screen works through; every absent one is the
// program's own (the shared instances, the system's probes).
struct DataDirsServices {
    MigrationTaskCenter* taskCenter = nullptr;
    AppOperationState* operationState = nullptr;
    DiskEjectionController* ejection = nullptr;
    UserDefaults* defaults = nullptr;
    ContainerMountStore* store = nullptr;
    ToolDirectorySizeCacheStore* toolSizeCache = nullptr;
    ToolDirectorySizeCacheStore* appDataSizeCache = nullptr;
    // Where the volume notifications arrive (none: the workspace's).
    NotificationCenter* volumeNotifications = nullptr;
    std::string homeDirectory;  // empty: the user's home folder
    // A data-folder mover and the volume migrator's settings for one job.
    std::function<std::unique_ptr<DataDirMover>()> makeMover;
    std::function<ContainerVolumeMigrator::Configuration()> migratorConfiguration;
    std::function<LaunchReadinessChecker::FullDiskAccessState()> fullDiskAccess;
    // The processes writing below a folder; throws when the inspection fails.
    std::function<std::vector<WriterProcess>(const std::string& path)> detectWriters;
    // The writer panel: answers (later, on the interface thread) whether the writers are gone.
    std::function<void(const std::string& path, std::vector<WriterProcess>, std::function<void(bool)>)>
        presentWriters;
    std::function<std::vector<workspace::RunningApplication>()> runningApplications;
    // Asks an application to quit (an ordinary request); whether it is
    // still running is read from `runningApplications`.
    std::function<void(const workspace::RunningApplication&)> quitApplication;
    std::function<std::optional<std::string>(const std::string& bundle)> bundleIdentifier;
    // The program runs from an Applications folder; the guidance when it does not.
    std::function<bool()> isInstalled;
    std::function<void()> presentInstallationGuidance;
    AppDataMigrationPreparation::Environment preparation;
    MountMigrationPreflight::Probe preflightProbe;
    // The disk tool of the password sheet (180 seconds per command).
    std::function<std::shared_ptr<DiskUtility>()> passwordDisk;
    std::function<bool(const std::string& url)> openURL;
    // The Full Disk Access pane of the system settings, with its guide.
    std::function<void()> openFullDiskAccessSettings;
    // The data part of the maintenance pass, for one operation or all.
    std::function<std::vector<std::string>(const std::optional<std::string>& operationID)> runMaintenance;
    // The mount preference of the external folder (an APFS volume other than the root).
    std::function<bool(const std::string& folder)> prefersMountMigration;
    // What a link move's confirmation says of its destination's drive.
    std::function<LinkDestinationNote(const std::string& destination)> ownershipNote;
    std::function<bool(const std::string& category, const std::string& root)> isValidCategoryDestination;
    std::function<bool(const std::string& path)> canNormalizeLinkTarget;
    // Whether an application or its portal runs now.
    std::function<bool(const std::optional<std::string>& appBundlePath, const std::optional<std::string>& bundleID)>
        isApplicationRunning;
    // Saves again the pair of a folder whose record outlived its folder
    // pair (on the interface thread; throws the refusal).
    std::function<void(const CustomDirConfig& pair)> readoptPair;
};

struct DataDirsHost {
    // Runs work later on the interface thread; callable from any thread.
    std::function<void(std::function<void()>)> post;
    // The state changed: draw again.
    std::function<void()> changed;
    // The bindings the screen writes back to the main window.
    std::function<void(const std::optional<AppItem>&)> selectedAppChanged;
    std::function<void(bool)> onBatchSizingChanged;
    // The main window's folder chooser (it also applies the folder).
    std::function<std::optional<std::string>()> onSelectExternalDrive;
    std::function<void(const AppItem&)> onRepairSignature;
    std::function<void(const AppItem&)> onResignApp;
    std::function<void(const AppItem&)> onRestoreSignature;
    // The real bundle behind an application (a portal followed); throws.
    std::function<std::string(const AppItem&)> resolveRealAppPath;
};

class DataDirsContext {
public:
    // Every absent service is filled with the program's own.
    DataDirsContext(DataDirsHost host, DataDirsServices services, bool isActive);
    // Ends the screen's life (see `close`) if it has not ended yet.
    ~DataDirsContext();

    DataDirsHost host;
    DataDirsServices services;
    DataDirsState state;

    // The state changed: the views draw again.
    void changed();
    void showError(const std::string& message);
    // Runs `work` on a worker thread (with its own cancellation, lowered to
    // utility priority when asked).
    std::shared_ptr<TaskCancellation> startWork(bool utility, std::function<void()> work);
    // The same, then `then` on the interface thread while the screen lives.
    void background(std::function<void()> work, std::function<void()> then);
    // `step` later on the interface thread, while the screen lives.
    void onMain(std::function<void()> step);
    // True while the screen lives; read on the interface thread only.
    const std::shared_ptr<bool>& alive() const { return alive_; }
    // Waits until no worker runs (tests).
    void waitForWorkers();
    // The screen's end: nothing posted is published from now on, every
    // worker is cancelled and joined.
    void close();

    // The associated application of an operation, or else the selected one.
    std::optional<AppItem> effectiveApp(const std::optional<AppItem>& associatedApp) const;
    std::optional<std::string> resolvedBundleIdentifier(const AppItem& app) const;
    // Whether this application's WeChat accounts are moved member by member.
    bool splitEnabled(const AppItem& app) const;
    // Whether a folder is a WeChat account of the screen's container.
    bool isWeChatAccount(const DataDirItem& item) const;

private:
    struct Workers;
    std::unique_ptr<Workers> workers_;
    std::shared_ptr<bool> alive_;
};

// The base of each flow: the shared parts under the names the flows use.
class DataDirsFlow {
protected:
    explicit DataDirsFlow(DataDirsContext& context)
        : context_(context), host_(context.host), services_(context.services), state_(context.state) {}

    void changed() { context_.changed(); }
    void showError(const std::string& message) { context_.showError(message); }
    std::shared_ptr<TaskCancellation> startWork(bool utility, std::function<void()> work) {
        return context_.startWork(utility, std::move(work));
    }
    void background(std::function<void()> work, std::function<void()> then) {
        context_.background(std::move(work), std::move(then));
    }
    void onMain(std::function<void()> step) { context_.onMain(std::move(step)); }
    std::optional<AppItem> effectiveApp(const std::optional<AppItem>& associatedApp) const {
        return context_.effectiveApp(associatedApp);
    }
    bool splitEnabled(const AppItem& app) const { return context_.splitEnabled(app); }
    bool isWeChatAccount(const DataDirItem& item) const { return context_.isWeChatAccount(item); }

    DataDirsContext& context_;
    DataDirsHost& host_;
    DataDirsServices& services_;
    DataDirsState& state_;
};

}  // namespace moorwick
