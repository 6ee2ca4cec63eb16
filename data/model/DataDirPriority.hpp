#pragma once
// How important a data folder is to its application: shown as a badge and
// used for ordering. The enumerators are declared in their order of
// importance, so the built-in comparisons sort the most important first.
#include <array>
#include <optional>
#include <string>

namespace moorwick {

enum class DataDirPriority { critical, recommended, optional };

namespace data_dir_priority {

inline constexpr std::array<DataDirPriority, 3> allCases{DataDirPriority::critical, DataDirPriority::recommended,
                                                         DataDirPriority::optional};

// "重要", "推荐", "可选": the stored form.
const std::string& rawValue(DataDirPriority priority);
std::optional<DataDirPriority> fromRawValue(const std::string& text);

}  // namespace data_dir_priority
}  // namespace moorwick
