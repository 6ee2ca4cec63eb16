/*
 * Answers which mount an open descriptor is on and what that mount's flags or file-system type
 * are. The descriptor is first turned into a mount ID; flags then come from one process-wide
 * cache, while the type is looked up in the mount table on each call. The cache is emptied when
 * the kernel signals a mount change or the registry file's status differs from the last one seen.
 */
#include "platform/volumes/DescriptorVolume.hpp"

#include "platform/volumes/DiskRegistry.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::volume_facts {
namespace {

struct RegistryStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = 0;
    timespec modified{};
    bool operator==(const RegistryStamp& o) const {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

RegistryStamp registryStamp() {
    RegistryStamp stamp;
    struct stat st{};
    if (::stat(disk_registry::registryPath().c_str(), &st) == 0) {
        stamp.exists = true;
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.modified = st.st_mtim;
    }
    return stamp;
}

class MountFlagCache {
public:
    // Both change tests run before the table is read, so a change that arrives during the read is
    // noticed by the next call. A miss loads the flags of all mounts at once; an ID still absent
    // after that gives ENOENT.
    int flags(int mountID, uint32_t& out) {
        std::lock_guard guard(lock_);
        if (mountTableChanged()) byMount_.clear();
        RegistryStamp stamp = registryStamp();
        if (!(stamp == stamp_)) {
            byMount_.clear();
            stamp_ = stamp;
        }
        if (auto it = byMount_.find(mountID); it != byMount_.end()) {
            out = it->second;
            return 0;
        }
        for (const auto& m : mountTable()) byMount_[m.mountID] = m.flags;
        auto it = byMount_.find(mountID);
        if (it == byMount_.end()) {
            errno = ENOENT;
            return -1;
        }
        out = it->second;
        return 0;
    }

private:
    // The kernel marks an open mount table when mounts come or go.
    bool mountTableChanged() {
        // The first call has nothing to compare with and reports a change. If the open fails,
        // watch_ stays negative, so each later call tries again and the cache is not relied on.
        if (watch_ < 0) {
            watch_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            return true;
        }
        pollfd p{watch_, POLLPRI, 0};
        // With a zero timeout this does not wait. A poll error also counts as a change, which
        // costs a reload but keeps no old flags.
        return ::poll(&p, 1, 0) != 0;
    }

    std::mutex lock_;
    int watch_ = -1;
    RegistryStamp stamp_;
    std::map<int, uint32_t> byMount_;
};

MountFlagCache& cache() {
    static MountFlagCache* shared = new MountFlagCache();  // outlives static teardown
    return *shared;
}

}  // namespace

int mountOfDescriptor(int fd, uint64_t& mountID) {
    struct statx sx{};
    // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &sx) != 0) return -1;
    // A kernel may succeed without filling in the mount ID; the mask tells whether the field holds
    // one.
    if (!(sx.stx_mask & STATX_MNT_ID)) {
        errno = ENOTSUP;
        return -1;
    }
    mountID = sx.stx_mnt_id;
    return 0;
}

int mountFlagsOfMount(uint64_t mountID, uint32_t& flags) { return cache().flags(static_cast<int>(mountID), flags); }

int mountFlagsOfDescriptor(int fd, uint32_t& flags) {
    uint64_t mountID = 0;
    if (mountOfDescriptor(fd, mountID) != 0) return -1;
    return mountFlagsOfMount(mountID, flags);
}

std::optional<std::string> fileSystemTypeOfDescriptor(int fd) {
    uint64_t mountID = 0;
    if (mountOfDescriptor(fd, mountID) != 0) return std::nullopt;
    for (const auto& m : mountTable())
        if (m.mountID == static_cast<int>(mountID)) return m.fileSystemType;
    errno = ENOENT;
    return std::nullopt;
}

}  // namespace moorwick::volume_facts
