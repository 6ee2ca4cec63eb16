/*
 * Keeps the rules by which the folder outline opens, closes, selects and reveals. setInputs stores
 * what the screen supplies and adjusts the collapse sets and the selection; queries then flatten
 * the stored groups anew through DataDirTree::rows, passing the collapse set for what is shown and
 * an empty set for the whole tree. State is keyed by item id, not by row position, so it outlives
 * a rebuilt list. A reveal takes two steps: setInputs or appeared stores the request, and a later
 * revealPending consumes it against the inputs held at that moment.
 */
#include "ui/data-browser/AppDataDirectoryBrowserModel.hpp"

#include "core/l10n/Localization.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"

#include <algorithm>

namespace moorwick {

namespace {

// Runs a raw path through the same id() that items use, so that the result can be compared with an
// item's id.
std::string standardizedPath(const std::string& path) {
    DataDirItem probe;
    probe.path = path;
    return probe.id();
}

}  // namespace

void AppDataDirectoryBrowserModel::setInputs(Inputs inputs) {
    // These comparisons need the old inputs and so come before the move. Just the switch from off
    // to on counts: a folder closed by the user while the filter stays on is not reopened by the
    // next refresh.
    const bool filteringStarted = inputs.isFiltering && !inputs_.isFiltering;
    const bool lockedStructureShown = inputs.showLockedStructure && !inputs_.showLockedStructure;
    const bool matchesChanged = inputs.matchingItemIDs != inputs_.matchingItemIDs;
    inputs_ = std::move(inputs);
    if (filteringStarted || lockedStructureShown) expandAll();
    // The lookup runs against the new groups, since inputs_ has already been replaced.
    if (matchesChanged && !selectedItem()) selectedItemID.reset();
    const std::optional<std::string> revealID =
        inputs_.revealRequest ? std::optional<std::string>(inputs_.revealRequest->id) : std::nullopt;
    // Ids are compared, not whole requests, so passing the same request again does not reveal it
    // twice. A change to no request counts too: it drops a pending reveal, and the sequence "a",
    // none, "a" makes "a" pending a second time.
    if (revealID != lastRevealID_) {
        lastRevealID_ = revealID;
        pendingReveal_ = inputs_.revealRequest;
        ++revealGeneration_;
    }
}

std::vector<DataDirTree::Row> AppDataDirectoryBrowserModel::allRows() const {
    std::vector<DataDirTree::Row> all;
    for (const auto& group : inputs_.groups) {
        auto rows = DataDirTree::rows(group.items, {});
        all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
}

std::vector<DataDirTree::Row> AppDataDirectoryBrowserModel::rows(const DataDirGroup& group) const {
    // The closed folders inside a closed group stay in collapsedDirectoryIDs and apply again once
    // the group is opened.
    if (collapsedGroups.count(group.type)) return {};
    return DataDirTree::rows(group.items, collapsedDirectoryIDs);
}

std::vector<DataDirTree::Row> AppDataDirectoryBrowserModel::visibleRows() const {
    std::vector<DataDirTree::Row> visible;
    for (const auto& group : inputs_.groups) {
        auto shown = rows(group);
        visible.insert(visible.end(), shown.begin(), shown.end());
    }
    return visible;
}

std::optional<DataDirItem> AppDataDirectoryBrowserModel::selectedItem() const {
    if (!selectedItemID) return std::nullopt;
    for (const auto& row : allRows())
        if (row.id() == *selectedItemID) return row.item;
    return std::nullopt;
}

bool AppDataDirectoryBrowserModel::isFullyExpanded() const {
    for (const auto& group : inputs_.groups)
        if (collapsedGroups.count(group.type)) return false;
    // Ids left in the set for folders that are no longer listed, or have no children now, do not
    // count as collapsed here.
    for (const auto& row : allRows())
        if (!row.item.children.empty() && collapsedDirectoryIDs.count(row.id())) return false;
    return true;
}

int AppDataDirectoryBrowserModel::matchCount(const DataDirGroup& group) const {
    const auto rows = DataDirTree::rows(group.items, {});
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [this](const DataDirTree::Row& row) {
        return inputs_.matchingItemIDs.count(row.id()) != 0;
    }));
}

void AppDataDirectoryBrowserModel::toggleDirectory(const DataDirItem& item) {
    const std::string id = item.id();
    // erase returns the number of ids removed, so a closed folder is opened by this line and the
    // rest handles closing.
    if (collapsedDirectoryIDs.erase(id)) return;
    collapsedDirectoryIDs.insert(id);
    // The added slash limits the match to real descendants. Closing "/a/b" compares the first five
    // characters with "/a/b/": "/a/b/c" matches, while "/a/bc" and "/a/b" itself do not. This
    // relies on a child's id starting with its parent's id and a slash.
    if (selectedItemID && selectedItemID->compare(0, id.size() + 1, id + "/") == 0) selectedItemID = id;
}

void AppDataDirectoryBrowserModel::toggleGroup(DataDirType type) {
    if (collapsedGroups.erase(type)) return;
    collapsedGroups.insert(type);
    if (!selectedItemID) return;
    for (const auto& group : inputs_.groups) {
        if (group.type != type) continue;
        // The empty set makes the search reach folders inside closed folders too. A group has no
        // row id that could take over the selection, so it is cleared.
        for (const auto& row : DataDirTree::rows(group.items, {}))
            if (row.id() == *selectedItemID) {
                selectedItemID.reset();
                return;
            }
    }
}

void AppDataDirectoryBrowserModel::expandAll() {
    collapsedGroups.clear();
    collapsedDirectoryIDs.clear();
}

void AppDataDirectoryBrowserModel::collapseAll() {
    // Both sets are emptied before they are filled, which drops ids of groups and folders that are
    // no longer listed.
    collapsedGroups.clear();
    for (const auto& group : inputs_.groups) collapsedGroups.insert(group.type);
    collapsedDirectoryIDs.clear();
    for (const auto& row : allRows())
        if (!row.item.children.empty()) collapsedDirectoryIDs.insert(row.id());
    selectedItemID.reset();
}

bool AppDataDirectoryBrowserModel::moveSelection(Move move) {
    const auto visible = visibleRows();
    if (visible.empty()) return false;
    auto current = selectedItemID ? std::find_if(visible.begin(), visible.end(),
                                                 [&](const DataDirTree::Row& r) { return r.id() == *selectedItemID; })
                                  : visible.end();
    // With no selection, or one hidden in a closed folder or group, whichever arrow was pressed
    // selects the first visible row.
    if (current == visible.end()) {
        selectedItemID = visible.front().id();
        return true;
    }
    const DataDirTree::Row& row = *current;
    const bool hasChildren = !row.item.children.empty();
    const bool isClosed = collapsedDirectoryIDs.count(row.id()) != 0;
    switch (move) {
        case Move::up:
            if (current == visible.begin()) return false;
            selectedItemID = std::prev(current)->id();
            return true;
        case Move::down:
            if (std::next(current) == visible.end()) return false;
            selectedItemID = std::next(current)->id();
            return true;
        case Move::left:
            // Left first closes an open folder and keeps it selected; the next press goes to the
            // parent. A row without a parent reports that nothing changed.
            if (hasChildren && !isClosed) {
                toggleDirectory(row.item);
                return true;
            }
            if (!row.parentID) return false;
            selectedItemID = row.parentID;
            return true;
        case Move::right:
            // Right works in two presses as well: the first opens the folder, the second enters
            // its first child, which is visible by then.
            if (isClosed) {
                toggleDirectory(row.item);
                return true;
            }
            if (!hasChildren) return false;
            selectedItemID = row.item.children.front().id();
            return true;
    }
    return false;
}

std::optional<std::string> AppDataDirectoryBrowserModel::revealPending() {
    // Counted before the early returns, so a call that finds nothing to reveal still outdates a
    // scroll that is waiting.
    ++revealGeneration_;
    auto request = std::move(pendingReveal_);
    // A moved-from optional still counts as holding a value, hence the reset. The request is gone
    // before the plan is made, so one whose folders are not listed is dropped rather than tried
    // again.
    pendingReveal_.reset();
    if (!request) return std::nullopt;
    std::vector<DataDirItem> items;
    for (const auto& group : inputs_.groups) items.insert(items.end(), group.items.begin(), group.items.end());
    const auto plan = DataDirTree::revealPlan(items, request->itemIDs);
    if (!plan) return std::nullopt;
    // The plan just removes entries from the collapse sets; folders it does not name stay as the
    // user left them.
    for (DataDirType type : plan->expandedTypes) collapsedGroups.erase(type);
    for (const auto& id : plan->expandedIDs) collapsedDirectoryIDs.erase(id);
    selectedItemID = plan->targetID;
    return plan->targetID;
}

void AppDataDirectoryBrowserModel::appeared() {
    // Skips the id comparison in setInputs, so a request that was already revealed becomes pending
    // again.
    pendingReveal_ = inputs_.revealRequest;
    ++revealGeneration_;
}

std::optional<std::string> AppDataDirectoryBrowserModel::copyText() const {
    const auto item = selectedItem();
    if (!item) return std::nullopt;
    return item->path;
}

std::string AppDataDirectoryBrowserModel::revealTarget(const DataDirItem& item) {
    return item.linkedDestination ? *item.linkedDestination : item.path;
}

// The item's own path comes first, then split members, the link target, two notes and the lock
// line. The first path and both notes are added unconditionally, so the result has at least three
// lines.
std::vector<InformationDetailLine> informationDetails(const DataDirItem& item) {
    using Kind = InformationDetailLine::Kind;
    std::vector<InformationDetailLine> lines{{Kind::path, localized("本地路径"), item.path}};
    for (const auto& member : item.weChatSplitMembers)
        lines.push_back({Kind::path, PartialWeChatMigrationPolicy::displayMemberLabel(member.path), member.path});
    // Both sides are in id form, so a destination that differs from the item's path in spelling
    // alone does not get a line of its own.
    if (item.linkedDestination && standardizedPath(*item.linkedDestination) != item.id())
        lines.push_back({Kind::path, localized("链接目标"), *item.linkedDestination});
    lines.push_back({Kind::note, {}, item.sizeScopeExplanation()});
    lines.push_back({Kind::note, {}, item.description});
    if (item.isMigrationUnsupported())
        lines.push_back({Kind::lock, {},
                         item.nonMigratableReason ? localized(*item.nonMigratableReason) : localized("此目录不支持迁移")});
    return lines;
}

}  // namespace moorwick
