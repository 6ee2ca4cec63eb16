/*
 * Turns rows and size summaries into the texts and parts the data screen draws.
 * DataDirCounters::of tallies rows by status, and statsSummary joins those tallies with freshly
 * built size summaries into one line of parts, in one of two forms chosen by whether
 * displayedItems is given. The app_list_row functions phrase one application's size from an
 * optional summary: an empty optional means there is no figure yet, while a summary still
 * calculating may already hold a partial total. No state is kept between calls.
 */
#include "ui/data-directories/DataDirsStatistics.hpp"

#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/summary/DataDirSizeSummary.hpp"
#include "platform/portable/PathComponents.hpp"
#include "ui/data-directories/DataDirsListing.hpp"

#include <set>

namespace moorwick {

// The counters need not add up to the number of rows. A row with some other status raises none,
// and neither does an existing symlink that isUserDirectoryLink() accepts: it fails its own
// branch, and the one after it tests a different status.
DataDirCounters DataDirCounters::of(const std::vector<DataDirItem>& items) {
    DataDirCounters c;
    for (const auto& item : items) {
        if (item.status == DataDirStatus::linked) ++c.linked;
        else if (DataDirStatus::isMountStatus(item.status)) ++c.mounted;
        else if (item.status == DataDirStatus::needsNormalization) ++c.pendingNormalization;
        else if (item.status == DataDirStatus::existingSymlink && !item.isUserDirectoryLink()) ++c.existingSymlink;
        else if (item.status == DataDirStatus::awaitingReconnect) ++c.pendingReconnect;
    }
    return c;
}

namespace data_dirs_statistics {
namespace {

std::string count(const char* key, size_t n) { return localizedFormat(key, {std::to_string(n)}); }

StatsPart separator() {
    StatsPart p;
    p.kind = StatsPart::Kind::separator;
    p.text = "·";
    return p;
}

StatsPart text(std::string value, std::string color, bool medium = false, bool monospaced = false) {
    StatsPart p;
    p.text = std::move(value);
    p.color = std::move(color);
    p.medium = medium;
    p.monospaced = monospaced;
    return p;
}

StatsPart badge(std::string value, std::string color) {
    StatsPart p;
    p.kind = StatsPart::Kind::badge;
    p.text = std::move(value);
    p.color = std::move(color);
    p.monospaced = true;
    return p;
}

// Without navigable the part stays a badge but still carries its filter and active flag. An empty
// `active` equals no filter, so nothing is marked when no filter is in force.
StatsPart navigation(std::string value, std::string color, DataDirTree::SummaryFilter filter, bool navigable,
                     const std::optional<DataDirTree::SummaryFilter>& active) {
    StatsPart p = badge(std::move(value), std::move(color));
    if (navigable) p.kind = StatsPart::Kind::navigation;
    p.filter = filter;
    p.active = active == filter;
    return p;
}

}  // namespace

std::vector<StatsPart> statsSummary(const std::vector<DataDirItem>& items, const std::vector<DataDirItem>& allItems,
                                    const std::vector<DataDirReadIssue>& readIssues, bool hasIdentityIssue,
                                    const std::vector<DataDirItem>* displayedItems, bool navigable,
                                    const std::optional<DataDirTree::SummaryFilter>& activeFilter) {
    const bool hasReadIssues = !readIssues.empty();
    const DataDirSpaceSummary space(displayedItems ? *displayedItems : items, allItems, hasReadIssues, hasIdentityIssue);
    const DataDirDisplaySizeSummary all(allItems, hasReadIssues || hasIdentityIssue);
    // Counted from `items` in both forms, so the badges do not follow displayedItems.
    const DataDirCounters counters = DataDirCounters::of(items);
    std::vector<StatsPart> parts;
    // Puts a dot before the part it adds. The first part of a line must therefore go in with
    // parts.push_back, or the line would open with a dot.
    auto add = [&](StatsPart part) {
        parts.push_back(separator());
        parts.push_back(std::move(part));
    };
    using Filter = DataDirTree::SummaryFilter;
    if (!displayedItems) {
        parts.push_back(text(count("%lld 个目录", items.size()), "secondary", false, true));
        // At most one of the three appears: incomplete outranks calculating, and calculating
        // outranks the figure, so a number is shown only once neither doubt applies. Zero
        // releasable bytes add nothing.
        if (space.isIncomplete) {
            add(badge(localized("空间统计不完整"), "orange"));
        } else if (space.isCalculating) {
            add(text(localized("计算中..."), "secondary"));
        } else if (space.releasableBytes > 0) {
            StatsPart p = text(LocalizedByteCountFormatter::string(space.releasableBytes, byte_units::mb | byte_units::gb) +
                                   localized(" 可释放"),
                               "accent", true, true);
            p.tooltip = localized("原件仍保留，清理后才会释放空间。");
            add(std::move(p));
        }
        if (counters.linked) add(badge(count("%lld 个已链接", counters.linked), "green"));
        if (counters.mounted) add(badge(count("%lld 个挂载迁移", counters.mounted), "purple"));
        if (counters.pendingNormalization) add(badge(count("%lld 个待整理", counters.pendingNormalization), "mint"));
        if (counters.existingSymlink) add(badge(count("%lld 个现有软链", counters.existingSymlink), "teal"));
        if (counters.pendingReconnect) add(badge(count("%lld 个待接回", counters.pendingReconnect), "indigo"));
        return parts;
    }
    // Read or identity issues reach this size through `all`. An incomplete total turns orange at
    // full strength; softening is kept for the primary colour.
    StatsPart size = text(localized("应用数据：") + all.sizeText(), all.isIncomplete ? "orange" : "primary", true, true);
    size.softened = !all.isIncomplete;
    parts.push_back(std::move(size));
    add(text(count("%lld 个目录", displayedItems->size()), "secondary", false, true));
    // Compares counts, not contents: 3 displayed of 12 adds the size of those 3, while 12 of 12
    // leaves the part out because the total already covers them. The false keeps the read and
    // identity issues out of this second figure.
    if (displayedItems->size() != allItems.size()) {
        const DataDirDisplaySizeSummary shown(*displayedItems, false);
        add(text(localized("目录大小：") + shown.sizeText(), shown.isIncomplete ? "orange" : "accent", true, true));
    }
    if (counters.linked)
        add(navigation(count("%lld 个已链接", counters.linked), "green", Filter::linked, navigable, activeFilter));
    if (counters.mounted)
        add(navigation(count("%lld 个挂载迁移", counters.mounted), "purple", Filter::mounted, navigable, activeFilter));
    // This badge and the reconnect one carry no filter, so they stay plain even when navigable is
    // set.
    if (counters.pendingNormalization) add(badge(count("%lld 个待整理", counters.pendingNormalization), "mint"));
    if (counters.existingSymlink)
        add(navigation(count("%lld 个现有软链", counters.existingSymlink), "teal", Filter::existingSymlink, navigable,
                       activeFilter));
    if (counters.pendingReconnect) add(badge(count("%lld 个待接回", counters.pendingReconnect), "indigo"));
    return parts;
}

// Uses the listing's own test for a summary filter, so the ids agree with what that filter lets
// through.
std::set<std::string> revealedItemIDs(const std::vector<DataDirItem>& items, DataDirTree::SummaryFilter filter) {
    std::set<std::string> ids;
    for (const auto& item : items)
        if (data_dirs_listing::passesSummary(item, filter)) ids.insert(item.id());
    return ids;
}

std::string readWarningTooltip(const std::vector<DataDirReadIssue>& issues, const std::string& homeDirectory) {
    std::string out;
    for (const auto& issue : issues) {
        if (!out.empty()) out += "\n\n";
        out += path_components::abbreviatingHome(issue.url(), homeDirectory) + "\n" + issue.errorDescription();
    }
    return out;
}

bool anyPermissionDenied(const std::vector<DataDirReadIssue>& issues) {
    for (const auto& issue : issues)
        if (issue.isPermissionDenied()) return true;
    return false;
}

}  // namespace data_dirs_statistics

namespace app_list_row {
namespace {

std::string bytes(int64_t value) { return LocalizedByteCountFormatter::string(value); }

}  // namespace

// Nothing is returned when there is no summary and no sizing runs. While calculating, a zero total
// reads as "计算中...", but a partial total such as 300 bytes is shown at once; a finished zero is
// printed as a size.
std::optional<std::string> totalSizeText(const std::optional<AppDataRowSizeSummary>& summary, bool isSizing) {
    if (!summary) return isSizing ? std::optional(localized("计算中...")) : std::nullopt;
    const int64_t total = summary->localBytes + summary->migratedBytes;
    if (summary->isCalculating && total == 0) return localized("计算中...");
    return bytes(total);
}

// Each part is judged alone: while calculating with 0 migrated and 300 local bytes, the first
// label says "计算中..." and the second gives the 300 bytes. Without a summary both say "计算中...", and
// the zeros passed in are never printed.
std::pair<std::string, std::string> breakdownLabels(const std::optional<AppDataRowSizeSummary>& summary) {
    auto value = [&](int64_t part) {
        if (!summary || (summary->isCalculating && part < 1)) return localized("计算中...");
        return bytes(part);
    };
    return {localized("已迁移") + " " + value(summary ? summary->migratedBytes : 0),
            localized("本地") + " " + value(summary ? summary->localBytes : 0)};
}

std::string accessibilitySizeDescription(const std::optional<AppDataRowSizeSummary>& summary, bool hasMigratedData) {
    if (!summary) return "";
    const int64_t total = summary->localBytes + summary->migratedBytes;
    std::string text;
    if (hasMigratedData || summary->hasMigratedItems) {
        const auto [migrated, local] = breakdownLabels(summary);
        text = migrated + " · " + local;
    } else {
        text = summary->isCalculating && total == 0 ? localized("计算中...") : bytes(total);
    }
    // Incomplete outranks calculating, so at most one suffix follows. With a total of zero the
    // calculating suffix is left off, as the text already says "计算中...".
    if (summary->isIncomplete) text += localized("（统计不完整）");
    else if (summary->isCalculating && total > 0) text += localized("（统计中）");
    return text;
}

// Needs both moved data and something to say about it. Without a summary, the caller's
// hasMigratedData together with isSizing is enough, and breakdownLabels then fills both labels
// with "计算中...".
bool showsBreakdown(const std::optional<AppDataRowSizeSummary>& summary, bool hasMigratedData, bool isSizing) {
    return (hasMigratedData || (summary && summary->hasMigratedItems)) && (summary || isSizing);
}

}  // namespace app_list_row

}  // namespace moorwick
