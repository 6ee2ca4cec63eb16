#include "platform/metadata/DescriptorMetadata.hpp"

#include "platform/metadata/linux/AclHandle.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace moorwick::descriptor_metadata {
namespace {

constexpr uint32_t kNoDump = 0x1;       // UF_NODUMP
constexpr uint32_t kHidden = 0x8000;    // UF_HIDDEN
using acl_support::Acl;
using acl_support::split;

// The path through which a path-only ACL call reaches the object of `fd`.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool unsupportedFlags(int e) { return e == ENOTTY || e == ENOTSUP || e == EINVAL || e == ENOSYS; }

}  // namespace

bool isSymbolicLink(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
}

int setOwner(int fd, uid_t uid, gid_t gid) { return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW); }

int setModificationTime(int fd, const timespec& modification) {
    // The access time is given as it stands rather than left out: a FUSE
    // volume (the exFAT driver) drops the whole change when it is omitted.
    struct stat st {};
    const timespec access = ::fstat(fd, &st) == 0 ? st.st_atim : timespec{0, UTIME_OMIT};
    return setModificationTime(fd, modification, access);
}

int setModificationTime(int fd, const timespec& modification, const timespec& access) {
    const timespec times[2] = {access, modification};
    if (::futimens(fd, times) == 0) return 0;
    if (errno != EBADF) return -1;
    // A descriptor opened as a path only (a link) is refused by futimens;
    // named with an empty path it stands for the object itself.
    return ::utimensat(fd, "", times, AT_EMPTY_PATH);
}

int setRecordedFlags(int fd, uint32_t flags) {
    if (flags & ~(kNoDump | kHidden)) {
        errno = EINVAL;
        return -1;
    }
    if (flags & kHidden) {
        errno = ENOTSUP;
        return -1;
    }
    int raw = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &raw) != 0) {
        // Objects without inode flags (links, pipes, tmpfs, FUSE) hold none:
        // nothing to clear, and nothing can be set.
        const bool none = unsupportedFlags(errno) || (errno == EBADF && isSymbolicLink(fd));
        if (none && flags == 0) return 0;
        if (none) errno = ENOTSUP;
        return -1;
    }
    int wanted = (flags & kNoDump) ? (raw | FS_NODUMP_FL) : (raw & ~FS_NODUMP_FL);
    if (wanted == raw) return 0;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &wanted);
}

int writeAcl(int fd, const std::optional<std::string>& text) {
    if (!text) {
        // Most objects carry no ACL at all; then there is nothing to remove,
        // and writing one equal to the mode would only cost a journal entry.
        // (Only folders hold a default ACL; asking a file answers none.)
        // One listing answers for both the access and the default ACL; when
        // it cannot be read, the removal below goes ahead.
        xattr::Listing listing;
        if (xattr::flistWithAcl(fd, listing) == 0 && !listing.hasAcl) return 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        if (!text) return 0;  // a link never has one
        errno = ENOTSUP;
        return -1;
    }
    std::string accessText, defaultText;
    if (text) split(*text, accessText, defaultText);
    const std::string path = procPath(fd);
    Acl access;
    access.value = accessText.empty() ? acl_from_mode(st.st_mode) : acl_from_text(accessText.c_str());
    if (!access.value) {
        if (errno == 0) errno = EINVAL;
        return -1;
    }
    if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.value) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        if (defaultText.empty()) return 0;
        errno = EINVAL;
        return -1;
    }
    if (defaultText.empty()) {
        if (acl_delete_def_file(path.c_str()) == 0) return 0;
        return -1;
    }
    Acl def;
    def.value = acl_from_text(defaultText.c_str());
    if (!def.value) {
        if (errno == 0) errno = EINVAL;
        return -1;
    }
    return acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, def.value);
}

}  // namespace moorwick::descriptor_metadata
