#pragma once
// The items of a row's actions menu (also its context menu), worked out from
// the row's application and which callbacks the pane gave it.
#include "apps/model/AppItem.hpp"

#include <string>
#include <vector>

namespace moorwick {

struct AppRowMenuItem {
    enum class Action {
        revealInFinder,
        viewTask,
        repairDock,
        moveOutWholeSymlink,
        repairSignature,
        resign,
        restoreSignature,
        deleteLink,
    };
    Action action;
    std::string title;  // untranslated
    bool enabled = true;
    bool destructive = false;
    bool dividerBefore = false;
    bool operator==(const AppRowMenuItem&) const = default;
};

// Which callbacks a row has; a missing one hides its item.
struct AppRowCallbacks {
    bool onResign = false;
    bool onRestoreSignature = false;
    bool onMoveOutWholeSymlink = false;
    bool onRepairDock = false;
    bool onRepairSignature = false;
    bool onViewTask = false;
};

std::vector<AppRowMenuItem> appRowMenuItems(const AppItem& app, const AppRowCallbacks& callbacks,
                                            bool showDeleteLinkButton);

// The repair button's title under the name, or none when the row shows none.
struct AppRowRepairButton {
    std::string title;
    std::string symbol;
    std::string help;
};
std::optional<AppRowRepairButton> appRowRepairButton(const AppItem& app, const AppRowCallbacks& callbacks,
                                                     bool showsStatus);

}  // namespace moorwick
