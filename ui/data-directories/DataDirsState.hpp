#pragma once
// The state of the data-directories screen: what the main window hands in,
// the rows of both tabs with their read problems, the filters and
// visibility settings, the journal's copy for the cleanup sheet, the
// requests that are waiting for an answer and the generations of the
// background work. Plain data on the interface thread; the screen's model
// (DataDirsScreen) and its flows read and write it and the views draw it.
#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/model/AppItem.hpp"
#include "core/shared/WarningSheetRequest.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/DataDirItem.hpp"
#include "data/model/DataDirPriority.hpp"
#include "data/model/DataDirReadIssue.hpp"
#include "data/model/DataDirType.hpp"
#include "data/outline/DataDirTree.hpp"
#include "data/summary/AppDataRowSizeSummary.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "platform/portable/TextKey.hpp"
#include "tasks/MigrationJob.hpp"
#include "ui/data-browser/AppDataScanCache.hpp"
#include "ui/main-window/MainNavigation.hpp"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class TaskCancellation;

// The order of the app-data rows; the raw values are also the titles shown.
enum class AppDataSortMode { defaultOrder, size, alphabetical };

namespace app_data_sort_mode {
inline constexpr std::array<AppDataSortMode, 3> allCases{AppDataSortMode::defaultOrder, AppDataSortMode::size,
                                                         AppDataSortMode::alphabetical};
// "默认", "按大小", "按首字母".
const std::string& rawValue(AppDataSortMode mode);
}  // namespace app_data_sort_mode

// The cleanup sheet: for folders just restored, or every pending item.
struct CleanupResolution {
    enum class Kind { restored, all };
    Kind kind = Kind::all;
    std::set<std::string> paths;  // restored only
    static CleanupResolution everything() { return {Kind::all, {}}; }
    static CleanupResolution restored(std::set<std::string> paths) { return {Kind::restored, std::move(paths)}; }
    bool operator==(const CleanupResolution&) const = default;
};

// The password sheet: a new volume's password (no volume) or the unlock of
// an existing volume, which then retries the failed job it was asked for.
struct EncryptedMigrationRequest {
    std::string id;
    DataDirItem item;
    std::optional<std::string> volumeUUID;
    std::optional<MigrationJob::RetryToken> retryToken;
    std::function<void()> retry;
    bool isCreating() const { return !volumeUUID.has_value(); }
};

// The user settings of the two tabs, under their stored keys.
namespace data_dirs_keys {
inline constexpr const char* showZeroByte = "showZeroByteDataDirectories";
inline constexpr const char* showLockedStructure = "showLockedAppDataDirectoryStructure";
inline constexpr const char* showNonMigratable = "showNonMigratableAppDataDirectories";
inline constexpr const char* showNonMigratableTools = "showNonMigratableToolDirectories";
inline constexpr const char* appListSortMode = "appDataAppListSortMode";
inline constexpr const char* classicDataMigration = "classicDataMigrationEnabled";
}  // namespace data_dirs_keys

inline constexpr const char* weChatBundleIdentifier = "com.tencent.xinWeChat";

struct DataDirsState {
    // --- From the main window ----------------------------------------------------
    bool isActive = false;
    std::optional<std::string> externalDrivePath;
    // The local applications without folders of applications and without
    // those that must stay local.
    std::vector<AppItem> localApps;
    DataDirsTab selectedTab = DataDirsTab::appDirs;
    std::optional<AppItem> selectedApp;
    bool isScanning = false;  // a scan of this screen runs (the toolbar shows it)
    bool isScanningApps = false;
    bool classicModeActive = false;
    std::string toolDirsSearchText;
    std::string appSearchText;

    // --- The screen's own ---------------------------------------------------------
    std::optional<EncryptedMigrationRequest> encryptedMigrationRequest;
    int weChatPreferenceRevision = 0;
    std::string weChatContainerIdentifier = weChatBundleIdentifier;
    std::optional<DataDirItem> weChatMigrationItem;
    WeChatAccountMigrationService::Mode weChatMigrationMode = WeChatAccountMigrationService::Mode::whole;
    std::vector<DataDirItem> dotFolderItems;
    std::vector<DataDirItem> libraryItems;
    AppDataScanCache appDataScanCache;
    bool appDataPermissionIncomplete = false;
    std::set<std::string> migratedAppDataIDs;
    std::optional<DataDirTree::RevealRequest> directoryRevealRequest;
    std::optional<DataDirTree::SummaryFilter> summaryFilter;
    std::vector<DataDirReadIssue> dotFolderReadIssues;
    std::vector<DataDirReadIssue> libraryReadIssues;
    std::optional<AppIdentityIssue> libraryIdentityIssue;
    bool selectedAppIsWeChat = false;
    bool showReadinessCheck = false;
    bool showZeroByteDirectories = false;
    bool showLockedDirectoryStructure = false;
    bool showNonMigratableDirectories = false;
    bool showNonMigratableToolDirectories = false;
    std::set<DataDirPriority> selectedPriorityFilters;
    std::set<std::string> selectedStatusFilters;
    std::set<DataDirType> selectedTypeFilters;
    AppDataSortMode selectedAppDataSortMode = AppDataSortMode::defaultOrder;
    std::string appListSortModeRaw = textKey("按大小");
    std::optional<WarningSheetRequest> confirmRequest;
    std::optional<WarningSheetRequest> managedLinkNormalizationRequest;
    std::optional<DataDirItem> managedLinkNormalizationItem;
    std::optional<std::string> managedLinkNormalizationCurrentTarget;
    std::optional<WarningSheetRequest> migrationRiskRequest;
    std::optional<WarningSheetRequest> mountMigrationRequest;
    bool isCheckingMountDestination = false;
    // The folder whose chosen operation is being prepared away from the
    // interface thread (the destination's or the writers' check), until a
    // sheet, an error or its job takes over.
    std::optional<std::string> preparingPath;
    bool externalDrivePrefersMountMigration = false;
    std::vector<ContainerCleanupRecord> pendingCleanups;
    std::vector<DataTransferRecord> dataTransfers;
    std::vector<DataTransferMaterial> preservedMaterials;
    // Folders the journal links outside whose folder pair was removed.
    std::vector<ManagedDataLinkRecord> unpairedFolderLinks;
    // And those a volume is mounted at.
    std::vector<ContainerMountRecord> unpairedFolderVolumes;
    // Records of the journal that cannot be read, as stored.
    std::vector<UnreadableDataTransfer> unreadableTransfers;
    std::map<std::string, std::string> currentDataPaths;
    std::optional<CleanupResolution> cleanupResolution;
    std::optional<std::set<std::string>> requestedRestoredPaths;
    bool showError = false;
    std::string errorMessage;
    std::optional<std::string> selectedItemID;
    std::string dotFolderScanToken;
    std::string libraryScanToken;
    std::shared_ptr<TaskCancellation> directoryScanTask;
    bool hasLoadedDirectories = false;
    std::optional<AppDataScanCache::Context> displayedAppDataContext;
    std::shared_ptr<TaskCancellation> recordRefreshTask;
    std::string recordRefreshToken;
    std::map<std::string, AppDataRowSizeSummary> appDataSizeSummaries;
    bool isBatchSizingApps = false;
    std::shared_ptr<TaskCancellation> appListSizeTask;
    std::string appListSizeScanToken;
    std::set<std::string> completedBatchSizedAppIDs;
    std::set<std::string> inFlightBatchSizedAppIDs;
    bool appListSizeNeedsResume = false;
    bool deferredTabReloadAfterBusy = false;
    bool hasOpenedToolDirs = false;
    bool hasOpenedAppDirs = false;
    std::optional<DataDirsTab> lastObservedTab;
    bool isVisible = false;
    std::string directorySearchText;
    // The generation of the external folder's mount preference check (it
    // runs away from the interface thread: a drive can hang).
    std::string mountPreferenceToken;
};

// The two fixed orders of status keys: the default order of the app-data
// rows, and the order the active status filters are labelled in.
const std::vector<std::string>& statusPriority();
const std::vector<std::string>& appDataStatusOrder();

}  // namespace moorwick
