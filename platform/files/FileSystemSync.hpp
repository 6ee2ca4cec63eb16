#pragma once
// Forcing a whole volume to stable storage at once. Forcing one file pushes
// only that file, and the storage flush of one descriptor does not carry the
// data of other files along; a barrier for a whole tree therefore syncs the
// file system that holds it: every dirty file and folder of it is written and
// the device's cache flushed before the call returns.
#include <cstdint>
#include <string>

namespace moorwick::fs_sync {

// Syncs the file system holding the open descriptor. 0, or -1 with errno.
int syncFileSystem(int fd);

// Starts writing the file's data in [offset, offset + length) to the device
// without waiting for it, so that a later sync finds less left to write. It
// forces nothing: only a sync makes the data durable. 0, or -1 with errno.
int startWriteback(int fd, int64_t offset, int64_t length);

// Waits until the file's data written so far has been handed to the device
// (no flush of the device's cache), then lets the page cache drop the file's
// clean pages, so that the next writes reuse them instead of taking pages
// the system has not touched for a while. Only a hint: it makes nothing
// durable and changes no byte of the file. 0, or -1 with errno.
int releaseWrittenPages(int fd);

// Whether that sync reaches every file of the volume holding `path`. A file
// system in user space (FUSE) may answer it without writing anything; its
// files are only forced one by one.
bool syncCoversEveryFile(const std::string& path);
// The same for the file system holding the open descriptor.
bool syncCoversEveryFile(int fd);

}  // namespace moorwick::fs_sync
