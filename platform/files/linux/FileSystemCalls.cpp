#include "platform/files/FileSystemCalls.hpp"

#include "platform/files/FileSystem.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <utility>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace moorwick::fs_calls {

namespace {

constexpr long kFuseMagic = 0x65735546;

// Whether `name` under `dir` lies on a user-space file system.
bool onFuse(int dir, const std::string& name) {
    struct statfs sfs {};
    if (dir != AT_FDCWD) return ::fstatfs(dir, &sfs) == 0 && sfs.f_type == kFuseMagic;
    const size_t slash = name.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    return ::statfs(parent.c_str(), &sfs) == 0 && sfs.f_type == kFuseMagic;
}

}  // namespace

int renameExclusive(int fromDir, const std::string& from, int toDir, const std::string& to) {
    if (files::LayerCall()->renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return -1;
    if (!onFuse(toDir, to)) {
        errno = EINVAL;
        return -1;
    }
    // A file system that takes no rename flags (a FUSE driver such as the
    // exFAT one) answers EINVAL; macOS refuses an existing target above every
    // file system. Here the target's name is claimed first with an exclusive
    // make of an empty object of the same kind, which the rename then
    // replaces: whoever made the name first keeps it (EEXIST).
    struct stat st {};
    if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    const bool folder = S_ISDIR(st.st_mode);
    if (folder) {
        if (::mkdirat(toDir, to.c_str(), 0700) != 0) return -1;
    } else {
        UniqueFd placeholder(::openat(toDir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (placeholder.fd < 0) return -1;
    }
    struct stat claimed {};
    const bool known = ::fstatat(toDir, to.c_str(), &claimed, AT_SYMLINK_NOFOLLOW) == 0;
    if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0) return 0;
    const int err = errno;
    // Only the empty object made above goes again, while the name still leads to it.
    struct stat now {};
    if (known && ::fstatat(toDir, to.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == claimed.st_dev &&
        now.st_ino == claimed.st_ino)
        ::unlinkat(toDir, to.c_str(), folder ? AT_REMOVEDIR : 0);
    errno = err;
    return -1;
}

int exchange(int firstDir, const std::string& first, int secondDir, const std::string& second) {
    return files::LayerCall()->renameat2(firstDir, first.c_str(), secondDir, second.c_str(), RENAME_EXCHANGE);
}

int cloneFileAt(int source, int dir, const std::string& name) {
    UniqueFd target(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target.fd < 0) return -1;
    if (::ioctl(target.fd, FICLONE, source) == 0) {
        // Closed here, not by its owner: the close of a clone can be the
        // first to report that its data did not reach the file.
        if (::close(std::exchange(target.fd, -1)) != 0 && errno != EINTR) return -1;
        return 0;
    }
    int err = errno;
    // The file was created a moment ago by this call and is still empty; only
    // remove it while the name still leads to it.
    struct stat created {}, named {};
    if (::fstat(target.fd, &created) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        created.st_dev == named.st_dev && created.st_ino == named.st_ino)
        ::unlinkat(dir, name.c_str(), 0);
    target = UniqueFd();
    errno = err;
    return -1;
}

int fullSync(int fd) { return files::LayerCall()->fullSync(fd); }

int punchHole(int fd, off_t offset, off_t length) {
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
}

namespace {

// The page cache's count of a file's pages (Linux 6.5 on); the system's
// headers here predate it.
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif
struct CacheRange {
    uint64_t offset;
    uint64_t length;  // 0: to the end of the file
};
struct CacheCounts {
    uint64_t cached;
    uint64_t dirty;
    uint64_t writeback;
    uint64_t evicted;
    uint64_t recentlyEvicted;
};

}  // namespace

bool holdsNoCachedPages(int fd) {
    CacheRange range{0, 0};
    CacheCounts counts{};
    if (::syscall(__NR_cachestat, fd, &range, &counts, 0) != 0) return false;
    return counts.cached == 0 && counts.dirty == 0 && counts.writeback == 0;
}

int startReadingAroundCache(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_DIRECT)) return -1;
    if (::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return -1;
    return flags;
}

void restoreStatusFlags(int fd, int flags) { (void)::fcntl(fd, F_SETFL, flags); }

int openFolderForLookups(int folder) { return files::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }

int openatKeepingAccessTime(int dirfd, const char* name, int flags) {
    const int fd = files::openat(dirfd, name, flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
    return files::openat(dirfd, name, flags);
}

namespace {

// File systems that keep every file's blocks to itself: an in-kernel copy on
// them reads and writes the data. ext2, ext3 and ext4 share one magic number.
bool keepsBlocksApart(int fd) {
    struct statfs sfs {};
    if (::fstatfs(fd, &sfs) != 0) return false;
    switch (static_cast<unsigned long>(sfs.f_type)) {
        case EXT4_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool dataRangeCopyWritesOwnBlocks(int source, int destination) {
    return keepsBlocksApart(source) && keepsBlocksApart(destination);
}

int64_t copyDataRange(int source, int destination, int64_t offset, int64_t length) {
    return files::LayerCall()->copyDataRange(source, destination, offset, length);
}

int openForReading(int fd) {
    struct stat open {};
    if (::fstat(fd, &open) != 0) return -1;
    return openForReading(fd, static_cast<uint64_t>(open.st_dev), static_cast<uint64_t>(open.st_ino));
}

int openForReading(int fd, uint64_t device, uint64_t inode) {
    // The descriptor's own link leads to the open file itself, not to a name.
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    // Reading leaves the access time alone where the owner may ask so (a
    // copy this process made, or root's): the first read of a file whose
    // access time is not after its modification would otherwise write its
    // inode again, and a copy keeps the access time its source had.
    UniqueFd reading(withDescriptorRoom([&] { return ::open(own.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NOATIME); }));
    if (reading.fd < 0 && errno == EPERM)
        reading = UniqueFd(withDescriptorRoom([&] { return ::open(own.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC); }));
    struct stat st {};
    if (reading.fd < 0 || ::fstat(reading.fd, &st) != 0) return -1;
    if (static_cast<uint64_t>(st.st_dev) != device || static_cast<uint64_t>(st.st_ino) != inode) {
        errno = ESTALE;
        return -1;
    }
    return std::exchange(reading.fd, -1);
}

int duplicate(int fd) {
    return withDescriptorRoom([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
}

size_t openFileLimit() {
    constexpr size_t unbounded = size_t{1} << 20;
    struct rlimit open {};
    if (::getrlimit(RLIMIT_NOFILE, &open) != 0 || open.rlim_cur == RLIM_INFINITY) return unbounded;
    return std::min(static_cast<size_t>(open.rlim_cur), unbounded);
}

int isLocalVolume(const std::string& path, bool& local) {
    struct statfs sfs {};
    if (::statfs(path.c_str(), &sfs) != 0) return -1;
    switch (static_cast<unsigned long>(sfs.f_type)) {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x65735546UL:  // FUSE (sshfs and other remote mounts)
        case AFS_SUPER_MAGIC:
        case CODA_SUPER_MAGIC:
        case 0x6B414653UL:  // AFS (kafs)
        case 0x01021997UL:  // 9p
            local = false;
            break;
        default:
            local = true;
    }
    return 0;
}

}  // namespace moorwick::fs_calls
