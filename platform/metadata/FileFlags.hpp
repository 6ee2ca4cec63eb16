#pragma once
// The file flags the program tests, with the values a Mac gives them (so the
// flag words read the same in logs and records). Linux keeps the equivalent
// immutable and append-only attributes as inode flags; they are mapped onto
// the user and system flag bits that the program checks.
#include <cstdint>
#include <string>

namespace moorwick {
struct NodeStatus;
}

namespace moorwick::file_flags {

inline constexpr uint32_t userImmutable = 0x00000002;   // UF_IMMUTABLE
inline constexpr uint32_t userAppend = 0x00000004;      // UF_APPEND
inline constexpr uint32_t compressed = 0x00000020;      // UF_COMPRESSED
inline constexpr uint32_t systemImmutable = 0x00020000; // SF_IMMUTABLE
inline constexpr uint32_t systemAppend = 0x00040000;    // SF_APPEND
inline constexpr uint32_t anyImmutableOrAppend = 0x00060006;

// The flags of an open descriptor. Returns 0 and sets `flags` on success;
// -1 with errno on failure. A file system without inode flags reports none.
int get(int fd, uint32_t& flags);

// Sets the immutable and append flags of an open descriptor to those in
// `flags` (either the user or the system bit stands for the one inode flag);
// every other inode flag is kept. Setting or clearing them needs the right to
// do so (EPERM otherwise); a file system without inode flags fails with
// ENOTSUP unless nothing is asked of it.
int set(int fd, uint32_t flags);

// Whether either immutable bit is set: Linux has one inode flag for both.
inline bool isImmutable(uint32_t flags) { return flags & (userImmutable | systemImmutable); }

// The flags of the object at `path`, never through a final symbolic link
// (a link carries no flags here and reads as none). 0 or -1 with errno.
int getAt(const std::string& path, uint32_t& flags);

// Whether the object at `path`, whose status (read without following a final
// link) is `status`, is immutable, as getAt would tell: from the status where
// the file system reports the attribute there, which spares opening every
// object of a large tree, from the object's inode flags otherwise. Only files
// and folders carry flags; anything else reads as not immutable. 0 or -1
// with errno.
int immutableAt(const std::string& path, const NodeStatus& status, bool& immutable);

// Sets or clears the owner's immutable flag of the object at `path`, never
// through a final symbolic link (a link keeps none: nothing to do). Linux
// lets only root change the flag, so an ordinary user's change is asked of
// the sandbox's root service, which makes it only on an object the user owns
// and reaches without following links, as a Mac lets an owner do.
// 0 or -1 with errno (EPERM when refused).
int setOwnerImmutable(const std::string& path, bool immutable);

// Sets the flags of an open object as `set` does, with the owner's right to
// lock it: where Linux refuses the lock to an ordinary user, the lock alone
// is asked of the sandbox's root service by `path`, which must name that very
// object (the descriptor shows afterwards whether the change reached it). An
// append-only flag stays root's to change. 0 or -1 with errno (EPERM when
// refused).
int setWithOwnerLock(int fd, const std::string& path, uint32_t flags);

}  // namespace moorwick::file_flags
