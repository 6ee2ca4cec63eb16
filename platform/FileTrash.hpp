#pragma once
// Moving an item to the user's Trash (~/.Trash), where it can be restored.
#include <string>

namespace moorwick {

// Throws moorwick::Error when the item cannot be moved there (for instance
// when it lies on another volume).
void moveItemToTrash(const std::string& path);

}  // namespace moorwick
