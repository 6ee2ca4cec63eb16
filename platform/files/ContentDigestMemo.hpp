#pragma once
// The SHA-256 of whole files this process has read, kept while a job that
// reads the same files several times asks for it (a move checks a bundle's
// seal, snapshots it, copies it and re-checks both sides). A later reading of
// a file is answered from memory only when the file is provably the one that
// was hashed and unchanged since: the same device and inode, size,
// modification and status-change times, on a file system that moves the
// change time on every write (any write, truncation, rename of data into
// place or attribute change moves it), with a change time older than the
// moment the hashing read began by more than the clock's granularity, so
// that a write during or after that read cannot carry the same change time;
// or, without that age, under a read lease held from before the reading until
// the change time has aged so (LeasedDigest). Anything else is read again.
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <sys/stat.h>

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

// While one of these lives (on any thread) readings are remembered; when the
// last one ends the memory is dropped. Nesting is allowed.
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

bool isActive();

// The moment a hashing read begins, taken after the status `before` was read
// and before the first byte is.
int64_t readingStarts();

// The first moment (as readingStarts counts) at which a reading of a file
// whose status is `stamp` may begin for its digest to be remembered.
int64_t earliestRememberedReading(const FileStamp& stamp);

// Whether the file system of `fd` is one whose files' digests are remembered.
bool remembersOn(int fd);

// The digest remembered for a file whose status now is `now`, if any.
std::optional<Digest> recall(const FileStamp& now);

// Remembers the digest of the whole file `fd` read between `startedAt` and
// `after`, when its status before and after the read agree and the file
// system keeps change times (checked on `fd`, unless the caller passes what
// remembersOn answered for that very file system, which it has held open
// since it asked).
void remember(int fd, const FileStamp& before, const FileStamp& after, int64_t startedAt, const Digest& digest,
              std::optional<bool> fileSystemRemembered = std::nullopt);

// Bytes of content answered from memory instead of read since the process
// began, for the benchmarks' accounting.
int64_t recalledBytes();

// A remembered digest carried over a step that moves a file's change time
// without touching its content (a rename, a new owner or mode), or taken by a
// reading that need not wait for the file's change time to age. It rests on a
// read lease on the open file: the system grants one only while nobody has
// the file open for writing (a writable mapping included), and breaks it the
// moment anyone opens it for writing or truncates it; the writer then waits
// until the lease is given back. So for as long as the lease is found to hold,
// the file's content is the one the digest was taken or recalled for. What no
// writer is needed for (modes, owners, attributes, times) the caller still
// reads and compares itself.
//
// A digest remembered on a lease's word (keepRemembered) instead of under the
// age rule above stays true after the lease is given back only if a write
// made then is stamped with another change time than the remembered one: the
// lease is therefore kept, on a thread of the memory's own, until that change
// time is older than the memory's granularity (earliestRememberedReading), and
// only then given back. A writer waits at most that long. When the last Scope
// ends, every digest is forgotten and every kept lease given back at once.
class LeasedDigest {
public:
    // For the regular file open read-only at `fd`: nothing when no lease is
    // granted (a writer has it open, the file system or the file's owner
    // allows none) or no digest is remembered for its current status. The
    // lease lasts until the descriptor is closed; `fd` must outlive this.
    static std::optional<LeasedDigest> take(int fd);

    // For the regular file open read-only at `fd`, to be read for its digest
    // without waiting for its last change to age: takes a lease, then `hash`
    // reads the whole file through `fd` (its status at the start given) and
    // returns the digest, or nothing when it could not. Nothing when no lease
    // was granted (`granted` false: the caller may read it the ordinary way),
    // the reading failed, or the status or the lease did not hold across it.
    static std::optional<LeasedDigest> read(int fd, const std::function<std::optional<Digest>(const struct stat&)>& hash,
                                            bool& granted);

    const FileStamp& stamp() const { return stamp_; }
    const Digest& digest() const { return digest_; }
    // Whether nobody opened the file for writing or truncated it since the
    // lease was taken.
    bool holds() const;

    // Remembers the leased digest for the file's status now (after the
    // holder changed only what needs no writer, or nothing), while the lease
    // still holds, for the same file, size and modification time, and keeps
    // `file`, the descriptor the lease is on, with its lease for as long as
    // the class comment says. True when the digest was remembered; `file` is
    // closed at once otherwise. This object is spent either way.
    bool keepRemembered(UniqueFd file) &&;

private:
    LeasedDigest(int fd, const FileStamp& stamp, const Digest& digest) : fd_(fd), stamp_(stamp), digest_(digest) {}
    int fd_;
    FileStamp stamp_;
    Digest digest_;
};

// How many leases the memory keeps now (each holds a descriptor open).
size_t keptLeases();

}  // namespace moorwick::content_digest_memo
