#pragma once
// The compact stored form of a folder's snapshot, kept in a file of its own
// beside the journal: a header (format name, version, entry count and the
// snapshot's few tree-wide facts), then one fixed-size record per entry
// followed by its name (the part that differs from the previous entry's path)
// and its rare fields, then a trailer holding the SHA-256 of everything
// before it. It is written and read as a stream, a buffer at a time, so a
// folder of a million files never has its stored form in memory whole; the
// journal names the file with its size and digest, and a file that is not
// exactly that is refused.
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "platform/files/DurableFile.hpp"
#include "records/DataTransferRecord.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace moorwick::baseline_file {

inline constexpr uint32_t version = 1;
// A file larger than this is refused before it is read (about seven million
// entries): nothing this program writes comes near it.
inline constexpr int64_t maximumBytes = int64_t{1} << 30;

// What the journal holds of a written file.
struct Written {
    int64_t byteCount = 0;
    std::string digest;  // SHA-256 of the content before the trailer, lower-case hex
    bool operator==(const Written&) const = default;
};

// Hands the stored form of `snapshot` to `sink`, a buffer at a time.
Written write(const TreeCopySnapshot& snapshot, const DurableFile::Sink& sink);

// Reads the regular file open at `fd` (`path` names it in errors) as the
// stored form written with `expected`. Throws moorwick::Error: EFBIG for a
// file over the bound, EBADMSG for another size or digest, a malformed
// header, entry or trailer, or another version.
TreeCopySnapshot read(int fd, const std::string& path, const Written& expected);
// The same, handing each entry to `each` in order as decodeEach does.
TreeCopySnapshot readEach(int fd, const std::string& path, const Written& expected,
                          const std::function<void(const TreeCopySnapshot::Entry&)>& each);

// The same stored form whole in memory, as a journal record holds a
// snapshot: a fifth of the property-list form's size, and shared by every
// copy of the record.
plist::Data encode(const TreeCopySnapshot& snapshot);
// Whether `bytes` are exactly encode(snapshot), found without making them:
// a record that already holds a snapshot's bytes shares them instead of
// holding a second encoding.
bool encodes(const TreeCopySnapshot& snapshot, const plist::Data& bytes);
// Whether `bytes` are exactly the encoding of `snapshot` as it stood before
// its content digests came in: the same, with no digest and the digests
// marked as pending. A completed baseline is proven against the pending one
// the journal holds without decoding it.
bool encodesPendingForm(const TreeCopySnapshot& snapshot, const plist::Data& bytes);
// A verified copy's baseline as its record keeps it: the bytes of the
// baseline the copy journaled when they are this snapshot's (the usual
// case), else the snapshot's own encoding.
SharedSnapshotBytes verifiedForm(const TreeCopySnapshot& snapshot, const std::optional<SharedSnapshotBytes>& copied);
// Reads the regular file open at `fd` (`path` names it in errors) as compact
// bytes a record holds, proving them as they pass: exactly `expected`'s size,
// a whole compact form whose trailer holds the SHA-256 of what precedes it,
// and that digest `expected`'s. Keeps them in `into` when given; with none,
// only proves. Throws moorwick::Error as read does.
void readProven(int fd, const std::string& path, const Written& expected, plist::Data* into);
// The same questions of a record's snapshot as it holds it: bytes it names
// beside the journal are read (and proven) for the length of the question.
std::optional<Written> describe(const SharedSnapshotBytes& bytes);
bool isCompact(const SharedSnapshotBytes& bytes);
TreeCopySnapshot decode(const SharedSnapshotBytes& bytes);
TreeCopySnapshot decodeEach(const SharedSnapshotBytes& bytes, const std::function<void(const TreeCopySnapshot::Entry&)>& each);
bool encodes(const TreeCopySnapshot& snapshot, const SharedSnapshotBytes& bytes);
bool encodesPendingForm(const TreeCopySnapshot& snapshot, const SharedSnapshotBytes& bytes);
// Whether `bytes` begin as the compact form does (a property list never does).
bool isCompact(const plist::Data& bytes);
// What the journal names of compact `bytes`: their size and the digest their
// trailer holds; nothing when they are not in the compact form. The digest
// is the trailer's word: decode proves it.
std::optional<Written> describe(const plist::Data& bytes);
// A snapshot as a record holds it: in the compact form, or as the property
// list earlier versions stored, read in place either way. Throws
// TreeCopySnapshotDecodingError for malformed bytes (a compact form whose
// trailer does not prove its content included).
TreeCopySnapshot decode(const plist::Data& bytes);
// Reads compact `bytes` as decode does, proving them whole by their trailer,
// but hands each entry to `each` in order instead of keeping it: the
// snapshot returned holds the tree-wide facts and no entry, so a check of a
// folder of a million files never holds its list. Throws
// TreeCopySnapshotDecodingError for bytes not in the compact form or malformed.
TreeCopySnapshot decodeEach(const plist::Data& bytes, const std::function<void(const TreeCopySnapshot::Entry&)>& each);
// Whether `bytes` are a whole compact form whose trailer holds the SHA-256 of
// what precedes it, and that digest is `digest` (lower-case hex).
bool provesItself(std::string_view bytes, const std::string& digest);

}  // namespace moorwick::baseline_file
