#pragma once
// Removing an object and, for a folder, everything in it, through open folder
// descriptors: links inside are removed as links, never followed, and a folder
// swapped for a link while the removal runs ends it instead of leading it out
// of the tree. It passes no checkpoint: a rollback that removes what it made
// must finish whatever the job does.
#include <string>

namespace moorwick::tree_removal {

// Nothing at `path` is no failure, nor is an object that goes while the
// removal runs. Throws the first failure (a posix error with the path of the
// object that could not be removed); what was removed before it stays removed.
void remove(const std::string& path);

}  // namespace moorwick::tree_removal
