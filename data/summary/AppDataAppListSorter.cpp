/*
 * Maps the sort modes to their stored texts and compares applications for the sorter. For each
 * entry, classify must fill in the size class and total before the size mode of before can rank
 * it.
 */
#include "data/summary/AppDataAppListSorter.hpp"

#include "platform/portable/NaturalOrder.hpp"
#include "platform/portable/TextKey.hpp"

#include <cstdint>
#include <string_view>

namespace moorwick {

namespace app_data_app_list_sort_mode {

const std::string& rawValue(AppDataAppListSortMode mode) {
    static const std::string size = textKey("按大小"), defaultOrder = textKey("默认"), alphabetical = textKey("按首字母");
    switch (mode) {
        case AppDataAppListSortMode::size: return size;
        case AppDataAppListSortMode::defaultOrder: return defaultOrder;
        case AppDataAppListSortMode::alphabetical: return alphabetical;
    }
    return size;
}

std::optional<AppDataAppListSortMode> fromRawValue(const std::string& text) {
    for (AppDataAppListSortMode mode : allCases)
        if (rawValue(mode) == text) return mode;
    return std::nullopt;
}

}  // namespace app_data_app_list_sort_mode

namespace app_data_app_list_order {

// Class 2 is a positive total, 1 a size still unknown or being calculated, 0 a finished one
// without a positive total.
void classify(SortEntry& entry, const AppDataRowSizeSummary* summary) {
    if (!summary) {
        entry.sizeClass = 1;
        entry.total = 0;
        return;
    }
    // Saturating: two huge figures must not wrap into a negative total.
    const int64_t local = summary->localBytes, migrated = summary->migratedBytes;
    int64_t total = 0;
    // A sum overflows only when both figures have the same sign, so the sign of one picks the
    // limit.
    if (__builtin_add_overflow(local, migrated, &total)) total = migrated > 0 ? INT64_MAX : INT64_MIN;
    entry.total = total;
    if (total > 0) entry.sizeClass = 2;
    else entry.sizeClass = summary->isCalculating ? 1 : 0;
}

// False both ways means equal, which lets the stable sort keep the given order.
bool before(const SortEntry& a, const SortEntry& b, AppDataAppListSortMode mode) {
    if (mode == AppDataAppListSortMode::defaultOrder) return false;
    if (mode == AppDataAppListSortMode::size) {
        if (a.sizeClass != b.sizeClass) return a.sizeClass > b.sizeClass;
        if (a.sizeClass == 2 && a.total != b.total) return a.total > b.total;
    }
    const int byName = natural_order::compare(a.name, b.name, natural_order::Letters::ignoringCase);
    if (byName != 0) return byName < 0;
    // The key settles equal names, so the result does not depend on the input order.
    return a.key < b.key;
}

}  // namespace app_data_app_list_order

}  // namespace moorwick
