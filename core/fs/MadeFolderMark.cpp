/*
 * Makes folders, stores each one's name in an extended attribute on it, and later compares that
 * value with the name it is asked about. The path overloads open the folder and hand over to the
 * descriptor overloads, so both work on the last path component. One set of open flags refuses
 * links in all of them.
 */
#include "core/fs/MadeFolderMark.hpp"

#include "platform/files/FileSystem.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/PathComponents.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <vector>

namespace moorwick::made_folder_mark {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The two codes have different values on macOS, so both are tested.
bool keepsNoAttributes(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

UniqueFd make(int parent, const std::string& name, mode_t mode) {
    // Fails when the name is already taken, so a folder that was there before is never marked.
    if (files::mkdirat(parent, name.c_str(), mode) != 0) throw lastPosixError(name);
    UniqueFd folder(files::openat(parent, name.c_str(), kFolderFlags));
    if (folder.fd < 0) throw lastPosixError(name);
    mark(folder.fd, name);
    return folder;
}

void make(const std::string& path, mode_t mode) {
    if (files::mkdir(path.c_str(), mode) != 0) throw lastPosixError(path);
    UniqueFd folder(files::open(path.c_str(), kFolderFlags));
    if (folder.fd < 0) throw lastPosixError(path);
    mark(folder.fd, path_components::lastComponent(path));
}

bool mark(int fd, const std::string& name) {
    if (xattr::fset(fd, attributeName, name.data(), name.size()) == 0) return true;
    if (keepsNoAttributes(errno)) return false;
    throw lastPosixError(name);
}

void clear(int fd) noexcept { (void)xattr::fremove(fd, attributeName); }

void clear(const std::string& path) noexcept {
    UniqueFd folder(files::open(path.c_str(), kFolderFlags));
    if (folder.fd >= 0) clear(folder.fd);
}

Evidence of(int fd, const std::string& name) {
    // The spare byte exposes longer values: for "abc" the buffer holds 4 bytes, so "abcd" is read
    // and compares unequal, while a longer one gives ERANGE. Both count as unmarked.
    std::vector<char> value(name.size() + 1);
    const ssize_t length = xattr::fget(fd, attributeName, value.data(), value.size());
    if (length < 0) {
        if (keepsNoAttributes(errno)) return Evidence::unmarkable;
        if (errno == xattr::kNoAttribute || errno == ERANGE) return Evidence::unmarked;
        throw lastPosixError(name);
    }
    return std::string(value.data(), static_cast<size_t>(length)) == name ? Evidence::marked : Evidence::unmarked;
}

Evidence of(const std::string& path) {
    UniqueFd folder(files::open(path.c_str(), kFolderFlags));
    if (folder.fd < 0) throw lastPosixError(path);
    return of(folder.fd, path_components::lastComponent(path));
}

}  // namespace moorwick::made_folder_mark
