/*
 * Translates between the kernel's inode flag word and the program's own flag bits, by descriptor
 * or by path. The path functions open the object without following links and then use the
 * descriptor functions. Where an ordinary user is refused a change of the immutable flag, the
 * sandbox's root service is asked instead. Results are 0, or -1 with the reason in errno.
 */
#include "platform/metadata/FileFlags.hpp"

#include "platform/metadata/NodeStatus.hpp"

#include "platform/portable/Error.hpp"
#include "platform/metadata/linux/SandboxRootService.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The flags given are the whole wanted state for immutable and append: a bit left out is cleared.
// Other kernel bits keep their value, and other requested flags are ignored.
int set(int fd, uint32_t flags) {
    int raw = 0;
    const bool wantImmutable = flags & (userImmutable | systemImmutable);
    const bool wantAppend = flags & (userAppend | systemAppend);
    if (::ioctl(fd, FS_IOC_GETFLAGS, &raw) != 0) {
        if (errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS) {
            // Without a flag word, asking for no lock is already fulfilled; asking for one fails
            // with ENOTSUP.
            if (!wantImmutable && !wantAppend) return 0;
            errno = ENOTSUP;
        }
        return -1;
    }
    int next = raw & ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    if (wantImmutable) next |= FS_IMMUTABLE_FL;
    if (wantAppend) next |= FS_APPEND_FL;
    // Skipping the write lets a caller without privilege pass flags that are already in place.
    if (next == raw) return 0;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &next);
}

namespace {

// Opens the object itself for its flags; -1 with errno, or -2 for a link.
int openNoFollow(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) return -2;
    // Devices and FIFOs are never opened for their flags: opening one may act.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -2;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // The path became a link after lstat, so it gets the same answer as one found earlier.
    if (fd < 0 && errno == ELOOP) return -2;
    return fd;
}

}  // namespace

int getAt(const std::string& path, uint32_t& flags) {
    flags = 0;
    UniqueFd fd(openNoFollow(path));
    if (fd.fd == -2) {
        // The marker -2 is no descriptor, so the holder is put back to -1 before it is destroyed.
        fd.fd = -1;
        return 0;
    }
    if (fd.fd < 0) return -1;
    return get(fd.fd, flags);
}

int immutableAt(const std::string& path, const NodeStatus& status, bool& immutable) {
    immutable = false;
    if (!S_ISREG(status.mode) && !S_ISDIR(status.mode)) return 0;
    // A status that carried the attribute saves opening the file; otherwise the flag word is read.
    if (status.reportsImmutable) {
        immutable = isImmutable(status.flags);
        return 0;
    }
    uint32_t flags = 0;
    if (getAt(path, flags) != 0) return -1;
    immutable = isImmutable(flags);
    return 0;
}

int setOwnerImmutable(const std::string& path, bool immutable) {
    UniqueFd fd(openNoFollow(path));
    if (fd.fd == -2) {
        fd.fd = -1;
        return 0;
    }
    if (fd.fd < 0) return -1;
    uint32_t current = 0;
    if (get(fd.fd, current) != 0) return -1;
    if (isImmutable(current) == immutable) return 0;
    // Clearing must drop both bits: get() reports the kernel's flag as systemImmutable, and set()
    // would keep the lock if either bit remained.
    uint32_t wanted = immutable ? (current | userImmutable) : (current & ~(userImmutable | systemImmutable));
    if (set(fd.fd, wanted) == 0) return 0;
    if (errno != EPERM || ::geteuid() == 0 || !sandbox_root_service::socketPath()) return -1;
    try {
        auto answer = sandbox_root_service::call({{"verb", "set-file-flags"}, {"path", path}, {"immutable", immutable}});
        if (answer.ok) return 0;
        errno = answer.code == "not-found" ? ENOENT : answer.code == "not-supported" ? ENOTSUP : EPERM;
    } catch (const Error& e) {
        // Only codes of the POSIX domain are errno values; an error of another domain becomes EIO.
        errno = e.domain() == error_domain::posix ? e.code() : EIO;
    }
    return -1;
}

int setWithOwnerLock(int fd, const std::string& path, uint32_t flags) {
    if (set(fd, flags) == 0) return 0;
    if (errno != EPERM) return -1;
    uint32_t current = 0;
    if (get(fd, current) != 0) return -1;
    const uint32_t appendBits = userAppend | systemAppend;
    const bool wantImmutable = isImmutable(flags);
    // The service changes only the immutable flag, so a request that also alters append is refused
    // before anything happens. Comparing as bool makes userAppend equal to the systemAppend that
    // get() reports.
    if (static_cast<bool>(flags & appendBits) != static_cast<bool>(current & appendBits)) {
        errno = EPERM;
        return -1;
    }
    // The service is asked by path: only while the path names this very object.
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0) return -1;
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        errno = EPERM;
        return -1;
    }
    if (setOwnerImmutable(path, wantImmutable) != 0) return -1;
    // setOwnerImmutable also returns 0 for a link it skipped, so the open object itself is read
    // again to confirm the change.
    uint32_t now = 0;
    if (get(fd, now) != 0) return -1;
    if (isImmutable(now) != wantImmutable) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

}  // namespace moorwick::file_flags
