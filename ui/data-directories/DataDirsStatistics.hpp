#pragma once
// The figures of the data screen, as texts and parts the views draw: the
// statistics line above each tab's list (how many folders, how large, how
// much migrating would free, how many are linked, mounted, waiting...), the
// size texts of one application's entry in the app-data list, and the
// folder counters. Pure functions of the rows; nothing is read from disk.
#include "data/model/DataDirItem.hpp"
#include "data/model/DataDirReadIssue.hpp"
#include "data/outline/DataDirTree.hpp"
#include "data/summary/AppDataRowSizeSummary.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

// Each row counts for at most one of these.
struct DataDirCounters {
    int linked = 0;
    int mounted = 0;
    int pendingNormalization = 0;
    int existingSymlink = 0;
    int pendingReconnect = 0;
    static DataDirCounters of(const std::vector<DataDirItem>& items);
    bool operator==(const DataDirCounters&) const = default;
};

// One piece of a statistics line, left to right.
struct StatsPart {
    enum class Kind { text, separator, badge, navigation };
    Kind kind = Kind::text;
    std::string text;  // translated
    // "secondary", "primary", "accent", "orange", "green", "purple", "mint", "teal", "indigo".
    std::string color = "secondary";
    // Drawn at 82 % opacity of the colour (the app-data size).
    bool softened = false;
    bool medium = false;
    bool monospaced = false;
    std::string tooltip;  // translated; empty for none
    std::optional<DataDirTree::SummaryFilter> filter;  // navigation labels
    bool active = false;                               // navigation labels: the filter in force
    bool operator==(const StatsPart&) const = default;
};

namespace data_dirs_statistics {

// The line of a list. `displayedItems` given: the app-data form (its size
// and directory count, navigation labels when `navigable`); otherwise the
// general form of the tool tab, with the space migrating would free.
std::vector<StatsPart> statsSummary(const std::vector<DataDirItem>& items, const std::vector<DataDirItem>& allItems,
                                    const std::vector<DataDirReadIssue>& readIssues, bool hasIdentityIssue,
                                    const std::vector<DataDirItem>* displayedItems, bool navigable,
                                    const std::optional<DataDirTree::SummaryFilter>& activeFilter);

// The rows a navigation filter reveals: those that pass it.
std::set<std::string> revealedItemIDs(const std::vector<DataDirItem>& items, DataDirTree::SummaryFilter filter);

// The tooltip of the read warning: each path ("~" for the home folder) and
// on the next line its error, the issues separated by an empty line.
std::string readWarningTooltip(const std::vector<DataDirReadIssue>& issues, const std::string& homeDirectory);
bool anyPermissionDenied(const std::vector<DataDirReadIssue>& issues);

}  // namespace data_dirs_statistics

// The size texts of one application in the app-data list (translated).
namespace app_list_row {
std::optional<std::string> totalSizeText(const std::optional<AppDataRowSizeSummary>& summary, bool isSizing);
// The moved part and the local part, each "已迁移 <size>" and "本地 <size>".
std::pair<std::string, std::string> breakdownLabels(const std::optional<AppDataRowSizeSummary>& summary);
std::string accessibilitySizeDescription(const std::optional<AppDataRowSizeSummary>& summary, bool hasMigratedData);
// Whether the row shows its breakdown line.
bool showsBreakdown(const std::optional<AppDataRowSizeSummary>& summary, bool hasMigratedData, bool isSizing);
}  // namespace app_list_row

}  // namespace moorwick
