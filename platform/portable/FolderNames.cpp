#include "platform/portable/FolderNames.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace moorwick::folder_names {
namespace {

// Reads the stream to its end and closes it.
std::optional<std::vector<std::string>> readAll(DIR* dir) {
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

}  // namespace

std::optional<std::vector<std::string>> list(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    return readAll(dir);
}

std::optional<std::vector<std::string>> listOf(int folder) {
    // A duplicate shares the position of the caller's descriptor: the stream
    // starts over, and closing it leaves the caller's descriptor open.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int openError = errno;
        ::close(copy);
        errno = openError;
        return std::nullopt;
    }
    ::rewinddir(dir);
    return readAll(dir);
}

}  // namespace moorwick::folder_names
