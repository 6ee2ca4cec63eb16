#pragma once
// Metadata calls on an open descriptor, including a descriptor that stands for
// a symbolic link itself (opened with O_PATH | O_NOFOLLOW, the Linux form of
// O_SYMLINK), which most descriptor calls refuse. Each returns 0 on success
// and -1 with errno on failure, like the system calls.
#include <fcntl.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <sys/types.h>

namespace moorwick::descriptor_metadata {

// Open flags that give a descriptor of a symbolic link itself, never of its
// target (a Mac's O_SYMLINK): status, owner, times and flags go through it.
inline constexpr int openLinkItself = O_PATH | O_NOFOLLOW;

// Whether the descriptor is a symbolic link opened without following it.
bool isSymbolicLink(int fd);

// Owner and group of the object itself (a link is not followed).
int setOwner(int fd, uid_t uid, gid_t gid);

// The modification time of the object itself; the access time is left alone.
// Linux keeps the birth time of an object to itself: it cannot be set.
int setModificationTime(int fd, const timespec& modification);
// The same for a caller that has just read the object's status and knows
// nothing since has touched its access time: that time is given back as read.
int setModificationTime(int fd, const timespec& modification, const timespec& access);

// The recorded file flags (UF_NODUMP is the only one Linux can hold; UF_HIDDEN
// has no Linux counterpart and is refused with ENOTSUP when asked for).
// The other inode flags of the object are left as they are.
int setRecordedFlags(int fd, uint32_t flags);

// Replaces the extended ACL, given in the text form of
// platform/AccessControlList (access entries beyond the mode, and a folder's
// default entries); nullopt removes every extended entry (the mode bits stay).
int writeAcl(int fd, const std::optional<std::string>& text);

}  // namespace moorwick::descriptor_metadata
