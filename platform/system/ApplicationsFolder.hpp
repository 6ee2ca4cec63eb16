#pragma once
// Whether the program's bundle lies where privacy grants and agents can rely
// on it: in /Applications or in the home folder's own Applications folder.
#include <string>

namespace moorwick::applications_folder {

// The standardized bundle path begins with "/Applications/" or with the
// standardized home folder's "Applications" folder and a slash. The caller
// resolves symbolic links in both paths first.
bool contains(const std::string& bundlePath, const std::string& homeDirectory);

}  // namespace moorwick::applications_folder
