/*
 * Passes each call on to the file system below with its arguments and result unchanged, and first
 * runs the given step in the three calls that write file data. The step runs on the calling
 * thread, so the write does not begin until it returns. There is no lock around it: threads
 * writing at once may run the step at once, and it must allow for that.
 */
#include "platform/files/WatchedWritesFileSystem.hpp"

namespace moorwick::files {

// The file system below is kept as a reference, so it must outlive this object.
WatchedWritesFileSystem::WatchedWritesFileSystem(std::function<void()> beforeWrite, FileSystem& below)
    : beforeWrite_(std::move(beforeWrite)), below_(below) {}

int WatchedWritesFileSystem::open(const char* p, int f, mode_t m) { return below_.open(p, f, m); }
int WatchedWritesFileSystem::openat(int d, const char* n, int f, mode_t m) { return below_.openat(d, n, f, m); }
ssize_t WatchedWritesFileSystem::read(int fd, void* b, size_t l) { return below_.read(fd, b, l); }
ssize_t WatchedWritesFileSystem::pread(int fd, void* b, size_t l, off_t o) { return below_.pread(fd, b, l, o); }
ssize_t WatchedWritesFileSystem::write(int fd, const void* b, size_t l) {
    // An empty step is skipped, as calling an empty std::function throws. The step runs once per
    // call, so data that takes several short writes runs it several times.
    if (beforeWrite_) beforeWrite_();
    return below_.write(fd, b, l);
}
ssize_t WatchedWritesFileSystem::pwrite(int fd, const void* b, size_t l, off_t o) {
    if (beforeWrite_) beforeWrite_();
    return below_.pwrite(fd, b, l, o);
}
int WatchedWritesFileSystem::fsync(int fd) { return below_.fsync(fd); }
int WatchedWritesFileSystem::fullSync(int fd) { return below_.fullSync(fd); }
int WatchedWritesFileSystem::syncFileSystem(int fd) { return below_.syncFileSystem(fd); }
int WatchedWritesFileSystem::fstat(int fd, struct stat* st) { return below_.fstat(fd, st); }
int WatchedWritesFileSystem::fstatat(int d, const char* n, struct stat* st, int f) { return below_.fstatat(d, n, st, f); }
int WatchedWritesFileSystem::lstat(const char* p, struct stat* st) { return below_.lstat(p, st); }
int WatchedWritesFileSystem::renameat(int fd, const char* f, int td, const char* t) { return below_.renameat(fd, f, td, t); }
int WatchedWritesFileSystem::renameat2(int fd, const char* f, int td, const char* t, unsigned fl) {
    return below_.renameat2(fd, f, td, t, fl);
}
int WatchedWritesFileSystem::unlinkat(int d, const char* n, int f) { return below_.unlinkat(d, n, f); }
int WatchedWritesFileSystem::mkdirat(int d, const char* n, mode_t m) { return below_.mkdirat(d, n, m); }
int WatchedWritesFileSystem::fchmod(int fd, mode_t m) { return below_.fchmod(fd, m); }
// Changes a file's length without running the step, which is tied to the calls that carry data.
int WatchedWritesFileSystem::ftruncate(int fd, off_t l) { return below_.ftruncate(fd, l); }
int WatchedWritesFileSystem::flock(int fd, int o) { return below_.flock(fd, o); }
int64_t WatchedWritesFileSystem::copyDataRange(int a, int b, int64_t o, int64_t l) {
    if (beforeWrite_) beforeWrite_();
    return below_.copyDataRange(a, b, o, l);
}

}  // namespace moorwick::files
