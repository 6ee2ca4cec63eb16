#pragma once
// What the two tabs of the data screen list, worked out from the screen's
// state each time it is read: the rows that pass the filters, search and
// visibility settings, their order and grouping by folder type, the
// application list beside the app-data rows, the tool rows, and the read
// problems worth a warning. Nothing is cached; every function is pure.
#include "data/summary/AppDataAppListSorter.hpp"
#include "ui/data-browser/DataDirGroup.hpp"
#include "ui/data-directories/DataDirsState.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

namespace data_dirs_listing {

// What the rules read besides the state: the home folder and whether the
// selected application's WeChat accounts are split (a stored setting).
struct Context {
    std::string homeDirectory;
    bool selectedAppSplitEnabled = false;
};

// Texts compared as a person reads them: ignoring case and accents
// ("standard"), or case only.
bool standardContains(const std::string& haystack, const std::string& needle);
bool caseInsensitiveContains(const std::string& haystack, const std::string& needle);
// White space and line breaks removed at both ends.
std::string trimmed(const std::string& text);

// --- App-data rows -----------------------------------------------------------------
// The status a row is filtered and sorted under: "用户目录入口" for a link
// the system keeps in a sandbox container, else its own key.
std::string filterKey(const DataDirItem& item);
bool matchesAppDataFilters(const DataDirsState& state, const Context& context, const DataDirItem& item);
// Every row, in the order of the row sort mode (a stable sort).
std::vector<DataDirItem> sortedLibraryItems(const DataDirsState& state);
// Whether a row passes the statistics navigation filter.
bool passesSummary(const DataDirItem& item, const std::optional<DataDirTree::SummaryFilter>& filter);
// The rows that pass the filters, before the summary filter.
std::vector<DataDirItem> summaryBaseLibraryItems(const DataDirsState& state, const Context& context);
std::vector<DataDirItem> filteredLibraryItems(const DataDirsState& state, const Context& context);
std::vector<DataDirItem> sortedFilteredLibraryItems(const DataDirsState& state, const Context& context);
std::vector<DataDirGroup> groupedLibraryItems(const DataDirsState& state, const Context& context);
int visibleLibraryItemCount(const DataDirsState& state, const Context& context);
// The standardized paths of the filtered rows (the browser's matches).
std::set<std::string> matchingItemIDs(const DataDirsState& state, const Context& context);

// --- Filters ------------------------------------------------------------------------
const std::vector<DataDirType>& appDataFilterTypes();
bool hasActiveAppDataFilters(const DataDirsState& state);
int activeAppDataFilterCount(const DataDirsState& state);
// Translated labels: the summary filter, priorities, statuses, types.
std::vector<std::string> activeAppDataFilterLabels(const DataDirsState& state);
// Source text of a summary filter's label.
std::string summaryFilterTitle(DataDirTree::SummaryFilter filter);

// --- Read problems ------------------------------------------------------------------
// Without the problems that are only a paused mount's expected effect.
std::vector<DataDirReadIssue> readFailures(const std::vector<DataDirReadIssue>& issues);

// --- The application list -------------------------------------------------------------
// The sort mode of the list; an unknown stored value reads as by size.
AppDataAppListSortMode appListSortMode(const std::string& raw);
// The applications the search text finds, in the list's order.
std::vector<AppItem> orderedAppList(const DataDirsState& state);

// --- Tool rows ----------------------------------------------------------------------
std::vector<DataDirItem> filteredDotFolderItems(const DataDirsState& state);

}  // namespace data_dirs_listing
}  // namespace moorwick
