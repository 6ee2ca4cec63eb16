#include "data/discovery/LibraryFolderTable.hpp"

#include "platform/portable/PathComponents.hpp"

namespace moorwick::library_folder_table {

std::vector<AppDataSearchConfig> appDataSearchConfigs(const std::string& homeDir) {
    struct Row {
        const char* folder;
        DataDirType type;
        DataDirPriority priority;
        const char* description;
    };
    static const Row rows[] = {
        {"Application Support", DataDirType::applicationSupport, DataDirPriority::critical,
         "应用核心数据（设置、数据库等）"},
        {"Preferences", DataDirType::preferences, DataDirPriority::critical, "应用偏好设置与工作区配置"},
        {"Containers", DataDirType::containers, DataDirPriority::critical, "沙盒容器数据（App Store 应用）"},
        {"Group Containers", DataDirType::groupContainers, DataDirPriority::recommended, "应用组共享数据"},
        {"Application Scripts", DataDirType::applicationScripts, DataDirPriority::recommended,
         "扩展脚本与共享扩展数据"},
        {"WebKit", DataDirType::webKit, DataDirPriority::recommended, "WebKit 本地存储与网页登录状态"},
        {"Caches", DataDirType::caches, DataDirPriority::optional, "应用缓存（可重建）"},
        {"HTTPStorages", DataDirType::httpStorages, DataDirPriority::optional, "网络会话与 Cookie 存储"},
        {"Logs", DataDirType::logs, DataDirPriority::optional, "应用日志与诊断数据"},
        {"Saved Application State", DataDirType::savedState, DataDirPriority::optional, "窗口状态恢复数据"},
    };
    const std::string library = path_components::appending(homeDir, "Library");
    std::vector<AppDataSearchConfig> table;
    table.reserve(std::size(rows));
    for (const auto& r : rows)
        table.push_back({path_components::appending(library, r.folder), r.type, r.priority, r.description});
    return table;
}

}  // namespace moorwick::library_folder_table
