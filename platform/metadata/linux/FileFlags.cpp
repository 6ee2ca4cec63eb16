#include "platform/metadata/FileFlags.hpp"

#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace moorwick::file_flags {

int get(int fd, uint32_t& flags) {
    flags = 0;
    int raw = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &raw) != 0) {
        // File systems without inode flags (tmpfs, fuse) have none to report.
        if (errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS) return 0;
        return -1;
    }
    // The kernel has one flag for each; only root can set them, so they are
    // reported as the system flags, which also stop the owner.
    if (raw & FS_IMMUTABLE_FL) flags |= systemImmutable;
    if (raw & FS_APPEND_FL) flags |= systemAppend;
    if (raw & FS_COMPR_FL) flags |= compressed;
    return 0;
}

int set(int fd, uint32_t flags) {
    int raw = 0;
    const bool wantImmutable = flags & (userImmutable | systemImmutable);
    const bool wantAppend = flags & (userAppend | systemAppend);
    if (::ioctl(fd, FS_IOC_GETFLAGS, &raw) != 0) {
        if (errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS) {
            if (!wantImmutable && !wantAppend) return 0;
            errno = ENOTSUP;
        }
        return -1;
    }
    int next = raw & ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    if (wantImmutable) next |= FS_IMMUTABLE_FL;
    if (wantAppend) next |= FS_APPEND_FL;
    if (next == raw) return 0;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &next);
}

}  // namespace moorwick::file_flags
