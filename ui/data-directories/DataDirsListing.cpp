/*
 * Works out from DataDirsState what the data screen shows: an application's folders filtered,
 * sorted and grouped by type into trees, the tool folders, the application list, and the labels
 * and counts of active filters. Folder filtering has two stages, matchesAppDataFilters and then
 * passesSummary, so that the statistics line can work on the rows before its own filter narrows
 * them. groupedLibraryItems joins both stages with the sorted rows. The state is only read, and
 * row lists are built anew at each call. Untranslated status texts serve as keys for ranking and
 * filtering, and are localized only for labels.
 */
#include "platform/portable/TextKey.hpp"
#include "platform/portable/NaturalOrder.hpp"
#include "ui/data-directories/DataDirsListing.hpp"

#include "core/l10n/Localization.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "data/summary/AppDataAppListSorter.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "ui/app-list/AppListFiltering.hpp"

#include <QString>

#include <algorithm>
#include <map>

namespace moorwick {

namespace app_data_sort_mode {
// The enumerator's number is the index, so the titles must stay in the order of the enum. A mode
// added without a title would read past the array.
const std::string& rawValue(AppDataSortMode mode) {
    static const std::string titles[] = {textKey("默认"), textKey("按大小"), textKey("按首字母")};
    return titles[static_cast<int>(mode)];
}
}  // namespace app_data_sort_mode

// A status's position is its rank in the default folder order: 已链接 has rank 0, 本地 11 and 未找到 12. A
// text not listed here gets rank 13 from priorityIndex and sorts last.
const std::vector<std::string>& statusPriority() {
    static const std::vector<std::string> order{textKey("已链接"), textKey("已挂载"),   textKey("待挂载"),       textKey("等待解锁"), textKey("卷丢失"),
                                                textKey("待完成"), textKey("待规范"),   textKey("现有软链"),     textKey("用户目录入口"),
                                                textKey("待接回"), textKey("已还原到本地"), textKey("本地"),      textKey("未找到")};
    return order;
}

// Holds the same texts as statusPriority in another order, so a new status belongs in both. One
// left out here could still filter rows, but activeAppDataFilterLabels would give it no label.
const std::vector<std::string>& appDataStatusOrder() {
    static const std::vector<std::string> order{textKey("本地"),   textKey("已还原到本地"), textKey("已链接"),       textKey("已挂载"),
                                                textKey("待挂载"), textKey("等待解锁"),     textKey("卷丢失"),       textKey("待规范"),
                                                textKey("现有软链"), textKey("用户目录入口"), textKey("待接回"),     textKey("待完成"),
                                                textKey("未找到")};
    return order;
}

namespace data_dirs_listing {
namespace {

// Decomposed, accents dropped, case folded: the form "standard" containment compares.
QString folded(const std::string& text) {
    // Decomposition has to come first: "É" is a single letter until it is split into "E" and a
    // combining accent, which the loop then drops, leaving "e" after folding.
    const QString decomposed = QString::fromStdString(text).normalized(QString::NormalizationForm_D);
    QString out;
    out.reserve(decomposed.size());
    for (const QChar c : decomposed)
        if (c.category() != QChar::Mark_NonSpacing) out.append(c);
    return out.toCaseFolded();
}

size_t priorityIndex(const std::string& key) {
    const auto& order = statusPriority();
    auto found = std::find(order.begin(), order.end(), key);
    return static_cast<size_t>(found - order.begin());
}

std::string rowName(const DataDirItem& item) { return path_components::lastComponent(item.path); }

// Compares the last component of the path, not item.name. A negative result puts a first.
int byName(const DataDirItem& a, const DataDirItem& b) {
    return natural_order::compare(rowName(a), rowName(b), natural_order::Letters::ignoringCase);
}

}  // namespace

// An empty needle is found in any text, so a caller must handle an empty query itself.
bool standardContains(const std::string& haystack, const std::string& needle) {
    return folded(haystack).contains(folded(needle));
}

bool caseInsensitiveContains(const std::string& haystack, const std::string& needle) {
    return app_list_text::containsIgnoringCase(haystack, needle);
}

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// A user directory link is filed under its own key whatever its status says. Sorting and the
// status filter both use this key, so they agree on such rows.
std::string filterKey(const DataDirItem& item) {
    return item.isUserDirectoryLink() ? DataDirStatus::userDirectoryEntry : item.status;
}

// A row must pass each kind of filter, but within one kind any chosen value will do: with two
// statuses and one type chosen, it needs either status and that type. An empty set restricts
// nothing. The summary filter is left to passesSummary.
bool matchesAppDataFilters(const DataDirsState& state, const Context& context, const DataDirItem& item) {
    // With the split switch on, rows that the policy does not take for an account are dropped
    // before the other filters are looked at.
    if (state.selectedAppIsWeChat && state.selectedApp && context.selectedAppSplitEnabled) {
        const PartialWeChatMigrationPolicy policy(volume_facts::standardizedPath(context.homeDirectory),
                                                  state.weChatContainerIdentifier);
        if (!policy.isAccount(item.path)) return false;
    }
    // Trimmed, so a query of spaces alone restricts nothing.
    const std::string query = trimmed(state.directorySearchText);
    if (!query.empty() && !standardContains(item.path, query) && !standardContains(item.name, query) &&
        !standardContains(item.description, query))
        return false;
    if (!state.selectedPriorityFilters.empty() && !state.selectedPriorityFilters.count(item.priority)) return false;
    if (!state.selectedStatusFilters.empty() && !state.selectedStatusFilters.count(filterKey(item))) return false;
    if (!state.selectedTypeFilters.empty() && !state.selectedTypeFilters.count(item.type)) return false;
    return item.matchesVisibility(state.showZeroByteDirectories, state.showNonMigratableDirectories);
}

std::vector<DataDirItem> sortedLibraryItems(const DataDirsState& state) {
    // Sorts a copy; the state's own order stays and decides between rows that compare equal.
    std::vector<DataDirItem> rows = state.libraryItems;
    switch (state.selectedAppDataSortMode) {
        case AppDataSortMode::defaultOrder:
            std::stable_sort(rows.begin(), rows.end(), [](const DataDirItem& a, const DataDirItem& b) {
                // Rank outweighs size: a 1 MB row under 已链接 (rank 0) comes before a 5 GB row under
                // 本地 (rank 11). Within one rank the larger row goes first, and the name settles
                // equal sizes.
                const size_t pa = priorityIndex(filterKey(a)), pb = priorityIndex(filterKey(b));
                if (pa != pb) return pa < pb;
                if (a.sizeBytes != b.sizeBytes) return a.sizeBytes > b.sizeBytes;
                return byName(a, b) < 0;
            });
            break;
        case AppDataSortMode::size:
            std::stable_sort(rows.begin(), rows.end(), [](const DataDirItem& a, const DataDirItem& b) {
                if (a.sizeBytes != b.sizeBytes) return a.sizeBytes > b.sizeBytes;
                return byName(a, b) < 0;
            });
            break;
        case AppDataSortMode::alphabetical:
            std::stable_sort(rows.begin(), rows.end(),
                             [](const DataDirItem& a, const DataDirItem& b) { return byName(a, b) < 0; });
            break;
    }
    return rows;
}

bool passesSummary(const DataDirItem& item, const std::optional<DataDirTree::SummaryFilter>& filter) {
    if (!filter) return true;
    switch (*filter) {
        case DataDirTree::SummaryFilter::linked: return item.status == DataDirStatus::linked;
        case DataDirTree::SummaryFilter::mounted: return DataDirStatus::isMountStatus(item.status);
        // A user directory link is left out even when its status is existingSymlink, in line with
        // filterKey.
        case DataDirTree::SummaryFilter::existingSymlink:
            return item.status == DataDirStatus::existingSymlink && !item.isUserDirectoryLink();
    }
    return true;
}

// Ignores state.summaryFilter on purpose of its callers: filteredLibraryItems applies it
// afterwards, and selectSummaryFilter needs the rows without it.
std::vector<DataDirItem> summaryBaseLibraryItems(const DataDirsState& state, const Context& context) {
    std::vector<DataDirItem> out;
    for (const auto& item : state.libraryItems)
        if (matchesAppDataFilters(state, context, item)) out.push_back(item);
    return out;
}

std::vector<DataDirItem> filteredLibraryItems(const DataDirsState& state, const Context& context) {
    std::vector<DataDirItem> out;
    for (auto& item : summaryBaseLibraryItems(state, context))
        if (passesSummary(item, state.summaryFilter)) out.push_back(std::move(item));
    return out;
}

// Gives the same rows as filteredLibraryItems, but in the chosen sort order instead of the
// state's.
std::vector<DataDirItem> sortedFilteredLibraryItems(const DataDirsState& state, const Context& context) {
    std::vector<DataDirItem> out;
    for (auto& item : sortedLibraryItems(state))
        if (matchesAppDataFilters(state, context, item) && passesSummary(item, state.summaryFilter))
            out.push_back(std::move(item));
    return out;
}

std::set<std::string> matchingItemIDs(const DataDirsState& state, const Context& context) {
    std::set<std::string> ids;
    for (const auto& item : filteredLibraryItems(state, context)) ids.insert(item.id());
    return ids;
}

std::vector<DataDirGroup> groupedLibraryItems(const DataDirsState& state, const Context& context) {
    const std::set<std::string> matching = matchingItemIDs(state, context);
    std::map<DataDirType, std::vector<DataDirItem>> byType;
    // Sorting comes before the split by type, so each type's rows keep the chosen order.
    for (auto& item : sortedLibraryItems(state)) byType[item.type].push_back(std::move(item));
    std::vector<DataDirGroup> groups;
    for (DataDirType type : data_dir_type::allCases) {
        auto found = byType.find(type);
        if (found == byType.end()) continue;
        std::vector<DataDirItem> outline;
        // Without a summary filter the tree is built from all rows the switches leave visible, and
        // the matches are applied only afterwards. Filtering first would take parents that do not
        // match out of the tree before their children could be placed under them.
        if (!state.summaryFilter) {
            const auto visible =
                DataDirTree::visibleItems(found->second, state.showZeroByteDirectories,
                                          state.showLockedDirectoryStructure, state.showNonMigratableDirectories);
            outline = DataDirTree::retainingMatches(DataDirTree::build(visible), matching);
        } else {
            // With a summary filter only matching rows enter the tree, and the locked-structure
            // switch plays no part.
            std::vector<DataDirItem> rows;
            for (const auto& item : found->second)
                if (matching.count(item.id())) rows.push_back(item);
            outline = DataDirTree::summaryTree(rows, *state.summaryFilter);
        }
        // A type with nothing left to show gets no group.
        if (!outline.empty()) groups.push_back({type, std::move(outline)});
    }
    return groups;
}

// Counts rows of the finished trees rather than matching ids, so it follows what the outline
// holds. Each call repeats the whole grouping.
int visibleLibraryItemCount(const DataDirsState& state, const Context& context) {
    int count = 0;
    for (const auto& group : groupedLibraryItems(state, context))
        count += static_cast<int>(DataDirTree::rows(group.items, {}).size());
    return count;
}

// Built once, at first use. The two types left out here also get no label in
// activeAppDataFilterLabels.
const std::vector<DataDirType>& appDataFilterTypes() {
    static const std::vector<DataDirType> types = [] {
        std::vector<DataDirType> out;
        for (DataDirType type : data_dir_type::allCases)
            if (type != DataDirType::dotFolder && type != DataDirType::custom) out.push_back(type);
        return out;
    }();
    return types;
}

// Search texts and visibility switches do not count as filters here.
bool hasActiveAppDataFilters(const DataDirsState& state) {
    return state.summaryFilter || !state.selectedPriorityFilters.empty() || !state.selectedStatusFilters.empty() ||
           !state.selectedTypeFilters.empty();
}

int activeAppDataFilterCount(const DataDirsState& state) {
    // Each chosen value counts, so two statuses, one type and a summary filter give 4. The
    // conditional needs its parentheses, since + binds tighter and the sum would otherwise become
    // its condition.
    return static_cast<int>(state.selectedPriorityFilters.size() + state.selectedStatusFilters.size() +
                            state.selectedTypeFilters.size()) +
           (state.summaryFilter ? 1 : 0);
}

// Returns the untranslated key; the caller localizes it.
std::string summaryFilterTitle(DataDirTree::SummaryFilter filter) {
    switch (filter) {
        case DataDirTree::SummaryFilter::linked: return textKey("已链接");
        case DataDirTree::SummaryFilter::mounted: return textKey("挂载迁移");
        case DataDirTree::SummaryFilter::existingSymlink: return textKey("现有软链");
    }
    return "";
}

// Labels follow the fixed order of the tables, with the summary filter first, and not the order in
// which filters were chosen.
std::vector<std::string> activeAppDataFilterLabels(const DataDirsState& state) {
    std::vector<std::string> labels;
    if (state.summaryFilter) labels.push_back(localized(summaryFilterTitle(*state.summaryFilter)));
    for (DataDirPriority priority : data_dir_priority::allCases)
        if (state.selectedPriorityFilters.count(priority)) labels.push_back(localized(data_dir_priority::rawValue(priority)));
    for (const auto& status : appDataStatusOrder())
        if (state.selectedStatusFilters.count(status)) labels.push_back(DataDirStatus::localized(status));
    for (DataDirType type : appDataFilterTypes())
        if (state.selectedTypeFilters.count(type)) labels.push_back(data_dir_type::localizedTitle(type));
    return labels;
}

std::vector<DataDirReadIssue> readFailures(const std::vector<DataDirReadIssue>& issues) {
    std::vector<DataDirReadIssue> out;
    for (const auto& issue : issues)
        if (!issue.isExpectedMountPause()) out.push_back(issue);
    return out;
}

AppDataAppListSortMode appListSortMode(const std::string& raw) {
    return app_data_app_list_sort_mode::fromRawValue(raw).value_or(AppDataAppListSortMode::size);
}

std::vector<AppItem> orderedAppList(const DataDirsState& state) {
    std::vector<AppItem> candidates;
    if (state.appSearchText.empty()) {
        candidates = state.localApps;
    } else {
        // Either name is enough for a match, so an application can be found by its displayed name
        // or by the stored one.
        for (const auto& app : state.localApps)
            if (caseInsensitiveContains(app.displayName(), state.appSearchText) ||
                caseInsensitiveContains(app.name, state.appSearchText))
                candidates.push_back(app);
    }
    return AppDataAppListSorter::ordered(candidates, appListSortMode(state.appListSortModeRaw), state.migratedAppDataIDs,
                                         state.appDataSizeSummaries);
}

std::vector<DataDirItem> filteredDotFolderItems(const DataDirsState& state) {
    const std::string query = trimmed(state.toolDirsSearchText);
    std::vector<DataDirItem> out;
    for (const auto& item : state.dotFolderItems) {
        // Rows with the status notMigratable skip both switches below; only the search can drop
        // them.
        if (item.status != DataDirStatus::notMigratable) {
            // A folder that cannot be migrated is still shown while it can be restored, has a
            // mount transfer record or carries a recovery operation.
            if (!state.showNonMigratableToolDirectories && !item.isMigratable && !item.canRestore() &&
                !item.hasMountTransferRecord && !item.recoveryOperationID)
                continue;
            // Zero bytes hide a local folder only when a size is present and complete. A row at 0
            // bytes whose size is still incomplete stays, since it may yet prove not to be empty.
            if (!state.showZeroByteDirectories && item.status == DataDirStatus::local && item.size &&
                !item.sizeIsIncomplete && item.sizeBytes == 0)
                continue;
        }
        if (!query.empty() && !caseInsensitiveContains(item.name, query) && !caseInsensitiveContains(item.path, query) &&
            !caseInsensitiveContains(item.description, query))
            continue;
        out.push_back(item);
    }
    return out;
}

}  // namespace data_dirs_listing
}  // namespace moorwick
