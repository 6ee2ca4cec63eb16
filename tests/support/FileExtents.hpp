#pragma once
// What the file system says about where a file's data lies: how tests tell a
// clone (extents shared with another file) from a copy; and whether the
// kernel has a file system at all.
#include <fcntl.h>
#include <fstream>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace moorwick::test {

struct ExtentSharing {
    size_t extents = 0;  // data extents of the file
    size_t shared = 0;   // of them, those another file uses too
};

// The file's extents after its data is flushed; nothing when the file system
// cannot map them.
inline std::optional<ExtentSharing> extentSharing(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    constexpr unsigned maxExtents = 512;
    std::vector<char> buffer(sizeof(fiemap) + maxExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = maxExtents;
    const bool mapped = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    ::close(fd);
    if (!mapped) return std::nullopt;
    ExtentSharing sharing;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
        // Data kept inside the file system's metadata is never shared.
        if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_DATA_INLINE) continue;
        ++sharing.extents;
        if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) ++sharing.shared;
    }
    return sharing;
}

// Whether the kernel knows the file system `type` or can load its module.
inline bool kernelHasFileSystem(const std::string& type) {
    std::ifstream known("/proc/filesystems");
    for (std::string line; std::getline(known, line);)
        if (line.size() > type.size() && line.compare(line.size() - type.size(), type.size(), type) == 0 &&
            (line[line.size() - type.size() - 1] == '\t' || line[line.size() - type.size() - 1] == ' '))
            return true;
    utsname system{};
    if (::uname(&system) != 0) return false;
    const std::string modules = std::string("/lib/modules/") + system.release + "/kernel/fs/" + type + "/" + type + ".ko";
    for (const char* suffix : {"", ".xz", ".zst", ".gz"})
        if (::access((modules + suffix).c_str(), F_OK) == 0) return true;
    return false;
}

}  // namespace moorwick::test
