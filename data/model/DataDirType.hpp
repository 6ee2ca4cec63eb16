#pragma once
// The kinds of data folder the program relocates: the ten folders of the
// user's Library it knows, the tool folders of the home folder and the
// user's own folder pairs. The stored form is what journals, defaults and
// folder names on the external drive carry, so it never changes.
#include <array>
#include <optional>
#include <string>

namespace moorwick {

enum class DataDirType {
    applicationSupport,
    preferences,
    containers,
    groupContainers,
    caches,
    webKit,
    httpStorages,
    applicationScripts,
    logs,
    savedState,
    dotFolder,
    custom,
};

namespace data_dir_type {

// Every type, in the order lists and read-me passes follow.
inline constexpr std::array<DataDirType, 12> allCases{
    DataDirType::applicationSupport, DataDirType::preferences,  DataDirType::containers,
    DataDirType::groupContainers,    DataDirType::caches,       DataDirType::webKit,
    DataDirType::httpStorages,       DataDirType::applicationScripts, DataDirType::logs,
    DataDirType::savedState,         DataDirType::dotFolder,    DataDirType::custom};

// "Application Support", ..., "工具目录", "自定义".
const std::string& rawValue(DataDirType type);
std::optional<DataDirType> fromRawValue(const std::string& text);
// One of the ten folders of the user's Library (neither tools nor a custom pair).
bool isLibraryType(DataDirType type);
// The folder name the type uses on the external root when nothing else is
// configured: the stored form for Library folders, the category folders'
// default names for tools and custom pairs.
std::string defaultExternalDirectoryName(DataDirType type);
// The stored form in the interface language.
std::string localizedTitle(DataDirType type);
// The symbol the row views draw for the type.
std::string icon(DataDirType type);

}  // namespace data_dir_type
}  // namespace moorwick
