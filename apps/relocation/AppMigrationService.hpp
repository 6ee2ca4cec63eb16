#pragma once
// The relocation service: every change of an application's place and of the
// portal in its old place passes through it. Moving out and back, linking an
// application that already lives outside, removing a portal, retrying and
// recovering unfinished transfers, Dock repair and stub upkeep are its entry
// points; the bundle itself is moved by the journaled transfer transaction,
// to which the service hands its portal builder and checks.
//
// A service is a plain value holding its collaborators; callers make one
// with the defaults for each action. Every entry point that changes a
// portal occupies the process's PortalMutationCoordinator first and then the
// cross-process operation lock, and gives them back in reverse order.
#include "apps/model/AppItem.hpp"
#include "apps/relocation/PortalMutationCoordinator.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "apps/transfer/AppTransferTransaction.hpp"
#include "core/locks/OperationLock.hpp"
#include "records/DataPathIdentity.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class HomebrewCaskRouting;
class AppSearchRecordStore;
class DataTransferProgress;

class AppMigrationService {
public:
    // --- Portal kinds ----------------------------------------------------------
    enum class LocalPortalKind { wholeAppSymlink, deepContentsWrapper, stubPortal, folderMirror, transparentHybrid };
    // The stored form ("stubPortal") and the form written to the log ("stub_portal").
    static const char* rawValue(LocalPortalKind kind);
    static const char* logName(LocalPortalKind kind);
    static std::optional<LocalPortalKind> portalKind(const std::string& rawValue);

    // An existing portal captured before an operation replaces or retires it.
    struct LocalPortalSnapshot {
        std::string localPath;
        std::string externalPath;
        LocalPortalKind kind = LocalPortalKind::stubPortal;
        uint64_t inode = 0;
        uint64_t device = 0;
        bool operator==(const LocalPortalSnapshot&) const = default;
    };

    // A confirmed replacement of an application at the destination.
    struct ReplacementChoice {
        enum class VersionComparison { newer, same, older, unrecognized };
        static const char* rawValue(VersionComparison comparison);
        static std::optional<VersionComparison> comparisonFromRawValue(const std::string& rawValue);

        std::string id;
        std::string sourcePath;
        std::string destinationPath;
        DataPathIdentity sourceIdentity;
        DataPathIdentity destinationIdentity;
        // File name of each application ("" for a stand-alone one) to its identifier.
        std::map<std::string, std::string> applicationIdentifiers;
        VersionComparison versionComparison = VersionComparison::unrecognized;
    };

    struct RestoreResult {
        std::vector<std::string> retiredLocalPortalPaths;
        bool externalSourceRemains = false;
        AppTransferResult transferResult;
    };

    // Whether an unfinished transfer can still be retried, or why not.
    struct TransferRetryDisposition {
        bool retryable = true;
        std::string reason;  // untranslated; empty when retryable
        static TransferRetryDisposition retry() { return {}; }
        static TransferRetryDisposition unrecoverable(std::string reason) { return {false, std::move(reason)}; }
        bool operator==(const TransferRetryDisposition&) const = default;
    };

    // --- Collaborators -----------------------------------------------------------
    using DockUpdater = std::function<int64_t(const std::string& from, const std::string& to)>;
    using RunningApplications = std::function<std::vector<AppRunningState::RunningApplication>()>;
    using Progress = AppTransferTransaction::Progress;

    struct Options {
        std::optional<std::string> updaterCacheDirectory;  // ~/Library/Caches
        // Unset: the Dock service the program installed (RelocationIntegration),
        // without and with the bundle identity test.
        DockUpdater dockShortcutUpdater;
        DockUpdater dockShortcutRetryUpdater;
        RunningApplications runningApplications;  // the workspace's
        AppTransferStore* transferStore = nullptr;  // the shared store
        AppTransferSignatureFacts signatureFacts;  // none: the default fact store's
        std::optional<AppTransferHooks> transferHooks;
        // Unset: the installed routing (which may be absent); set to null: none.
        std::optional<std::shared_ptr<HomebrewCaskRouting>> homebrewRouting;
        std::function<void()> writerAdmissionCheck;
        // Replaces the privileged helper's launch for the administrator path.
        std::function<void(const PrivilegedAppTransfer::Request&)> administrator;
    };

    AppMigrationService();
    explicit AppMigrationService(Options options);

    const std::string& updaterCacheDirectory() const { return updaterCacheDirectory_; }
    AppTransferStore& transferStore() const { return *transferStore_; }
    const std::shared_ptr<HomebrewCaskRouting>& homebrewRouting() const { return homebrewRouting_; }

    // --- Admission and shared steps ------------------------------------------------
    static PortalMutationCoordinator& mutationCoordinator();

    // Holds the coordinator and the operation lock of one portal change and
    // gives them back in reverse order when it goes away.
    class PortalChange {
    public:
        PortalChange(PortalChange&&) noexcept;
        PortalChange& operator=(PortalChange&&) = delete;
        ~PortalChange();
        void release();

    private:
        friend class AppMigrationService;
        explicit PortalChange(std::unique_ptr<OperationLock> lock) : lock_(std::move(lock)) {}
        std::unique_ptr<OperationLock> lock_;
        bool held_ = true;
    };
    // Synchronous entry points refuse at once; waiting ones poll. A
    // synchronous one that runs on a thread of its own may still wait, as the
    // waiting ones do, for the lock another process or job holds, while it
    // refuses at once a change this process is making.
    PortalChange beginPortalChangeSynchronously(const std::string& path, bool waitForOtherProcesses = false) const;
    PortalChange beginPortalChange(const std::string& path) const;

    std::unique_ptr<OperationLock> acquireOperationLock(const std::string& path) const;
    std::unique_ptr<OperationLock> waitForOperationLock(const std::string& path) const;
    void recheckWriterAdmission() const;
    // The error a failed step reports: the error itself, or an unknown write
    // error carrying the exception's text.
    static Error asError(const std::exception& e);
    static std::string volumeRoot(const std::string& path);
    void requireNotRunning(const AppItem& app) const;
    static void refreshLaunchServices(const std::string& path);
    static void refreshLaunchServicesRecursive(const std::string& path);

    // --- Moving out, back, linking, unlinking -----------------------------------------
    struct MoveOutOptions {
        bool isRunning = false;
        // The portal is a link to the whole bundle instead of the kind the application calls for.
        bool wholeBundlePortal = false;
        bool lockExternal = false;
        std::set<std::string> acceptedRiskBundles;
        bool replaceExistingSameApplication = false;
        std::optional<ReplacementChoice> replacementChoice;
        // Accepted and never called: the transaction removes the old copy itself.
        std::function<void(const std::string&)> deleteSourceFallback;
        Progress progressHandler;
    };
    AppTransferResult moveAndLink(const AppItem& appToMove, const std::string& destinationPath,
                                  const MoveOutOptions& options) const;

    RestoreResult moveBack(const AppItem& app, const std::string& localDestinationPath,
                           const Progress& progressHandler = {}) const;
    std::string localDestinationForRestore(const AppItem& app, const std::string& defaultDirectory,
                                           const std::vector<std::string>& additionalDirectories) const;
    std::optional<AppItem> externalCounterpart(const AppItem& local, const std::vector<AppItem>& external) const;

    void linkAppWhenReady(const AppItem& appToLink, const std::string& destinationPath) const;
    void deleteLink(const AppItem& app) const;
    // Whether the folder holding `path` takes a new entry, asked by making
    // and removing one there; throws BrackwellError::permissionDenied.
    static void checkWritePermission(const std::string& path);
    static constexpr const char* writeProbePrefix = ".moorwick-permission-check-";
    static void removeItemViaFinder(const std::string& path);
    // The message of a Finder that refused the program's Apple events (-1743).
    static const char* const finderNotAuthorized;
    // The system lets App Store and iPhone applications live outside from 15.1 on.
    static bool storeApplicationsMayLiveOutside();
    // Those of `apps` that only an administrator may move: App Store
    // applications, and (unless this program runs as root) any owned by root.
    // An application whose owner cannot be read is not counted.
    static std::vector<AppItem> protectedApplications(const std::vector<AppItem>& apps);

    // --- Unfinished transfers -------------------------------------------------------------
    AppTransferStore::Inventory pendingTransferInspection() const;
    TransferRetryDisposition retryDisposition(const AppTransferRecord& record) const;
    std::vector<std::string> retireUnrecoverableTransfers() const;
    AppTransferResult retryTransfer(const std::string& operationID, std::optional<bool> allowsAdministratorPrompt,
                                    const Progress& progressHandler = {}) const;
    std::string recoverTransferIgnoringErrors(const std::string& operationID, bool restore,
                                              const std::shared_ptr<DataTransferProgress>& progress = {}) const;

    // --- Dock -------------------------------------------------------------------------------
    int64_t repairDockShortcuts(const AppItem& app) const;
    // False (and logged) when the Dock could not be brought in line; never throws.
    bool synchronizeDockShortcuts(const std::string& from, const std::string& to, const std::string& operationID,
                                  const DockUpdater& updater = {}) const;

    // --- The transfer transaction --------------------------------------------------------
    AppTransferTransaction transferTransaction(bool retrying, std::optional<bool> allowsAdministratorPrompt) const;

    // --- Replacement at the destination -------------------------------------------------
    std::optional<ReplacementChoice> replacementChoice(const AppItem& app, const std::string& destinationPath) const;
    std::optional<std::string> externalTargetReplacementReason(const AppItem& app,
                                                               const std::string& destinationPath) const;
    void adoptLegacyLockOnReplacement(const std::string& source, const std::string& destination) const;
    static bool sameApplicationContainer(const std::string& first, const std::string& second, bool folder);
    static ReplacementChoice::VersionComparison compareVersions(const plist::Value& source,
                                                                const plist::Value& destination);
    // The application's property list as these decisions read it (empty when none).
    static plist::Value bundleInformation(const std::string& path);

    // --- Updater classification -----------------------------------------------------------
    static std::vector<std::string> migrationBundles(const AppItem& app);
    static bool needsUpdateProtection(const AppItem& app);
    static std::vector<std::string> updateConfirmationBundles(const AppItem& app);
    static std::vector<std::string> migrationRiskBundles(const AppItem& app);
    static std::optional<std::string> moorwickBundle(const AppItem& app);
    static bool isSparkleApp(const std::string& bundle);
    static bool isElectronApp(const std::string& bundle);
    static bool hasCustomUpdater(const std::string& bundle);
    static bool usesOrdinaryUpdateMigration(const std::string& bundle);
    static bool usesOrdinaryUpdateMigration(const std::optional<std::string>& bundleIdentifier);
    // Tests move the running program's own bundle elsewhere.
    static void setMainBundleOverride(std::optional<std::string> path);

    // --- Update protection -------------------------------------------------------------------
    void lockExternalApp(const std::string& path) const;

    // --- Homebrew --------------------------------------------------------------------------------
    std::set<std::string> reconcileHomebrew(const AppSearchRecordStore& records,
                                            std::optional<uint64_t> expectedGeneration) const;

    // --- Search exclusion ---------------------------------------------------------------------
    // Moves an external application into the non-indexed library beside it
    // and re-targets its local portals (or, when it already lies there, only
    // brings its Dock tiles in step). Waits for the portal coordinator and
    // the operation lock.
    AppSearchExclusionService::Result excludeFromSearch(const AppItem& app, const std::string& externalRoot,
                                                        const std::vector<std::string>& localEntries,
                                                        const AppSearchRecordStore& store) const;
    // Removes the item only while it still is the object with `identity`.
    void removeExclusionOwnedItem(const std::string& url, const AppSearchExclusionService::FileIdentity& identity) const;
    // Finishes or undoes every exclusion whose journal stayed in the library
    // of `externalRoot`; answers the texts of the journals it had to keep.
    std::vector<std::string> finishInterruptedSearchExclusions(const std::string& externalRoot,
                                                               const AppSearchRecordStore& store) const;

    // --- Portal detection -------------------------------------------------------------------
    static std::optional<LocalPortalKind> localPortalKind(const std::string& item);
    static std::optional<LocalPortalKind> localPortalKind(const std::string& item, const std::string& target);
    static bool samePortalTarget(const std::string& text, const std::string& target);
    static bool hasRealStubStorage(const std::string& stub);
    static std::optional<std::string> folderMirrorExternalPath(const std::string& folder);
    static std::optional<std::string> hybridPortalExternalPath(const std::string& bundle);
    static std::optional<std::string> legacyHybridSymlinkComponent(const std::string& contents);
    static std::optional<std::string> legacyHybridSymlinkComponent(const std::string& contents,
                                                                   const std::string& externalBundle);
    static std::optional<std::string> resolveSymlinkDestination(const std::string& path);

    static constexpr const char* folderPortalMarkerName = ".moorwick-folder-portal.plist";
    static constexpr const char* hybridPortalMarkerPath = "Contents/.moorwick-hybrid-portal.plist";

    // --- Building portals ---------------------------------------------------------------------
    void createLocalPortal(const std::string& local, const std::string& external,
                           std::optional<LocalPortalKind> portalKind,
                           const std::optional<std::string>& operationID) const;
    void createFolderMirrorPortal(const std::string& local, const std::string& external) const;
    void writeFolderPortalMarker(const std::string& folder, const std::string& externalFolder) const;
    void addMissingFolderEntries(const std::string& local, const std::string& external) const;
    static void requireOnlyManagedFolderEntries(const std::string& local, const std::string& externalFolder);
    // Refuses a move back over an application's portal that holds an item
    // this program did not put there (the stub's own seal tells what it
    // wrote; a Contents wrapper holds its link alone): the move back would
    // delete it with the portal.
    static void requireOnlyPortalContents(const std::string& local, LocalPortalKind kind, const std::string& appName);
    static std::vector<LocalPortalSnapshot> folderPortalSnapshots(const std::string& externalFolder,
                                                                  const std::string& localAppsDirectory);

    void createStubPortal(const std::string& local, const std::string& external, bool registerPortal) const;
    void createMacOSStubPortal(const std::string& local, const std::string& external, bool registerPortal) const;
    void createIOSStubPortal(const std::string& local, const std::string& external) const;
    void copyNativeLauncher(const std::string& macOSFolder, const std::string& resourcesFolder,
                            const std::string& external) const;
    void signAndVerifyPortal(const std::string& bundle) const;
    void writeBashLauncher(const std::string& macOSFolder, const std::string& external) const;
    static void extractIOSIcon(const std::string& innerApplication, const std::string& resourcesFolder);
    static void stripExtendedAttributes(const std::string& root, bool strict);
    static void stripDetritusExtendedAttributesForSigning(const std::string& root);
    static const std::set<std::string>& systemProtectedExtendedAttributes();
    // The launcher program every stub carries: the main bundle's resource "Gantrel".
    static std::string launcherResourcePath();

    // Rebuilds a stale stub in a stage and swaps it in; false in every other case.
    bool refreshExistingStubPortal(const std::string& local, const std::string& external, bool force) const;
    // Tests watch the moment between signing a rebuild and its exchange.
    static void setStubRefreshObserver(std::function<void(const std::string& liveStub)> observer);

    // The longest any outside tool may run under the operation lock before it
    // is ended and its step fails (lsregister, codesign, osascript, sips):
    // 120 seconds, or MOORWICK_TOOL_TIME_LIMIT seconds when that is set.
    static double toolTimeLimitSeconds();

private:
    struct FinishOutcome;
    struct SearchExclusionRun;
    struct SearchExclusionRecovery;
    struct AppLink;
    bool finishPendingMigration(const std::string& external, const std::string& local,
                                const Progress& progress) const;
    std::vector<std::string> retireUnrecoverableTransfersWhileLocked() const;
    void linkAppWhileLocked(const AppItem& appToLink, const std::string& destinationPath) const;
    DockUpdater effectiveDockUpdater(bool retrying) const;
    std::vector<std::string> finishInterruptedSearchExclusionsWhileLocked(const std::string& library,
                                                                          const AppSearchRecordStore& store) const;
    void recoverSearchExclusion(const AppSearchExclusionService::Journal& journal, const std::string& file,
                                const AppSearchRecordStore& store) const;
    void completeSearchExclusion(const AppSearchExclusionService::Journal& journal, const std::string& journalFile,
                                 const std::vector<std::string>& candidates) const;
    [[noreturn]] void rollBackSearchExclusion(const AppSearchExclusionService::Journal& journal,
                                              const std::string& journalFile, bool externalMoved,
                                              const std::vector<size_t>& moved,
                                              const std::map<std::string, AppSearchExclusionService::FileIdentity>& installed,
                                              const std::map<std::string, AppSearchExclusionService::FileIdentity>& staged,
                                              const std::vector<std::string>& createdStageFolders,
                                              const std::exception& cause) const;
    static AppSearchExclusionService::FileIdentity recoveredPortalIdentity(
        const AppSearchExclusionService::Journal::Portal& portal, const std::string& source);

    std::string updaterCacheDirectory_;
    DockUpdater dockShortcutUpdater_;
    DockUpdater dockShortcutRetryUpdater_;
    RunningApplications runningApplications_;
    AppTransferStore* transferStore_;
    AppTransferSignatureFacts signatureFacts_;
    AppTransferHooks transferHooks_;
    std::shared_ptr<HomebrewCaskRouting> homebrewRouting_;
    std::function<void()> writerAdmissionCheck_;
    std::function<void(const PrivilegedAppTransfer::Request&)> administrator_;
};

}  // namespace moorwick
