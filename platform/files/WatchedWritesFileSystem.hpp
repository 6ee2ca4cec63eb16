#pragma once
// The calls of another file system (the system's by default), with a step
// run before every call that writes file data (write, pwrite and the
// in-kernel range copy), on the thread that makes it. For the screens of a
// real run, which hold a move at a point its own workers reach.
#include "platform/files/FileSystem.hpp"

#include <functional>

namespace moorwick::files {

class WatchedWritesFileSystem final : public FileSystem {
public:
    explicit WatchedWritesFileSystem(std::function<void()> beforeWrite, FileSystem& below = systemCalls());

    int open(const char* path, int flags, mode_t mode) override;
    int openat(int dir, const char* name, int flags, mode_t mode) override;
    ssize_t read(int fd, void* buffer, size_t length) override;
    ssize_t pread(int fd, void* buffer, size_t length, off_t offset) override;
    ssize_t write(int fd, const void* buffer, size_t length) override;
    ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) override;
    int fsync(int fd) override;
    int fullSync(int fd) override;
    int syncFileSystem(int fd) override;
    int fstat(int fd, struct stat* status) override;
    int fstatat(int dir, const char* name, struct stat* status, int flags) override;
    int lstat(const char* path, struct stat* status) override;
    int renameat(int fromDir, const char* from, int toDir, const char* to) override;
    int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override;
    int unlinkat(int dir, const char* name, int flags) override;
    int mkdirat(int dir, const char* name, mode_t mode) override;
    int fchmod(int fd, mode_t mode) override;
    int ftruncate(int fd, off_t length) override;
    int flock(int fd, int operation) override;
    int64_t copyDataRange(int source, int destination, int64_t offset, int64_t length) override;

private:
    const std::function<void()> beforeWrite_;
    FileSystem& below_;
};

}  // namespace moorwick::files
