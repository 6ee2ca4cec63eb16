#pragma once
// A file system for tests that fails one chosen call the way a disk does:
// the Nth call on a path inside its scope returns a chosen error (EIO,
// ENOSPC, EINTR), writes only part of what it was given, or is the moment the
// power goes: that call and every later one fail with EIO, and `restorePower`
// then drops every write that was not forced to the device (fsync, the full
// flush, or a sync of the whole volume) since it was made, as the device's
// cache would. Renames and removals are kept: only file data is dropped.
// Calls on paths outside the scope go straight to the system and are not counted.
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace moorwick::files {

class FaultingFileSystem final : public FileSystem {
public:
    enum class Fault {
        error,       // call N fails with `error`
        shortWrite,  // write N writes half of what it was given and says so
        powerCut,    // calls from N on fail with EIO; unforced data goes at restorePower
    };
    struct Plan {
        Fault fault = Fault::error;
        int error = EIO;
        // The call that fails, counted from 1 among the calls the fault can
        // meet (ENOSPC only meets calls that may need space, EINTR only calls
        // that wait, a short write only writes). 0: none fails.
        uint64_t failAt = 0;
        // When set, only calls of this name ("fstat", "pwrite", ...) are counted.
        std::string call;
    };

    // `scope`: the folder whose paths (and the descriptors open on them) the faults meet.
    explicit FaultingFileSystem(std::string scope, FileSystem& below = systemCalls());
    ~FaultingFileSystem() override;

    // Starts counting afresh under a new plan (the power back on).
    void arm(Plan plan);
    // The calls counted since `arm`, and whether (and at which call) the fault was injected.
    uint64_t calls() const;
    bool injected() const;
    std::string injectedCall() const;
    // After a power cut: every write not forced since it was made is undone,
    // and calls go through again (the plan is spent).
    void restorePower();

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

    // What a call may meet (a call is counted by a fault whose kinds it shares).
    enum Kind : unsigned {
        inspects = 1,      // reads data or status
        needsSpace = 2,    // may allocate or change what is stored
        waits = 4,         // may be interrupted by a signal
        writesData = 8,    // write, pwrite
    };

private:
    // What becomes of one call: it fails with `error`, writes half, or passes.
    struct Verdict {
        int error = 0;
        bool shortens = false;
        bool fails() const { return error != 0; }
    };
    // Counts the call when it lies in scope and meets the plan; the verdict for it.
    Verdict meet(const char* call, const std::string& path, unsigned kinds);
    bool inScope(const std::string& path) const;
    std::string pathOf(int fd) const;
    std::string pathAt(int dir, const char* name) const;
    // Before data of `fd` changes: keeps what the device holds of its file.
    void noteUnforced(int fd);
    void noteForced(int fd, bool wholeVolume);
    int failed(int code);

    const std::string scope_;
    FileSystem& below_;
    mutable std::mutex mutex_;
    Plan plan_;
    uint64_t calls_ = 0;
    bool injected_ = false;
    bool powerOff_ = false;
    std::string injectedCall_;
    // File (device, inode) -> a descriptor on it and the content the device holds.
    std::map<std::pair<dev_t, ino_t>, std::pair<int, std::string>> unforced_;
};

}  // namespace moorwick::files
