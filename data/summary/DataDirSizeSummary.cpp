/*
 * Reduces one application's rows to those whose sizes can be added without counting a folder
 * twice, then sums them. distinctRows drops links into the user's folders and repeated paths, and
 * uncovered drops rows measured as part of another. The display total and deduplicate share both
 * passes, so they choose the same rows from the same input. The releasable total goes another way:
 * local, migratable rows are checked against every row of the application, and only the outermost
 * of them count.
 */
#include "data/summary/DataDirSizeSummary.hpp"

#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "data/model/DataDirStatus.hpp"
#include "records/DataPathTopology.hpp"

#include <cstdint>
#include <set>
#include <utility>

namespace moorwick {

namespace {

int64_t nonNegative(int64_t bytes) { return bytes < 0 ? 0 : bytes; }

// Sizes are file-size sums; a figure that would wrap stays at the largest value.
void addBytes(int64_t& total, int64_t bytes) {
    // The builtin stores the wrapped value even when it reports overflow, so the assignment has to
    // replace it. The addend is never negative, so a sum can only overflow upward: INT64_MAX - 10
    // plus 20 ends at INT64_MAX.
    if (__builtin_add_overflow(total, nonNegative(bytes), &total)) total = INT64_MAX;
}

struct Row {
    // Borrowed from the caller's rows, which must outlive this Row.
    const DataDirItem* item;
    std::string path;  // standardized
};

// Pass 1 and 2 of the measurement roots: no links into the user's own
// folders, the first row of each standardized path.
std::vector<Row> distinctRows(const std::vector<DataDirItem>& items) {
    std::vector<Row> rows;
    std::set<std::string> seen;
    for (const DataDirItem& item : items) {
        // Tested before the path is recorded, so a skipped link does not use up its path for a
        // later row.
        if (item.isUserDirectoryLink()) continue;
        std::string path = journal_path::standardized(item.path);
        if (!seen.insert(path).second) continue;
        rows.push_back({&item, std::move(path)});
    }
    return rows;
}

// Pass 3: a row stays unless another row of `rows` covers it (whether or not
// that row stays itself).
std::vector<Row> uncovered(const std::vector<Row>& rows) {
    std::vector<Row> roots;
    for (const Row& b : rows) {
        bool covered = false;
        for (const Row& a : rows) {
            // A covering row that is itself covered is no problem, because whatever covers it also
            // covers this row. With plain, local /a, /a/b and /a/b/c, only /a stays.
            if (&a != &b && data_dir_measurement_roots::covers(*a.item, a.path, *b.item, b.path)) {
                covered = true;
                break;
            }
        }
        if (!covered) roots.push_back(b);
    }
    return roots;
}

}  // namespace

namespace data_dir_measurement_roots {

bool isStrictlyInside(const std::string& inner, const std::string& outer) {
    if (inner == outer) return false;
    // The general test would look for a second slash after the root: in "/a" the character at
    // index 1 is 'a', so nothing would count as inside "/".
    if (outer == "/") return !inner.empty() && inner[0] == '/';
    // The length test comes first and keeps the index in range. The slash test tells a child from
    // a sibling with the same prefix: /a/bc is not inside /a/b, /a/b/c is.
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

bool isPlainRow(const DataDirItem& item) {
    // A managed link record is not looked at here, so a plain row can still count as migrated.
    return !item.linkedDestination && !DataDirStatus::isMountStatus(item.status) && item.weChatSplitMembers.empty();
}

bool covers(const DataDirItem& outer, const std::string& outerPath, const DataDirItem& inner,
            const std::string& innerPath) {
    // A migrated row stays a root of its own even below a plain folder, so its bytes reach the
    // migrated total. With /d plain, /d/x local and /d/y migrated, the roots are /d and /d/y.
    return isStrictlyInside(innerPath, outerPath) && !inner.linkedDestination &&
           !DataDirDisplaySizeSummary::isMigratedItem(inner) && isPlainRow(outer);
}

std::vector<DataDirItem> deduplicate(const std::vector<DataDirItem>& items) {
    std::vector<DataDirItem> out;
    for (const Row& row : uncovered(distinctRows(items))) out.push_back(*row.item);
    return out;
}

}  // namespace data_dir_measurement_roots

bool DataDirDisplaySizeSummary::isMigratedItem(const DataDirItem& item) {
    if (DataDirStatus::isMountStatus(item.status)) return true;
    if (item.status == DataDirStatus::linked || item.status == DataDirStatus::needsNormalization ||
        item.status == DataDirStatus::awaitingReconnect)
        return true;
    if (item.hasManagedLinkRecord) return true;
    // One migrated member is enough to make the whole account count as migrated.
    for (const DataDirItem& member : item.weChatSplitMembers)
        if (isMigratedItem(member)) return true;
    return false;
}

DataDirDisplaySizeSummary::DataDirDisplaySizeSummary(const std::vector<DataDirItem>& items, bool hasReadIssues) {
    // Kept besides the roots because the pending account test below also looks at rows that
    // uncovered drops.
    const std::vector<Row> rows = distinctRows(items);
    isIncomplete = hasReadIssues;
    for (const Row& root : uncovered(rows)) {
        const DataDirItem& item = *root.item;
        // An account with split members covers nothing, so plain rows inside it are counted
        // separately. If the account is 100 bytes with a moved member of 60 and a plain row of 30
        // inside, adding 100 would count the 30 twice; this case adds 60 and leaves the 30 to its
        // own row.
        bool pendingAccount = item.status == DataDirStatus::pendingCompletion && !item.weChatSplitMembers.empty();
        if (pendingAccount) {
            bool plainInside = false;
            for (const Row& row : rows)
                if (data_dir_measurement_roots::isPlainRow(*row.item) &&
                    data_dir_measurement_roots::isStrictlyInside(row.path, root.path)) {
                    plainInside = true;
                    break;
                }
            bool membersMeasured = true;
            // One member without a size turns the special case off, and the account is then added
            // whole like any other row.
            for (const DataDirItem& member : item.weChatSplitMembers) membersMeasured = membersMeasured && member.size;
            pendingAccount = plainInside && membersMeasured;
        }
        if (pendingAccount) {
            // The account's own size also holds its local database, which the
            // plain rows inside it count already: only the moved members add.
            for (const DataDirItem& member : item.weChatSplitMembers) {
                if (!isMigratedItem(member)) continue;
                addBytes(migratedBytes, member.sizeBytes);
                hasMigratedItems = true;
            }
        } else if (isMigratedItem(item)) {
            addBytes(migratedBytes, item.sizeBytes);
            hasMigratedItems = true;
        } else {
            addBytes(localBytes, item.sizeBytes);
        }
        // Both flags come from the roots only; a dropped row without a size does not mark the
        // total as unfinished.
        if (item.sizeIsIncomplete) isIncomplete = true;
        if (!item.size) isCalculating = true;
    }
    totalBytes = localBytes;
    addBytes(totalBytes, migratedBytes);
}

std::string DataDirDisplaySizeSummary::sizeText() const {
    std::string text = LocalizedByteCountFormatter::string(totalBytes, byte_units::all);
    if (isIncomplete) text += localized("（统计不完整）");
    else if (isCalculating) text += localized("（统计中）");
    return text;
}

std::vector<const DataDirItem*> DataDirSpaceSummary::outermost(const std::vector<const DataDirItem*>& rows) {
    std::vector<Row> distinct;
    std::set<std::string> seen;
    for (const DataDirItem* item : rows) {
        std::string path = journal_path::standardized(item->path);
        if (seen.insert(path).second) distinct.push_back({item, std::move(path)});
    }
    std::vector<const DataDirItem*> out;
    // Unlike covers, this compares paths alone; link and status no longer matter because the
    // constructor has already filtered the candidates.
    for (const Row& b : distinct) {
        bool inside = false;
        for (const Row& a : distinct)
            if (data_dir_measurement_roots::isStrictlyInside(b.path, a.path)) {
                inside = true;
                break;
            }
        if (!inside) out.push_back(b.item);
    }
    return out;
}

DataDirSpaceSummary::DataDirSpaceSummary(const std::vector<DataDirItem>& items, const std::vector<DataDirItem>& allItems,
                                         bool hasReadIssues, bool hasIdentityIssue) {
    std::vector<std::string> blockers;
    // Taken from all rows, so a folder that is not listed still blocks the listed ones below it. A
    // blocker acts downward only: with /a linked, /a/b is left out, while a linked /a/b does not
    // stop /a.
    for (const DataDirItem& item : allItems)
        if (item.status != DataDirStatus::local) blockers.push_back(journal_path::standardized(item.path));
    std::vector<const DataDirItem*> candidates;
    for (const DataDirItem& item : items) {
        if (item.status != DataDirStatus::local || !item.isMigratable) continue;
        const std::string path = journal_path::standardized(item.path);
        bool blocked = false;
        for (const std::string& blocker : blockers)
            if (data_dir_measurement_roots::isStrictlyInside(path, blocker)) {
                blocked = true;
                break;
            }
        if (!blocked) candidates.push_back(&item);
    }
    isIncomplete = hasReadIssues || hasIdentityIssue;
    for (const DataDirItem* root : outermost(candidates)) {
        // A sum that would wrap stays at the extreme.
        if (__builtin_add_overflow(releasableBytes, root->sizeBytes, &releasableBytes))
            releasableBytes = root->sizeBytes > 0 ? INT64_MAX : INT64_MIN;
        if (!root->size) isCalculating = true;
        if (root->sizeIsIncomplete) isIncomplete = true;
    }
}

}  // namespace moorwick
