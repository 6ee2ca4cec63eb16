// The Library sub-folders searched for an application's data, and the walk
// of one matched container or group container: the container and
// the folders inside it down to five levels, each with its status and the
// path policy's decision, so that the data screens can offer what an
// application created inside the container while macOS's own structure stays.
#include "data/discovery/LibraryFolderTable.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "data/discovery/AppMatchProfile.hpp"
#include "data/discovery/DataDirScanner.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/policy/DataPathPolicy.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "records/DataPathTopology.hpp"

namespace moorwick::library_folder_table {

// Uses homeDir as given: "/Users/x" yields "/Users/x/Library/Caches" for the Caches row. The
// result keeps the order in which the rows are written here.
std::vector<AppDataSearchConfig> appDataSearchConfigs(const std::string& homeDir) {
    struct Row {
        const char* folder;
        DataDirType type;
        DataDirPriority priority;
        const char* description;
    };
    // The rows hold nothing that depends on the home folder, so one static copy serves every call
    // and only the paths are made anew.
    static const Row rows[] = {
        {"Application Support", DataDirType::applicationSupport, DataDirPriority::critical,
         textKey("应用核心数据（设置、数据库等）")},
        {"Preferences", DataDirType::preferences, DataDirPriority::critical, textKey("应用偏好设置与工作区配置")},
        {"Containers", DataDirType::containers, DataDirPriority::critical, textKey("沙盒容器数据（App Store 应用）")},
        {"Group Containers", DataDirType::groupContainers, DataDirPriority::recommended, textKey("应用组共享数据")},
        {"Application Scripts", DataDirType::applicationScripts, DataDirPriority::recommended,
         textKey("扩展脚本与共享扩展数据")},
        {"WebKit", DataDirType::webKit, DataDirPriority::recommended, textKey("WebKit 本地存储与网页登录状态")},
        {"Caches", DataDirType::caches, DataDirPriority::optional, textKey("应用缓存（可重建）")},
        {"HTTPStorages", DataDirType::httpStorages, DataDirPriority::optional, textKey("网络会话与 Cookie 存储")},
        {"Logs", DataDirType::logs, DataDirPriority::optional, textKey("应用日志与诊断数据")},
        {"Saved Application State", DataDirType::savedState, DataDirPriority::optional, textKey("窗口状态恢复数据")},
    };
    const std::string library = path_components::appending(homeDir, "Library");
    std::vector<AppDataSearchConfig> table;
    table.reserve(std::size(rows));
    for (const auto& r : rows)
        table.push_back({path_components::appending(library, r.folder), r.type, r.priority, r.description});
    return table;
}

}  // namespace moorwick::library_folder_table

namespace moorwick {
namespace {

// Folders deeper than this below the container are listed but not opened.
constexpr int maximumDepth = 5;

// True when path is the folder or lies below it. The "/" after the prefix has to match too, or
// "/Users/al" would claim "/Users/alice". Both sides are compared as plain text, so callers
// standardize them first: the folder "/Volumes/" would miss "/Volumes/SSD". The root has its own
// case because it already ends in that slash.
bool startsWithFolder(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

}  // namespace

// What one walk carries through its recursion. Only result changes on the way, so the two policies
// are built once rather than for each folder. scanContainerStructure fills the fields by position,
// so their order must match its braces.
struct DataDirScanner::ContainerWalk {
    std::string container;
    DataDirType type;
    DataDirPriority priority;
    std::string appName;
    std::optional<std::string> externalRootPath;
    DataPathPolicy policy;
    PartialWeChatMigrationPolicy weChat;
    // Parents come before their children, since visit adds a folder's row before opening it.
    std::vector<DataDirItem> result;
};

std::vector<AppDataSearchConfig> DataDirScanner::appDataSearchConfigs() const {
    return library_folder_table::appDataSearchConfigs(homeDir_);
}

std::vector<DataDirItem> DataDirScanner::scanContainerStructure(const std::string& container, DataDirType type,
                                                                DataDirPriority priority, const std::string& appName,
                                                                const std::optional<std::string>& externalRootPath) {
    const std::string home = journal_path::standardized(homeDir_);
    ContainerWalk walk{container,
                       type,
                       priority,
                       appName,
                       externalRootPath,
                       DataPathPolicy(home, partialWeChatMigrationEnabled_, weChatContainerIdentifier_),
                       PartialWeChatMigrationPolicy(home, weChatContainerIdentifier_),
                       {}};
    // Depth 0 is the container itself, which can therefore get a row of its own.
    visit(walk, container, 0);
    return app_match::deduplicateItems(std::move(walk.result));
}

// Handles one path: inspects it, asks the policy, adds its row, then calls itself for the entries.
// On cancellation the walk ends quietly and scanContainerStructure still returns the rows gathered
// so far, so a short list does not prove a complete walk.
void DataDirScanner::visit(ContainerWalk& walk, const std::string& url, int depth) {
    if (TaskContext::isTaskCancelled()) return;
    const Inspection inspection = inspectItem(url, walk.type);
    const DataPathPolicy::Decision decision = walk.policy.evaluate(url);

    DataDirItem item;
    item.name = data_dir_type::localizedTitle(walk.type) + ": " + app_match::containerRelativeSuffix(url, walk.container);
    item.path = url;
    item.type = walk.type;
    item.priority = walk.priority;
    item.description = localized(library_folder_table::containerInnerDescription);
    item.associatedAppName = walk.appName;
    item.pathPolicy = decision;
    item.isMigratable = decision.canMigrate;
    if (decision.reason) item.nonMigratableReason = DataPathPolicy::localizedDescription(*decision.reason);
    item.managesExternalSlotDirectory = true;
    // Runs after the policy's values are set, so whatever it writes to the same fields stands.
    // scanSignatureDependencies works in the reverse order and gives the policy the last word.
    applyInspectionResult(item, inspection, walk.externalRootPath);

    // Foreign links inside a container are mostly macOS's own entries back
    // into the home folder; only links that lead onto the external drive are
    // data worth offering.
    if (item.status == DataDirStatus::existingSymlink && !item.isPersonalFolderShortcut() && item.linkedDestination) {
        if (item.isUserDirectoryLink()) return;
        // A link that the policy does not let move skips this test and is still listed.
        if (decision.canMigrate && !shouldSurfaceNestedContainerLink(url, *item.linkedDestination, walk.externalRootPath))
            return;
    }
    // Copied because the item is moved away on the next line, while the test below still needs its
    // status.
    const std::string status = item.status;
    walk.result.push_back(std::move(item));

    // The container is depth 0, so in Data/Library/Application Support/A/B the folder B is depth
    // 5: it gets a row but is not opened. Stopping at links and mount points keeps the walk out of
    // loops and other volumes.
    if (status != DataDirStatus::local || isSymbolicLinkPath(url) || !decision.mayDiscoverChildren ||
        depth >= maximumDepth || isMountPoint_(url))
        return;
    const bool isWeChatAccount = walk.weChat.isAccount(url);
    for (const auto& entry : directoryEntries(url, false)) {
        if (isSymbolicLinkPath(entry) && isRuntimeMetadataSymlink(entry)) continue;
        const std::string name = path_components::lastComponent(entry);
        // Below an account folder only these two entries are visited; the others get no row.
        if (isWeChatAccount && name != "msg" && name != "business") continue;
        // A sandbox container holds its data in "Data"; the rest is the system's.
        if (walk.type == DataDirType::containers && depth == 0 && name != "Data") continue;
        visit(walk, entry, depth + 1);
    }
}

bool DataDirScanner::shouldSurfaceNestedContainerLink(const std::string& /*link*/, const std::string& target,
                                                      const std::optional<std::string>& externalRootPath) const {
    const std::string standardTarget = journal_path::standardized(target);
    const std::string home = journal_path::standardized(homeDir_);
    // Tested before the drive, because a home folder can itself lie on a volume: with the home
    // "/Volumes/H/u", the target "/Volumes/H/u/Documents" is refused although it is below
    // "/Volumes". The home folder itself is left to the drive test.
    if (standardTarget != home && startsWithFolder(standardTarget, home)) return false;
    std::string root = "/Volumes";
    // With an external root given, the whole volume it is on counts, not just that folder; if no
    // volume root is found, the folder itself is the limit. Without one, anything below "/Volumes"
    // qualifies.
    if (externalRootPath) root = mountedVolumeRoot(*externalRootPath).value_or(journal_path::standardized(*externalRootPath));
    return startsWithFolder(standardTarget, journal_path::standardized(root));
}

}  // namespace moorwick
