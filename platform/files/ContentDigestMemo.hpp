#pragma once
// The SHA-256 of whole files this process has read, kept while a job that
// reads the same files several times asks for it (a move checks a bundle's
// seal, snapshots it, copies it and re-checks both sides). A later reading of
// a file is answered from memory only when the file is provably the one that
// was hashed and unchanged since, and only a read lease proves that: the
// system grants one only while nobody has the file open for writing (a
// writable mapping included) and breaks it the moment anyone opens it for
// writing or truncates it. No time can stand in for it: a store through a
// shared writable mapping into a page already written moves neither the
// modification nor the change time until the page is written back, minutes
// later. So a digest is remembered only with a lease taken on the file before
// the reading that hashed it began and found to hold after it ended (Reading),
// the memory keeps that lease as long as it keeps the digest, and a digest is
// answered only while its lease still holds, for the same device and inode,
// size, modification and status-change times. A file refused a lease (a
// writer has it, its owner or its file system allows none), or whose lease a
// writer broke, is read again. Only from the moment a lease that held is
// given back can the change time tell, as it moves with any change made
// after that moment (see forgetFileSystem).
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <sys/stat.h>
#include <utility>

#include "platform/portable/UniqueFd.hpp"

namespace moorwick::content_digest_memo {

using Digest = std::array<uint8_t, 32>;

// What identifies one state of a regular file.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    timespec modificationTime{};
    timespec changeTime{};

    static FileStamp of(const struct stat& st);
};

// Whether two stamps are of one file in one state: its identity, size and
// both times to the nanosecond.
bool sameState(const FileStamp& a, const FileStamp& b);

// While one of these lives (on any thread) readings are remembered; when the
// last one ends every digest is forgotten and every lease kept for one given
// back. Nesting is allowed.
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

bool isActive();

// Whether the file system of `fd` is one whose files' digests are remembered:
// one on this machine that every write goes through (never a network or user
// space file system, whose files may change where no lease sees it).
bool remembersOn(int fd);

// One reading of a whole file for its digest, under a read lease taken
// before its first byte is read. The memory gives the lease back itself, and
// the reading then counts for nothing, the moment a writer breaks it: the
// writer waits for no reading to end.
class Reading {
public:
    // For the regular file open read-only at `fd`, right before it is read:
    // a lease is asked for while a scope lives on a file system whose digests
    // are remembered (`fileSystemRemembered`: what remembersOn answered for
    // the file system the caller holds open, which spares asking again). A
    // reading without one is still read, and its digest never remembered.
    // `identity`: the device and inode the caller read of `fd`, as for
    // recallSettled, which then looks no further when the memory kept
    // nothing by status for them as the reading began.
    static Reading begin(int fd, std::optional<bool> fileSystemRemembered = std::nullopt,
                         std::optional<std::pair<uint64_t, uint64_t>> identity = std::nullopt);

    Reading() = default;
    Reading(Reading&& other) noexcept;
    Reading& operator=(Reading&& other) noexcept;
    // Gives back a lease whose digest was not remembered.
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    bool leased() const { return lease_.fd >= 0; }

private:
    friend void remember(Reading reading, const FileStamp& before, const FileStamp& after, const Digest& digest);
    friend std::optional<Digest> recallSettled(const Reading& reading,
                                               std::optional<std::pair<uint64_t, uint64_t>> identity);
    void giveBack();
    // A descriptor of its own on the reader's open file, which the lease is on.
    UniqueFd lease_;
    // recallSettled answered it: the digest is kept by status already.
    mutable bool answeredSettled_ = false;
    // The identity begin was given, when nothing was kept by status for it then.
    std::optional<std::pair<uint64_t, uint64_t>> noneSettledFor_;
};

// Remembers the digest of the whole file read under `reading`, when it was
// leased, its status before and after the reading agree and the lease held
// throughout; the memory keeps the lease with the digest. Anything else is
// forgotten. A digest recallSettled answered for the reading stays kept by
// status while every lease's place is taken, instead of taking the smallest
// one's.
void remember(Reading reading, const FileStamp& before, const FileStamp& after, const Digest& digest);

// The digest remembered for a file whose status now is `now`, if its lease
// still holds.
std::optional<Digest> recall(const FileStamp& now);

// Bytes of content answered from memory instead of read since the process
// began, for the benchmarks' accounting.
int64_t recalledBytes();

// A remembered digest carried over a step that moves a file's change time
// without touching its content (a rename, a new owner or mode). It rests on a
// read lease of its own on the file, taken while the memory's lease still
// held: for as long as that lease is found to hold, the file's content is the
// one the digest was taken for. What no writer is needed for (modes, owners,
// attributes, times) the caller still reads and compares itself.
class LeasedDigest {
public:
    // For the regular file open at `fd`, opened again read-only for the
    // lease: nothing when no lease is granted (a writer has it open, the file
    // system or the file's owner allows none) or no digest is remembered for
    // its current status, under a lease or by status (recallSettled). The
    // lease lasts as long as this object.
    static std::optional<LeasedDigest> take(int fd);
    // The same under a read lease the caller holds itself on its own open
    // file `fd` (writer_proof::Lease::takeOnOwnOpenFile), a read-only
    // descriptor of the regular file `device`/`inode` that it opened and
    // neither hands on nor reads through a memory reading (whose lease, on
    // the same open file, would end the caller's as it ends). Its status is
    // read under that lease; nothing is taken or given back here, and no
    // path is looked up again. holds() asks the caller's lease, which must
    // outlive this object; the digest counts only once the caller has found
    // that lease holding after its last use of it (nothing asks it here).
    static std::optional<LeasedDigest> underOwnLease(int fd, uint64_t device, uint64_t inode);
    // The same from `now`, a status of `fd` the caller read after its lease
    // was granted (none is read here).
    static std::optional<LeasedDigest> underOwnLeaseAt(int fd, const FileStamp& now);
    // The digest kept under a lease for a file whose status now is `now`
    // (read of a descriptor the caller holds), resting on the memory's own
    // lease instead of one of its own: nothing when the memory keeps none
    // for that status. For a caller about to remove the file, which would
    // only give a lease of its own back. Nothing is proven until holds()
    // finds that very lease still kept and holding (then it held from
    // before the reading that hashed the file until then): the memory may
    // give it back at any moment (a writer's break, room, an unmount, the
    // last scope's end), and holds() tells all of these alike
    // (givenBackUnbroken tells them apart). Its digest is used only once
    // holds() said so after its last use; keepRemembered keeps nothing for it.
    static std::optional<LeasedDigest> onKeptLease(const FileStamp& now);

    LeasedDigest(LeasedDigest&& other) noexcept;
    LeasedDigest& operator=(LeasedDigest&& other) noexcept;
    ~LeasedDigest();
    LeasedDigest(const LeasedDigest&) = delete;
    LeasedDigest& operator=(const LeasedDigest&) = delete;

    const FileStamp& stamp() const { return stamp_; }
    const Digest& digest() const { return digest_; }
    // Whether nobody opened the file for writing or truncated it since the
    // lease was taken.
    bool holds() const;
    // For one resting on the memory's lease: whether the memory gave that
    // lease back for room or an unmount while it still held, so that no
    // writer had broken it by then. Only what it proved up to then is
    // known: the holder proves the file again to go on.
    bool givenBackUnbroken() const;

    // Remembers the leased digest for the file's status now (after the
    // holder changed only what needs no writer, or nothing), while both this
    // lease and the memory's still hold, for the same file, size and
    // modification time. True when the digest was remembered. The lease is
    // given back either way; this object is spent.
    bool keepRemembered() &&;

private:
    LeasedDigest(UniqueFd lease, const FileStamp& stamp, const Digest& digest)
        : lease_(std::move(lease)), stamp_(stamp), digest_(digest) {}
    void release();
    int leaseDescriptor() const { return lease_.fd >= 0 ? lease_.fd : callersLease_; }
    UniqueFd lease_;
    // The caller's leased descriptor this rests on instead (underOwnLease).
    int callersLease_ = -1;
    FileStamp stamp_;
    Digest digest_;
    // The memory's kept lease this rests on instead of `lease_` (0: none).
    uint64_t keptGeneration_ = 0;
};

// A read lease kept by a reader that holds what it made of a whole file
// rather than its digest (the data journal's store keeps the document it
// decoded): while it holds, nobody has opened the file for writing (a
// writable mapping included) or truncated it since it was taken. Its break is
// announced to the memory's watcher, which gives it back at once, so a
// writer waits for no holder. It needs no scope.
class HeldLease {
public:
    // On the regular file open read-only at `fd`, before it is read: nothing
    // when none is granted (a writer has it open, the file system or the
    // file's owner allows none).
    static std::optional<HeldLease> take(int fd);

    HeldLease(HeldLease&& other) noexcept = default;
    HeldLease& operator=(HeldLease&& other) noexcept;
    ~HeldLease();
    HeldLease(const HeldLease&) = delete;
    HeldLease& operator=(const HeldLease&) = delete;

    bool holds() const;

private:
    explicit HeldLease(UniqueFd lease) : lease_(std::move(lease)) {}
    void giveBack();
    UniqueFd lease_;
};

// Forgets every digest kept for a file of the file system `device` and gives
// its lease back: a kept lease is an open descriptor, and a file system with
// one of this process's descriptors open on it cannot be unmounted.
//
// A digest whose lease still holds as it is given back, here or for want of
// room (see mostKeptLeases), is kept on by status alone while a scope lives
// (up to mostKeptByStatus, a larger file's taking the place of the smallest
// of a few kept ones),
// for the same file found again with the very same status (on a later mount
// of the same volume too): see recallSettled. Its lease proved no writer from
// before its reading until a clock read as it is given back; any change after that (a write, a
// truncation, the first store through a mapping made since: on these file
// systems that store moves the times too, and a mapping made before would
// have denied the lease) sets the change time to that clock or later. So only
// a file whose change time lies before that clock is kept (the system's
// coarse clock, which no change is stamped before), and only one whose
// change time has its nanoseconds: these file systems then keep times to the
// nanosecond, where one that keeps whole seconds could give a change made
// later the very time, or one made after the clock was set back.
void forgetFileSystem(uint64_t device);

// Forgets the digest kept for the file `device`/`inode`, under a lease or by
// status, and gives its lease back at once: for a file the caller has just
// unlinked, whose blocks the kept lease's descriptor would hold until the
// last scope ends, and whose digest no reading can ask for again by a name.
// The lease is given back before its descriptor is closed, so that no child
// forked meanwhile keeps it. A holder resting on it (onKeptLease) finds it
// given back unbroken.
void forgetRemoved(uint64_t device, uint64_t inode);

// Forgets every digest kept for a file of the device `device`, under a lease
// or by status, keeping none by status, and gives their leases back: for a
// tree the job will not read again (the copy a finished move put in place,
// while the tree it came from is removed), whose digests would only take
// memory. Forgetting weakens no check: a file asked for again is read again.
void forgetDevice(uint64_t device);

// The digest kept by status (see forgetFileSystem) for the file `reading` was
// just begun on, when that reading holds its lease and the file's status now
// is the one the digest was kept for, to the nanosecond of both times. The
// caller goes on as with a digest it read under that lease (remember keeps it
// again). `device` and `inode`, when given, are the file's identity as the
// caller read it from the open file the reading is on (which no change can
// move): when no digest is kept by status for them the kernel is not asked
// for the status and the lease, and a wrong pair only ever costs a reading.
std::optional<Digest> recallSettled(const Reading& reading,
                                    std::optional<std::pair<uint64_t, uint64_t>> identity = std::nullopt);

// The digest for a file whose status now, read by a caller that holds no
// open file of it, is `now`: the one recall gives under the memory's lease,
// else the one kept by status (see forgetFileSystem) for the very status it
// was kept for, to the nanosecond of both times. Only a caller
// that reads the status again when it is done, and takes any difference in
// it (its change time above all) as a change, may go on with it: nothing
// vouches for the file after `now` was read but that later status. From the
// clock the digest was kept at, every write, truncation or first store
// through a mapping made since would have set the change time to that clock
// or later, past the one kept. Nothing is remembered anew.
std::optional<Digest> recallUnopened(const FileStamp& now);

// Whether the memory keeps a digest for the file `device`/`inode`, under a
// lease or by status, whatever its status now: a hint only, read under the
// memory's lock with no call to the kernel, that LeasedDigest::take or
// underOwnLease may answer for it.
bool keepsDigestFor(uint64_t device, uint64_t inode);
// The same for a digest kept under a lease, which LeasedDigest::onKeptLease
// may answer with.
bool keepsLeaseFor(uint64_t device, uint64_t inode);

// How many digests the memory keeps now, each with its lease (a descriptor).
size_t keptLeases();

// The most it keeps at once: an eighth of what the process may open (read
// as the outermost scope began, while one lives), or all but 4096 of it
// where that is more, never more than half. Past it a larger
// file's digest takes the place of the smallest one's.
size_t mostKeptLeases();

// Gives back the smallest file's lease (its digest kept by status where it
// may be, see forgetFileSystem), for a descriptor the process needs now and
// was refused for want of room; false when the memory keeps none.
bool giveBackOneLease();

// The most digests it keeps by status alone at once (see forgetFileSystem):
// enough for both trees of a move of a million and a half files, none
// holding a descriptor.
size_t mostKeptByStatus();
// Sets that bound (0: the default again), for a test that fills the memory.
void setMostKeptByStatus(size_t most);

}  // namespace moorwick::content_digest_memo
