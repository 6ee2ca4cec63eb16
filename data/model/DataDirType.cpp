#include "data/model/DataDirType.hpp"

namespace moorwick::data_dir_type {

const std::string& rawValue(DataDirType type) {
    static const std::array<std::string, 12> names{
        "Application Support", "Preferences", "Containers",          "Group Containers",
        "Caches",              "WebKit",      "HTTPStorages",        "Application Scripts",
        "Logs",                "Saved State", "工具目录", "自定义"};
    return names[static_cast<size_t>(type)];
}

std::optional<DataDirType> fromRawValue(const std::string& text) {
    for (DataDirType type : allCases)
        if (rawValue(type) == text) return type;
    return std::nullopt;
}

bool isLibraryType(DataDirType type) { return type != DataDirType::dotFolder && type != DataDirType::custom; }

std::string defaultExternalDirectoryName(DataDirType type) {
    switch (type) {
    case DataDirType::dotFolder:
        return "Moorwick_Tools";
    case DataDirType::custom:
        return "Moorwick_Custom";
    default:
        return rawValue(type);
    }
}

}  // namespace moorwick::data_dir_type
