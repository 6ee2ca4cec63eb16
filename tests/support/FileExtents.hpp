#pragma once
// What the file system says about where a file's data lies: how tests tell a
// clone (extents shared with another file) from a copy.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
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

}  // namespace moorwick::test
