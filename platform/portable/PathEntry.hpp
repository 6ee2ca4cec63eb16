#pragma once
// Whether anything at all sits at a path, the path's last component taken as
// it is: a dangling link or one to a folder counts as there, since the callers
// decide about the entry itself, never about what it points at.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace moorwick::path_entry {

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether a folder is reached at the path, a link to one included.
inline bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a regular file is reached at the path, a link to one included.
inline bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a folder this process may write into is reached at the path.
inline bool isWritableFolder(const std::string& path) { return isFolder(path) && ::access(path.c_str(), W_OK) == 0; }

// Whether the entry itself is a symbolic link.
inline bool isSymbolicLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace moorwick::path_entry

// The same questions about what the path leads to, links followed.
namespace moorwick::path_target {

// Whether an object is reached at the path: a dangling link does not count.
inline bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace moorwick::path_target
