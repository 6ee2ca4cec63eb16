#pragma once
// What each application list shows: the rows that pass the search text and
// the filters, in the order chosen for that list. Pure functions of the
// window's state; the panes, the selection pruning and the publishing step of
// the scans all derive their rows here so that they agree on what is visible.
#include "apps/model/AppItem.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

enum class AppListSort { nameAscending, nameDescending, sizeAscending, sizeDescending };
enum class AppConnectionFilter { all, linked, unlinked };
enum class LocalAppFilter { all, signatureReplaced };

namespace app_list_sort {
// The stored text of a sort ("nameAscending", ...); unknown texts read as none.
std::string rawValue(AppListSort sort);
std::optional<AppListSort> fromRawValue(const std::string& raw);
bool isNameSort(AppListSort sort);
bool isAscending(AppListSort sort);
// What pressing a column title makes of the bound sort: the name title
// toggles from A to Z, the size title starts with the largest.
enum class Column { name, size };
AppListSort afterPressing(Column column, AppListSort current);
}  // namespace app_list_sort

// The segment title of a connection filter (untranslated).
std::string connectionFilterTitle(AppConnectionFilter filter);

// Everything the derived lists read of the window.
struct AppListFilterInputs {
    const std::vector<AppItem>* localApps = nullptr;
    const std::vector<AppItem>* localPreview = nullptr;
    const std::vector<AppItem>* externalApps = nullptr;
    const std::vector<AppItem>* externalPreview = nullptr;
    std::string searchText;
    AppConnectionFilter connectionFilter = AppConnectionFilter::all;
    LocalAppFilter localFilter = LocalAppFilter::all;
    AppListSort localSort = AppListSort::nameAscending;
    AppListSort externalSort = AppListSort::nameAscending;
};

namespace app_list_text {
// Case-insensitive containment of the whole needle, marks significant.
bool containsIgnoringCase(const std::string& haystack, const std::string& needle);
}  // namespace app_list_text

bool matchesAppListFilters(const AppItem& app, const std::string& searchText, AppConnectionFilter filter);
// A stable sort; ties fall back to the display name ascending, then the id.
std::vector<AppItem> sortApps(std::vector<AppItem> apps, AppListSort sorting);
std::vector<AppItem> filteredLocalApps(const AppListFilterInputs& inputs);
std::vector<AppItem> filteredExternalApps(const AppListFilterInputs& inputs);

}  // namespace moorwick
