#pragma once
// What the data screen totals for one application: its data size split into
// local and migrated bytes, the space migrating its local folders would free,
// and the folders whose sizes must be measured at all. Pure functions of the
// rows: a folder inside another counted folder is counted once.
#include "data/model/DataDirItem.hpp"
#include "data/summary/AppDataRowSizeSummary.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace moorwick {

struct DataDirDisplaySizeSummary {
    int64_t totalBytes = 0;
    bool isIncomplete = false;
    bool isCalculating = false;
    int64_t localBytes = 0;
    int64_t migratedBytes = 0;
    bool hasMigratedItems = false;

    DataDirDisplaySizeSummary() = default;
    // From all rows of one application and whether its scan had read issues
    // or an identity issue.
    DataDirDisplaySizeSummary(const std::vector<DataDirItem>& items, bool hasReadIssues);

    // The row lives elsewhere: on a data volume, behind a link the program
    // made or waits to make, or it has a member that does.
    static bool isMigratedItem(const DataDirItem& item);

    // The total, then "（统计不完整）" or else "（统计中）" (translated).
    std::string sizeText() const;
    // The copy the application list keeps, field for field (the total left out).
    AppDataRowSizeSummary rowSummary() const {
        return {localBytes, migratedBytes, hasMigratedItems, isIncomplete, isCalculating};
    }

    bool operator==(const DataDirDisplaySizeSummary&) const = default;
};

struct DataDirSpaceSummary {
    int64_t releasableBytes = 0;
    bool isCalculating = false;
    bool isIncomplete = false;

    DataDirSpaceSummary() = default;
    // `items`: the rows whose releasable space is wanted (those listed);
    // `allItems`: every row of the application, which decide what blocks a row.
    DataDirSpaceSummary(const std::vector<DataDirItem>& items, const std::vector<DataDirItem>& allItems,
                        bool hasReadIssues, bool hasIdentityIssue);

    bool operator==(const DataDirSpaceSummary&) const = default;

private:
    // First of each path, then without rows inside another remaining row.
    static std::vector<const DataDirItem*> outermost(const std::vector<const DataDirItem*>& rows);
};

namespace data_dir_measurement_roots {

// With both paths standardized: `inner` differs from `outer` and lies below it.
bool isStrictlyInside(const std::string& innerStandardized, const std::string& outerStandardized);
// No link destination, no data volume status and no split members.
bool isPlainRow(const DataDirItem& item);
// `outer` covers `inner` when `inner` lies strictly inside a plain `outer`,
// has no link destination and does not count as migrated: it is measured as
// part of `outer`.
bool covers(const DataDirItem& outer, const std::string& outerPath, const DataDirItem& inner,
            const std::string& innerPath);

// The rows to measure, in input order: without links into the user's own
// folders, without later rows of an already seen path, without rows covered
// by another remaining row.
std::vector<DataDirItem> deduplicate(const std::vector<DataDirItem>& items);

}  // namespace data_dir_measurement_roots

}  // namespace moorwick
