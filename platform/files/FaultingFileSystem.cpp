/*
 * Wraps another file system and decides, before each call is passed down, whether that call fails,
 * is cut short or goes through. Each override works out the path its call concerns and hands it to
 * meet with the kinds of fault the call can suffer; meet alone counts calls and triggers the
 * fault. Calls that change file data then keep the file's present content, and a successful sync
 * drops that copy again. What is still kept at restorePower is written back over the files. The
 * mutex guards the plan, the counters and the kept copies, and is not held while the layer below
 * runs, so a blocking lock or slow sync there doesn't hold up other threads.
 */
#include "platform/files/FaultingFileSystem.hpp"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace moorwick::files {
namespace {

constexpr unsigned inspects = FaultingFileSystem::inspects;
constexpr unsigned needsSpace = FaultingFileSystem::needsSpace;
constexpr unsigned waits = FaultingFileSystem::waits;
constexpr unsigned writesData = FaultingFileSystem::writesData;

// Read-only is the absence of write bits, so the access mode is masked out and compared. Creating
// or truncating counts as writing even with O_RDONLY, so a full disk can refuse such an open.
unsigned openKinds(int flags) {
    bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
    return writing ? inspects | needsSpace : inspects;
}

// Reads by explicit offset, so the descriptor's own position plays no part.
std::string readAll(int fd) {
    std::string out;
    char buffer[65536];
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
}

}  // namespace

FaultingFileSystem::FaultingFileSystem(std::string scope, FileSystem& below)
    : scope_(std::move(scope)), below_(below) {}

// Only closes the kept descriptors; nothing is written back unless restorePower ran before.
FaultingFileSystem::~FaultingFileSystem() {
    for (auto& [key, kept] : unforced_) ::close(kept.first);
}

void FaultingFileSystem::arm(Plan plan) {
    std::lock_guard lock(mutex_);
    plan_ = plan;
    calls_ = 0;
    injected_ = false;
    powerOff_ = false;
    injectedCall_.clear();
}

uint64_t FaultingFileSystem::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FaultingFileSystem::injected() const {
    std::lock_guard lock(mutex_);
    return injected_;
}

std::string FaultingFileSystem::injectedCall() const {
    std::lock_guard lock(mutex_);
    return injectedCall_;
}

// Works with the system's calls directly: the mutex is held here and is not recursive, so going
// through this class's own overrides would lock it twice. A file that was empty at its first
// unforced write ends up empty but still exists.
void FaultingFileSystem::restorePower() {
    std::lock_guard lock(mutex_);
    for (auto& [key, kept] : unforced_) {
        const auto& [fd, content] = kept;
        // What the device held before the unforced writes is all that is left of the file.
        if (::ftruncate(fd, 0) == 0 && !content.empty()) (void)!::pwrite(fd, content.data(), content.size(), 0);
        ::fsync(fd);
        ::close(fd);  // the copy kept of an unforced file (unforced_ owns it) is spent
    }
    // The descriptors were closed in the loop, so the entries must go, or the destructor would
    // close the same numbers again.
    unforced_.clear();
    powerOff_ = false;
    plan_ = Plan{};
}

// A prefix counts only where it ends at a path boundary. With scope "/t/a", "/t/a" and "/t/a/x"
// are inside but "/t/ab" is not; the last test serves a scope that itself ends in a slash.
bool FaultingFileSystem::inScope(const std::string& path) const {
    return path.size() >= scope_.size() && path.compare(0, scope_.size(), scope_) == 0 &&
           (path.size() == scope_.size() || path[scope_.size()] == '/' || scope_.back() == '/');
}

// Asks the kernel for the name at the time of the call, so a file renamed since it was opened is
// judged by its new place. readlink adds no terminator, hence the explicit length. A failure gives
// an empty path.
std::string FaultingFileSystem::pathOf(int fd) const {
    char buffer[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Follows the *at() rules: an absolute name ignores the directory, and AT_FDCWD stands for the
// working directory. The parts are joined as text, without resolving links or "..".
std::string FaultingFileSystem::pathAt(int dir, const char* name) const {
    if (name[0] == '/') return name;
    std::string base;
    if (dir == AT_FDCWD) {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer)) base = buffer;
    } else {
        base = pathOf(dir);
    }
    return base + "/" + name;
}

FaultingFileSystem::Verdict FaultingFileSystem::meet(const char* call, const std::string& path, unsigned kinds) {
    if (!inScope(path)) return {};
    std::lock_guard lock(mutex_);
    // Tested before the kinds and the plan's call name, so that once the power is off every call
    // arriving here fails, even one the fault would not have counted.
    if (powerOff_) return {EIO, false};
    // With failAt 0 nothing is counted either, so calls() stays 0; counting a run without a fault
    // takes a failAt larger than the run reaches.
    if (plan_.failAt == 0) return {};
    // The default, for EIO and the power cut, covers all but calls that merely wait, so taking a
    // lock is not counted there.
    unsigned wanted = inspects | needsSpace;
    if (plan_.fault == Fault::shortWrite) wanted = writesData;
    else if (plan_.fault == Fault::error && plan_.error == ENOSPC) wanted = needsSpace;
    else if (plan_.fault == Fault::error && plan_.error == EINTR) wanted = waits;
    if ((kinds & wanted) == 0 || (!plan_.call.empty() && plan_.call != call)) return {};
    // Equality makes the fault strike once: with failAt 3, calls 1 and 2 pass, the third is hit,
    // and the fourth passes again though it is still counted. Only a power cut lasts, through
    // powerOff_.
    if (++calls_ != plan_.failAt) return {};
    injected_ = true;
    injectedCall_ = std::string(call) + " " + path + " (call " + std::to_string(calls_) + ")";
    switch (plan_.fault) {
    case Fault::error: return {plan_.error, false};
    case Fault::shortWrite: return {0, true};
    case Fault::powerCut: powerOff_ = true; return {EIO, false};
    }
    return {};
}

int FaultingFileSystem::failed(int code) {
    errno = code;
    return -1;
}

// Must run before the data changes, since it reads the content as it stands. Files other than
// regular ones hold nothing to put back.
void FaultingFileSystem::noteUnforced(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::lock_guard lock(mutex_);
    if (plan_.fault != Fault::powerCut) return;
    auto key = std::make_pair(st.st_dev, st.st_ino);
    // Only the first change since the last force is kept. If "A" is forced and "B" then "C" are
    // written over it, the copy stays "A"; a sync after "B" drops it, and the write of "C" then
    // keeps "B".
    if (unforced_.count(key)) return;
    // A descriptor of its own, with the right to read the old content now and
    // to put it back at the power cut.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Opening through /proc reaches the same file even after a rename or unlink, and gives read
    // access where the caller's descriptor may be write-only. Holding it open also keeps the inode
    // number from being reused, so the key stays unique.
    int kept = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (kept < 0) return;
    unforced_.emplace(key, std::make_pair(kept, readAll(kept)));
}

void FaultingFileSystem::noteForced(int fd, bool wholeVolume) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard lock(mutex_);
    for (auto it = unforced_.begin(); it != unforced_.end();) {
        // A volume sync matches on the device alone, a file sync on device and inode.
        bool forced = wholeVolume ? it->first.first == st.st_dev
                                  : it->first == std::make_pair(st.st_dev, st.st_ino);
        if (!forced) {
            ++it;
            continue;
        }
        ::close(it->second.first);  // forced: the kept copy (unforced_ owns it) is no longer needed
        it = unforced_.erase(it);
    }
}

int FaultingFileSystem::open(const char* path, int flags, mode_t mode) {
    if (auto verdict = meet("open", path, openKinds(flags)); verdict.fails()) return failed(verdict.error);
    return below_.open(path, flags, mode);
}

int FaultingFileSystem::openat(int dir, const char* name, int flags, mode_t mode) {
    if (auto verdict = meet("openat", pathAt(dir, name), openKinds(flags)); verdict.fails())
        return failed(verdict.error);
    return below_.openat(dir, name, flags, mode);
}

ssize_t FaultingFileSystem::read(int fd, void* buffer, size_t length) {
    if (auto verdict = meet("read", pathOf(fd), inspects | waits); verdict.fails()) return failed(verdict.error);
    return below_.read(fd, buffer, length);
}

ssize_t FaultingFileSystem::pread(int fd, void* buffer, size_t length, off_t offset) {
    if (auto verdict = meet("pread", pathOf(fd), inspects | waits); verdict.fails()) return failed(verdict.error);
    return below_.pread(fd, buffer, length, offset);
}

ssize_t FaultingFileSystem::write(int fd, const void* buffer, size_t length) {
    Verdict verdict = meet("write", pathOf(fd), needsSpace | waits | writesData);
    if (verdict.fails()) return failed(verdict.error);
    // A one-byte write stays whole, as half of it would be a write of zero bytes. The caller
    // learns of the shortening from the count returned below, for example 50 for 100.
    if (verdict.shortens && length > 1) length /= 2;
    noteUnforced(fd);
    return below_.write(fd, buffer, length);
}

ssize_t FaultingFileSystem::pwrite(int fd, const void* buffer, size_t length, off_t offset) {
    Verdict verdict = meet("pwrite", pathOf(fd), needsSpace | waits | writesData);
    if (verdict.fails()) return failed(verdict.error);
    if (verdict.shortens && length > 1) length /= 2;
    noteUnforced(fd);
    return below_.pwrite(fd, buffer, length, offset);
}

int FaultingFileSystem::fsync(int fd) {
    if (auto verdict = meet("fsync", pathOf(fd), needsSpace | waits); verdict.fails()) return failed(verdict.error);
    int r = below_.fsync(fd);
    // Only a sync that succeeded makes the data durable; after a failed one the old content must
    // stay kept.
    if (r == 0) noteForced(fd, false);
    return r;
}

int FaultingFileSystem::fullSync(int fd) {
    if (auto verdict = meet("fullSync", pathOf(fd), needsSpace | waits); verdict.fails())
        return failed(verdict.error);
    int r = below_.fullSync(fd);
    if (r == 0) noteForced(fd, false);
    return r;
}

int FaultingFileSystem::syncFileSystem(int fd) {
    if (auto verdict = meet("syncfs", pathOf(fd), needsSpace | waits); verdict.fails())
        return failed(verdict.error);
    int r = below_.syncFileSystem(fd);
    if (r == 0) noteForced(fd, true);
    return r;
}

int FaultingFileSystem::fstat(int fd, struct stat* status) {
    if (auto verdict = meet("fstat", pathOf(fd), inspects); verdict.fails()) return failed(verdict.error);
    return below_.fstat(fd, status);
}

int FaultingFileSystem::fstatat(int dir, const char* name, struct stat* status, int flags) {
    if (auto verdict = meet("fstatat", pathAt(dir, name), inspects); verdict.fails()) return failed(verdict.error);
    return below_.fstatat(dir, name, status, flags);
}

int FaultingFileSystem::lstat(const char* path, struct stat* status) {
    if (auto verdict = meet("lstat", path, inspects); verdict.fails()) return failed(verdict.error);
    return below_.lstat(path, status);
}

// Judged and reported by the destination, so the source's path does not decide whether the rename
// is in scope.
int FaultingFileSystem::renameat(int fromDir, const char* from, int toDir, const char* to) {
    if (auto verdict = meet("renameat", pathAt(toDir, to), needsSpace); verdict.fails()) return failed(verdict.error);
    return below_.renameat(fromDir, from, toDir, to);
}

int FaultingFileSystem::renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    if (auto verdict = meet("renameat2", pathAt(toDir, to), needsSpace); verdict.fails())
        return failed(verdict.error);
    return below_.renameat2(fromDir, from, toDir, to, flags);
}

int FaultingFileSystem::unlinkat(int dir, const char* name, int flags) {
    if (auto verdict = meet("unlinkat", pathAt(dir, name), needsSpace); verdict.fails()) return failed(verdict.error);
    return below_.unlinkat(dir, name, flags);
}

int FaultingFileSystem::mkdirat(int dir, const char* name, mode_t mode) {
    if (auto verdict = meet("mkdirat", pathAt(dir, name), needsSpace); verdict.fails()) return failed(verdict.error);
    return below_.mkdirat(dir, name, mode);
}

int FaultingFileSystem::fchmod(int fd, mode_t mode) {
    if (auto verdict = meet("fchmod", pathOf(fd), needsSpace); verdict.fails()) return failed(verdict.error);
    return below_.fchmod(fd, mode);
}

int FaultingFileSystem::ftruncate(int fd, off_t length) {
    if (auto verdict = meet("ftruncate", pathOf(fd), needsSpace); verdict.fails()) return failed(verdict.error);
    noteUnforced(fd);
    return below_.ftruncate(fd, length);
}

// Since it only waits, a lock meets EINTR or a power already off. Releasing skips meet altogether
// and so works even after the power cut.
int FaultingFileSystem::flock(int fd, int operation) {
    // Unlocking never fails on a disk; only taking a lock may.
    if (auto verdict = (operation & LOCK_UN) ? Verdict{} : meet("flock", pathOf(fd), waits); verdict.fails())
        return failed(verdict.error);
    return below_.flock(fd, operation);
}

// Judged by the destination, whose content changes. It can meet EINTR or ENOSPC but not the short
// write, which is limited to write and pwrite.
int64_t FaultingFileSystem::copyDataRange(int source, int destination, int64_t offset, int64_t length) {
    if (auto verdict = meet("copyDataRange", pathOf(destination), inspects | needsSpace | waits); verdict.fails())
        return failed(verdict.error);
    noteUnforced(destination);
    return below_.copyDataRange(source, destination, offset, length);
}

}  // namespace moorwick::files
