/*
 * Turns a tree copy snapshot into one compact byte stream and back: a header, the tree-wide facts
 * as a property list, one record per entry in list order, and a trailer with the SHA-256 of what
 * precedes it. Writing, measuring and comparing share writeTo and Writer and differ only in the
 * sink that receives the bytes, so a comparison needs no second encoding in memory. Reading goes
 * through Reader, over a file or over memory, into one parser that hands out entries as it goes.
 * That parser checks the trailer last, so entries it has handed out are proven only once the call
 * returns. Files are first held to the size the caller names, then to its digest.
 */
#include "data/journal/BaselineFile.hpp"

#include "platform/files/FileSystem.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/StoreFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace moorwick::baseline_file {
namespace {

using Entry = TreeCopySnapshot::Entry;

// Compared as raw bytes without a terminator; these eight bytes alone make isCompact choose this
// form over a property list.
constexpr char magic[8] = {'M', 'W', 'B', 'A', 'S', 'E', 'L', 'N'};
// The final NUL counts: all 8 bytes are written and compared, which makes the trailer 8 + 32 = 40
// bytes long.
constexpr char trailerMagic[8] = {'M', 'W', 'B', 'L', 'E', 'N', 'D', '\0'};
// 1 MiB, the size of the pieces a Writer hands to its sink and the most a Reader takes from a file
// at once.
constexpr size_t bufferBytes = 1u << 20;
// No path or rare field of one entry is larger than this.
constexpr uint32_t maximumPieceBytes = 64u << 20;

// The fixed part of one entry, little-endian as the machine stores it.
struct FixedEntry {
    // Counted in bytes, not characters, so it may end inside a multi-byte character; the reader
    // joins the bytes again before anyone sees the path.
    uint32_t sharedPrefix;  // bytes of the previous entry's path this one begins with
    uint32_t suffixBytes;   // the rest of its path, which follows
    uint32_t extraBytes;    // its rare fields, which follow the path
    uint8_t kind;
    uint8_t present;        // which rare fields there are
    uint16_t mode;
    uint32_t uid;
    uint32_t gid;
    uint32_t flags;
    int32_t device;
    uint64_t inode;
    int64_t size;
    int64_t birthSeconds;
    int64_t birthNanoseconds;
    int64_t modificationSeconds;
    int64_t modificationNanoseconds;
};
// The struct is written and hashed as raw memory, so it must have no padding: 16 bytes up to mode,
// 16 for the next four fields and 48 for the last six make 80. Changing a field changes the stored
// form.
static_assert(sizeof(FixedEntry) == 80);

// These bits are stored, so their values must stay. The reader refuses a mask of 64 or more; a
// seventh bit would need that limit raised along with the code on both sides.
enum Present : uint8_t {
    hasDigest = 1,
    hasResourceFork = 2,
    hasAcl = 4,
    hasLinkTarget = 8,
    hasHardlinkGroup = 16,
    hasAttributes = 32,
};

// Damaged, truncated and mismatching content all end in EBADMSG, while a failing system call keeps
// its own errno.
Error malformed(const std::string& path) { return posixError(EBADMSG, path); }

// The enumerator's number is what gets stored, so reordering Kind would change the meaning of
// existing files. The reader takes namedPipe as the highest valid number.
uint8_t kindCode(Entry::Kind kind) { return static_cast<uint8_t>(kind); }

// Collects bytes into a buffer handed to the sink when full, hashing them.
class Writer {
public:
    // The sink is kept by reference and must outlive the Writer. Callers therefore name a Sink
    // variable first; one converted from a lambda in the argument would be gone after this
    // statement.
    explicit Writer(const DurableFile::Sink& sink) : sink_(sink) { buffer_.reserve(bufferBytes); }
    // An encoding in memory passes no fault point: only a write to a file does.
    bool writingFile = true;
    // A pass that only measures the encoding proves nothing.
    bool hashing = true;
    // Flushes as soon as the buffer is full, so between calls it always holds less than
    // bufferBytes. Pieces may be cut anywhere, even inside a fixed record, and a sink must not
    // expect them to match fields.
    void bytes(const void* data, size_t length) {
        if (hashing) hash_.update(data, length);
        count_ += static_cast<int64_t>(length);
        const char* p = static_cast<const char*>(data);
        while (length > 0) {
            const size_t room = bufferBytes - buffer_.size();
            const size_t n = std::min(room, length);
            buffer_.append(p, n);
            p += n;
            length -= n;
            if (buffer_.size() == bufferBytes) flush();
        }
    }
    // Stores the object's memory as it is, so the width of T is part of the format; that is why
    // callers cast sizes to a fixed-width type first.
    template <typename T>
    void value(const T& v) {
        bytes(&v, sizeof v);
    }
    // A 32-bit length, then the bytes: "abc" takes 7 bytes, 3 0 0 0 and the three letters. An
    // empty text still takes its 4 length bytes.
    void piece(std::string_view text) {
        value(static_cast<uint32_t>(text.size()));
        bytes(text.data(), text.size());
    }
    void flush() {
        if (buffer_.empty()) return;
        sink_(buffer_);
        buffer_.clear();
        // The fault point is passed once, after the first piece has gone to the sink, when a file
        // would be partly written.
        if (!flushedOnce_ && writingFile) {
            flushedOnce_ = true;
            faultPoint("journal-baseline.streaming");
        }
    }
    // Ends the encoding and may be called once, since it closes the hash. The trailer goes
    // straight into the buffer, past bytes(), so that it is neither hashed nor counted; the total
    // adds its 40 bytes by hand.
    Written finish() {
        const Sha256::Digest digest = hash_.finish();
        // The trailer is not part of what it proves.
        buffer_.append(trailerMagic, sizeof trailerMagic);
        buffer_.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        const int64_t total = count_ + static_cast<int64_t>(sizeof trailerMagic + digest.size());
        flush();
        return {total, Sha256::toHex(digest)};
    }

private:
    const DurableFile::Sink& sink_;
    std::string buffer_;
    Sha256 hash_;
    int64_t count_ = 0;
    bool flushedOnce_ = false;
};

// Builds the rare fields of entry `i` and sets the matching bits in `present`. Their order here is
// the order in which readEach takes them, and nothing in the bytes names a field, so both must
// change together. An entry with a 32-byte digest and a 5-byte link target gives present = 1 + 8 =
// 9 and 36 + 9 = 45 bytes.
std::string extraFields(const TreeCopyEntryList& entries, size_t i, uint8_t& present, bool withDigest) {
    std::string out;
    auto piece = [&](std::string_view text) {
        const uint32_t n = static_cast<uint32_t>(text.size());
        out.append(reinterpret_cast<const char*>(&n), sizeof n);
        out.append(text);
    };
    auto bytes = [](const TreeCopyBytes& b) {
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    };
    present = 0;
    const Entry e = entries.entry(i);
    // Leaving out the digest also leaves its bit unset, so the pending form has no trace of it.
    // The resource fork's digest below is kept in both forms.
    if (e.digest && withDigest) {
        present |= hasDigest;
        piece(bytes(*e.digest));
    }
    if (e.resourceFork) {
        present |= hasResourceFork;
        out.append(reinterpret_cast<const char*>(&e.resourceFork->size), sizeof e.resourceFork->size);
        piece(bytes(e.resourceFork->digest));
    }
    if (e.acl) {
        present |= hasAcl;
        piece(*e.acl);
    }
    if (e.linkTarget) {
        present |= hasLinkTarget;
        piece(*e.linkTarget);
    }
    if (e.hardlinkGroup) {
        present |= hasHardlinkGroup;
        piece(*e.hardlinkGroup);
    }
    // An empty set is stored as a missing bit, never as a count of zero, which the reader refuses.
    // This keeps one encoding per snapshot, as the byte comparisons below require.
    if (!e.extendedAttributes.empty()) {
        present |= hasAttributes;
        const uint32_t n = static_cast<uint32_t>(e.extendedAttributes.size());
        out.append(reinterpret_cast<const char*>(&n), sizeof n);
        for (const auto& [name, value] : e.extendedAttributes) {
            piece(name);
            piece(bytes(value));
        }
    }
    return out;
}

// Reads the stored form a buffer at a time from a file, or in place from
// memory, hashing what it hands out.
class Reader {
public:
    // Reads on from the descriptor's current offset, which must be the start of the stored form.
    // `path` is kept by reference and must outlive the Reader.
    Reader(int fd, const std::string& path, int64_t size) : fd_(fd), path_(path), remaining_(size) {}
    // The window lies directly over the caller's memory, which must stay alive and unchanged. With
    // no descriptor and nothing remaining, running off its end is malformed.
    Reader(std::string_view bytes, const std::string& path) : path_(path), window_(bytes) {}
    // Copies exactly `length` bytes, refilling as often as needed, or throws; a caller never gets
    // a short result.
    void bytes(void* out, size_t length) {
        char* p = static_cast<char*>(out);
        while (length > 0) {
            if (at_ == window_.size()) fill();
            const size_t n = std::min(length, window_.size() - at_);
            std::memcpy(p, window_.data() + at_, n);
            if (hashing_) hash_.update(p, n);
            at_ += n;
            p += n;
            length -= n;
        }
    }
    template <typename T>
    T value() {
        T v;
        bytes(&v, sizeof v);
        return v;
    }
    // The length comes from the stored bytes, so it is held to 64 MiB before memory is set aside
    // for it.
    std::string text(uint32_t length) {
        if (length > maximumPieceBytes) throw malformed(path_);
        std::string out(length, '\0');
        bytes(out.data(), length);
        return out;
    }
    std::string piece() { return text(value<uint32_t>()); }
    TreeCopyBytes data() {
        const std::string t = piece();
        return TreeCopyBytes(t.begin(), t.end());
    }
    // Must be called right after the last entry: the trailer read next is not part of the digest
    // it carries.
    Sha256::Digest stopHashing() {
        hashing_ = false;
        return hash_.finish();
    }
    bool atEnd() const { return at_ == window_.size() && remaining_ == 0; }
    // Counts what is still in the file plus what is left in the window, so the difference of two
    // calls is the number of bytes consumed, whatever refills came between.
    int64_t unread() const { return remaining_ + static_cast<int64_t>(window_.size() - at_); }

private:
    // Called only when the window is used up, so overwriting the buffer loses nothing.
    void fill() {
        if (remaining_ == 0 || fd_ < 0) throw malformed(path_);
        buffer_.resize(static_cast<size_t>(std::min<int64_t>(remaining_, bufferBytes)));
        size_t got = 0;
        // A read may return less than asked, so it repeats until this part is complete. End of
        // file before that means the file shrank after its size was taken.
        while (got < buffer_.size()) {
            const ssize_t n = files::read(fd_, buffer_.data() + got, buffer_.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw lastPosixError(path_);
            if (n == 0) throw malformed(path_);  // shorter than it was
            got += static_cast<size_t>(n);
        }
        remaining_ -= static_cast<int64_t>(got);
        // Set anew each time, because the resize above may have moved the buffer the view points
        // into.
        window_ = buffer_;
        at_ = 0;
    }

    int fd_ = -1;
    const std::string& path_;
    int64_t remaining_ = 0;
    std::string buffer_;
    std::string_view window_;
    size_t at_ = 0;
    Sha256 hash_;
    bool hashing_ = true;
};

// The snapshot `in` holds from its first byte; its trailer must name the
// digest of what precedes it (and `expectedDigest`, when there is one).
// The same, handing each entry to `each` in order instead of keeping it: the
// snapshot returned holds every tree-wide fact and no entry.
TreeCopySnapshot readEach(Reader& in, const std::string& path, const std::string* expectedDigest,
                          const std::function<void(Entry&&)>& each) {
    char seen[sizeof magic];
    in.bytes(seen, sizeof seen);
    if (std::memcmp(seen, magic, sizeof magic) != 0 || in.value<uint32_t>() != version) throw malformed(path);
    (void)in.value<uint32_t>();
    const uint64_t count = in.value<uint64_t>();
    // Each entry needs at least its 80 fixed bytes, so with 8,000 bytes unread a count above 100
    // cannot be true and is refused before the loop.
    if (count > static_cast<uint64_t>(in.unread()) / sizeof(FixedEntry)) throw malformed(path);
    TreeCopySnapshot snapshot;
    try {
        snapshot = TreeCopySnapshot::fromPropertyList(in.piece());
    } catch (const Error&) {
        throw malformed(path);
    }
    // Entries belong in the records that follow; a property list that brings its own would give
    // the snapshot two sources for them.
    if (!snapshot.entries.empty()) throw malformed(path);
    std::string previous;
    for (uint64_t i = 0; i < count; ++i) {
        const auto fixed = in.value<FixedEntry>();
        // The prefix cannot be longer than the previous path, which forces 0 on the first entry.
        // The sum of both lengths is formed in 64 bits, as two 32-bit values could wrap and slip
        // under the unread count.
        if (fixed.sharedPrefix > previous.size() || fixed.kind > kindCode(Entry::Kind::namedPipe) ||
            fixed.present >= 64 || fixed.suffixBytes > maximumPieceBytes || fixed.extraBytes > maximumPieceBytes ||
            fixed.suffixBytes + int64_t{fixed.extraBytes} > in.unread())
            throw malformed(path);
        Entry e;
        // After "a/b/one", a prefix of 6 and the suffix "ly" give "a/b/only". Each path needs the
        // one before it, so entries can only be read in order from the start.
        e.path = previous.substr(0, fixed.sharedPrefix) + in.text(fixed.suffixBytes);
        e.kind = static_cast<Entry::Kind>(fixed.kind);
        e.identity = {fixed.device, fixed.inode};
        e.mode = fixed.mode;
        e.uid = fixed.uid;
        e.gid = fixed.gid;
        e.flags = fixed.flags;
        e.size = fixed.size;
        e.birthTime = {fixed.birthSeconds, fixed.birthNanoseconds};
        e.modificationTime = {fixed.modificationSeconds, fixed.modificationNanoseconds};
        // Marks where the rare fields begin, to check below that they took up exactly extraBytes.
        const int64_t before = in.unread();
        if (fixed.present & hasDigest) e.digest = in.data();
        if (fixed.present & hasResourceFork) {
            TreeCopyResourceFork fork;
            fork.size = in.value<int64_t>();
            fork.digest = in.data();
            e.resourceFork = std::move(fork);
        }
        if (fixed.present & hasAcl) e.acl = in.piece();
        if (fixed.present & hasLinkTarget) e.linkTarget = in.piece();
        if (fixed.present & hasHardlinkGroup) e.hardlinkGroup = in.piece();
        if (fixed.present & hasAttributes) {
            const uint32_t n = in.value<uint32_t>();
            // A coarse bound that stops an absurd count early; the exact length check after the
            // fields catches the rest.
            if (n == 0 || n > fixed.extraBytes) throw malformed(path);
            for (uint32_t a = 0; a < n; ++a) {
                std::string name = in.piece();
                e.extendedAttributes[std::move(name)] = in.data();
            }
        }
        // Fields that use fewer or more bytes than announced would shift every following record,
        // so the entry is refused before it is handed out.
        if (before - in.unread() != fixed.extraBytes) throw malformed(path);
        previous = e.path;
        each(std::move(e));
    }
    // By now each entry has already gone to `each`. If a check below throws, the caller must
    // discard what it gathered from them.
    const Sha256::Digest digest = in.stopHashing();
    char end[sizeof trailerMagic];
    in.bytes(end, sizeof end);
    Sha256::Digest stored{};
    in.bytes(stored.data(), stored.size());
    // The trailer's digest shows the bytes agree with themselves; `expectedDigest` shows they are
    // the ones the caller means. Nothing may follow the trailer.
    if (std::memcmp(end, trailerMagic, sizeof end) != 0 || stored != digest || !in.atEnd() ||
        (expectedDigest && Sha256::toHex(digest) != *expectedDigest))
        throw malformed(path);
    return snapshot;
}

// Collects into a list of its own and moves it into the snapshot only after the trailer has been
// checked, so a failure leaves no partial result.
TreeCopySnapshot readSnapshot(Reader& in, const std::string& path, const std::string* expectedDigest) {
    TreeCopyEntryList entries;
    TreeCopySnapshot snapshot = readEach(in, path, expectedDigest, [&](Entry&& e) { entries.push_back(e); });
    snapshot.entries = std::move(entries);
    return snapshot;
}

}  // namespace

namespace {

// `asPending`: the form the snapshot had before its content digests came
// in, none of them recorded and the digests marked as pending.
Written writeTo(Writer& out, const TreeCopySnapshot& snapshot, bool asPending = false) {
    // Everything but the entries, in the snapshot's own stored form.
    TreeCopySnapshot rest;
    // Each tree-wide fact has to be copied here by hand. One that is left out is lost on reading
    // and goes unnoticed by encodes(), which compares through this same function.
    rest.restoredRootOwnership = snapshot.restoredRootOwnership;
    rest.ownershipCompatibility = snapshot.ownershipCompatibility;
    rest.externalFileHardlinks = snapshot.externalFileHardlinks;
    rest.excludedRootEntries = snapshot.excludedRootEntries;
    rest.contentDigestsPending = asPending || snapshot.contentDigestsPending;
    const std::string head = rest.binaryPropertyList();

    out.bytes(magic, sizeof magic);
    out.value(version);
    out.value(uint32_t{0});
    out.value(static_cast<uint64_t>(snapshot.entries.size()));
    out.piece(head);
    const TreeCopyEntryList& entries = snapshot.entries;
    std::string previous;
    for (size_t i = 0; i < entries.size(); ++i) {
        std::string path = entries.path(i);
        // The longest common beginning with the previous path: "a/b/one" followed by "a/b/only"
        // shares 6 bytes and stores just "ly". Paths that sit next to their siblings in the list
        // gain most.
        size_t shared = 0;
        const size_t limit = std::min(path.size(), previous.size());
        while (shared < limit && path[shared] == previous[shared]) ++shared;
        uint8_t present = 0;
        // Built before the fixed part is written, because that part comes first and must already
        // state the length and mask of these fields.
        const std::string extra = extraFields(entries, i, present, !asPending);
        const TreeCopyIdentity identity = entries.identity(i);
        const Entry e = entries.entry(i, path);
        // Cleared first, so every stored byte has a definite value and equal entries encode to
        // equal bytes.
        FixedEntry fixed{};
        fixed.sharedPrefix = static_cast<uint32_t>(shared);
        fixed.suffixBytes = static_cast<uint32_t>(path.size() - shared);
        fixed.extraBytes = static_cast<uint32_t>(extra.size());
        fixed.kind = kindCode(e.kind);
        fixed.present = present;
        fixed.mode = e.mode;
        fixed.uid = e.uid;
        fixed.gid = e.gid;
        fixed.flags = e.flags;
        fixed.device = identity.device;
        fixed.inode = identity.inode;
        fixed.size = e.size;
        fixed.birthSeconds = e.birthTime.seconds;
        fixed.birthNanoseconds = e.birthTime.nanoseconds;
        fixed.modificationSeconds = e.modificationTime.seconds;
        fixed.modificationNanoseconds = e.modificationTime.nanoseconds;
        out.value(fixed);
        out.bytes(path.data() + shared, path.size() - shared);
        out.bytes(extra.data(), extra.size());
        previous = std::move(path);
    }
    return out.finish();
}

}  // namespace

namespace {

// The size a file beside the journal must have before a byte of it is
// trusted: a regular file, within the bound, of the length the journal names.
int64_t provenSize(int fd, const std::string& path, const Written& expected) {
    // Asks the open descriptor and not the path, so the answer is about the very file that is read
    // next.
    struct stat st {};
    if (files::fstat(fd, &st) != 0) throw lastPosixError(path);
    if (!S_ISREG(st.st_mode)) throw store_file::notRegularFile(path);
    if (st.st_size > maximumBytes) throw posixError(EFBIG, path);
    if (st.st_size != expected.byteCount) throw malformed(path);
    return st.st_size;
}

}  // namespace

// The length and digest returned are what the reading functions take as `expected`.
Written write(const TreeCopySnapshot& snapshot, const DurableFile::Sink& sink) {
    Writer out(sink);
    return writeTo(out, snapshot);
}

// Entries reach `each` before the digest is checked, so their effects must be provisional until
// this returns. The descriptor must stand at the start of the file.
TreeCopySnapshot readEach(int fd, const std::string& path, const Written& expected,
                          const std::function<void(const TreeCopySnapshot::Entry&)>& each) {
    Reader in(fd, path, provenSize(fd, path, expected));
    return readEach(in, path, &expected.digest, [&](Entry&& e) {
        // 16,777,216 bytes or more; the same limit decodeEach applies to bytes in memory, so both
        // sources accept the same paths.
        if (e.path.size() >= (size_t{1} << 24)) throw malformed(path);
        each(e);
    });
}

TreeCopySnapshot read(int fd, const std::string& path, const Written& expected) {
    Reader in(fd, path, provenSize(fd, path, expected));
    return readSnapshot(in, path, &expected.digest);
}

// Checks size, magic, trailer and digest without parsing entries, and copies the bytes when `into`
// is given. It uses pread from 0, so the descriptor's offset neither matters nor moves. After a
// throw, `into` may hold bytes that were not proven.
void readProven(int fd, const std::string& path, const Written& expected, plist::Data* into) {
    const int64_t size = provenSize(fd, path, expected);
    constexpr int64_t trailerBytes = sizeof trailerMagic + 32;
    if (size < static_cast<int64_t>(sizeof magic) + trailerBytes) throw malformed(path);
    if (into) {
        into->clear();
        into->reserve(static_cast<size_t>(size));
    }
    Sha256 hash;
    std::string trailer;
    std::vector<char> buffer(1u << 20);
    const int64_t hashed = size - trailerBytes;
    int64_t at = 0;
    // Runs on until a read returns nothing instead of stopping at `size`, so that growth of the
    // file is noticed too.
    for (;;) {
        const ssize_t n = files::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw lastPosixError(path);
        if (n == 0) break;
        const auto got = static_cast<int64_t>(n);
        // Anything beyond the size it had when opened: the file changed as it was read.
        if (at + got > size) throw malformed(path);
        if (at == 0 && (got < static_cast<int64_t>(sizeof magic) || std::memcmp(buffer.data(), magic, sizeof magic) != 0))
            throw malformed(path);
        // Splits the chunk at the trailer's start. With 2,097,160 bytes, 2,097,120 are hashed: the
        // second chunk gives 1,048,544 to the hash and 32 to the trailer, and the third, already
        // 32 past the boundary, is clamped to 0 and gives its 8 bytes to the trailer.
        const int64_t body = std::clamp<int64_t>(hashed - at, 0, got);
        hash.update(buffer.data(), static_cast<size_t>(body));
        trailer.append(buffer.data() + body, static_cast<size_t>(got - body));
        if (into) into->insert(into->end(), buffer.data(), buffer.data() + got);
        at += got;
    }
    if (at != size || static_cast<int64_t>(trailer.size()) != trailerBytes ||
        std::memcmp(trailer.data(), trailerMagic, sizeof trailerMagic) != 0)
        throw malformed(path);
    const Sha256::Digest computed = hash.finish();
    if (std::memcmp(trailer.data() + sizeof trailerMagic, computed.data(), computed.size()) != 0 ||
        Sha256::toHex(computed) != expected.digest)
        throw malformed(path);
}

namespace {

// What the journal names bytes by: their size, and the file's digest when
// they refer to one (none for bytes only held, which no file is read for).
Written namedBy(const SharedSnapshotBytes& bytes) {
    return Written{static_cast<int64_t>(bytes.size()), bytes.referredDigest() ? *bytes.referredDigest() : ""};
}

}  // namespace

// With a referred digest the answer comes from the size and that digest alone, without loading the
// bytes.
std::optional<Written> describe(const SharedSnapshotBytes& bytes) {
    if (const std::string* digest = bytes.referredDigest())
        return Written{static_cast<int64_t>(bytes.size()), *digest};
    return describe(*bytes.load());
}

// A referred digest is taken as a sign of the compact form without looking at the bytes.
bool isCompact(const SharedSnapshotBytes& bytes) {
    return bytes.referredDigest() || isCompact(*bytes.load());
}

TreeCopySnapshot decode(const SharedSnapshotBytes& bytes) {
    // Read from the file it names, when nobody holds the bytes, and proven
    // as it is read: the list is never held beside the bytes it came from.
    std::optional<TreeCopySnapshot> read;
    const Written named = namedBy(bytes);
    // `read` is dereferenced on a true result alone, so readFile must return true only after the
    // callback has run. Otherwise the bytes are loaded, and these may also be a property list.
    if (bytes.readFile([&](int fd, const std::string& path) { read = baseline_file::read(fd, path, named); }))
        return std::move(*read);
    return decode(*bytes.load());
}

TreeCopySnapshot decodeEach(const SharedSnapshotBytes& bytes, const std::function<void(const TreeCopySnapshot::Entry&)>& each) {
    std::optional<TreeCopySnapshot> read;
    const Written named = namedBy(bytes);
    if (bytes.readFile([&](int fd, const std::string& path) { read = readEach(fd, path, named, each); }))
        return std::move(*read);
    return decodeEach(*bytes.load(), each);
}


// Looks at the magic alone: a true result says nothing about version, trailer or digest.
bool isCompact(const plist::Data& bytes) {
    return bytes.size() >= sizeof magic && std::memcmp(bytes.data(), magic, sizeof magic) == 0;
}

plist::Data encode(const TreeCopySnapshot& snapshot) {
    // Measured first and held at its exact size: grown by doubling, a large
    // folder's encoding would keep up to as much again unused for as long
    // as the record holds it.
    size_t length = 0;
    const DurableFile::Sink count = [&](std::string_view piece) { length += piece.size(); };
    Writer measure(count);
    measure.writingFile = false;
    // The digest this pass ends with is meaningless, but it is 32 bytes like a real one, so the
    // measured length is still exact.
    measure.hashing = false;
    writeTo(measure, snapshot);
    plist::Data out;
    out.reserve(length);
    const DurableFile::Sink append = [&](std::string_view piece) { out.insert(out.end(), piece.begin(), piece.end()); };
    Writer writer(append);
    writer.writingFile = false;
    writeTo(writer, snapshot);
    return out;
}

namespace {

// Encodes the snapshot again and compares piece by piece, so equality means the same bytes, not
// merely the same facts.
bool encodesAs(const TreeCopySnapshot& snapshot, const plist::Data& bytes, bool asPending) {
    if (!isCompact(bytes)) return false;
    size_t at = 0;
    bool same = true;
    const DurableFile::Sink compare = [&](std::string_view piece) {
        // The order of the tests matters. If 1,048,576 of 1,500,000 bytes are compared and another
        // 1,048,576 arrive, only 451,424 are left: `same` turns false and `at` moves past the end.
        // From then on the subtraction, which would wrap, is no longer evaluated.
        same = same && piece.size() <= bytes.size() - at && std::memcmp(bytes.data() + at, piece.data(), piece.size()) == 0;
        at += piece.size();
    };
    Writer writer(compare);
    writer.writingFile = false;
    writeTo(writer, snapshot, asPending);
    return same && at == bytes.size();
}

// The same against the file open at `fd`, read as the encoding is made: it
// must be exactly `expected`'s size and the encoding, whose trailer names
// `expected`'s digest.
bool encodesFileAs(const TreeCopySnapshot& snapshot, int fd, const std::string& path, const Written& expected,
                   bool asPending) {
    const int64_t size = provenSize(fd, path, expected);
    std::vector<char> buffer(1u << 20);
    size_t have = 0;
    size_t used = 0;
    int64_t readTo = 0;
    int64_t compared = 0;
    bool same = true;
    std::string tail;
    // Loads the next part at its own offset and reports whether there was one; false means the end
    // of the file.
    const auto refill = [&] {
        for (;;) {
            const ssize_t n = files::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(readTo));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw lastPosixError(path);
            have = static_cast<size_t>(n);
            used = 0;
            readTo += n;
            return have > 0;
        }
    };
    const DurableFile::Sink compare = [&](std::string_view piece) {
        if (!same) return;
        // Keeps the last 32 bytes of the encoding across pieces. When the encoding is done, these
        // are the digest from its trailer.
        tail.append(piece.substr(piece.size() > 32 ? piece.size() - 32 : 0));
        if (tail.size() > 32) tail.erase(0, tail.size() - 32);
        while (!piece.empty()) {
            // The encoder's pieces and the file's chunks need not line up: each step compares the
            // shorter of the two remainders. A file that ends first is a difference.
            if (used == have && !refill()) {
                same = false;
                return;
            }
            const size_t n = std::min(piece.size(), have - used);
            if (std::memcmp(buffer.data() + used, piece.data(), n) != 0) {
                same = false;
                return;
            }
            used += n;
            compared += static_cast<int64_t>(n);
            piece.remove_prefix(n);
        }
    };
    Writer writer(compare);
    writer.writingFile = false;
    writeTo(writer, snapshot, asPending);
    // The last refill must find nothing, which rules out bytes added to the file since its size
    // was checked.
    if (!same || compared != size || used != have || refill() || tail.size() != 32) return false;
    // The file has just matched the encoding byte for byte, so the encoding's digest is the file's
    // too, and no separate hash of the file is needed.
    Sha256::Digest named{};
    std::memcpy(named.data(), tail.data(), named.size());
    return Sha256::toHex(named) == expected.digest;
}

// Whether `bytes` encode `snapshot`, read from the file they name when
// nobody holds them.
bool encodesHeldOrFile(const TreeCopySnapshot& snapshot, const SharedSnapshotBytes& bytes, bool asPending) {
    std::optional<bool> same;
    const Written named = namedBy(bytes);
    if (bytes.readFile([&](int fd, const std::string& path) {
            same = encodesFileAs(snapshot, fd, path, named, asPending);
        }))
        return *same;
    return encodesAs(snapshot, *bytes.load(), asPending);
}

}  // namespace

bool encodes(const TreeCopySnapshot& snapshot, const plist::Data& bytes) { return encodesAs(snapshot, bytes, false); }

bool encodesPendingForm(const TreeCopySnapshot& snapshot, const plist::Data& bytes) {
    return encodesAs(snapshot, bytes, true);
}

bool encodes(const TreeCopySnapshot& snapshot, const SharedSnapshotBytes& bytes) {
    return encodesHeldOrFile(snapshot, bytes, false);
}

bool encodesPendingForm(const TreeCopySnapshot& snapshot, const SharedSnapshotBytes& bytes) {
    return encodesHeldOrFile(snapshot, bytes, true);
}

// Hands back the copied form while it still encodes exactly this snapshot, and builds a new
// encoding only when there is none or it differs.
SharedSnapshotBytes verifiedForm(const TreeCopySnapshot& snapshot, const std::optional<SharedSnapshotBytes>& copied) {
    if (copied && encodes(snapshot, *copied)) return *copied;
    return encode(snapshot);
}

// Reads the digest the trailer states and does not recompute it; provesItself does that. Property
// lists and bytes too short for magic and trailer give nullopt.
std::optional<Written> describe(const plist::Data& bytes) {
    constexpr size_t trailerBytes = sizeof trailerMagic + 32;
    if (!isCompact(bytes) || bytes.size() < sizeof magic + trailerBytes) return std::nullopt;
    const uint8_t* trailer = bytes.data() + bytes.size() - trailerBytes;
    if (std::memcmp(trailer, trailerMagic, sizeof trailerMagic) != 0) return std::nullopt;
    Sha256::Digest digest{};
    std::memcpy(digest.data(), trailer + sizeof trailerMagic, digest.size());
    return Written{static_cast<int64_t>(bytes.size()), Sha256::toHex(digest)};
}

// Recomputes the hash over all but the last 40 bytes, then compares it with both the trailer and
// `digest`. The entries are not parsed. The length test comes first, as the subtractions below
// rely on it.
bool provesItself(std::string_view bytes, const std::string& digest) {
    constexpr size_t trailerBytes = sizeof trailerMagic + 32;
    if (bytes.size() < sizeof magic + trailerBytes || std::memcmp(bytes.data(), magic, sizeof magic) != 0) return false;
    const std::string_view trailer = bytes.substr(bytes.size() - trailerBytes);
    if (std::memcmp(trailer.data(), trailerMagic, sizeof trailerMagic) != 0) return false;
    const Sha256::Digest computed = Sha256::digest(bytes.substr(0, bytes.size() - trailerBytes));
    return std::memcmp(trailer.data() + sizeof trailerMagic, computed.data(), computed.size()) == 0 &&
           Sha256::toHex(computed) == digest;
}

namespace {

// Stands in for a path in errors, and has static lifetime because a Reader keeps only a reference
// to it.
const std::string inMemory = "baseline";

// `read` over compact bytes held in memory; whatever it finds wrong is the
// snapshot's decoding error.
template <class Read>
TreeCopySnapshot readInMemory(const plist::Data& bytes, Read&& read) {
    try {
        Reader in(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), inMemory);
        return read(in);
    } catch (const TreeCopySnapshotDecodingError&) {
        throw;
    } catch (const Error&) {
        throw TreeCopySnapshotDecodingError("baseline", "The compact snapshot is malformed");
    }
}

}  // namespace

// Unlike decode, this refuses a property list. No digest is passed in, so the trailer is checked
// just against the bytes themselves, again after the entries have been handed out.
TreeCopySnapshot decodeEach(const plist::Data& bytes, const std::function<void(const Entry&)>& each) {
    if (!isCompact(bytes)) throw TreeCopySnapshotDecodingError("baseline", "The snapshot is not in the compact form");
    return readInMemory(bytes, [&](Reader& in) {
        return readEach(in, inMemory, nullptr, [&](Entry&& e) {
            // What a list would refuse to hold is refused here as well.
            if (e.path.size() >= (size_t{1} << 24)) throw malformed(inMemory);
            each(e);
        });
    });
}

// Accepts both forms: whatever lacks the magic is treated as a property list, and its errors come
// from fromPropertyList unchanged.
TreeCopySnapshot decode(const plist::Data& bytes) {
    if (!isCompact(bytes)) return TreeCopySnapshot::fromPropertyList(bytes);
    return readInMemory(bytes, [](Reader& in) { return readSnapshot(in, inMemory, nullptr); });
}

}  // namespace moorwick::baseline_file
