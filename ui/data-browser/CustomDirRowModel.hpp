#pragma once
// What one side of a custom folder pair shows in the custom folder screen:
// the folder name (always the local folder's), the path of this side, the
// status badge (a running task's status instead of the side's own), the
// size, and the menu of further actions, which depends on the side, its
// status and the callbacks the screen supplies.
#include "data/custom/CustomDirEntry.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct CustomDirRowModel {
    CustomDirEntry entry;
    bool isSelected = false;
    bool hasMount = false;
    bool hasUnmount = false;
    bool hasRestore = false;
    bool hasViewTask = false;
    std::optional<std::string> activeStatus;

    bool isExternal() const { return entry.kind == CustomDirEntryKind::external; }
    std::string folderName() const;
    std::string badgeStatus() const { return activeStatus ? *activeStatus : entry.status; }
    std::string sizeText() const;
    bool showsDeleteLinkButton() const;

    struct MenuEntry {
        enum class Action { reveal, viewTask, unmount, restore, mount, deleteLink, remove };
        Action action;
        std::string title;  // translated
        bool separatorBefore = false;
        bool enabled = true;
        bool operator==(const MenuEntry&) const = default;
    };
    std::vector<MenuEntry> menuItems() const;

    // The badge's named colour for a status key (unknown keys: secondary).
    static std::string badgeColor(const std::string& status);
};

}  // namespace moorwick
