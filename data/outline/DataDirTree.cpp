/*
 * Arranges the flat list of found folders as a tree by path and flattens it again for display.
 * `build` drops duplicate ids and hangs each row under its nearest found ancestor; `rows` turns
 * the tree into levelled lines and leaves out what lies below collapsed rows. `visibleItems` and
 * `summaryTree` choose from the flat list, while `retainingMatches` and `revealPlan` take a built
 * tree and a set of matching ids. The standardized path from `id()` is the key throughout, so
 * kinship between rows is a matter of comparing texts.
 */
#include "data/outline/DataDirTree.hpp"

#include "data/model/DataDirStatus.hpp"
#include "data/model/DataPathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <map>

namespace moorwick {

namespace {

// The nearest ancestor among the found rows; none at the root.
std::optional<std::string> nearestFoundAncestor(const std::string& id, const std::set<std::string>& ids) {
    // Starts at the parent, so a row is not its own ancestor, and climbs past folders that were
    // not found: with only "/a" and "/a/b/c" listed, the latter hangs under "/a".
    std::string current = journal_path::parentOfStandardized(id);
    while (current != "/") {
        if (ids.count(current)) return current;
        std::string next = journal_path::parentOfStandardized(current);
        if (next == current) break;
        current = std::move(next);
    }
    return std::nullopt;
}

DataDirItem filled(const DataDirItem& item, const std::map<std::string, std::vector<const DataDirItem*>>& childrenOf) {
    DataDirItem result = item;
    // Children the item brought along are discarded; nesting comes from the map alone. The
    // recursion ends because a parent's path is a strict ancestor of its child's.
    result.children.clear();
    if (auto found = childrenOf.find(item.id()); found != childrenOf.end())
        for (const DataDirItem* child : found->second) result.children.push_back(filled(*child, childrenOf));
    return result;
}

void visit(const std::vector<DataDirItem>& items, int level, const std::optional<std::string>& parentID,
           const std::set<std::string>& collapsedIDs, std::vector<DataDirTree::Row>& out) {
    for (const auto& item : items) {
        // The row goes out before the collapse test, so a collapsed folder stays listed and just
        // its descendants are skipped.
        out.push_back(DataDirTree::Row{item, level, parentID});
        const std::string id = item.id();
        if (!collapsedIDs.count(id)) visit(item.children, level + 1, id, collapsedIDs, out);
    }
}

bool passes(const DataDirItem& item, DataDirTree::SummaryFilter filter) {
    switch (filter) {
    case DataDirTree::SummaryFilter::linked:
        return item.status == DataDirStatus::linked;
    case DataDirTree::SummaryFilter::mounted:
        return DataDirStatus::isMountStatus(item.status);
    case DataDirTree::SummaryFilter::existingSymlink:
        return item.status == DataDirStatus::existingSymlink && !item.isUserDirectoryLink();
    }
    return false;
}

// Both already row ids (standardized paths).
bool idIsStrictlyInside(const std::string& inner, const std::string& outer) {
    // The root needs its own case, since its path already ends in the slash that the test below
    // looks for after `outer`.
    if (outer == "/") return inner != "/";
    // The slash check keeps siblings with a common beginning apart: "/Lib/Caches2/x" starts with
    // "/Lib/Caches", but its character at index 11 is "2".
    return inner.size() > outer.size() + 1 && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

bool isContainerDataFolder(const DataDirItem& item) {
    if (item.type != DataDirType::containers) return false;
    const auto components = data_path_components::standardized(item.path);
    // Matches ".../Containers/<name>/Data"; the size test must come first, as it protects the
    // index three from the end.
    return components.size() >= 3 && components.back() == "Data" && components[components.size() - 3] == "Containers";
}

}  // namespace

bool DataDirTree::isStrictlyInside(const std::string& inner, const std::string& outer) {
    return idIsStrictlyInside(journal_path::standardized(inner), journal_path::standardized(outer));
}

std::vector<DataDirItem> DataDirTree::build(const std::vector<DataDirItem>& items) {
    // Pointers into `items`, which stays untouched until `filled` makes the copies. Of several
    // rows with one id the first wins.
    std::vector<const DataDirItem*> unique;
    std::set<std::string> ids;
    for (const auto& item : items)
        if (ids.insert(item.id()).second) unique.push_back(&item);

    std::vector<const DataDirItem*> roots;
    std::map<std::string, std::vector<const DataDirItem*>> childrenOf;
    // Runs after `ids` is complete, because a parent may stand later in the list than its child.
    // Siblings keep the input order.
    for (const DataDirItem* item : unique) {
        if (auto parent = nearestFoundAncestor(item->id(), ids))
            childrenOf[*parent].push_back(item);
        else
            roots.push_back(item);
    }
    std::vector<DataDirItem> result;
    for (const DataDirItem* root : roots) result.push_back(filled(*root, childrenOf));
    return result;
}

std::vector<DataDirTree::Row> DataDirTree::rows(const std::vector<DataDirItem>& roots,
                                                const std::set<std::string>& collapsedIDs) {
    std::vector<Row> out;
    visit(roots, 0, std::nullopt, collapsedIDs, out);
    return out;
}

std::vector<DataDirItem> DataDirTree::retainingMatches(const std::vector<DataDirItem>& roots,
                                                       const std::set<std::string>& matchingIDs) {
    std::vector<DataDirItem> kept;
    for (const auto& root : roots) {
        DataDirItem item = root;
        // Children are filtered first, so an ancestor without a match of its own survives if
        // something below it matched, while unmatched rows below a match are dropped.
        item.children = retainingMatches(root.children, matchingIDs);
        if (matchingIDs.count(item.id()) || !item.children.empty()) kept.push_back(std::move(item));
    }
    return kept;
}

std::vector<DataDirItem> DataDirTree::summaryTree(const std::vector<DataDirItem>& items, SummaryFilter filter) {
    std::vector<DataDirItem> kept;
    std::copy_if(items.begin(), items.end(), std::back_inserter(kept),
                 [filter](const DataDirItem& item) { return passes(item, filter); });
    // Filtering comes before building, so a kept row whose parent was dropped moves up to the
    // nearest kept ancestor or becomes a root.
    return build(kept);
}

std::optional<DataDirTree::RevealPlan> DataDirTree::revealPlan(const std::vector<DataDirItem>& roots,
                                                               const std::set<std::string>& matchingIDs) {
    // Nothing is collapsed here, so matches hidden in the current display are found as well.
    const auto flat = rows(roots, {});
    std::vector<std::string> flatIDs;
    std::vector<std::string> matching;
    RevealPlan plan;
    for (const auto& row : flat) {
        flatIDs.push_back(row.id());
        if (matchingIDs.count(flatIDs.back())) {
            matching.push_back(flatIDs.back());
            plan.expandedTypes.insert(row.item.type);
        }
    }
    if (matching.empty()) return std::nullopt;

    // Rows were walked in display order, so the target is the topmost match.
    plan.targetID = matching.front();
    for (const auto& id : flatIDs) {
        const bool leadsToMatch = std::any_of(matching.begin(), matching.end(), [&](const std::string& match) {
            return match == id || idIsStrictlyInside(match, id);
        });
        // The matches themselves are included along with their ancestors, so a matching folder is
        // opened too.
        if (leadsToMatch) plan.expandedIDs.insert(id);
    }
    return plan;
}

std::vector<DataDirItem> DataDirTree::visibleItems(const std::vector<DataDirItem>& items, bool showZeroByteDirectories,
                                                   bool showLockedStructure, bool showNonMigratableDirectories) {
    std::vector<DataDirItem> visible;
    for (const auto& item : items)
        if (item.matchesVisibility(showZeroByteDirectories, showNonMigratableDirectories)) visible.push_back(item);
    // The structural rows are wanted only while non-migratable folders are hidden; otherwise the
    // first pass is the answer.
    if (!showLockedStructure || showNonMigratableDirectories) return visible;

    std::set<std::string> visibleIDs;
    for (const auto& item : visible) visibleIDs.insert(item.id());
    std::vector<DataDirItem> result;
    // A second pass over the full list, needed because an ancestor may precede the rows it leads
    // to; it also keeps the input order.
    for (const auto& item : items) {
        const std::string id = item.id();
        // A folder that may not move is shown only as the way to rows that are listed.
        const bool leadsToVisible = !item.isMigratable && !item.isUserDirectoryLink() &&
                                    std::any_of(visibleIDs.begin(), visibleIDs.end(), [&](const std::string& inner) {
                                        return idIsStrictlyInside(inner, id);
                                    });
        if (visibleIDs.count(id) || leadsToVisible) result.push_back(item);
    }
    return result;
}

std::optional<std::string> DataDirTree::Row::contextPath() const { return contextPath(user_paths::home()); }

std::optional<std::string> DataDirTree::Row::contextPath(const std::string& homeDirectory) const {
    const std::string folder = journal_path::parentOfStandardized(item.path);
    if (!parentID || isContainerDataFolder(item)) {
        const std::string home = journal_path::standardized(homeDirectory);
        const std::string homePrefix = home == "/" ? home : home + "/";
        // One less than the prefix length keeps the slash: with home "/Users/me",
        // "/Users/me/Library/Logs" becomes "~/Library/Logs".
        if (folder.compare(0, homePrefix.size(), homePrefix) == 0) return "~" + folder.substr(homePrefix.size() - 1);
        return folder;
    }
    // A direct child needs no context, as its parent row already shows the place.
    if (folder == *parentID) return std::nullopt;
    const std::string parentPrefix = *parentID + "/";
    // Only the skipped levels are named: under the parent "/a", the row "/a/b/c/d" shows "b/c".
    if (folder.compare(0, parentPrefix.size(), parentPrefix) == 0) return folder.substr(parentPrefix.size());
    return folder;
}

}  // namespace moorwick
