#pragma once
// The file-system calls through which the stores (settings, journals and
// records, caches, the log's summaries) and the tree copy read, write and
// force their files. The program runs on the system's own calls; a test puts
// another implementation in their place (`FaultingFileSystem`) to make the
// Nth call fail the way a full, failing or powerless disk would, and checks
// that no store loses what it held and that every failure names what failed.
//
// Each call has the form and the result of the system call of the same name:
// a value >= 0 on success, -1 with errno set on failure.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace moorwick::files {

class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual int openat(int dir, const char* name, int flags, mode_t mode) = 0;
    virtual ssize_t read(int fd, void* buffer, size_t length) = 0;
    virtual ssize_t pread(int fd, void* buffer, size_t length, off_t offset) = 0;
    virtual ssize_t write(int fd, const void* buffer, size_t length) = 0;
    virtual ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) = 0;
    // Forces one file's data and metadata to the device.
    virtual int fsync(int fd) = 0;
    // The full flush of the storage's cache after an fsync (fs_calls::fullSync).
    virtual int fullSync(int fd) = 0;
    // Forces every file of the volume holding `fd` (fs_sync::syncFileSystem).
    virtual int syncFileSystem(int fd) = 0;
    virtual int fstat(int fd, struct stat* status) = 0;
    virtual int fstatat(int dir, const char* name, struct stat* status, int flags) = 0;
    virtual int lstat(const char* path, struct stat* status) = 0;
    virtual int renameat(int fromDir, const char* from, int toDir, const char* to) = 0;
    // renameat2 with RENAME_NOREPLACE or RENAME_EXCHANGE (fs_calls).
    virtual int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) = 0;
    virtual int unlinkat(int dir, const char* name, int flags) = 0;
    virtual int mkdirat(int dir, const char* name, mode_t mode) = 0;
    virtual int fchmod(int fd, mode_t mode) = 0;
    virtual int ftruncate(int fd, off_t length) = 0;
    virtual int flock(int fd, int operation) = 0;
    // An in-kernel copy of a range at the same offset (fs_calls::copyDataRange).
    virtual int64_t copyDataRange(int source, int destination, int64_t offset, int64_t length) = 0;
    // The attribute listing of `name` in `dir`, and one attribute's value,
    // read without opening the object and never through a final link: -1
    // with ENOSYS on a kernel that cannot. Every layer has the system's own
    // unless it puts another in place.
    virtual ssize_t listxattrat(int dir, const char* name, char* list, size_t size);
    virtual ssize_t getxattrat(int dir, const char* name, const char* attribute, void* value, size_t size);
};

// The system's own calls.
FileSystem& systemCalls();

// The implementation one call goes through, held for the length of that call:
// the system's, unless a test installed another. A ScopedFileSystem that ends
// waits for every call still inside its layer, so a thread that entered it
// just before (the log's writer, a monitor) never runs on a destroyed layer.
class LayerCall {
public:
    LayerCall() noexcept;
    ~LayerCall();
    LayerCall(const LayerCall&) = delete;
    LayerCall& operator=(const LayerCall&) = delete;
    FileSystem* operator->() const { return layer_; }

private:
    FileSystem* layer_;
    bool counted_ = false;
};

// Puts `replacement` in place of the system's calls for as long as it lives
// (process-wide: every thread's calls go through it). One at a time. Its end
// returns once no call is inside `replacement` any more, and no call enters it
// after.
class ScopedFileSystem {
public:
    explicit ScopedFileSystem(FileSystem& replacement);
    ~ScopedFileSystem();
    ScopedFileSystem(const ScopedFileSystem&) = delete;
    ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

private:
    FileSystem* previous_;
};

inline int open(const char* path, int flags, mode_t mode = 0) { return LayerCall()->open(path, flags, mode); }
inline int openat(int dir, const char* name, int flags, mode_t mode = 0) {
    return LayerCall()->openat(dir, name, flags, mode);
}
inline ssize_t read(int fd, void* buffer, size_t length) { return LayerCall()->read(fd, buffer, length); }
inline ssize_t pread(int fd, void* buffer, size_t length, off_t offset) {
    return LayerCall()->pread(fd, buffer, length, offset);
}
inline ssize_t write(int fd, const void* buffer, size_t length) { return LayerCall()->write(fd, buffer, length); }
inline ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) {
    return LayerCall()->pwrite(fd, buffer, length, offset);
}
inline int fsync(int fd) { return LayerCall()->fsync(fd); }
inline int fstat(int fd, struct stat* status) { return LayerCall()->fstat(fd, status); }
inline int fstatat(int dir, const char* name, struct stat* status, int flags) {
    return LayerCall()->fstatat(dir, name, status, flags);
}
inline int lstat(const char* path, struct stat* status) { return LayerCall()->lstat(path, status); }
inline int renameat(int fromDir, const char* from, int toDir, const char* to) {
    return LayerCall()->renameat(fromDir, from, toDir, to);
}
inline int unlinkat(int dir, const char* name, int flags) { return LayerCall()->unlinkat(dir, name, flags); }
inline int mkdirat(int dir, const char* name, mode_t mode) { return LayerCall()->mkdirat(dir, name, mode); }
// The forms that name a path whole.
inline int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }
inline int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }
inline int fchmod(int fd, mode_t mode) { return LayerCall()->fchmod(fd, mode); }
inline int ftruncate(int fd, off_t length) { return LayerCall()->ftruncate(fd, length); }
inline int flock(int fd, int operation) { return LayerCall()->flock(fd, operation); }
inline ssize_t listxattrat(int dir, const char* name, char* list, size_t size) {
    return LayerCall()->listxattrat(dir, name, list, size);
}
inline ssize_t getxattrat(int dir, const char* name, const char* attribute, void* value, size_t size) {
    return LayerCall()->getxattrat(dir, name, attribute, value, size);
}

// Makes one call again for as long as a signal interrupts it: an interrupted
// force or lock says nothing about the disk.
template <typename Call>
auto retryingInterrupted(Call call) {
    decltype(call()) r;
    do r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

// Forces one file to the device, through whatever signals arrive meanwhile.
inline int fsyncRetrying(int fd) {
    return retryingInterrupted([fd] { return fsync(fd); });
}

}  // namespace moorwick::files
