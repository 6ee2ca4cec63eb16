#pragma once
// The data-directories screen apart from any widget: its life cycle (shown,
// hidden, tab changes, the journal, the external folder, volumes coming and
// going, a drive being ejected, the busy state, the refresh button), the
// scans of both tabs and of the application list, the copy of the journal
// for the cleanup sheet, and every data operation from the user's request to
// the task-center job: moves by link and back, link management, moves onto a
// data volume of its own and back, mounting, WeChat accounts split by member,
// the password of encrypted volumes and the failure dialog of volume jobs.
//
// Everything here runs on the interface thread. What may block (a journal
// read, a disk tool, a size walk, a look at a folder on an external drive)
// runs on a worker thread; its result comes back through `Host::post` and is
// published only while the generation it was started under is current. The
// views draw `state()` and call the members; `Host::changed` asks them to
// draw again. The rows reach the operations through `actions()`, the list
// switches and filters are `settings()`; the steps between (and the scans)
// are the screen's own, reached by the tests through `DataDirsScreenSeam`.
#include "apps/model/AppItem.hpp"
#include "core/locks/WriterProcess.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "core/volumes/OwnershipStorageAdvisory.hpp"
#include "data/model/CustomDirConfig.hpp"
#include "data/preparation/AppDataMigrationPreparation.hpp"
#include "platform/workspace/RunningApplications.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "tasks/DataVolumeJobs.hpp"
#include "tasks/MigrationJob.hpp"
#include "ui/data-directories/DataDirsListSettings.hpp"
#include "ui/data-directories/DataDirsListing.hpp"
#include "ui/data-directories/DataDirsState.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace moorwick {

class AppOperationState;
struct DataDirOperationCallbacks;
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

class DataDirsScreen {
public:
    // The services the screen works through; every absent one is the
    // program's own (the shared instances, the system's probes).
    struct Services {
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

    struct Host {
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

    using Completion = std::function<void(const std::vector<DataDirItem>&)>;
    using Operation = std::function<std::optional<std::string>(DataTransferProgress& progress)>;
    using Recovery = std::function<void(const Error& error, const MigrationJob::RetryToken& token)>;
    // The passwords of new volumes between the sheet and their job.
    using Credentials = data_volume_jobs::PasswordTickets;

    // What a row of either list offers: the job already working on its
    // folder, each operation from the person's request to its job, and the
    // signature actions of the selected application.
    class RowActions {
    public:
        explicit RowActions(DataDirsScreen& screen) : screen_(screen) {}
        std::shared_ptr<MigrationJob> activeJob(const DataDirItem& item) const;
        void openJob(const MigrationJob& job);
        // By link: moved out, brought back, an existing link taken under
        // management or unbound, a managed link normalized, external data linked back.
        void askMigrate(const DataDirItem& item);
        void askRestore(const DataDirItem& item);
        void askManageExistingLink(const DataDirItem& item);
        void askNormalizeManagedLink(const DataDirItem& item);
        void askRelinkExternalData(const DataDirItem& item);
        // On a volume of its own: moved onto it, brought back, mounted, unmounted.
        void askMountMigrate(const DataDirItem& item);
        void askMountRestore(const DataDirItem& item);
        void performMount(const DataDirItem& item, const std::optional<MigrationJob::RetryToken>& retrying);
        void performUnmount(const DataDirItem& item);
        // The operation buttons' actions, each of them one of the above.
        DataDirOperationCallbacks operationCallbacks() const;
        // The main window's signature actions, when it offers them.
        bool offersRestoreSignature() const;
        bool offersRepairSignature() const;
        void restoreSignature(const AppItem& app);
        void repairSignature(const AppItem& app);

    private:
        DataDirsScreen& screen_;
    };

    DataDirsScreen(Host host, Services services, bool isActive);
    ~DataDirsScreen();
    DataDirsScreen(const DataDirsScreen&) = delete;
    DataDirsScreen& operator=(const DataDirsScreen&) = delete;

    const DataDirsState& state() const { return state_; }
    // The views write the small things (search texts, a closed sheet).
    DataDirsState& state() { return state_; }
    const Services& services() const { return services_; }
    data_dirs_listing::Context listingContext() const;
    DataDirsListSettings& settings() { return *settings_; }
    RowActions actions() { return RowActions(*this); }

    // --- The main window's inputs --------------------------------------------------------------
    void appear();
    void setActive(bool active);
    void setSelectedTab(DataDirsTab tab);
    void setExternalDrivePath(const std::optional<std::string>& url);
    void setLocalApps(std::vector<AppItem> apps);
    void setScanningApps(bool scanning);
    void setClassicMode(bool active);
    // The refresh button.
    void refreshRequested();
    // A row of the application list was clicked (or the window chose one).
    void selectApp(const std::optional<AppItem>& app);

    // --- The sheets' answers ---------------------------------------------------------------------
    // The WeChat migration sheet's answer.
    void confirmWeChatMigration(WeChatAccountMigrationService::Mode mode,
                                const std::optional<WeChatAccountMigrationService::Sizing>& sizing);
    // The password sheet's confirmation; runs on a worker thread and throws
    // what the sheet shows. The request is the one the sheet was opened for.
    void confirmEncryptedRequest(const EncryptedMigrationRequest& request,
                                 const APFSVolumeEncryption::Credentials& credentials);
    void cancelEncryptedRequest();
    void clearManagedLinkNormalizationState();
    void readinessCheckDismissed();
    void openReadinessCheck();
    void dismissError();
    // The cleanup sheet's copy of the journal, read again.
    void refreshOperationRecords();
    // The folder pair of a listed folder whose record outlived it, saved
    // again so that its page restores the data; the refusal is shown.
    void restoreFolderPair(const std::string& operationID);
    // The pending operations (one, or every one) finished by a job.
    void retryPendingOperations(const std::optional<std::string>& operationID);
    bool partialWeChatMigrationEnabled() const;
    void setPartialWeChatMigrationEnabled(bool enabled);

    // Waits until no worker of the screen runs (tests).
    void waitForWorkers();

private:
    friend class DataDirsScreenSeam;
    struct Workers;

    // --- The screen's events -------------------------------------------------------------------
    void disappear();
    void recordsRevisionChanged();
    void tasksChanged();
    void busyChanged();
    void ejectionChanged();
    void volumeMounted(const std::optional<std::string>& volume);
    void volumeWillUnmount(const std::optional<std::string>& volume);
    void volumeUnmounted(const std::optional<std::string>& volume);

    // --- The shell ----------------------------------------------------------------------------
    void reloadCurrentTab(bool forceToolSizeRefresh, bool useCachedAppData);
    void suspendDirectoryScans();
    void invalidateAppDataCaches();
    void refreshExternalDriveMountPreference();
    DataDirItem configuredWeChatMigrationItem(const DataDirItem& item, WeChatAccountMigrationService::Mode mode,
                                              const std::optional<WeChatAccountMigrationService::Sizing>& sizing) const;
    void openJob(const MigrationJob& job);

    // --- Scans ---------------------------------------------------------------------------------
    void scanLibraryDirs(const AppItem& app, bool useCachedResult, bool forceSizeRefresh, Completion completion);
    void applyAppDataSnapshot(const AppDataScanCache::Snapshot& snapshot);
    void syncAppListSummary(const AppDataScanCache::Snapshot& snapshot);
    void scanDotFolders(bool forceSizeRefresh);
    void scanAppListSizes(bool forceSizeRefresh);
    void cancelAppListSizeScan();
    void updateRestoredCleanupResolution(const std::vector<DataTransferRecord>& transfers);
    void clearAppDataSelection();

    // --- Submission and preconditions ----------------------------------------------------------
    std::shared_ptr<MigrationJob> activeJob(const DataDirItem& item) const;
    // The job of one folder's operation, once its application is found not
    // running; at its end the current tab is loaded again.
    void submitDataTask(const DataDirItem& item, const DisplayText& title, const std::vector<std::string>& destinations,
                        const std::optional<AppItem>& associatedApp, bool mount, bool requireAppStopped,
                        const std::optional<MigrationJob::RetryToken>& retrying, Recovery recovery, Operation operation);
    std::optional<std::string> runningAssociatedAppName(const DataDirItem& item,
                                                        const std::optional<AppItem>& associatedApp) const;
    bool requestAssociatedAppExit(const DataDirItem& item, const std::optional<AppItem>& associatedApp,
                                  bool useSelectedApp, const std::optional<MigrationJob::RetryToken>& retrying,
                                  std::function<void()> continuing);
    // `outside`: where the data the operation works on lies (a restore's
    // link target); on a drive that is not connected, the drive is named and
    // nothing proceeds.
    void guardNoWriters(const std::string& path, std::function<void()> proceed,
                        const std::optional<std::string>& outside = std::nullopt);
    // The folder's row shows its controls busy while what was chosen there is
    // prepared in the background; the end is that of the same folder only.
    void beginPreparing(const std::string& path);
    void endPreparing(const std::string& path);
    // Whether the program runs from an Applications folder; shows the guidance when not.
    bool passesInstallationGate();
    void showError(const std::string& message);

    // --- Links -----------------------------------------------------------------------------------
    void askMigrate(const DataDirItem& item);
    std::string suggestedDestinationPath(const DataDirItem& item, const std::string& root) const;
    void presentMigrationConfirmation(const DataDirItem& item, const std::string& destinationPath,
                                      const std::optional<AppItem>& associatedApp, const std::string& ownershipNote);
    void performMigrate(const DataDirItem& item, const std::string& destination,
                        const std::optional<AppItem>& associatedApp);
    void performMigrateNow(const DataDirItem& item, const std::string& destination,
                           const std::optional<AppItem>& associatedApp);
    bool isContainerSymlinkOperationBlocked(const DataDirItem& item);
    void askRestore(const DataDirItem& item);
    void performRestore(const DataDirItem& item);
    void askManageExistingLink(const DataDirItem& item);
    void performManageExistingLink(const DataDirItem& item, const std::string& target);
    void askNormalizeManagedLink(const DataDirItem& item);
    void queueManagedLinkNormalization(const DataDirItem& item, const std::string& currentTarget);
    std::string normalizedManagementDestination(const DataDirItem& item, const std::string& currentTarget) const;
    void confirmManagedLinkNormalization();
    void askRelinkExternalData(const DataDirItem& item);
    void performRelinkExternalData(const DataDirItem& item, const std::string& target);

    // --- Volumes ---------------------------------------------------------------------------------
    void askMountMigrate(const DataDirItem& item);
    void checkMountMigrationDestination(const DataDirItem& item, const std::optional<std::string>& destination);
    // `recheck`, when given, is what the recheck action does instead of
    // checking the destination again for a new move.
    void presentMountMigrationGuidance(const DataDirItem& item, const std::optional<std::string>& destination,
                                       const MountMigrationPreflight::Outcome& outcome,
                                       std::function<void()> recheck = {});
    // `credentials`: the ticket of a new volume's password (see Credentials).
    void performMountMigrate(const DataDirItem& item, const std::optional<std::string>& credentials,
                             const std::optional<MigrationJob::RetryToken>& retrying);
    void performMountMigrateNow(const DataDirItem& item, const std::optional<std::string>& credentials,
                                const std::optional<MigrationJob::RetryToken>& retrying);
    void presentAPFSFailure(const Error& error, const DataDirItem& item,
                            const std::optional<MigrationJob::RetryToken>& retryToken, std::function<void()> retry);
    // The same for a move onto volumes, whose drive may have gone since it
    // was checked: then the person is asked to connect it.
    void presentMountMigrationFailure(const Error& error, const DataDirItem& item,
                                      const std::optional<MigrationJob::RetryToken>& retryToken,
                                      std::function<void()> retry);
    void performMount(const DataDirItem& item, const std::optional<MigrationJob::RetryToken>& retrying);
    void performUnmount(const DataDirItem& item);
    void askMountRestore(const DataDirItem& item);
    void performMountRestore(const DataDirItem& item, const ContainerMountRecord& record,
                             const std::optional<MigrationJob::RetryToken>& retrying);
    void performMountRestoreNow(const DataDirItem& item, const ContainerMountRecord& record,
                                const std::optional<MigrationJob::RetryToken>& retrying);
    void performWeChatSplitOperation(const DataDirItem& item, WeChatAccountMigrationService::Mode mode, bool restoring,
                                     const std::optional<std::string>& credentials,
                                     const std::optional<MigrationJob::RetryToken>& retrying);
    Credentials& credentials() { return *credentials_; }

    void changed();
    // Runs `work` on a worker thread (with its own cancellation, lowered to
    // utility priority when asked), then `then` on the interface thread
    // while the screen lives.
    std::shared_ptr<TaskCancellation> startWork(bool utility, std::function<void()> work);
    void background(std::function<void()> work, std::function<void()> then);
    void onMain(std::function<void()> step);
    void activeTabChanged();
    bool splitEnabled(const AppItem& app) const;
    std::optional<AppItem> effectiveApp(const std::optional<AppItem>& associatedApp) const;
    std::optional<std::string> resolvedBundleIdentifier(const AppItem& app) const;
    // What a volume job works through, copied into the job: it may run after the screen is gone.
    data_volume_jobs::Services volumeJobServices() const;
    std::vector<std::string> subjectPaths(const DataDirItem& item) const;
    bool isWeChatAccount(const DataDirItem& item) const;
    void validateDestinationThen(const std::string& destination, const std::string& root, bool withOwnershipNote,
                                 std::function<void(bool valid, std::string note)> then);
    void setPasswordRequest(const DataDirItem& item, std::optional<std::string> volumeUUID,
                            std::optional<MigrationJob::RetryToken> token, std::function<void()> retry);
    void openDocumentation(const std::string& page, const std::optional<std::string>& anchor);
    void submitWeChatSplit(data_volume_jobs::AccountSplit split, const DisplayText& title,
                           const std::optional<MigrationJob::RetryToken>& retrying);
    // A job's failure brought to the interface thread, while the screen lives.
    MigrationJob::RecoveryHandler recoveredOnMain(Recovery recovery) const;
    // At a job's end the current tab is loaded again, while the screen lives.
    MigrationJob::Completion reloadWhenEnded() const;

    Host host_;
    Services services_;
    DataDirsState state_;
    std::unique_ptr<DataDirsListSettings> settings_;
    std::shared_ptr<Credentials> credentials_;
    std::unique_ptr<Workers> workers_;
    std::shared_ptr<DataDirsScreen*> alive_;
    std::vector<uint64_t> volumeObservers_;
    uint64_t operationObserver_ = 0;
    uint64_t ejectionObserver_ = 0;
    uint64_t taskObserver_ = 0;
    // Data jobs still to end that another screen asked for (the content a
    // language switch replaced): their ends reach this screen only here.
    std::set<std::string> inheritedJobs_;
    bool wasBusy_ = false;
    uint64_t recordsRevision_ = 0;
};

}  // namespace moorwick
