#pragma once
// The ten sub-folders of the user's Library in which an application's data
// is looked for, in the order the scans visit them, each with the type,
// importance and description every folder found there inherits.
#include "data/model/DataDirPriority.hpp"
#include "data/model/DataDirType.hpp"
#include "platform/portable/TextKey.hpp"

#include <string>
#include <vector>

namespace moorwick {

struct AppDataSearchConfig {
    std::string localBasePath;  // <home>/Library/<sub-folder>
    DataDirType type = DataDirType::applicationSupport;
    DataDirPriority priority = DataDirPriority::critical;
    // Source text; translated when it is put on a row.
    std::string description;
    bool operator==(const AppDataSearchConfig&) const = default;
};

namespace library_folder_table {

// The table for this home folder, built fresh; looks at no disk.
std::vector<AppDataSearchConfig> appDataSearchConfigs(const std::string& homeDir);

// The description of the rows found inside a container.
inline constexpr const char* containerInnerDescription = textKey("容器内部数据目录");

}  // namespace library_folder_table
}  // namespace moorwick
