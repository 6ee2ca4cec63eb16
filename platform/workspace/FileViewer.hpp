#pragma once
// Showing items in the desktop's file browser.
#include <string>
#include <vector>

namespace moorwick {

// Opens a file browser window on the folder of the first item. Returns false
// when no file browser can be started (no desktop session).
bool revealInFileViewer(const std::vector<std::string>& paths);

}  // namespace moorwick
