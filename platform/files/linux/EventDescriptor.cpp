#include "platform/files/EventDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace moorwick::event_descriptor {

int openDirectory(int dirfd, const char* path) {
    return ::openat(dirfd, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int changeMode(int fd, mode_t mode) {
    // A path-only descriptor cannot take fchmod; its /proc link names the very
    // object, whatever happened to its name meanwhile.
    return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

bool currentPath(int fd, std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
    if (n < 0) return false;
    path.assign(buffer, static_cast<size_t>(n));
    if (path.size() >= 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) {
        errno = ENOENT;
        return false;
    }
    return true;
}

}  // namespace moorwick::event_descriptor
