#pragma once
// Best-effort removal of the program's own scratch folders. Links found inside
// are removed as links, never followed, so a link planted in a scratch folder
// cannot make the cleanup delete anything outside it.

#include <string>

namespace moorwick::work_folder {

// Removes everything inside the open directory, depth first. Whatever cannot
// be removed stays; the caller decides whether that matters.
void removeContents(int directoryFD);

// Removes the folder and everything in it; nothing when the path is not a
// folder (a link to one included).
void remove(const std::string& path);

}  // namespace moorwick::work_folder
