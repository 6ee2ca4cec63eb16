#pragma once
// The few file-system calls whose form differs between the systems the
// program runs on: an exclusive rename that never replaces, the full storage
// flush, deallocating a byte range of a file, and the mount flags of a path.
// Each returns 0 on success and -1 with errno on failure, like the system calls.
#include "platform/files/ContentDigestMemo.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace moorwick::fs_calls {

// Renames `from` (relative to fromDir) to `to` (relative to toDir) only when
// `to` does not exist: EEXIST otherwise. On a user-space file system that
// lacks the exclusive form, as a Mac does for any volume, the name is checked
// just before a plain rename.
int renameExclusive(int fromDir, const std::string& from, int toDir, const std::string& to);

// Swaps `first` (relative to firstDir) and `second` (relative to secondDir)
// in one step, so that each name afterwards names the object the other named.
// A file system that cannot swap fails with EINVAL or ENOTSUP; two volumes with EXDEV.
int exchange(int firstDir, const std::string& first, int secondDir, const std::string& second);

// Makes `name` in `dir` a new regular file (mode 0600) that shares the data
// of the open regular file `source`. When the file system cannot share data
// here (EOPNOTSUPP/ENOTSUP, EXDEV, EINVAL, EPERM, EACCES, ...) nothing is left
// at the name. The metadata of the source is not carried over.
int cloneFileAt(int source, int dir, const std::string& name);

// Forces the file's data and metadata through the device's cache. Linux's
// fsync already waits for the device, so it stands for the full flush.
int fullSync(int fd);

// Deallocates [offset, offset + length) of the file; the size is unchanged.
int punchHole(int fd, off_t offset, off_t length);

// Whether the file open as `fd` has none of its pages in the page cache,
// dirty or clean: false as well where the system cannot tell.
bool holdsNoCachedPages(int fd);

// Makes the open file's reads go around the page cache, straight from the
// device into buffers aligned to its blocks. Returns the file's status flags
// from before, for restoreStatusFlags, or -1 where the reads stay as they
// were (already so, or refused).
int startReadingAroundCache(int fd);
void restoreStatusFlags(int fd, int flags);

// openat for reading that leaves the file's access time as it is, or a plain
// openat where the system refuses that to a caller who does not own the file.
int openatKeepingAccessTime(int dirfd, const char* name, int flags);

// Whether a copy made by `copyDataRange` between these two open files always
// writes blocks of its own: true only when both lie on file systems that
// cannot share blocks between files. Elsewhere the kernel may make such a copy
// a clone that shares the original's blocks, which a second, independent copy
// must never be.
bool dataRangeCopyWritesOwnBlocks(int source, int destination);

// Copies up to `length` bytes at `offset` of `source` to the same offset of
// `destination` inside the kernel, without passing them through a buffer of
// the program. Returns the number of bytes copied (fewer than asked is not an
// error, 0 means the source ends at `offset`), or -1 with errno (EXDEV between
// volumes that cannot copy to each other, ENOSYS or EOPNOTSUPP where the
// system has no such copy). Only for files `dataRangeCopyWritesOwnBlocks` accepted.
int64_t copyDataRange(int source, int destination, int64_t offset, int64_t length);

// A descriptor of its own, read-only, for the file open as `fd` (wherever
// its name is now), or -1 with errno. A file nobody has open for writing can
// be leased; a duplicate of a writable descriptor would keep it written.
int openForReading(int fd);
// The same for a descriptor whose device and inode the caller has read of it
// already: an open file's identity never changes, so asking it again could
// only give the same answer.
int openForReading(int fd, uint64_t device, uint64_t inode);

// A duplicate of `fd` (close-on-exec), or -1 with errno.
int duplicate(int fd);

// An open file of its own of the folder open as `folder` (the same inode on
// the same mount), close-on-exec, for looking up names in it only; or -1
// with errno. Threads that look up names in one folder at once each from
// one of these do not all count the one open file they would share.
int openFolderForLookups(int folder);

// How many descriptors the process may have open (its soft limit); a large
// number when it is unlimited or cannot be read.
size_t openFileLimit();

// Makes a descriptor by `open` (a call returning one, or -1 with errno),
// asked again each time it is refused for want of room (EMFILE) once the
// digest memory gave back one of the leases it keeps, as long as it keeps any.
template <typename Open>
int withDescriptorRoom(Open open) {
    for (;;) {
        const int fd = open();
        if (fd >= 0 || errno != EMFILE || !content_digest_memo::giveBackOneLease()) return fd;
    }
}

// Whether the volume holding the path lives on this machine (not a network
// file system). Returns 0 and sets `local`; -1 with errno when the path cannot be examined.
int isLocalVolume(const std::string& path, bool& local);

}  // namespace moorwick::fs_calls
