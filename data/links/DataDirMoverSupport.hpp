#pragma once
// What several steps of the data-folder mover say alike: the stage report
// before old copies are removed, and the small questions about paths and
// records the steps ask alike.
#include "core/fs/HoldingFolderTime.hpp"
#include "core/fs/MadeFolderMark.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/portable/PathComponents.hpp"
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

// Whether the folder at `staging` is the transfer's own staging folder: the
// one whose identity the journal holds, or, when a kill came between its
// making and that journal write, the folder the transfer made there, which
// carries its mark. Never by its name alone.
inline bool isOwnStagingFolder(const std::string& staging, const std::optional<DataPathIdentity>& recorded) {
    if (recorded) return DataPathIdentity::capture(staging).matchesFilesystemObject(*recorded);
    return made_folder_mark::of(staging) != made_folder_mark::Evidence::unmarked;
}

inline TreeCopySnapshot decodeSnapshot(const DataTransferRecord::Bytes& bytes) {
    return baseline_file::decode(bytes);
}

// The folder holding the data folder gets back the time the transfer
// journaled when it began: the set-aside original, the link, the staging
// folder and the switch change its entries, nothing a person keeps there.
inline void putBackHoldingFolderTime(const std::string& originalPath, const std::optional<int64_t>& modifiedAt) {
    if (modifiedAt) holding_folder_time::putBack(path_components::parent(originalPath), *modifiedAt);
}
inline void putBackHoldingFolderTime(const DataTransferRecord& record) {
    putBackHoldingFolderTime(record.originalPath, record.holdingFolderModifiedAt);
}

// The same once a step of the transfer ends, however it ends; a kill before
// that leaves the time in the journal for the resume to put back.
class HoldingFolderTimeKept {
public:
    explicit HoldingFolderTimeKept(const DataTransferRecord& record)
        : HoldingFolderTimeKept(record.originalPath, record.holdingFolderModifiedAt) {}
    HoldingFolderTimeKept(std::string originalPath, std::optional<int64_t> modifiedAt)
        : originalPath_(std::move(originalPath)), modifiedAt_(modifiedAt) {}
    ~HoldingFolderTimeKept() { putBackHoldingFolderTime(originalPath_, modifiedAt_); }
    HoldingFolderTimeKept(const HoldingFolderTimeKept&) = delete;
    HoldingFolderTimeKept& operator=(const HoldingFolderTimeKept&) = delete;

private:
    std::string originalPath_;
    std::optional<int64_t> modifiedAt_;
};

}  // namespace moorwick::data_dir_mover_support
