#include "platform/files/ContentDigestMemo.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>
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

bool storeDigest(const FileStamp& stamp, const Digest& digest) {
    if (scopes.load() == 0) return false;
    Shard& shard = shardOf(stamp.inode);
    std::lock_guard guard(shard.lock);
    if (scopes.load() == 0 || shard.files.size() >= kMaximumFiles / kShards) return false;
    shard.files[{stamp.device, stamp.inode}] = {stamp.size, stamp.modificationTime, stamp.changeTime, digest};
    return true;
}

void forgetDigest(const FileStamp& stamp) {
    Shard& shard = shardOf(stamp.inode);
    std::lock_guard guard(shard.lock);
    auto it = shard.files.find({stamp.device, stamp.inode});
    if (it == shard.files.end()) return;
    const Remembered& r = it->second;
    if (r.size == stamp.size && same(r.modificationTime, stamp.modificationTime) && same(r.changeTime, stamp.changeTime))
        shard.files.erase(it);
}

int64_t realtimeNow() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// The leases behind digests remembered on a lease's word, each kept until a
// write after it would be stamped with a later change time. The wait is
// counted on the monotonic clock, so that a clock set back cannot keep a
// writer waiting for long: a lease given back before its change time has aged
// by the real-time clock forgets its digest first.
class KeptLeases {
public:
    // Each holds a descriptor, out of a process's 1024 by default: past this
    // many a file is read again instead.
    static constexpr size_t kMostKept = 256;

    ~KeptLeases() { giveBackAll(); }

    bool keep(UniqueFd file, const FileStamp& stamp, int64_t until) {
        const int64_t wait = std::clamp<int64_t>(until - realtimeNow(), 0, kGranularityNanoseconds) + kClockRoom;
        std::lock_guard guard(lock_);
        if (stopping_ || scopes.load() == 0 || kept_.size() >= kMostKept) return false;
        kept_.push_back(Kept{std::move(file), stamp, until, std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait)});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_one();
        return true;
    }

    // When the last scope ends, after the memory was dropped.
    void giveBackAll() {
        std::thread finishing;
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
            finishing = std::move(thread_);
        }
        wake_.notify_one();
        if (finishing.joinable()) finishing.join();
        std::vector<Kept> given;
        {
            std::lock_guard guard(lock_);
            given.swap(kept_);
            stopping_ = false;
        }
    }

    size_t count() {
        std::lock_guard guard(lock_);
        return kept_.size();
    }

private:
    // Room for the real-time clock being slewed against the monotonic one.
    static constexpr int64_t kClockRoom = 1'000'000;

    struct Kept {
        UniqueFd file;
        FileStamp stamp;
        int64_t until;  // real-time nanoseconds
        std::chrono::steady_clock::time_point deadline;
    };

    void run() {
        std::unique_lock guard(lock_);
        while (!stopping_) {
            if (kept_.empty()) {
                wake_.wait(guard);
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            auto next = std::chrono::steady_clock::time_point::max();
            std::vector<Kept> due;
            for (auto it = kept_.begin(); it != kept_.end();) {
                if (it->deadline <= now) {
                    due.push_back(std::move(*it));
                    it = kept_.erase(it);
                } else {
                    next = std::min(next, it->deadline);
                    ++it;
                }
            }
            if (due.empty()) {
                wake_.wait_until(guard, next);
                continue;
            }
            guard.unlock();
            for (Kept& kept : due) {
                if (realtimeNow() < kept.until) forgetDigest(kept.stamp);
                kept.file = UniqueFd();
            }
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Kept> kept_;
    std::thread thread_;
    bool stopping_ = false;
};

KeptLeases keptLeaseSet;

bool takeReadLease(int fd) {
    // The break of a lease is announced with a signal, by default one that
    // ends the process; this one is ignored unless someone catches it. The
    // lease is read back by asking, never through the signal.
    return ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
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
    // Nothing is remembered any more: no lease needs to be kept.
    keptLeaseSet.giveBackAll();
}

bool isActive() { return scopes.load() > 0; }

int64_t readingStarts() { return realtimeNow(); }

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
    return storeDigest(before, digest);
}

}  // namespace

void remember(int fd, const FileStamp& before, const FileStamp& after, int64_t startedAt, const Digest& digest,
              std::optional<bool> fileSystemRemembered) {
    rememberIfProven(fd, before, after, startedAt, digest, fileSystemRemembered);
}

int64_t recalledBytes() { return recalled.load(); }

std::optional<LeasedDigest> LeasedDigest::take(int fd) {
    if (scopes.load() == 0 || !takeReadLease(fd)) return std::nullopt;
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

std::optional<LeasedDigest> LeasedDigest::read(int fd,
                                               const std::function<std::optional<Digest>(const struct stat&)>& hash,
                                               bool& granted) {
    granted = false;
    // With no room left to keep its lease the file is read the ordinary way.
    if (scopes.load() == 0 || keptLeaseSet.count() >= KeptLeases::kMostKept || !keepsChangeTimes(fd) ||
        !takeReadLease(fd))
        return std::nullopt;
    granted = true;
    // The status read after the grant holds every write made before it; the
    // lease, found to hold after the reading, shows none was made since.
    struct stat before {};
    if (::fstat(fd, &before) == 0 && S_ISREG(before.st_mode)) {
        const std::optional<Digest> digest = hash(before);
        struct stat after {};
        if (digest && ::fstat(fd, &after) == 0 && sameState(FileStamp::of(before), FileStamp::of(after)) &&
            ::fcntl(fd, F_GETLEASE) == F_RDLCK)
            return LeasedDigest(fd, FileStamp::of(before), *digest);
    }
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return std::nullopt;
}

// A lease someone is breaking reads as unlocked at once, before it is taken away.
bool LeasedDigest::holds() const { return ::fcntl(fd_, F_GETLEASE) == F_RDLCK; }

bool LeasedDigest::keepRemembered(UniqueFd file) && {
    if (file.fd != fd_) return false;
    struct stat before {};
    if (::fstat(fd_, &before) != 0 || !S_ISREG(before.st_mode)) return false;
    const FileStamp now = FileStamp::of(before);
    // Only the change time may have moved: the content is the leased one.
    if (now.device != stamp_.device || now.inode != stamp_.inode || now.size != stamp_.size ||
        !same(now.modificationTime, stamp_.modificationTime))
        return false;
    // The lease must hold after the status was read, and the status must not
    // move around that check.
    if (!holds()) return false;
    struct stat after {};
    if (::fstat(fd_, &after) != 0 || !sameState(now, FileStamp::of(after)) || !keepsChangeTimes(fd_)) return false;
    if (!storeDigest(now, digest_)) return false;
    if (keptLeaseSet.keep(std::move(file), now, earliestRememberedReading(now))) return true;
    // Not kept: the lease goes with the descriptor, and so must the digest.
    forgetDigest(now);
    return false;
}

size_t keptLeases() { return keptLeaseSet.count(); }

}  // namespace moorwick::content_digest_memo
