#include "platform/files/ContentDigestMemo.hpp"

#include "platform/files/FileSystemCalls.hpp"
#include "platform/files/StatusDigestTable.hpp"
#include "platform/metadata/Timestamps.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <pthread.h>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace moorwick::content_digest_memo {
namespace {

// However many descriptors the process may open, the memory keeps no more.
constexpr size_t kMostKeptAtAll = 1 << 16;
// The descriptors the memory keeps as leases: an eighth of what the process
// may open, or all but a reserve of it where that is more, and never more
// than half. The rest is the move's, whose walks hold a descriptor for each
// folder level of both trees at once (a Mac's default of 256 left half of it
// too little for a tree 60 folders deep), and under a large limit the
// reserve is more than any move holds.
constexpr size_t kShareOfOpenFiles = 8;
constexpr size_t kReservedForTheMove = 4096;
// A digest kept by status holds no descriptor, only a compact record of
// about 76 bytes (StatusDigestTable): the memory keeps one for every file
// both trees of a move hold (the source and its copy, each hashed once), so
// that the later checks read none of them again, up to a bound on what they
// cost (about 230 MiB: a move of a million and a half files). It is no
// share of the leases: a file's record costs memory, never a descriptor.
constexpr size_t kMostKeptByStatus = size_t{3} << 20;
std::atomic<size_t> mostKeptByStatusSet{0};

// The signal a lease's break is announced with while the memory keeps the
// lease: sent to the watcher's thread alone, which blocks it and reads it
// from a signal descriptor, so that no other thread is ever interrupted.
int breakSignal() { return SIGRTMIN + 7; }

struct Key {
    uint64_t device;
    uint64_t inode;
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return std::hash<uint64_t>()(k.inode * 1000003u ^ k.device); }
};
struct Remembered {
    FileStamp stamp;
    Digest digest;
    UniqueFd lease;
    // Which lease this is of all the memory ever kept: a descriptor's number
    // is taken again once it is closed, this never.
    uint64_t generation = 0;
    // LeasedDigests resting on this lease (onKeptLease).
    uint32_t lent = 0;
};
// The order in which kept digests give way: the smallest file first.
using SizeOrder = std::tuple<int64_t, uint64_t, uint64_t>;
SizeOrder sizeOrder(const FileStamp& s) { return {s.size, s.device, s.inode}; }

// What a file system's change times prove. `leased`: it lives on this
// machine and every write, truncation and attribute change goes through this
// system, which breaks leases for it; others (FAT, exFAT, network and user
// space file systems) are always read. `everyChange`: besides, every change
// to a file's content moves its change time, the first store through a
// shared mapping included (tmpfs moves no time for such a store).
struct ChangeTimes {
    bool leased = false;
    bool everyChange = false;
};

ChangeTimes changeTimesOf(int fd) {
    struct statfs facts {};
    if (::fstatfs(fd, &facts) != 0) return {};
    switch (static_cast<unsigned long>(facts.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // XFS
        case 0x9123683E:  // Btrfs
            return {true, true};
        case 0x01021994:  // tmpfs
            return {true, false};
        default:
            return {};
    }
}

bool keepsChangeTimes(int fd) { return changeTimesOf(fd).leased; }

bool movesTimesOnEveryChange(int fd) { return changeTimesOf(fd).everyChange; }

bool leaseHolds(int fd) { return ::fcntl(fd, F_GETLEASE) == F_RDLCK; }

// Held shared while a kept lease is asked about outside the memory's lock,
// and alone while a lease's descriptor is closed: the descriptor asked about
// stays the same open file, its number never taken by another meanwhile.
std::shared_mutex& leaseClosing() {
    static std::shared_mutex* const kept = new std::shared_mutex;
    return *kept;
}

// A descriptor whose lease is dropped: given back first, so that no other
// holder of the same open file (a child between its fork and its exec)
// keeps it.
void giveBackLease(UniqueFd lease) {
    if (lease.fd < 0) return;
    ::fcntl(lease.fd, F_SETLEASE, F_UNLCK);
    std::unique_lock closing(leaseClosing());
    UniqueFd closed = std::move(lease);  // closed before `closing` is let go
}

// giveBackLease for a lease the memory never kept (a reading's not
// remembered, a held one, a LeasedDigest's own): its descriptor was never
// among the kept ones, and was open all the while any of those was asked
// about, so its number is none that anyone asks about outside the lock, now
// or once it is taken again. Unlocked before the close, as giveBackLease
// does: a process forked meanwhile must not keep the lease.
void giveBackUnkeptLease(UniqueFd lease) {
    if (lease.fd < 0) return;
    ::fcntl(lease.fd, F_SETLEASE, F_UNLCK);
}

bool takeReadLease(int fd) {
    // The break of a lease is announced with a signal, by default one that
    // ends the process; this one is ignored unless someone catches it.
    return ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

// The memory's lock. Every reader of every walk takes it twice a file, each
// time for a lookup of a fraction of a microsecond; a waiter that went to
// sleep at once would cost a futex wait and its holder a wake, each dearer
// than the lookup waited for. This one spins briefly before it sleeps
// (glibc's adaptive mutex): the same exclusion, the same lock_guard.
class BriefLock {
public:
    BriefLock() = default;
    BriefLock(const BriefLock&) = delete;
    BriefLock& operator=(const BriefLock&) = delete;
    void lock() { ::pthread_mutex_lock(&mutex_); }
    bool try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { ::pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// What the memory holds, never destroyed: the watcher's thread may still run
// while the process ends.
struct DigestMemory {
    BriefLock lock;
    std::atomic<int> scopes{0};
    // The process's open-file limit as the outermost scope began, which
    // bounds the leases while scopes live: every reading that is remembered
    // asks for the bound, and the limit the program runs under does not
    // change during a move. A limit lowered within a scope all the same
    // costs nothing kept: a descriptor refused for want of room gives a
    // lease back and is asked again (fs_calls::withDescriptorRoom).
    std::atomic<size_t> scopeOpenFileLimit{0};
    std::unordered_map<Key, Remembered, KeyHash> files;
    std::unordered_map<int, Key> byLease;  // the descriptor each kept lease is on
    std::set<SizeOrder> bySize;
    std::unordered_set<int> readings;  // the lease descriptors of readings under way
    // For each device the memory keeps leases on: how many, and what its file
    // system's change times prove once asked (movesTimesOf).
    struct KeptOnDevice {
        size_t leases = 0;
        std::optional<bool> movesTimes;
    };
    std::unordered_map<uint64_t, KeptOnDevice> keptOnDevice;
    // The device last answered for there: a hint only, read without the lock.
    std::atomic<uint64_t> answeredDevice{UINT64_MAX};
    // Digests whose leases were given back while they held (their file
    // system unmounted, or no room), answered by status alone
    // (forgetFileSystem tells when).
    StatusDigestTable settled;
    std::atomic<int64_t> recalled{0};
    uint64_t lastGeneration = 0;  // under the lock
    // The lent leases the memory gave back while they still held, for room
    // or an unmount, by generation: their holders prove the file again
    // rather than take it for a writer's break. Each goes when its last
    // holder ends.
    std::unordered_set<uint64_t> lentGivenBack;
    // Whether the last reading remembered found every lease's place taken: a
    // hint, read without the lock, that the next one will make room.
    std::atomic<bool> full{false};

    // Keeps, by status alone, the digest of a file whose lease is about to be
    // given back (under the lock): only while that lease still holds, for a
    // change time before `clock` (read before the lease is looked at) that
    // has its nanoseconds, on a file system that moves the times on every
    // change (see forgetFileSystem), and while there is room. Past as many
    // as it keeps so (mostKeptByStatus), a larger file's takes the place of
    // the smallest of a few kept ones. `mostByStatus`: mostKeptByStatus,
    // asked before the lock was taken. `heldAfterClock`: the caller found
    // the lease holding after it read `clock`, which is all the look here
    // would prove.
    void settle(const Key& key, const FileStamp& stamp, const Digest& digest, int lease, const timespec& clock,
                std::optional<bool>& movesTimes, size_t mostByStatus, bool heldAfterClock = false) {
        const timespec& changed = stamp.changeTime;
        if (changed.tv_nsec == 0 || !timestamps::earlier(changed, clock)) return;
        unsettle(key);
        if (!StatusDigestTable::fits(stamp)) return;
        if (settled.size() >= mostByStatus) {
            // The smallest of a few kept ones gives way: finding the very
            // smallest would cost an ordered structure as large as the table.
            const auto smallest = settled.smallestOfSample();
            if (!smallest || smallest->size >= stamp.size) return;
            unsettle(Key{smallest->device, smallest->inode});
        }
        if (!movesTimes) movesTimes = movesTimesOf(key.device, lease);
        if (!*movesTimes || (!heldAfterClock && !leaseHolds(lease))) return;
        settled.put(stamp, digest);
    }

    // Whether the file system of `device`, which `lease` is open on, moves a
    // file's times on every change (under the lock). The answer is the file
    // system's, asked once while the memory keeps a lease on that device:
    // from then on one of its descriptors is open on it at every moment, so
    // that device stays the same file system, never one mounted since.
    bool movesTimesOf(uint64_t device, int lease) {
        const auto kept = keptOnDevice.find(device);
        if (kept != keptOnDevice.end() && kept->second.movesTimes) return *kept->second.movesTimes;
        const bool moves = movesTimesOnEveryChange(lease);
        noteMovesTimes(device, moves);
        return moves;
    }

    // The answer just asked of a descriptor open on `device`, kept while a
    // lease on it is (under the lock).
    void noteMovesTimes(uint64_t device, bool moves) {
        const auto kept = keptOnDevice.find(device);
        if (kept == keptOnDevice.end()) return;
        kept->second.movesTimes = moves;
        answeredDevice.store(device, std::memory_order_relaxed);
    }

    // Keeps a digest under its lease (under the lock).
    void keep(const Key& key, const FileStamp& stamp, const Digest& digest, UniqueFd lease) {
        const int fd = lease.fd;
        files.emplace(key, Remembered{stamp, digest, std::move(lease), ++lastGeneration});
        byLease.emplace(fd, key);
        bySize.insert(sizeOrder(stamp));
        ++keptOnDevice[key.device].leases;
    }

    void unsettle(const Key& key) { settled.erase(key.device, key.inode); }

    // Takes a kept digest out (under the lock); its lease is the caller's to give back.
    UniqueFd forget(std::unordered_map<Key, Remembered, KeyHash>::iterator it) {
        if (auto device = keptOnDevice.find(it->first.device);
            device != keptOnDevice.end() && --device->second.leases == 0)
            keptOnDevice.erase(device);
        UniqueFd lease = std::move(it->second.lease);
        byLease.erase(lease.fd);
        bySize.erase(sizeOrder(it->second.stamp));
        files.erase(it);
        return lease;
    }

    // forget, for a lease given back for another reason than its break: a
    // lent one that still holds is noted as given back unbroken.
    UniqueFd forgetUnbroken(std::unordered_map<Key, Remembered, KeyHash>::iterator it) {
        if (it->second.lent > 0 && leaseHolds(it->second.lease.fd)) lentGivenBack.insert(it->second.generation);
        return forget(it);
    }

    std::vector<UniqueFd> forgetAll() {
        std::vector<UniqueFd> leases;
        leases.reserve(files.size());
        for (auto& [key, kept] : files) leases.push_back(std::move(kept.lease));
        std::unordered_map<Key, Remembered, KeyHash>().swap(files);
        std::unordered_map<int, Key>().swap(byLease);
        keptOnDevice.clear();
        settled.clear();
        lentGivenBack.clear();
        bySize.clear();
        full.store(false, std::memory_order_relaxed);
        return leases;
    }

    // A lease someone is breaking reads as unlocked at once: the digest
    // resting on it is forgotten before the lease goes, and only then may the
    // writer write. `fd` is a lease descriptor the announcement named, or -1
    // when one was lost (every lease is looked at).
    void releaseBroken(int fd) {
        std::vector<UniqueFd> broken;
        {
            std::lock_guard guard(lock);
            if (fd < 0) {
                for (auto it = files.begin(); it != files.end();) {
                    auto next = std::next(it);
                    if (!leaseHolds(it->second.lease.fd)) broken.push_back(forget(it));
                    it = next;
                }
                for (int reading : readings)
                    if (!leaseHolds(reading)) ::fcntl(reading, F_SETLEASE, F_UNLCK);
            } else if (auto it = byLease.find(fd); it != byLease.end()) {
                // The descriptor may have been given back and its number taken
                // by another kept lease since the announcement was sent.
                auto kept = files.find(it->second);
                if (kept != files.end() && !leaseHolds(fd)) broken.push_back(forget(kept));
            } else if (readings.count(fd) && !leaseHolds(fd)) {
                // A reading under way counts for nothing once its lease is gone.
                ::fcntl(fd, F_SETLEASE, F_UNLCK);
            }
        }
        for (auto& lease : broken) giveBackLease(std::move(lease));
    }
};

DigestMemory& digestMemory() {
    static DigestMemory* const kept = new DigestMemory;
    return *kept;
}

// The thread every kept lease's break is announced to. It is started with the
// first lease and runs until the process ends.
class BreakWatcher {
public:
    // The thread's number, or 0 when it could not be started (nothing is
    // then remembered).
    pid_t thread() {
        // Every reading asks: once the thread has said who it is, the answer
        // never changes but to 0, and is read without the lock.
        if (const pid_t known = known_.load(std::memory_order_acquire); known != -1) return known > 0 ? known : 0;
        std::unique_lock guard(lock_);
        if (!started_) {
            started_ = true;
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                thread_ = 0;
            }
        }
        // Every caller waits for the thread to say who it is, not only the
        // one that started it: the wait lets others in meanwhile.
        ready_.wait(guard, [this] { return thread_ != -1; });
        return thread_ > 0 ? thread_ : 0;
    }

private:
    void announce(pid_t thread) {
        {
            std::lock_guard guard(lock_);
            thread_ = thread;
            known_.store(thread, std::memory_order_release);
        }
        ready_.notify_all();
    }

    void run() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, breakSignal());
        // A queue of announcements run over falls back to this one, without
        // the descriptor.
        sigaddset(&signals, SIGIO);
        UniqueFd announcements;
        if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0)
            announcements = UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC));
        if (announcements.fd < 0) {
            announce(0);
            return;
        }
        announce(static_cast<pid_t>(::syscall(SYS_gettid)));
        signalfd_siginfo received[16];
        for (;;) {
            const ssize_t n = ::read(announcements.fd, received, sizeof received);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (size_t i = 0; i < static_cast<size_t>(n) / sizeof received[0]; ++i) {
                const bool named = static_cast<int>(received[i].ssi_signo) == breakSignal();
                digestMemory().releaseBroken(named ? received[i].ssi_fd : -1);
            }
        }
        // Unreachable but for a failing descriptor: no lease is kept unwatched.
        {
            std::lock_guard guard(lock_);
            thread_ = 0;
            known_.store(0, std::memory_order_release);
        }
        std::vector<UniqueFd> leases;
        {
            std::lock_guard guard(digestMemory().lock);
            leases = digestMemory().forgetAll();
        }
        for (auto& lease : leases) giveBackLease(std::move(lease));
    }

    std::mutex lock_;
    std::condition_variable ready_;
    bool started_ = false;
    pid_t thread_ = -1;
    std::atomic<pid_t> known_{-1};
};

BreakWatcher& breakWatcher() {
    static BreakWatcher* const watcher = new BreakWatcher;
    return *watcher;
}

void giveBackWatchedLease(UniqueFd lease);

// A lease of its own on the open file `fd`, among the readings under way,
// whose break the watcher is told of; -1 when none is granted. With
// `settledFor`, `settled` tells whether a digest was kept by status for that
// identity as the reading was noted (a hint, under the same lock).
UniqueFd takeWatchedLease(int fd, const std::optional<std::pair<uint64_t, uint64_t>>& settledFor = std::nullopt,
                          bool* settled = nullptr) {
    const pid_t watcher = breakWatcher().thread();
    if (watcher == 0) return UniqueFd();
    UniqueFd lease(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (lease.fd < 0) return UniqueFd();
    // The watcher knows the reading and is the one told, with its own
    // signal, before the lease is asked for: a break from the moment it is
    // granted reaches the watcher, which lets it go at once, and no moment
    // is left in which another would be told (or the process ended by the
    // default signal). The calls themselves are made outside the memory's
    // lock, which every reader of a scan takes for each file.
    {
        std::lock_guard guard(digestMemory().lock);
        digestMemory().readings.insert(lease.fd);
        if (settledFor && settled)
            *settled = digestMemory().settled.find(settledFor->first, settledFor->second).has_value();
    }
    const f_owner_ex owner{F_OWNER_TID, watcher};
    if (::fcntl(lease.fd, F_SETOWN_EX, &owner) != 0 || ::fcntl(lease.fd, F_SETSIG, breakSignal()) != 0 ||
        ::fcntl(lease.fd, F_SETLEASE, F_RDLCK) != 0) {
        // No lease was granted on it: nothing to give back, and the open
        // file may hold one another reading took.
        {
            std::lock_guard guard(digestMemory().lock);
            digestMemory().readings.erase(lease.fd);
        }
        std::unique_lock closing(leaseClosing());
        UniqueFd closed = std::move(lease);
        return UniqueFd();
    }
    return lease;
}

void giveBackWatchedLease(UniqueFd lease) {
    if (lease.fd < 0) return;
    {
        std::lock_guard guard(digestMemory().lock);
        digestMemory().readings.erase(lease.fd);
    }
    giveBackUnkeptLease(std::move(lease));
}

std::optional<Digest> answerSettled(int lease, const std::optional<std::pair<uint64_t, uint64_t>>& identity);
// The same for the status `now` the caller read of `lease` while it was
// granted. `askLease` false: the caller finds the lease holding after its
// last use of the answer, before it acts on it, which proves it held when
// `now` was read; the lease is not asked here.
std::optional<Digest> answerSettledAt(int lease, const FileStamp& now, bool askLease = true);

}  // namespace

bool sameState(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           timestamps::sameTime(a.modificationTime, b.modificationTime) &&
           timestamps::sameTime(a.changeTime, b.changeTime);
}

FileStamp FileStamp::of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
            st.st_mtim, st.st_ctim};
}

Scope::Scope() {
    // Read before the lock, and only kept by the scope that opens the memory.
    const size_t limit = fs_calls::openFileLimit();
    std::lock_guard guard(digestMemory().lock);
    if (digestMemory().scopes++ == 0) digestMemory().scopeOpenFileLimit.store(limit, std::memory_order_relaxed);
}

Scope::~Scope() {
    std::vector<UniqueFd> leases;
    {
        std::lock_guard guard(digestMemory().lock);
        if (--digestMemory().scopes != 0) return;
        leases = digestMemory().forgetAll();
    }
    for (auto& lease : leases) giveBackLease(std::move(lease));
}

bool isActive() { return digestMemory().scopes.load() > 0; }

bool remembersOn(int fd) { return keepsChangeTimes(fd); }

Reading Reading::begin(int fd, std::optional<bool> fileSystemRemembered,
                       std::optional<std::pair<uint64_t, uint64_t>> identity) {
    Reading reading;
    if (!isActive() || (fileSystemRemembered ? !*fileSystemRemembered : !keepsChangeTimes(fd))) return reading;
    bool settled = true;
    reading.lease_ = takeWatchedLease(fd, identity, &settled);
    if (identity && !settled) reading.noneSettledFor_ = identity;
    return reading;
}

Reading::Reading(Reading&& other) noexcept
    : lease_(std::move(other.lease_)), answeredSettled_(std::exchange(other.answeredSettled_, false)),
      noneSettledFor_(std::exchange(other.noneSettledFor_, std::nullopt)) {}

Reading& Reading::operator=(Reading&& other) noexcept {
    if (this != &other) {
        giveBack();
        lease_ = std::move(other.lease_);
        answeredSettled_ = std::exchange(other.answeredSettled_, false);
        noneSettledFor_ = std::exchange(other.noneSettledFor_, std::nullopt);
    }
    return *this;
}

Reading::~Reading() { giveBack(); }

void Reading::giveBack() { giveBackWatchedLease(std::move(lease_)); }

void remember(Reading reading, const FileStamp& before, const FileStamp& after, const Digest& digest) {
    if (!reading.leased() || !sameState(before, after)) return;
    DigestMemory& m = digestMemory();
    // Kept by status, the digest answers the next reading as it answered this
    // one. Taking a lease's place would only hand the smallest kept digest
    // over to the status (its lease looked at, given back and closed) for
    // each file of a tree larger than the leases: the readings' lock would
    // be held for that every time.
    if (reading.answeredSettled_ && m.full.load(std::memory_order_relaxed)) return;
    std::vector<UniqueFd> displaced;
    // A lease given back for want of room still proved its file unchanged
    // until now: its digest is kept by status from this clock on.
    timespec clock {};
    const bool clockRead = ::clock_gettime(CLOCK_REALTIME_COARSE, &clock) == 0;
    std::optional<bool> movesTimes;
    if (!clockRead) movesTimes = false;
    // Found to hold after the status that closed the reading was read:
    // nobody could write from before its first byte until then. (Asked
    // before the lock: a break from here on is let go by the watcher, and a
    // kept lease is asked again before its digest is answered.)
    const bool held = leaseHolds(reading.lease_.fd);
    // The bounds read the process's limits: asked before the lock, which
    // every reader of a scan takes for each file.
    const size_t mostLeases = mostKeptLeases();
    const size_t mostByStatus = mostKeptByStatus();
    // When the memory is full this reading's digest, or the smallest one's
    // that gives way to it, is kept by status, which asks the file system
    // what its change times prove: asked here of this file's, unless the
    // memory already knows the answer for its device (movesTimesOf; the
    // hint, read without the lock, only spares the call). A kept lease on
    // the same device is on the same file system, both descriptors being
    // open at once.
    std::optional<bool> ownMovesTimes;
    if (clockRead && held && m.full.load(std::memory_order_relaxed) &&
        m.answeredDevice.load(std::memory_order_relaxed) != before.device)
        ownMovesTimes = movesTimesOnEveryChange(reading.lease_.fd);
    {
        std::lock_guard guard(m.lock);
        m.readings.erase(reading.lease_.fd);
        if (m.scopes.load() > 0 && held) {
            const Key key{before.device, before.inode};
            m.unsettle(key);
            if (auto it = m.files.find(key); it != m.files.end()) displaced.push_back(m.forgetUnbroken(it));
            bool room = m.files.size() < mostLeases;
            if (!room && !m.bySize.empty() && std::get<0>(*m.bySize.begin()) < before.size) {
                const SizeOrder smallest = *m.bySize.begin();
                const auto victim = m.files.find(Key{std::get<1>(smallest), std::get<2>(smallest)});
                if (!movesTimes && ownMovesTimes && victim->first.device == before.device) movesTimes = ownMovesTimes;
                m.settle(victim->first, victim->second.stamp, victim->second.digest, victim->second.lease.fd, clock,
                         movesTimes, mostByStatus);
                displaced.push_back(m.forgetUnbroken(victim));
                room = true;
            }
            if (room) {
                m.keep(key, before, digest, std::move(reading.lease_));
            } else {
                if (!movesTimes && ownMovesTimes) {
                    movesTimes = ownMovesTimes;
                    m.noteMovesTimes(before.device, *ownMovesTimes);
                }
                // The lease was found holding above, after the clock was read.
                m.settle(key, before, digest, reading.lease_.fd, clock, movesTimes, mostByStatus, true);
            }
        }
        m.full.store(m.files.size() >= mostLeases, std::memory_order_relaxed);
    }
    for (auto& lease : displaced) giveBackLease(std::move(lease));
    // A lease not kept goes here, already out of the readings.
    giveBackUnkeptLease(std::move(reading.lease_));
}

namespace {

// Whether the memory still keeps the lease `generation` on the file
// `device`/`inode` and it holds. The kernel is asked outside the memory's
// lock and without the closing lock, whose exclusive holder (a removal
// giving back the lease of each file it removed) would wait for every such
// question: the answer is taken only when the memory still keeps that very
// lease after it. A kept lease's descriptor is closed only once the memory
// has forgotten it, and no generation is kept twice, so the descriptor asked
// was that lease's all the while.
bool keptLeaseHolds(uint64_t device, uint64_t inode, uint64_t generation) {
    DigestMemory& m = digestMemory();
    int lease = -1;
    {
        std::lock_guard guard(m.lock);
        auto it = m.files.find({device, inode});
        if (it == m.files.end() || it->second.generation != generation) return false;
        lease = it->second.lease.fd;
    }
    if (!leaseHolds(lease)) return false;
    std::lock_guard guard(m.lock);
    auto it = m.files.find({device, inode});
    return it != m.files.end() && it->second.generation == generation && it->second.lease.fd == lease;
}

}  // namespace

int64_t recalledBytes() { return digestMemory().recalled.load(); }

namespace {

// The digest `lease` (a descriptor just granted a read lease) may carry, or
// nothing (the caller gives the lease back). The one status read under the
// lease, which both answers rest on: one read before the lease was granted
// could miss a write made before it. Recalled while the memory's own lease still
// held, the two leases overlap, and no writer came between; kept by status,
// the lease is found to hold after this read (answerSettledAt), here or, for
// a caller that asks it before acting (`callerAsksLease`), by that caller.
// `identity`: the device and inode the lease must be on.
// `read`: that status, read by the caller (none is read here).
std::optional<std::pair<FileStamp, Digest>> leasedAnswer(int lease,
                                                         std::optional<std::pair<uint64_t, uint64_t>> identity,
                                                         bool callerAsksLease = false,
                                                         const FileStamp* read = nullptr) {
    FileStamp stamp;
    if (read) {
        stamp = *read;
    } else {
        struct stat st {};
        if (::fstat(lease, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        stamp = FileStamp::of(st);
    }
    if (identity && (stamp.device != identity->first || stamp.inode != identity->second)) return std::nullopt;
    if (auto known = recall(stamp)) return std::pair(stamp, *known);
    // Kept by status since its own lease was given back: this lease takes over.
    if (auto settled = answerSettledAt(lease, stamp, !callerAsksLease)) return std::pair(stamp, *settled);
    return std::nullopt;
}

}  // namespace

std::optional<LeasedDigest> LeasedDigest::take(int fd) {
    if (!isActive()) return std::nullopt;
    // An open file of its own: one the caller holds may be the very one the
    // memory keeps its lease on.
    UniqueFd lease(fs_calls::openForReading(fd));
    if (lease.fd < 0 || !takeReadLease(lease.fd)) return std::nullopt;
    if (auto answer = leasedAnswer(lease.fd, std::nullopt))
        return LeasedDigest(std::move(lease), answer->first, answer->second);
    giveBackUnkeptLease(std::move(lease));
    return std::nullopt;
}

std::optional<LeasedDigest> LeasedDigest::underOwnLease(int fd, uint64_t device, uint64_t inode) {
    if (!isActive()) return std::nullopt;
    // The caller asks its lease right before it acts on the answer: a lease
    // once broken never holds again, so that look proves it held here too.
    auto answer = leasedAnswer(fd, std::pair(device, inode), true);
    if (!answer) return std::nullopt;
    LeasedDigest onCallers(UniqueFd(), answer->first, answer->second);
    onCallers.callersLease_ = fd;
    return onCallers;
}

std::optional<LeasedDigest> LeasedDigest::underOwnLeaseAt(int fd, const FileStamp& now) {
    if (!isActive()) return std::nullopt;
    // As underOwnLease, from the caller's own status read under its lease.
    auto answer = leasedAnswer(fd, std::nullopt, true, &now);
    if (!answer) return std::nullopt;
    LeasedDigest onCallers(UniqueFd(), answer->first, answer->second);
    onCallers.callersLease_ = fd;
    return onCallers;
}

std::optional<LeasedDigest> LeasedDigest::onKeptLease(const FileStamp& now) {
    DigestMemory& m = digestMemory();
    if (m.scopes.load() == 0) return std::nullopt;
    // The kernel is not asked here: a kept lease was granted before the
    // reading that hashed the file at this very status, and one that
    // holds() finds kept and holding later held all the while, broken by
    // no writer; one that does not stands for nothing.
    std::lock_guard guard(m.lock);
    auto it = m.files.find({now.device, now.inode});
    if (it == m.files.end() || !sameState(it->second.stamp, now)) return std::nullopt;
    m.recalled += now.size;
    ++it->second.lent;
    LeasedDigest onKept(UniqueFd(), now, it->second.digest);
    onKept.keptGeneration_ = it->second.generation;
    return onKept;
}

LeasedDigest::LeasedDigest(LeasedDigest&& other) noexcept
    : lease_(std::move(other.lease_)), callersLease_(std::exchange(other.callersLease_, -1)), stamp_(other.stamp_),
      digest_(other.digest_), keptGeneration_(std::exchange(other.keptGeneration_, 0)) {}

LeasedDigest& LeasedDigest::operator=(LeasedDigest&& other) noexcept {
    if (this != &other) {
        release();
        lease_ = std::move(other.lease_);
        callersLease_ = std::exchange(other.callersLease_, -1);
        stamp_ = other.stamp_;
        digest_ = other.digest_;
        keptGeneration_ = std::exchange(other.keptGeneration_, 0);
    }
    return *this;
}

LeasedDigest::~LeasedDigest() { release(); }

void LeasedDigest::release() {
    giveBackUnkeptLease(std::move(lease_));
    callersLease_ = -1;
    const uint64_t kept = std::exchange(keptGeneration_, 0);
    if (kept == 0) return;
    DigestMemory& m = digestMemory();
    std::lock_guard guard(m.lock);
    if (auto it = m.files.find({stamp_.device, stamp_.inode}); it != m.files.end() && it->second.generation == kept)
        --it->second.lent;
    else
        m.lentGivenBack.erase(kept);
}

bool LeasedDigest::givenBackUnbroken() const {
    if (keptGeneration_ == 0) return false;
    DigestMemory& m = digestMemory();
    std::lock_guard guard(m.lock);
    return m.lentGivenBack.count(keptGeneration_) > 0;
}

bool LeasedDigest::holds() const {
    if (keptGeneration_ != 0) return keptLeaseHolds(stamp_.device, stamp_.inode, keptGeneration_);
    const int lease = leaseDescriptor();
    return lease >= 0 && leaseHolds(lease);
}

bool LeasedDigest::keepRemembered() && {
    const LeasedDigest spent = std::move(*this);
    struct stat before {};
    if (!spent.holds() || ::fstat(spent.leaseDescriptor(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    const FileStamp now = FileStamp::of(before);
    // Only the change time may have moved: the content is the leased one.
    const FileStamp& leased = spent.stamp_;
    if (now.device != leased.device || now.inode != leased.inode || now.size != leased.size ||
        !timestamps::sameTime(now.modificationTime, leased.modificationTime))
        return false;
    // The lease must hold after the status was read, and the status must not
    // move around that check.
    struct stat after {};
    if (!spent.holds() || ::fstat(spent.leaseDescriptor(), &after) != 0 || !sameState(now, FileStamp::of(after))) return false;
    DigestMemory& m = digestMemory();
    std::lock_guard guard(m.lock);
    auto it = m.files.find({now.device, now.inode});
    // The memory's lease, kept since the digest was taken, goes on vouching.
    if (it == m.files.end() || it->second.digest != spent.digest_ || !leaseHolds(it->second.lease.fd)) return false;
    it->second.stamp = now;
    return true;
}

std::optional<HeldLease> HeldLease::take(int fd) {
    if (!keepsChangeTimes(fd)) return std::nullopt;
    UniqueFd lease = takeWatchedLease(fd);
    if (lease.fd < 0) return std::nullopt;
    return HeldLease(std::move(lease));
}

HeldLease& HeldLease::operator=(HeldLease&& other) noexcept {
    if (this != &other) {
        giveBack();
        lease_ = std::move(other.lease_);
    }
    return *this;
}

HeldLease::~HeldLease() { giveBack(); }

bool HeldLease::holds() const { return lease_.fd >= 0 && leaseHolds(lease_.fd); }

void HeldLease::giveBack() { giveBackWatchedLease(std::move(lease_)); }

void forgetFileSystem(uint64_t device) {
    // Read before any lease is looked at: whatever changes a file after its
    // lease was found to hold gives it this change time or a later one.
    timespec clock {};
    const bool clockRead = ::clock_gettime(CLOCK_REALTIME_COARSE, &clock) == 0;
    std::vector<UniqueFd> leases;
    const size_t mostLeases = mostKeptLeases();
    const size_t mostByStatus = mostKeptByStatus();
    {
        auto& m = digestMemory();
        std::lock_guard guard(m.lock);
        std::optional<bool> movesTimes;
        if (!clockRead || m.scopes.load() == 0) movesTimes = false;
        for (auto it = m.files.begin(); it != m.files.end();) {
            auto next = std::next(it);
            if (it->first.device == device) {
                m.settle(it->first, it->second.stamp, it->second.digest, it->second.lease.fd, clock, movesTimes,
                         mostByStatus);
                leases.push_back(m.forgetUnbroken(it));
            }
            it = next;
        }
        m.full.store(m.files.size() >= mostLeases, std::memory_order_relaxed);
    }
    for (auto& lease : leases) giveBackLease(std::move(lease));
}

void forgetRemoved(uint64_t device, uint64_t inode) {
    auto& m = digestMemory();
    if (m.scopes.load() == 0) return;
    const size_t mostLeases = mostKeptLeases();
    UniqueFd lease;
    {
        std::lock_guard guard(m.lock);
        const Key key{device, inode};
        m.unsettle(key);
        if (auto it = m.files.find(key); it != m.files.end()) lease = m.forgetUnbroken(it);
        m.full.store(m.files.size() >= mostLeases, std::memory_order_relaxed);
    }
    giveBackLease(std::move(lease));
}

void forgetDevice(uint64_t device) {
    std::vector<UniqueFd> leases;
    const size_t mostLeases = mostKeptLeases();
    {
        auto& m = digestMemory();
        std::lock_guard guard(m.lock);
        for (auto it = m.files.begin(); it != m.files.end();) {
            auto next = std::next(it);
            if (it->first.device == device) leases.push_back(m.forgetUnbroken(it));
            it = next;
        }
        m.settled.eraseDevice(device);
        m.full.store(m.files.size() >= mostLeases, std::memory_order_relaxed);
    }
    for (auto& lease : leases) giveBackLease(std::move(lease));
}

namespace {

// The digest kept by status for the file `lease` is a leased descriptor of.
// The status is read under that lease, which is found to hold after it:
// nobody could write from the clock the digest was kept at to this status,
// which shows no change since, and nobody can while the lease lasts.
std::optional<Digest> answerSettled(int lease, const std::optional<std::pair<uint64_t, uint64_t>>& identity) {
    DigestMemory& m = digestMemory();
    if (lease < 0 || m.scopes.load() == 0) return std::nullopt;
    if (identity) {
        std::lock_guard guard(m.lock);
        if (!m.settled.find(identity->first, identity->second)) return std::nullopt;
    }
    struct stat st {};
    if (::fstat(lease, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return answerSettledAt(lease, FileStamp::of(st));
}

std::optional<Digest> answerSettledAt(int lease, const FileStamp& now, bool askLease) {
    DigestMemory& m = digestMemory();
    if (lease < 0 || m.scopes.load() == 0) return std::nullopt;
    // The caller's own lease, asked outside the memory's lock.
    const bool held = !askLease || leaseHolds(lease);
    std::lock_guard guard(m.lock);
    const auto kept = m.settled.find(now.device, now.inode);
    if (!kept) return std::nullopt;
    if (!sameState(kept->stamp, now) || !held) {
        m.unsettle({now.device, now.inode});
        return std::nullopt;
    }
    m.recalled += now.size;
    return kept->digest;
}

}  // namespace

std::optional<Digest> recallSettled(const Reading& reading, std::optional<std::pair<uint64_t, uint64_t>> identity) {
    if (!reading.leased()) return std::nullopt;
    // Nothing was kept for the same identity as the reading began: a digest
    // kept since would only spare this reading.
    if (identity && reading.noneSettledFor_ == identity) return std::nullopt;
    auto answer = answerSettled(reading.lease_.fd, identity);
    reading.answeredSettled_ = answer.has_value();
    return answer;
}

namespace {

// The digest kept by status for `now`, under the memory's lock.
std::optional<Digest> recallKeptByStatus(DigestMemory& m, const FileStamp& now) {
    const auto kept = m.settled.find(now.device, now.inode);
    if (!kept) return std::nullopt;
    // A change time never comes back: a digest kept for another state
    // cannot answer again.
    if (!sameState(kept->stamp, now)) {
        m.unsettle({now.device, now.inode});
        return std::nullopt;
    }
    m.recalled += now.size;
    return kept->digest;
}

// The digest kept under a lease for `now` while that lease holds, else,
// with `orByStatus`, the one kept by status for it: in the same one look
// under the lock that answers a file kept by status, as most files of a
// large tree are, their leases' places taken.
std::optional<Digest> recallKept(const FileStamp& now, bool orByStatus) {
    DigestMemory& m = digestMemory();
    if (m.scopes.load() == 0) return std::nullopt;
    UniqueFd broken;
    {
        // The kernel is asked outside the memory's lock, which every reader
        // of every walk takes: the lease's descriptor cannot be closed
        // meanwhile, and one found holding just after the lock vouches for
        // the kept digest as one found holding under it would.
        std::shared_lock closing(leaseClosing());
        int lease = -1;
        Digest digest{};
        {
            std::lock_guard guard(m.lock);
            auto it = m.files.find({now.device, now.inode});
            if (it == m.files.end() || !sameState(it->second.stamp, now))
                return orByStatus ? recallKeptByStatus(m, now) : std::nullopt;
            lease = it->second.lease.fd;
            digest = it->second.digest;
        }
        if (leaseHolds(lease)) {
            m.recalled += now.size;
            return digest;
        }
        std::lock_guard guard(m.lock);
        auto it = m.files.find({now.device, now.inode});
        if (it != m.files.end() && it->second.lease.fd == lease) broken = m.forget(it);
    }
    giveBackLease(std::move(broken));
    if (!orByStatus) return std::nullopt;
    std::lock_guard guard(m.lock);
    return recallKeptByStatus(m, now);
}

}  // namespace

std::optional<Digest> recall(const FileStamp& now) { return recallKept(now, false); }

std::optional<Digest> recallUnopened(const FileStamp& now) { return recallKept(now, true); }

bool keepsDigestFor(uint64_t device, uint64_t inode) {
    DigestMemory& m = digestMemory();
    if (m.scopes.load() == 0) return false;
    std::lock_guard guard(m.lock);
    return m.files.count({device, inode}) > 0 || m.settled.find(device, inode).has_value();
}

bool keepsLeaseFor(uint64_t device, uint64_t inode) {
    DigestMemory& m = digestMemory();
    if (m.scopes.load() == 0) return false;
    std::lock_guard guard(m.lock);
    return m.files.count({device, inode}) > 0;
}

size_t keptLeases() {
    std::lock_guard guard(digestMemory().lock);
    return digestMemory().files.size();
}

size_t mostKeptLeases() {
    const DigestMemory& m = digestMemory();
    const size_t kept = m.scopes.load() > 0 ? m.scopeOpenFileLimit.load(std::memory_order_relaxed) : 0;
    const size_t limit = kept > 0 ? kept : fs_calls::openFileLimit();
    const size_t beyondReserve = limit > kReservedForTheMove ? limit - kReservedForTheMove : 0;
    return std::min({limit / 2, std::max(limit / kShareOfOpenFiles, beyondReserve), kMostKeptAtAll});
}

bool giveBackOneLease() {
    // As forgetFileSystem: a lease that still holds as it goes keeps its
    // digest by status.
    timespec clock {};
    const bool clockRead = ::clock_gettime(CLOCK_REALTIME_COARSE, &clock) == 0;
    const size_t mostLeases = mostKeptLeases();
    const size_t mostByStatus = mostKeptByStatus();
    UniqueFd lease;
    {
        auto& m = digestMemory();
        std::lock_guard guard(m.lock);
        if (m.bySize.empty()) return false;
        std::optional<bool> movesTimes;
        if (!clockRead || m.scopes.load() == 0) movesTimes = false;
        const SizeOrder smallest = *m.bySize.begin();
        const auto victim = m.files.find(Key{std::get<1>(smallest), std::get<2>(smallest)});
        m.settle(victim->first, victim->second.stamp, victim->second.digest, victim->second.lease.fd, clock, movesTimes,
                 mostByStatus);
        lease = m.forgetUnbroken(victim);
        m.full.store(m.files.size() >= mostLeases, std::memory_order_relaxed);
    }
    giveBackLease(std::move(lease));
    return true;
}

size_t mostKeptByStatus() {
    const size_t set = mostKeptByStatusSet.load(std::memory_order_relaxed);
    return set > 0 ? set : kMostKeptByStatus;
}

void setMostKeptByStatus(size_t most) { mostKeptByStatusSet.store(most, std::memory_order_relaxed); }

}  // namespace moorwick::content_digest_memo
