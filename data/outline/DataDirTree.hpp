#pragma once
// The data screen's outline of an application's data folders: a folder found
// inside another found folder is shown as its child; rows collapse; a search
// keeps the matching rows and their ancestors; the summary counters list only
// linked, mounted or foreign-link rows; a reveal request expands what hides
// its rows. Pure functions over rows: they read paths, statuses and flags,
// touch no file and keep no state. Every identity is a row's id (its
// standardized path).
#include "data/model/DataDirItem.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

struct DataDirTree {
    struct Row {
        DataDirItem item;  // with its children as the outline made them
        int level = 0;     // 0 for top-level rows
        std::optional<std::string> parentID;

        std::string id() const { return item.id(); }
        // The short location shown under the row: the folder holding it, "~"
        // for the home folder, relative to the parent row when it has one
        // (nothing when it lies directly in it).
        std::optional<std::string> contextPath() const;
        std::optional<std::string> contextPath(const std::string& homeDirectory) const;
    };

    enum class SummaryFilter { linked, mounted, existingSymlink };

    struct RevealRequest {
        std::string id;  // UUID text
        std::set<std::string> itemIDs;
        bool operator==(const RevealRequest&) const = default;
    };

    struct RevealPlan {
        std::string targetID;  // the first matching row in outline order
        std::set<std::string> expandedIDs;  // the matching rows and every ancestor of one
        std::set<DataDirType> expandedTypes;  // the types of the matching rows
        bool operator==(const RevealPlan&) const = default;
    };

    // The top-level rows of a flat list, each row under its nearest found
    // ancestor; a row listed twice counts once, at its first place.
    static std::vector<DataDirItem> build(const std::vector<DataDirItem>& items);
    // The outline flattened depth first, parents before children; the
    // children of a collapsed row are left out, the row itself is not.
    static std::vector<Row> rows(const std::vector<DataDirItem>& roots, const std::set<std::string>& collapsedIDs);
    // The outline pruned to the matching rows and the rows that lead to them.
    static std::vector<DataDirItem> retainingMatches(const std::vector<DataDirItem>& roots,
                                                     const std::set<std::string>& matchingIDs);
    static std::vector<DataDirItem> summaryTree(const std::vector<DataDirItem>& items, SummaryFilter filter);
    static std::optional<RevealPlan> revealPlan(const std::vector<DataDirItem>& roots,
                                                const std::set<std::string>& matchingIDs);
    // The rows the screen's switches list; with the locked structure shown
    // (and non-migratable rows not), a non-migratable folder that holds a
    // listed row stays as the structure leading to it.
    static std::vector<DataDirItem> visibleItems(const std::vector<DataDirItem>& items, bool showZeroByteDirectories,
                                                 bool showLockedStructure, bool showNonMigratableDirectories);

    // B lies strictly inside A (both ids).
    static bool isStrictlyInside(const std::string& inner, const std::string& outer);
};

}  // namespace moorwick
