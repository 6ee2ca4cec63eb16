/*
 * Converts a folder's importance to its stored text and back, both ways through one table indexed
 * by enumerator value, so the texts must stay in declaration order.
 */
#include "data/model/DataDirPriority.hpp"
#include "platform/portable/TextKey.hpp"

namespace moorwick::data_dir_priority {

const std::string& rawValue(DataDirPriority priority) {
    static const std::array<std::string, 3> names{textKey("重要"), textKey("推荐"), textKey("可选")};
    return names[static_cast<size_t>(priority)];
}

std::optional<DataDirPriority> fromRawValue(const std::string& text) {
    for (DataDirPriority priority : allCases)
        if (rawValue(priority) == text) return priority;
    return std::nullopt;
}

}  // namespace moorwick::data_dir_priority
