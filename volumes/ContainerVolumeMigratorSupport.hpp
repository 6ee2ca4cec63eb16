#pragma once
// The small questions several steps of the container volume migrator ask
// alike: whether two volume UUIDs are one, what a failure says, and how a
// recorded tree snapshot is read back.
#include "core/fs/HoldingFolderTime.hpp"
#include "core/l10n/Localization.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "data/records/DataTransferRecord.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/PathComponents.hpp"

#include <exception>
#include <optional>
#include <string>

namespace moorwick::container_volume_migrator_support {

// UUIDs compare without regard to letter case.
inline bool sameUUID(const std::string& a, const std::string& b) {
    return ascii_case::uppercased(a) == ascii_case::uppercased(b);
}
inline bool sameUUID(const std::optional<std::string>& a, const std::string& b) { return a && sameUUID(*a, b); }

// The description a person reads of a failure.
inline std::string describe(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const Error*>(&failure)) return localizedDescription(*error);
    return failure.what();
}

// A snapshot as the journal stores it (binary or XML property list).
inline TreeCopySnapshot decodeSnapshot(const DataTransferRecord::Bytes& bytes) {
    return TreeCopySnapshot::fromPropertyList(std::string(bytes.begin(), bytes.end()));
}
// The same through the general property-list reader.
inline TreeCopySnapshot parsedSnapshot(const DataTransferRecord::Bytes& bytes) {
    return TreeCopySnapshot::decoded(plist::Value::parse(bytes.data(), bytes.size()));
}

// The folder holding the transfer's data folder gets back the time it had
// before the transfer first changed its entries.
inline void putBackHoldingFolderTime(const DataTransferRecord& transfer) {
    if (transfer.parentModifiedAtNs)
        holding_folder_time::putBack(path_components::parent(transfer.originalPath), *transfer.parentModifiedAtNs);
}
// The same when a step ends, however it ends: a resume or a rollback changes
// the folder's entries on paths of its own.
struct HoldingFolderTimeKept {
    const DataTransferRecord& transfer;
    ~HoldingFolderTimeKept() { putBackHoldingFolderTime(transfer); }
};

}  // namespace moorwick::container_volume_migrator_support
