#pragma once
// The presentation state of the data folder browser and its rules: which
// folders and groups are collapsed, which folder is selected, how the arrow
// keys move the selection, what a reveal request opens and selects, and
// how the inputs' changes act on the state. The folders, the search
// matches and the filter state come from the data screen each time it
// builds the browser; every list here is computed anew from them. No
// widgets: the browser view draws this and forwards the user's input.
#include "data/outline/DataDirTree.hpp"
#include "ui/data-browser/DataDirGroup.hpp"
#include "ui/data-browser/InformationPanelHeight.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class AppDataDirectoryBrowserModel {
public:
    enum class Move { up, down, left, right };

    struct Inputs {
        std::vector<DataDirGroup> groups;
        std::set<std::string> matchingItemIDs;
        bool isFiltering = false;
        bool showLockedStructure = false;
        std::optional<DataDirTree::RevealRequest> revealRequest;
    };

    const Inputs& inputs() const { return inputs_; }
    // New inputs, with their reactions: a filter or the locked structure
    // switched on opens everything; a selection that names no folder any
    // more is cleared; a reveal request with a new id becomes pending.
    void setInputs(Inputs inputs);

    std::optional<std::string> selectedItemID;
    std::set<std::string> collapsedDirectoryIDs;
    std::set<DataDirType> collapsedGroups;
    InformationPanelHeight panelHeight;

    // Every folder of every group, as if nothing were collapsed.
    std::vector<DataDirTree::Row> allRows() const;
    // The folder rows the outline shows, top to bottom across the open groups.
    std::vector<DataDirTree::Row> visibleRows() const;
    // The rows of one group as the outline shows it (none while it is collapsed).
    std::vector<DataDirTree::Row> rows(const DataDirGroup& group) const;
    // The selected folder, also inside a collapsed folder or group.
    std::optional<DataDirItem> selectedItem() const;
    bool isFullyExpanded() const;
    // The group's folders at every depth that match the search.
    int matchCount(const DataDirGroup& group) const;
    bool isContext(const DataDirTree::Row& row) const { return !inputs_.matchingItemIDs.count(row.id()); }

    void select(std::optional<std::string> id) { selectedItemID = std::move(id); }
    // Opens or closes a folder; closing it moves a selection inside it onto it.
    void toggleDirectory(const DataDirItem& item);
    // Opens or closes a group; closing it clears a selection inside it.
    void toggleGroup(DataDirType type);
    void expandAll();
    void collapseAll();
    // One arrow key; true when the selection or the outline changed.
    bool moveSelection(Move move);

    // The request waiting to be revealed (set by a new id, and at first showing).
    const std::optional<DataDirTree::RevealRequest>& pendingReveal() const { return pendingReveal_; }
    // Opens the groups and folders the pending request needs, selects its
    // first folder in outline order and answers it (the row to centre);
    // none when nothing was pending or none of its folders is listed.
    // Each call starts a new generation: a scroll still waiting for an
    // older one must not happen.
    std::optional<std::string> revealPending();
    uint64_t revealGeneration() const { return revealGeneration_; }
    // The view shows the browser again: the current request is run once more.
    void appeared();

    // What the copy command and "复制路径" put on the clipboard: the path as stored.
    std::optional<std::string> copyText() const;
    // Where "在 Finder 中显示" points: the data's place for a linked or mounted folder.
    static std::string revealTarget(const DataDirItem& item);

private:
    Inputs inputs_;
    std::optional<DataDirTree::RevealRequest> pendingReveal_;
    std::optional<std::string> lastRevealID_;
    uint64_t revealGeneration_ = 0;
};

// The lines the expanded information panel shows for a folder.
struct InformationDetailLine {
    enum class Kind { path, note, lock };
    Kind kind = Kind::note;
    std::string label;  // path lines: translated, or a member's label as it is
    std::string text;   // the path, or the note
    bool operator==(const InformationDetailLine&) const = default;
};
std::vector<InformationDetailLine> informationDetails(const DataDirItem& item);

}  // namespace moorwick
