/*
 * Maps each folder type to its stored name, external folder name, title and symbol. The stored
 * name is the base: the reverse lookup, the title and the Library folder names are all derived
 * from it.
 */
#include "data/model/DataDirType.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/portable/TextKey.hpp"

namespace moorwick::data_dir_type {

const std::string& rawValue(DataDirType type) {
    // Indexed by enumerator value, so the order must match the enum: `savedState` is 9 and gives
    // "Saved State".
    static const std::array<std::string, 12> names{
        "Application Support", "Preferences", "Containers",          "Group Containers",
        "Caches",              "WebKit",      "HTTPStorages",        "Application Scripts",
        "Logs",                "Saved State", textKey("工具目录"), textKey("自定义")};
    return names[static_cast<size_t>(type)];
}

std::optional<DataDirType> fromRawValue(const std::string& text) {
    for (DataDirType type : allCases)
        if (rawValue(type) == text) return type;
    return std::nullopt;
}

// Defined by exclusion, so an enumerator added later counts as a Library type unless it is named
// here.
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

std::string localizedTitle(DataDirType type) { return localized(rawValue(type)); }

std::string icon(DataDirType type) {
    // A second table in enum order; a new type needs its entry at the same position as in
    // `rawValue`.
    static const std::array<const char*, 12> symbols{
        "doc.fill",      "slider.horizontal.3", "shippingbox.fill", "square.grid.2x2.fill",
        "arrow.2.circlepath", "globe",          "network",          "scroll.fill",
        "text.justify.left",  "clock.arrow.circlepath", "wrench.fill", "folder.badge.plus"};
    return symbols[static_cast<size_t>(type)];
}

}  // namespace moorwick::data_dir_type
