#include "platform/portable/FolderNames.hpp"

#include <dirent.h>

#include <cerrno>

namespace moorwick::folder_names {

std::optional<std::vector<std::string>> list(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        errno = readError;
        return std::nullopt;
    }
    return names;
}

}  // namespace moorwick::folder_names
