#pragma once
// The order of the data screen's application list: applications with migrated
// data first, each group in the mode the user chose. Works on any application
// value that answers `id()` (the standardized path of its place) and
// `displayName()`, so that the data layer needs nothing of the application layer.
#include "data/summary/AppDataRowSizeSummary.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

enum class AppDataAppListSortMode { size, defaultOrder, alphabetical };

namespace app_data_app_list_sort_mode {
inline constexpr AppDataAppListSortMode allCases[] = {AppDataAppListSortMode::size, AppDataAppListSortMode::defaultOrder,
                                                      AppDataAppListSortMode::alphabetical};
// "按大小", "默认", "按首字母": the form stored in the user default below.
const std::string& rawValue(AppDataAppListSortMode mode);
// Exactly one of the three texts, nothing else (no trimming, no case folding).
std::optional<AppDataAppListSortMode> fromRawValue(const std::string& text);
inline constexpr const char* defaultsKey = "appDataAppListSortMode";
}  // namespace app_data_app_list_sort_mode

namespace app_data_app_list_order {

// One application as the comparison sees it, computed once per sort.
struct SortEntry {
    std::string name;
    std::string key;
    int sizeClass = 1;
    int64_t total = 0;
};

// Whether `a` sorts before `b` in `mode` (never for defaultOrder).
bool before(const SortEntry& a, const SortEntry& b, AppDataAppListSortMode mode);
// Size class and total of an application from its summary, if any.
void classify(SortEntry& entry, const AppDataRowSizeSummary* summary);

}  // namespace app_data_app_list_order

class AppDataAppListSorter {
public:
    template <typename App>
    static std::vector<App> ordered(const std::vector<App>& apps, AppDataAppListSortMode mode,
                                    const std::set<std::string>& migratedAppDataIDs,
                                    const std::map<std::string, AppDataRowSizeSummary>& summaries) {
        std::vector<App> migrated, other;
        for (const App& app : apps) {
            const std::string key = app.id();
            auto summary = summaries.find(key);
            const bool hasMigrated = migratedAppDataIDs.count(key) != 0 ||
                                     (summary != summaries.end() && summary->second.hasMigratedItems);
            (hasMigrated ? migrated : other).push_back(app);
        }
        std::vector<App> result = sortGroup(std::move(migrated), mode, summaries);
        for (App& app : sortGroup(std::move(other), mode, summaries)) result.push_back(std::move(app));
        return result;
    }

private:
    template <typename App>
    static std::vector<App> sortGroup(std::vector<App> group, AppDataAppListSortMode mode,
                                      const std::map<std::string, AppDataRowSizeSummary>& summaries) {
        if (mode == AppDataAppListSortMode::defaultOrder) return group;
        std::vector<app_data_app_list_order::SortEntry> entries(group.size());
        for (size_t i = 0; i < group.size(); ++i) {
            entries[i].name = group[i].displayName();
            entries[i].key = group[i].id();
            auto summary = summaries.find(entries[i].key);
            app_data_app_list_order::classify(entries[i], summary == summaries.end() ? nullptr : &summary->second);
        }
        std::vector<size_t> order(group.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return app_data_app_list_order::before(entries[a], entries[b], mode);
        });
        std::vector<App> sorted;
        sorted.reserve(group.size());
        for (size_t i : order) sorted.push_back(std::move(group[i]));
        return sorted;
    }
};

}  // namespace moorwick
