#pragma once
// Moving an item to the user's Trash, where it can be restored.
#include <string>

namespace moorwick {

// Moves an item to the desktop's Trash as other Linux programs keep it and
// offer it for restoring: the home Trash ($XDG_DATA_HOME/Trash, by default
// ~/.local/share/Trash) with a "<name>.trashinfo" record of the original
// path and the time, or, for an item on another volume than the home Trash,
// that volume's ".Trash-<uid>" folder. `path` must be absolute. Returns the
// item's path inside the Trash; throws moorwick::Error when it cannot be
// moved, leaving it in place.
std::string moveItemToHomeTrash(const std::string& path);

}  // namespace moorwick
