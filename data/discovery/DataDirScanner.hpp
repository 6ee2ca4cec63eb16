#pragma once
// The data folder scanner: finds the data folders of one application, of many
// applications at once, the tool folders of the home folder and the sandbox
// data an application's signature depends on, and says for each where its
// data lives (local, behind a link the program made, behind a foreign link, on
// a data volume mounted at its path, a volume waiting or lost).
//
// A scanner is made by its caller for one scan or one screen refresh and used
// by one thread at a time; its operations run one after the other and share
// the state of the scan in progress (the journal as read at the start, the
// volumes asked about, the folders that could not be read), so that the
// operations called after a scan see the same journal the scan saw. Nothing
// here writes a folder of the user or the journal.
//
// The operations are spread over several sources, one per concern: the
// service's own file operations (DataDirScanner.cpp), the journal
// (DataDirScannerRecords.cpp), inspection and managed links
// (ItemInspection.cpp, LinkMetadata.cpp), the external layout
// (ExternalRoots.cpp), the application scan and the Library folder table, the
// tool folders, the batch plan and the signature dependency scan.
#include "apps/identity/AppIdentityResolver.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/DataDirItem.hpp"
#include "data/model/DataDirPriority.hpp"
#include "data/model/DataDirReadIssue.hpp"
#include "data/model/DataDirType.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "data/sizes/AppDataSizeCachePolicy.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

struct AppItem;
struct AppMatchProfile;         // data/discovery/AppMatchProfile.hpp
struct AppDataSearchConfig;     // data/discovery/LibraryFolderTable.hpp
struct IndexedDirectoryEntry;   // data/discovery/ContainerIndex.hpp
struct ContainerIndex;          // data/discovery/ContainerIndex.hpp
struct KnownDotFolder;          // data/discovery/ToolFolderTable.hpp
struct AppDataRowSizeSummary;   // data/summary/
class ToolDirectorySizeCacheStore;  // data/sizes/

// The result of scanning one application.
struct DataDirScanResult {
    // The application's data folder rows: by priority, then by name.
    std::vector<DataDirItem> items;
    // Folders that were not completely readable, in the order they were met.
    std::vector<DataDirReadIssue> readIssues;
    // Why the application's bundle identity was not readable.
    std::optional<AppIdentityIssue> identityIssue;
    // Mount points of recorded volumes that are paused; sizes below them are not measured.
    std::set<std::string> pausedMountDirectories;
    AppDataSizeCachePolicy sizeCachePolicy = AppDataSizeCachePolicy::empty();

    static DataDirScanResult empty() { return {}; }
};

class DataDirScanner {
public:
    using PathTest = std::function<bool(const std::string& path)>;
    using VolumeTest = std::function<bool(const std::string& volumeUUID)>;
    // The scan's rows under their keys (the standardized path of each row).
    using ItemMap = std::map<std::string, DataDirItem>;

    // Every setting has the value the program uses when left out.
    struct Options {
        std::optional<std::string> homeDir;                  // the user's home folder
        ContainerMountStore* mountStore = nullptr;           // the shared journal
        bool partialWeChatMigrationEnabled = false;
        std::optional<PartialWeChatMigrationPolicy::SplitGroup> preferredWeChatSplitGroup;
        std::string weChatContainerIdentifier = "com.tencent.xinWeChat";
        PathTest isMountPoint;                               // defaultIsMountPoint
        VolumeTest isVolumeOnline;                           // none: the disk utility's answer
        VolumeTest isVolumeLocked;                           // none: the disk utility's answer
        PathTest isSandboxedApplication;                     // defaultIsSandboxedApplication
    };

    // What the inspection of one path found.
    struct Inspection {
        std::string status;                            // a DataDirStatus key
        std::optional<std::string> linkedDestination;  // the link target, for links that could be read
        bool operator==(const Inspection&) const = default;
    };

    // The marker the data-link operations leave with every link target they
    // make. Only read here; a marker vouches for a link only when it names
    // this link, this target and this folder type.
    struct ManagedLinkMetadata {
        int64_t schemaVersion = 0;
        std::string managedBy;
        std::string sourcePath;
        std::string destinationPath;
        std::string dataDirType;

        bool operator==(const ManagedLinkMetadata&) const = default;
        plist::Value encoded() const;
        // Nothing when a key is missing or holds a value of another kind.
        static std::optional<ManagedLinkMetadata> decode(const plist::Value& value);
    };

    // Records of the batch plan for many applications (data/discovery/AppDataBatchPlan.hpp).
    struct AppDataBatchPlan;
    struct AppDataMeasurementTarget;
    struct IndexedExternalRoot;
    using BatchUpdate = std::function<void(const std::map<std::string, AppDataRowSizeSummary>& summaries)>;

    static constexpr const char* managedLinkMarkerFileName = ".moorwick-link-metadata.plist";
    static constexpr const char* managedLinkMetadataSidecarSuffix = ".moorwick-link-metadata.plist";
    static constexpr const char* managedLinkIdentifier = "com.quorlen.Moorwick";
    static constexpr int64_t managedLinkSchemaVersion = 1;
    // A marker larger than this is not one the program wrote: it is not read.
    static constexpr int64_t managedLinkMarkerSizeLimit = 64 * 1024;
    static constexpr double volumeStateTimeout = 15;

    // The program's settings: the user's home folder, the shared journal, the default tests.
    DataDirScanner();
    explicit DataDirScanner(Options options);
    DataDirScanner(const DataDirScanner&) = delete;
    DataDirScanner& operator=(const DataDirScanner&) = delete;

    // The mount point of the file system holding the path is one of the path's spellings.
    static bool defaultIsMountPoint(const std::string& path);
    // The real bundle behind the path is signed with the sandbox entitlement.
    static bool defaultIsSandboxedApplication(const std::string& appPath);

    // --- Settings ---------------------------------------------------------------
    const std::string& homeDir() const { return homeDir_; }
    ContainerMountStore& mountStore() const { return *mountStore_; }
    bool isMountPoint(const std::string& path) const { return isMountPoint_(path); }
    bool isSandboxedApplication(const std::string& appPath) const { return isSandboxedApplication_(appPath); }
    bool partialWeChatMigrationEnabled() const { return partialWeChatMigrationEnabled_; }
    const std::optional<PartialWeChatMigrationPolicy::SplitGroup>& preferredWeChatSplitGroup() const {
        return preferredWeChatSplitGroup_;
    }
    const std::string& weChatContainerIdentifier() const { return weChatContainerIdentifier_; }
    const PathTest& mountPointTest() const { return isMountPoint_; }

    // --- State of the scan in progress --------------------------------------------
    const std::map<std::string, ContainerMountRecord>& mountRecordsByPath() const { return mountRecordsByPath_; }
    const std::map<std::string, DiskUtility::VolumePresenceAndLockState>& volumeStateCache() const {
        return volumeStateCache_;
    }
    const std::optional<ContainerMountStore::Inspection>& recoveryInspection() const { return recoveryInspection_; }
    const std::vector<DataDirReadIssue>& readIssues() const { return readIssues_; }
    const std::set<std::string>& pausedMountDirectories() const { return pausedMountDirectories_; }

    // --- One application -------------------------------------------------------------
    // Never throws: failures become read issues, an identity issue or a missing row;
    // a cancelled task gives the empty result.
    DataDirScanResult scanLibraryDirsWithDiagnostics(const AppItem& app,
                                                     const std::optional<std::string>& externalRootPath);

    // --- The journal in the scan -------------------------------------------------------
    void refreshMountRecords(const std::optional<std::string>& bundleID);
    void mergeRecoveryRecords(ItemMap& items, const std::optional<std::string>& bundleID, const std::string& appName,
                              const std::optional<std::string>& externalRootPath);
    // The journal file, the place of the read issue of a journal that cannot be read.
    std::string journalFilePath() const;
    // The restores that switched the data back to its folder and still keep
    // their retained copy, under the folder's standardized path (exposed for its tests).
    std::map<std::string, DataTransferRecord> completedRestores(const ContainerMountStore::Inspection& inspection) const;

    // --- File operations every walk shares ------------------------------------------------
    // Sub-folders and symbolic links, as the given folder path followed by the name.
    std::vector<std::string> directoryEntries(const std::string& folder, bool includeHidden);
    void recordReadIssue(const std::string& path, const Error& error);
    DiskUtility::VolumePresenceAndLockState volumeState(const std::string& volumeUUID);
    bool isSymbolicLinkPath(const std::string& path) const;
    // The target, made absolute against the link's folder and standardized; one level only.
    std::optional<std::string> resolveSymlinkDestination(const std::string& path) const;
    bool directoryExistsOrIsSymlink(const std::string& path) const;
    // Under the standardized path first, under the path with links resolved second.
    std::optional<ContainerMountRecord> mountRecord(const std::string& folder) const;

    // --- The Library folder table and the container walk --------------------------------------
    std::vector<AppDataSearchConfig> appDataSearchConfigs() const;
    std::vector<DataDirItem> scanContainerStructure(const std::string& container, DataDirType type,
                                                    DataDirPriority priority, const std::string& appName,
                                                    const std::optional<std::string>& externalRootPath);
    bool shouldSurfaceNestedContainerLink(const std::string& link, const std::string& target,
                                          const std::optional<std::string>& externalRootPath) const;

    // --- Container index and folder matching ------------------------------------------------
    ContainerIndex indexOneLevelContainers(const std::string& base, bool& trackRootFailure);
    std::vector<IndexedDirectoryEntry> indexTwoLevels(const std::string& base, bool& trackRootFailure);
    std::vector<std::string> findExactAppContainer(const std::string& base, const std::optional<std::string>& bundleID);
    std::vector<std::string> findMatchingDirs(const std::string& base, const AppMatchProfile& profile);

    // --- Inspection and managed links -----------------------------------------------------
    // A mount record wins over everything the path itself shows.
    Inspection inspectItem(const std::string& path, DataDirType type);
    void applyInspectionResult(DataDirItem& item, const Inspection& inspection,
                               const std::optional<std::string>& externalRootPath);
    bool isMoorwickManagedLink(const std::string& link, const std::string& target, DataDirType type) const;
    std::string markerPath(const std::string& target) const;
    bool isRuntimeMetadataSymlink(const std::string& path) const;
    // Whether a decoded marker vouches for the link from `source` to `destination` of `type`.
    static bool markerAccepts(const ManagedLinkMetadata& marker, const std::string& source,
                              const std::string& destination, DataDirType type);
    // The marker at `markerPath`, read without following a link and capped in
    // size; nothing when it is missing, not a regular file, too big or not a marker.
    static std::optional<ManagedLinkMetadata> readManagedLinkMetadata(const std::string& markerPath);
    static const std::set<std::string>& ignoredRuntimeMetadataSymlinkNames();
    static bool hasEscapingRelativeSymlink(const std::string& folder);

    // --- External roots and link normalization -------------------------------------------------
    std::optional<std::string> mirroredExternalSubpath(const std::string& folder) const;
    static std::optional<std::string> mountedVolumeRoot(const std::string& path);
    std::vector<std::string> externalSearchRoots(const std::string& externalRoot) const;
    std::vector<std::string> siblingExternalRoots(const std::string& subpath, const std::string& externalRoot);
    std::vector<std::string> externalBasePaths(const std::string& localFolder,
                                              const std::optional<std::string>& externalRootPath);
    std::string suggestedDestinationPath(const DataDirItem& item, const std::string& externalRoot) const;
    std::string normalizedManagementDestination(const DataDirItem& item, const std::string& currentTarget,
                                                const std::optional<std::string>& externalRootPath) const;
    bool needsNormalization(const DataDirItem& item, const std::string& currentTarget,
                            const std::optional<std::string>& externalRootPath) const;

    // --- Special associated folders ---------------------------------------------------------
    std::vector<DataDirItem> scanSpecialAssociatedDirs(const AppItem& app, const std::optional<std::string>& bundleID,
                                                       const std::string& appName,
                                                       const std::optional<std::string>& externalRootPath);
    std::vector<std::string> condaInstallRootCandidates(const AppItem& app) const;
    static std::optional<std::string> resolveRealAppBundlePath(const std::string& path);

    // --- Signature dependencies ----------------------------------------------------------------
    DataDirScanResult scanSignatureDependencies(const std::string& bundleIdentifier,
                                                const std::vector<std::string>& applicationGroups);

    // --- Matching folder names to an application (no scanner state) ------------------------------
    static std::vector<std::string> strippedNameVariants(const std::string& name);
    static std::vector<std::string> tokens(const std::string& text);
    static AppMatchProfile buildMatchProfile(const std::optional<std::string>& bundleID, const std::string& appName);
    static std::string compactName(const std::string& text);
    static bool matchesDirectoryName(const std::string& name, const AppMatchProfile& profile);
    static bool matchesIndexedDirectory(const IndexedDirectoryEntry& entry, const AppMatchProfile& profile);
    static std::string containerRelativeSuffix(const std::string& folder, const std::string& container);
    static bool isCondaDistribution(const std::optional<std::string>& bundleID, const std::string& appName);
    static std::vector<std::string> deduplicateStrings(const std::vector<std::string>& strings);
    static std::vector<std::string> deduplicatePaths(const std::vector<std::string>& urls);
    static std::vector<DataDirItem> deduplicateItems(const std::vector<DataDirItem>& items);

    // --- Tool folders ------------------------------------------------------------------
    static const std::vector<KnownDotFolder>& knownDotFolders();
    std::vector<DataDirItem> scanKnownDotFolders(const std::optional<std::string>& externalRootPath);

    // --- Many applications at once ----------------------------------------------------------
    AppDataBatchPlan buildAppDataBatchPlan(const std::vector<AppItem>& apps,
                                           const std::optional<std::string>& externalRootPath);
    static void measureAppDataBatch(const AppDataBatchPlan& plan, const std::vector<AppItem>& apps,
                                    const std::set<std::string>& priorityAppIDs, bool forceRefresh,
                                    ToolDirectorySizeCacheStore& cacheStore, const PathTest& isMountPoint,
                                    const BatchUpdate& onBatchUpdate);
    // The rows whose sizes must be measured, in input order.
    static std::vector<DataDirItem> deduplicateMeasurementRoots(const std::vector<DataDirItem>& items);

private:
    // The walk of one container (defined with the container walk).
    struct ContainerWalk;
    // The batch plan in the making (defined with the plan).
    struct BatchPlanning;

    // The steps of one application's scan.
    bool addLibraryRows(ItemMap& items, const AppMatchProfile& profile, const std::optional<std::string>& bundleID,
                        const std::string& appName, const std::optional<std::string>& externalRootPath);
    void addRecordedVolumes(ItemMap& items, const std::optional<std::string>& bundleID, const std::string& appName,
                            const std::optional<std::string>& externalRootPath);
    void addWeChatSplitMembers(ItemMap& items, const std::string& appName,
                               const std::optional<std::string>& externalRootPath);
    void applyContainerPolicy(ItemMap& items) const;
    void visit(ContainerWalk& walk, const std::string& url, int depth);

    // The journal's rules of the scan.
    bool recordBelongsToApp(const ContainerMountRecord& record, const std::string& bundleID) const;
    bool belongs(const std::optional<std::string>& recordedBundle, const std::string& folder,
                 const std::string& bundleID) const;
    void recordJournalIssue(const Error& error);
    bool recordedLinkMatches(const std::string& source, const std::string& destination, DataDirType type) const;
    bool isAutoMountPaused(const std::string& path) const;
    void learnAndNormalize(DataDirItem& item, const std::string& destination,
                           const std::optional<std::string>& externalRootPath);
    void markConflict(DataDirItem& item) const;
    // A folder a record that cannot be read still holds (at, above or inside
    // one of its paths) is shown as a folder with a pending record is.
    void markIfHeldByUnreadable(DataDirItem& item) const;
    DataDirItem newRecordRow(const std::string& folder, DataDirType type, const std::string& appName) const;

    // Settings.
    std::string homeDir_;
    ContainerMountStore* mountStore_;
    PathTest isMountPoint_;
    VolumeTest isVolumeOnlineOverride_;
    VolumeTest isVolumeLockedOverride_;
    PathTest isSandboxedApplication_;
    bool partialWeChatMigrationEnabled_;
    std::optional<PartialWeChatMigrationPolicy::SplitGroup> preferredWeChatSplitGroup_;
    std::string weChatContainerIdentifier_;

    // State of the scan in progress.
    std::map<std::string, ContainerMountRecord> mountRecordsByPath_;
    std::map<std::string, DiskUtility::VolumePresenceAndLockState> volumeStateCache_;
    std::optional<ContainerMountStore::Inspection> recoveryInspection_;
    std::vector<DataDirReadIssue> readIssues_;
    std::set<std::string> pausedMountDirectories_;
};

}  // namespace moorwick
