/*
 * Answers questions about one path straight from Linux calls: its inode flags, whether its access
 * rights go beyond the mode bits, when it was created, and which volume holds it. The functions
 * share no state and can be called in any order. The first three answer a failed lookup with zero,
 * false or nullopt, so a caller can't tell failure from absence; the volume query throws when
 * statvfs fails. That query joins statvfs numbers with the mount table and a sysfs flag.
 */
#include "platform/metadata/FileFacts.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/Error.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace moorwick::file_facts {
namespace {

// Separate bits, so they combine with OR: an immutable and append-only file gives 0x6.
constexpr uint32_t UF_NODUMP = 0x1, UF_IMMUTABLE = 0x2, UF_APPEND = 0x4, UF_COMPRESSED = 0x20;

}  // namespace

uint32_t fileFlags(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // Only regular files and folders are opened: opening a device or FIFO to
    // read its flags could block or have side effects.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
    // The path may have changed since lstat: O_NOFOLLOW makes the open fail if a link now stands
    // there, and O_NONBLOCK keeps it from waiting on a FIFO.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0) return 0;
    int linuxFlags = 0;
    uint32_t out = 0;
    if (::ioctl(file.fd, FS_IOC_GETFLAGS, &linuxFlags) == 0) {
        if (linuxFlags & FS_NODUMP_FL) out |= UF_NODUMP;
        if (linuxFlags & FS_IMMUTABLE_FL) out |= UF_IMMUTABLE;
        if (linuxFlags & FS_APPEND_FL) out |= UF_APPEND;
        if (linuxFlags & FS_COMPR_FL) out |= UF_COMPRESSED;
    }
    return out;
}

bool hasExtendedACL(const std::string& path) {
    struct stat st{};
    // acl_get_file follows links, so a link is ruled out first; otherwise its target's list would
    // be reported.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl) return false;
    // acl_equiv_mode gives 1 only when the list holds more than the owner, group and other entries
    // that mode bits can express. An error, -1, counts as not extended.
    bool extended = ::acl_equiv_mode(acl, nullptr) == 1;
    ::acl_free(acl);
    if (!extended && S_ISDIR(st.st_mode)) {
        acl_t def = ::acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
        if (def) {
            acl_entry_t entry;
            // A folder without a default list yields an empty list and not null, so the test is
            // whether a first entry exists.
            extended = ::acl_get_entry(def, ACL_FIRST_ENTRY, &entry) == 1;
            ::acl_free(def);
        }
    }
    return extended;
}

std::optional<std::chrono::system_clock::time_point> creationTime(const std::string& path) {
    struct statx sx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return std::nullopt;
    // statx succeeds even where the file system keeps no birth time; only the returned mask says
    // whether stx_btime was filled in.
    if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(sx.stx_btime.tv_sec)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::nanoseconds(sx.stx_btime.tv_nsec));
}

VolumeFacts volumeFacts(const std::string& path) {
    struct statvfs vfs{};
    if (::statvfs(path.c_str(), &vfs) != 0) throw lastPosixError(path);
    VolumeFacts facts;
    // f_blocks counts units of f_frsize, not of f_bsize. Both factors are widened before
    // multiplying.
    facts.totalCapacity = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
    facts.availableCapacity = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);

    char resolved[PATH_MAX];
    std::string real = ::realpath(path.c_str(), resolved) ? resolved : path;
    // The longest mount point that holds the path is its volume.
    std::string bestMount, bestType, bestDevice;
    for (const auto& m : volume_facts::mountTable()) {
        const std::string& mountPoint = m.mountPoint;
        // The character after the prefix must be a slash: "/mnt/a" holds "/mnt/a/x" but not
        // "/mnt/ab".
        bool holds = real == mountPoint || mountPoint == "/" ||
                     (real.compare(0, mountPoint.size(), mountPoint) == 0 && real.size() > mountPoint.size() &&
                      real[mountPoint.size()] == '/');
        // With >= a later entry of equal length wins, so of two mounts on the same point the one
        // listed last is taken.
        if (holds && mountPoint.size() >= bestMount.size()) {
            bestMount = mountPoint;
            bestType = m.kernelFileSystemType;
            bestDevice = std::to_string(major(m.device)) + ":" + std::to_string(minor(m.device));
        }
    }
    facts.mountPoint = bestMount;
    if (!bestType.empty()) facts.formatDescription = bestType;
    // A partition's removable flag lives on its disk, one folder up.
    for (const char* candidate : {"/removable", "/../removable"}) {
        // For device 8:1 this tries /sys/dev/block/8:1/removable, then the folder above. That
        // entry is a link into the device tree, so ".." leads to the parent disk.
        std::ifstream flag("/sys/dev/block/" + bestDevice + candidate);
        int value = -1;
        if (!bestDevice.empty() && (flag >> value) && (value == 0 || value == 1)) {
            facts.removable = value == 1;
            facts.ejectable = value == 1;
            break;
        }
    }
    if (real.rfind("/Volumes/", 0) == 0) {
        // "/Volumes/Disk/a" leaves "Disk/a" and the name "Disk"; with no further slash, find gives
        // npos and the whole rest is the name.
        std::string rest = real.substr(9);
        facts.name = rest.substr(0, rest.find('/'));
        facts.ejectable = true;
    } else if (!bestMount.empty() && bestMount != "/") {
        facts.name = bestMount.substr(bestMount.find_last_of('/') + 1);
    }
    return facts;
}

}  // namespace moorwick::file_facts
