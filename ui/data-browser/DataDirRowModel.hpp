#pragma once
// What the classic row of one data folder shows (the tool-folder tab's
// cards): indentation guides, the type icon in the priority's colour, name,
// priority badge and the sandbox shield, the path with the home folder
// written "~", the explanation line, the size, the badges, and the card's
// fill, shadow and border for the selection and the pointer.
#include "data/model/DataDirItem.hpp"
#include "ui/data-browser/NamedColor.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct DataDirRowModel {
    static constexpr double guideWidth = 17;  // one slot per level

    DataDirItem item;
    bool isSelected = false;
    int level = 0;
    std::optional<std::string> activeStatus;
    bool isHovered = false;
    std::string homeDirectory;  // the user's home when empty

    std::string priorityColor() const;
    std::string typeSymbol() const;
    // Every occurrence of the home folder's path written "~".
    // The folder's name and place as the row shows them: one line each.
    std::string displayName() const;
    std::string displayPath() const;

    struct Explanation {
        std::string text;
        NamedColor color;
        std::optional<std::string> tooltip;
    };
    Explanation explanation() const;

    struct Size {
        std::string text;
        double pointSize;
        bool medium;
        NamedColor color;
    };
    Size size() const;

    // Left to right: the pause badge (without a running task), then the status.
    std::vector<std::string> badges() const;
    static std::string shieldHelp();

    NamedColor cardFill() const;  // "control" stands for the control background
    bool showsHoverShadow() const { return isHovered && !isSelected; }
    bool showsHoverBorder() const { return isHovered && !isSelected; }
};

}  // namespace moorwick
