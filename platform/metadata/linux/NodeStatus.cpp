/*
 * Fills a NodeStatus from a single statx call, whether the object is named by descriptor, by
 * parent folder and name, or by path. The three entry points differ only in the arguments they
 * hand to one shared helper, which never follows a final link.
 */
#include "platform/metadata/NodeStatus.hpp"

#include "platform/metadata/FileFlags.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace moorwick {
namespace {

timespec toTimespec(const struct statx_timestamp& t) {
    timespec ts{};
    ts.tv_sec = t.tv_sec;
    ts.tv_nsec = t.tv_nsec;
    return ts;
}

// The inode attributes statx reports, in the platform's flag bits: the
// immutable and append-only attributes need privilege to set, so they stand
// for the system flags, as FileFlags reports them.
uint32_t flagsOf(const struct statx& sx) {
    uint32_t flags = 0;
    // An attribute outside stx_attributes_mask is unsupported there, so its bit means nothing and
    // counts as unset.
    auto has = [&](uint64_t attribute) { return (sx.stx_attributes_mask & attribute) && (sx.stx_attributes & attribute); };
    if (has(STATX_ATTR_IMMUTABLE)) flags |= file_flags::systemImmutable;
    if (has(STATX_ATTR_APPEND)) flags |= file_flags::systemAppend;
    if (has(STATX_ATTR_COMPRESSED)) flags |= file_flags::compressed;
    if (has(STATX_ATTR_NODUMP)) flags |= file_flags::userNoDump;
    return flags;
}

int fill(int dirfd, const char* name, int atFlags, NodeStatus& out) {
    struct statx sx{};
    constexpr unsigned mask = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;
    if (::statx(dirfd, name, atFlags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, mask, &sx) != 0) return -1;
    // Reset only after statx succeeded: a failure leaves the caller's object untouched, and the
    // optional fields below start from their defaults.
    out = NodeStatus{};
    out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.inode = sx.stx_ino;
    out.mode = sx.stx_mode;
    out.linkCount = sx.stx_nlink;
    out.uid = sx.stx_uid;
    out.gid = sx.stx_gid;
    out.size = static_cast<int64_t>(sx.stx_size);
    out.blocks = static_cast<int64_t>(sx.stx_blocks);
    out.flags = flagsOf(sx);
    // Lets file_flags::immutableAt tell "not immutable" from "not known" and read the flag word
    // only in the second case.
    out.reportsImmutable = (sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0;
    out.accessTime = toTimespec(sx.stx_atime);
    out.modificationTime = toTimespec(sx.stx_mtime);
    out.changeTime = toTimespec(sx.stx_ctime);
    if (sx.stx_mask & STATX_BTIME) {
        out.birthTime = toTimespec(sx.stx_btime);
        out.hasBirthTime = true;
    }
    if (sx.stx_mask & STATX_MNT_ID) out.mountID = sx.stx_mnt_id;
    return 0;
}

}  // namespace

// An empty name with AT_EMPTY_PATH makes statx describe the descriptor itself.
int NodeStatus::ofDescriptor(int fd, NodeStatus& out) { return fill(fd, "", AT_EMPTY_PATH, out); }

int NodeStatus::ofChild(int parent, const std::string& name, NodeStatus& out) {
    return fill(parent, name.c_str(), 0, out);
}

int NodeStatus::ofPath(const std::string& path, NodeStatus& out) { return fill(AT_FDCWD, path.c_str(), 0, out); }

}  // namespace moorwick
