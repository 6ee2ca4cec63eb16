/*
 * Passes each call on, with arguments and result unchanged, to the object that
 * files::systemCalls() returned. A derived class overrides the calls it wants to change and
 * reaches the real ones through the protected reference s. The forwarders never call one another,
 * so an override of one leaves the rest as they were: a changed write is not seen by pwrite.
 */
#pragma once
// The system's own file-system calls, each one virtual, for a test that puts
// a changed few of them in their place and keeps the rest as the system does.
#include "platform/files/FileSystem.hpp"

namespace moorwick::test {

class ForwardingFileSystem : public files::FileSystem {
public:
    // Nothing runs after the forwarded call here or below, so the errno it leaves is still there
    // for the caller.
    int open(const char* p, int f, mode_t m) override { return s.open(p, f, m); }
    int openat(int d, const char* n, int f, mode_t m) override { return s.openat(d, n, f, m); }
    ssize_t read(int fd, void* b, size_t l) override { return s.read(fd, b, l); }
    ssize_t pread(int fd, void* b, size_t l, off_t o) override { return s.pread(fd, b, l, o); }
    ssize_t write(int fd, const void* b, size_t l) override { return s.write(fd, b, l); }
    ssize_t pwrite(int fd, const void* b, size_t l, off_t o) override { return s.pwrite(fd, b, l, o); }
    int fsync(int fd) override { return s.fsync(fd); }
    int fullSync(int fd) override { return s.fullSync(fd); }
    int syncFileSystem(int fd) override { return s.syncFileSystem(fd); }
    int fstat(int fd, struct stat* st) override { return s.fstat(fd, st); }
    int fstatat(int d, const char* n, struct stat* st, int f) override { return s.fstatat(d, n, st, f); }
    int lstat(const char* p, struct stat* st) override { return s.lstat(p, st); }
    int renameat(int fd, const char* f, int td, const char* t) override { return s.renameat(fd, f, td, t); }
    int renameat2(int fd, const char* f, int td, const char* t, unsigned fl) override {
        return s.renameat2(fd, f, td, t, fl);
    }
    int unlinkat(int d, const char* n, int f) override { return s.unlinkat(d, n, f); }
    int mkdirat(int d, const char* n, mode_t m) override { return s.mkdirat(d, n, m); }
    int fchmod(int fd, mode_t m) override { return s.fchmod(fd, m); }
    int ftruncate(int fd, off_t l) override { return s.ftruncate(fd, l); }
    int flock(int fd, int o) override { return s.flock(fd, o); }
    // Bytes can reach a file this way without passing write or pwrite, so a test that counts or
    // holds written data has to override all three.
    int64_t copyDataRange(int a, int b, int64_t o, int64_t l) override { return s.copyDataRange(a, b, o, l); }

protected:
    files::FileSystem& s = files::systemCalls();
};

}  // namespace moorwick::test
