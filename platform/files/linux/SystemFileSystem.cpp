#include "platform/files/FileSystem.hpp"

#include "platform/files/FileSystemCalls.hpp"

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace moorwick::files {
namespace {

class SystemFileSystem final : public FileSystem {
public:
    int open(const char* path, int flags, mode_t mode) override {
        return fs_calls::withDescriptorRoom([&] { return ::open(path, flags, mode); });
    }
    int openat(int dir, const char* name, int flags, mode_t mode) override {
        return fs_calls::withDescriptorRoom([&] { return ::openat(dir, name, flags, mode); });
    }
    ssize_t read(int fd, void* buffer, size_t length) override { return ::read(fd, buffer, length); }
    ssize_t pread(int fd, void* buffer, size_t length, off_t offset) override {
        return ::pread(fd, buffer, length, offset);
    }
    ssize_t write(int fd, const void* buffer, size_t length) override { return ::write(fd, buffer, length); }
    ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) override {
        return ::pwrite(fd, buffer, length, offset);
    }
    int fsync(int fd) override { return ::fsync(fd); }
    // Linux's fsync already waits for the device, so it stands for the full flush.
    int fullSync(int fd) override { return ::fsync(fd); }
    int syncFileSystem(int fd) override { return ::syncfs(fd); }
    int fstat(int fd, struct stat* status) override { return ::fstat(fd, status); }
    int fstatat(int dir, const char* name, struct stat* status, int flags) override {
        return ::fstatat(dir, name, status, flags);
    }
    int lstat(const char* path, struct stat* status) override { return ::lstat(path, status); }
    int renameat(int fromDir, const char* from, int toDir, const char* to) override {
        return ::renameat(fromDir, from, toDir, to);
    }
    int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
        return ::renameat2(fromDir, from, toDir, to, flags);
    }
    int unlinkat(int dir, const char* name, int flags) override { return ::unlinkat(dir, name, flags); }
    int mkdirat(int dir, const char* name, mode_t mode) override { return ::mkdirat(dir, name, mode); }
    int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
    int flock(int fd, int operation) override { return ::flock(fd, operation); }
    int64_t copyDataRange(int source, int destination, int64_t offset, int64_t length) override {
        loff_t from = offset, to = offset;
        return ::copy_file_range(source, &from, destination, &to, static_cast<size_t>(length), 0);
    }
};

std::atomic<FileSystem*>& installed() {
    static std::atomic<FileSystem*> slot{nullptr};
    return slot;
}

// Calls that may be inside an installed layer. Counted before the layer is
// read, and the layer's removal is stored before the count is read (both
// sequentially consistent): either the call sees the removal, or the removal
// sees the call and waits for it.
std::atomic<int>& callsInLayer() {
    static std::atomic<int> count{0};
    return count;
}

}  // namespace

// The *xattrat calls came with Linux 6.13; the C library may not name them
// yet, and their numbers are the same on every architecture.
#ifndef __NR_getxattrat
#define __NR_getxattrat 464
#endif
#ifndef __NR_listxattrat
#define __NR_listxattrat 465
#endif

ssize_t FileSystem::listxattrat(int dir, const char* name, char* list, size_t size) {
    return static_cast<ssize_t>(::syscall(__NR_listxattrat, dir, name, AT_SYMLINK_NOFOLLOW, list, size));
}

ssize_t FileSystem::getxattrat(int dir, const char* name, const char* attribute, void* value, size_t size) {
    // The kernel's struct xattr_args: where the value goes, its room, and
    // flags (none for a read).
    struct {
        alignas(8) uint64_t value;
        uint32_t size;
        uint32_t flags;
    } args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    if (size > UINT32_MAX) {
        errno = E2BIG;
        return -1;
    }
    return static_cast<ssize_t>(
        ::syscall(__NR_getxattrat, dir, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args));
}

FileSystem& systemCalls() {
    // Never destroyed: a thread still running as the process ends (the log's
    // writer) calls through it after static objects are gone.
    static SystemFileSystem* const instance = new SystemFileSystem;
    return *instance;
}

LayerCall::LayerCall() noexcept : layer_(&systemCalls()) {
    // The program itself never installs a layer: its calls pay one load.
    if (!installed().load(std::memory_order_acquire)) return;
    callsInLayer().fetch_add(1, std::memory_order_seq_cst);
    counted_ = true;
    if (FileSystem* replacement = installed().load(std::memory_order_seq_cst)) layer_ = replacement;
}

LayerCall::~LayerCall() {
    if (!counted_) return;
    const int savedErrno = errno;  // the call's result is read after this ends
    if (callsInLayer().fetch_sub(1, std::memory_order_seq_cst) == 1) callsInLayer().notify_all();
    errno = savedErrno;
}

ScopedFileSystem::ScopedFileSystem(FileSystem& replacement)
    : previous_(installed().exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() {
    installed().store(previous_, std::memory_order_seq_cst);
    // A call may still be inside the layer the caller is about to destroy.
    for (int inside = callsInLayer().load(std::memory_order_seq_cst); inside != 0;
         inside = callsInLayer().load(std::memory_order_seq_cst))
        callsInLayer().wait(inside, std::memory_order_seq_cst);
}

}  // namespace moorwick::files
