#include "apps/relocation/ApplicationListing.hpp"

#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/PathComponents.hpp"

#include <algorithm>
#include <dirent.h>

namespace moorwick::application_listing {

std::vector<std::string> applicationNames(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throw lastPosixError(folder);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (ascii_case::lowercased(path_components::pathExtension(name)) == "app") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace moorwick::application_listing
