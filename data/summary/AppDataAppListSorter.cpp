#include "data/summary/AppDataAppListSorter.hpp"

#include "platform/portable/TextKey.hpp"
#include "platform/portable/UnicodeText.hpp"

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

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The run of text starting at `i`: all digits or no digit at all.
std::string_view runAt(const std::string& s, size_t i) {
    const bool digits = isDigit(s[i]);
    size_t end = i;
    while (end < s.size() && isDigit(s[end]) == digits) ++end;
    return std::string_view(s).substr(i, end - i);
}

int compareDigits(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int standardCompare(const std::string& a, const std::string& b) {
    // Case is folded once for the whole name; the digit runs are ASCII, so
    // folding leaves their positions alone.
    const std::string x = unicode_text::lowercased(a), y = unicode_text::lowercased(b);
    size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        const std::string_view rx = runAt(x, i), ry = runAt(y, j);
        int c = 0;
        if (isDigit(rx.front()) && isDigit(ry.front())) {
            c = compareDigits(rx, ry);
        } else {
            const int raw = rx.compare(ry);
            c = raw < 0 ? -1 : (raw > 0 ? 1 : 0);
        }
        if (c != 0) return c;
        i += rx.size();
        j += ry.size();
    }
    if (i < x.size()) return 1;
    if (j < y.size()) return -1;
    return 0;
}

void classify(SortEntry& entry, const AppDataRowSizeSummary* summary) {
    if (!summary) {
        entry.sizeClass = 1;
        entry.total = 0;
        return;
    }
    // Saturating: two huge figures must not wrap into a negative total.
    const int64_t local = summary->localBytes, migrated = summary->migratedBytes;
    int64_t total = 0;
    if (__builtin_add_overflow(local, migrated, &total)) total = migrated > 0 ? INT64_MAX : INT64_MIN;
    entry.total = total;
    if (total > 0) entry.sizeClass = 2;
    else entry.sizeClass = summary->isCalculating ? 1 : 0;
}

bool before(const SortEntry& a, const SortEntry& b, AppDataAppListSortMode mode) {
    if (mode == AppDataAppListSortMode::defaultOrder) return false;
    if (mode == AppDataAppListSortMode::size) {
        if (a.sizeClass != b.sizeClass) return a.sizeClass > b.sizeClass;
        if (a.sizeClass == 2 && a.total != b.total) return a.total > b.total;
    }
    const int byName = standardCompare(a.name, b.name);
    if (byName != 0) return byName < 0;
    return a.key < b.key;
}

}  // namespace app_data_app_list_order

}  // namespace moorwick
