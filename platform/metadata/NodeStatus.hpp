#pragma once
// The status of one file-system object as the tree copier reads it: what
// stat gives, plus the object's file flags in the platform's bit values and
// its birth time. Linux keeps the flags beside the status (statx attributes)
// and a birth time only on file systems that record one.
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

namespace moorwick {

struct NodeStatus {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0;      // file type and permission bits
    uint64_t linkCount = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t size = 0;
    int64_t blocks = 0;     // 512-byte units allocated to the object
    uint32_t flags = 0;     // UF_*/SF_* bit values (see FileFlags.hpp)
    // Whether the file system reported the immutable attribute at all: where
    // it did not, `flags` says nothing about it and only the object's inode
    // flags can (file_flags::get).
    bool reportsImmutable = false;
    timespec accessTime{};
    timespec modificationTime{};
    timespec changeTime{};
    timespec birthTime{};   // zero when the file system records none
    bool hasBirthTime = false;
    uint64_t mountID = 0;   // the mount the object is reached through; 0 when unknown

    // Each returns 0, or -1 with errno, like the calls they stand for.
    // Of an open descriptor (any kind, also a descriptor opened only as a path).
    static int ofDescriptor(int fd, NodeStatus& out);
    // Of `name` in the directory `parent`, without following a final link.
    static int ofChild(int parent, const std::string& name, NodeStatus& out);
    // Of `path`, without following a final link.
    static int ofPath(const std::string& path, NodeStatus& out);
};

// Bits of NodeStatus::flags the copier knows by name beyond FileFlags.hpp.
namespace file_flags {
inline constexpr uint32_t userNoDump = 0x00000001;  // UF_NODUMP
inline constexpr uint32_t userHidden = 0x00008000;  // UF_HIDDEN
}  // namespace file_flags

}  // namespace moorwick
