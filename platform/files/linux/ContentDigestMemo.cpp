#include "platform/files/ContentDigestMemo.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unordered_map>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace moorwick::content_digest_memo {
namespace {

// Longer than one tick of the coarse clock the kernel stamps change times
// with (at most 10 ms), with room to spare.
constexpr int64_t kGranularityNanoseconds = 100'000'000;
// A bound on what one job keeps: about 100 bytes a file.
constexpr size_t kMaximumFiles = 1 << 18;

struct Key {
    uint64_t device;
    uint64_t inode;
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return std::hash<uint64_t>()(k.inode * 1000003u ^ k.device); }
};
struct Remembered {
    int64_t size;
    timespec modificationTime;
    timespec changeTime;
    Digest digest;
};

// The files are spread over shards by inode, so that the parallel readers of
// a scan seldom wait for one another.
constexpr size_t kShards = 16;
struct Shard {
    std::mutex lock;
    std::unordered_map<Key, Remembered, KeyHash> files;
};
std::array<Shard, kShards> shards;
Shard& shardOf(uint64_t inode) { return shards[inode % kShards]; }

std::mutex scopeLock;
std::atomic<int> scopes{0};
std::atomic<int64_t> recalled{0};

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
bool sameState(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && same(a.modificationTime, b.modificationTime) &&
           same(a.changeTime, b.changeTime);
}

// File systems that stamp the change time of every write, truncation and
// attribute change, to the nanosecond. Others (FAT, exFAT, network and user
// space file systems) are always read.
bool keepsChangeTimes(int fd) {
    struct statfs facts {};
    if (::fstatfs(fd, &facts) != 0) return false;
    switch (static_cast<unsigned long>(facts.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // XFS
        case 0x9123683E:  // Btrfs
        case 0x01021994:  // tmpfs
            return true;
        default:
            return false;
    }
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
            st.st_mtim, st.st_ctim};
}

Scope::Scope() {
    std::lock_guard guard(scopeLock);
    ++scopes;
}

Scope::~Scope() {
    std::lock_guard guard(scopeLock);
    if (--scopes != 0) return;
    for (auto& shard : shards) {
        std::lock_guard shardGuard(shard.lock);
        std::unordered_map<Key, Remembered, KeyHash>().swap(shard.files);
    }
}

bool isActive() { return scopes.load() > 0; }

int64_t readingStarts() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

bool remembersOn(int fd) { return keepsChangeTimes(fd); }

int64_t earliestRememberedReading(const FileStamp& stamp) {
    return nanoseconds(stamp.changeTime) + kGranularityNanoseconds + 1;
}

std::optional<Digest> recall(const FileStamp& now) {
    if (scopes.load() == 0) return std::nullopt;
    Shard& shard = shardOf(now.inode);
    std::lock_guard guard(shard.lock);
    auto it = shard.files.find({now.device, now.inode});
    if (it == shard.files.end()) return std::nullopt;
    const Remembered& r = it->second;
    if (r.size != now.size || !same(r.modificationTime, now.modificationTime) || !same(r.changeTime, now.changeTime))
        return std::nullopt;
    recalled += now.size;
    return r.digest;
}

namespace {

bool rememberIfProven(int fd, const FileStamp& before, const FileStamp& after, int64_t startedAt, const Digest& digest,
                      std::optional<bool> fileSystemRemembered) {
    if (!sameState(before, after)) return false;
    // A change time this close to the read could be shared by a write made
    // while it ran; such a file is simply read again next time.
    if (nanoseconds(before.changeTime) >= startedAt - kGranularityNanoseconds) return false;
    if (scopes.load() == 0) return false;
    if (fileSystemRemembered ? !*fileSystemRemembered : !keepsChangeTimes(fd)) return false;
    Shard& shard = shardOf(before.inode);
    std::lock_guard guard(shard.lock);
    if (scopes.load() == 0 || shard.files.size() >= kMaximumFiles / kShards) return false;
    shard.files[{before.device, before.inode}] = {before.size, before.modificationTime, before.changeTime, digest};
    return true;
}

}  // namespace

void remember(int fd, const FileStamp& before, const FileStamp& after, int64_t startedAt, const Digest& digest,
              std::optional<bool> fileSystemRemembered) {
    rememberIfProven(fd, before, after, startedAt, digest, fileSystemRemembered);
}

int64_t recalledBytes() { return recalled.load(); }

std::optional<LeasedDigest> LeasedDigest::take(int fd) {
    if (scopes.load() == 0) return std::nullopt;
    // The break of a lease is announced with a signal, by default one that
    // ends the process; this one is ignored unless someone catches it. The
    // lease is read back by asking, never through the signal.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return std::nullopt;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return std::nullopt;
    // Read after the lease was granted: whatever wrote before is in this
    // status (its change time), and nothing can write after it unseen.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const FileStamp stamp = FileStamp::of(st);
        if (auto known = recall(stamp)) return LeasedDigest(fd, stamp, *known);
    }
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return std::nullopt;
}

// A lease someone is breaking reads as unlocked at once, before it is taken away.
bool LeasedDigest::holds() const { return ::fcntl(fd_, F_GETLEASE) == F_RDLCK; }

bool LeasedDigest::rememberForStatusNow() const {
    struct stat before {};
    if (::fstat(fd_, &before) != 0 || !S_ISREG(before.st_mode)) return false;
    const FileStamp now = FileStamp::of(before);
    // Only the change time may have moved: the content is the leased one.
    if (now.device != stamp_.device || now.inode != stamp_.inode || now.size != stamp_.size ||
        !same(now.modificationTime, stamp_.modificationTime))
        return false;
    // The lease stands in for the reading: it must hold past the moment the
    // reading counts from, and the status must not move around that check.
    const int64_t startedAt = readingStarts();
    if (!holds()) return false;
    struct stat after {};
    if (::fstat(fd_, &after) != 0) return false;
    return rememberIfProven(fd_, now, FileStamp::of(after), startedAt, digest_, std::nullopt);
}

}  // namespace moorwick::content_digest_memo
