#pragma once
// What one line of the data folder outline shows, from its outline row and
// the browser's state: the indentation and disclosure control, the folder
// name with a lock (or retained-copy) mark when the folder can be neither
// moved nor restored, the short context path, the size with what it covers,
// the status badge (a running task's status instead of the folder's own)
// and the automatic-mount pause badge. The row draws no selection of its
// own; when the selection is emphasized (selected, focused, key window) its
// texts and symbols turn white.
#include "data/outline/DataDirTree.hpp"
#include "ui/data-browser/NamedColor.hpp"

#include <optional>
#include <string>

namespace moorwick {

struct AppDataDirectoryRowModel {
    static constexpr double indentPerLevel = 18;
    static constexpr double statusColumnWidth = 136;
    static constexpr double actionsColumnWidth = 168;
    static constexpr double minimumHeight = 46;

    DataDirTree::Row row;
    bool isExpanded = true;
    bool isContext = false;
    bool isSelected = false;
    bool isOutlineFocused = false;
    bool isKeyWindow = true;
    std::optional<std::string> activeStatus;
    // Where "~" stands for in the context path (the user's home when empty).
    std::string homeDirectory;

    bool isEmphasized() const { return isSelected && isOutlineFocused && isKeyWindow; }
    double indentation() const { return row.level * indentPerLevel; }

    bool hasDisclosure() const { return !row.item.children.empty(); }
    // "折叠目录" while expanded, "展开目录" otherwise (translated).
    std::string disclosureHelp() const;

    // The last component of the folder's path (not the item's name).
    std::string name() const;
    NamedColor nameColor() const;
    // White at 0.85 when emphasized, else the secondary colour.
    NamedColor secondaryColor() const;
    double iconOpacity() const { return isContext ? 0.55 : 1; }

    struct Mark {
        std::string symbol;
        std::string tooltip;
    };
    // Only for a folder that can be neither moved nor restored.
    std::optional<Mark> mark() const;
    std::optional<std::string> contextPath() const;

    std::string sizeText() const;
    NamedColor sizeColor() const;

    // The key the badge shows (untranslated).
    std::string badgeStatus() const;
    // The second badge "自动挂载已暂停", without a running task only.
    bool showsPauseBadge() const { return !activeStatus && row.item.autoMountPaused; }
    static std::string pauseBadgeHelp();
};

}  // namespace moorwick
