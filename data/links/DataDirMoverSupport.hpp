#pragma once
// What several steps of the data-folder mover say alike: the stage report
// before old copies are removed, and the small questions about paths and
// records the steps ask alike.
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "records/DataPathTopology.hpp"
#include "records/DataTransferRecord.hpp"

#include <unistd.h>

#include <exception>
#include <optional>
#include <string>

namespace moorwick::data_dir_mover_support {

// Tells the progress handler, when there is one, that old copies are being cleaned.
void reportCleaning(const DataDirMover::ProgressHandler& progressHandler);

// Whether two paths name one place.
inline bool samePlace(const std::string& a, const std::string& b) {
    return DataPathTopology::relationship(a, b) == DataPathTopology::Relationship::same;
}

inline bool isMountPoint(const std::string& path) { return DataOperationSafety::isMountPoint(path); }

// The target a link holds; none when the path is no link or the target is too long.
inline std::optional<std::string> readLinkText(const std::string& path) {
    std::string buffer(4096, '\0');
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<size_t>(length) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

inline TreeCopySnapshot decodeSnapshot(const DataTransferRecord::Bytes& bytes) {
    return TreeCopySnapshot::fromPropertyList(std::string(bytes.begin(), bytes.end()));
}

}  // namespace moorwick::data_dir_mover_support
