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

#include <cstdint>
#include <string>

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

}  // namespace moorwick::baseline_file
