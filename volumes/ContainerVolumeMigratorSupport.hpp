#pragma once
// The small questions several steps of the container volume migrator ask
// alike: whether two volume UUIDs are one, what a failure says, how a
// recorded tree snapshot is read back, and what a switch reports.
#include "core/fs/HoldingFolderTime.hpp"
#include "core/jobs/DataTransferStage.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "data/journal/BaselineFile.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataTransferRecord.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::container_volume_migrator_support {

// The report that the folder's entry is being switched, once the copy of
// `bytes` is made.
inline FileCopyProgress switchingProgress(int64_t bytes) {
    FileCopyProgress p;
    p.copiedBytes = p.totalBytes = bytes;
    p.currentFile = localized("正在切换本地入口...");
    p.showsByteProgress = false;
    p.stage = DataTransferStage::switching;
    return p;
}

// UUIDs compare without regard to letter case.
inline bool sameUUID(const std::string& a, const std::string& b) {
    return ascii_case::uppercased(a) == ascii_case::uppercased(b);
}
inline bool sameUUID(const std::optional<std::string>& a, const std::string& b) { return a && sameUUID(*a, b); }

// The description a person reads of a failure.
inline std::string describe(const std::exception& failure) { return failureText(failure); }

// A snapshot as the journal stores it (binary or XML property list).
inline TreeCopySnapshot decodeSnapshot(const DataTransferRecord::Bytes& bytes) {
    return baseline_file::decode(bytes);
}
// The same through the general property-list reader.
inline TreeCopySnapshot parsedSnapshot(const DataTransferRecord::Bytes& bytes) {
    if (baseline_file::isCompact(bytes)) return baseline_file::decode(bytes);
    const DataTransferRecord::Bytes::Held held = bytes.load();
    return TreeCopySnapshot::decoded(plist::Value::parse(held->data(), held->size()));
}

// The folder holding a data folder gets back the time it had before a
// transfer changed its entries.
inline void putBackHoldingFolderTime(const std::string& dataFolder, const std::optional<int64_t>& modifiedAtNs) {
    if (modifiedAtNs) holding_folder_time::putBack(path_components::parent(dataFolder), *modifiedAtNs);
}

// The same once an operation on the data folder ends, however it ends, with
// the time the holding folder had when it began: its cleanup, a rollback
// and a resume change the folder's entries on paths of their own. While a
// transfer of the folder is unsettled, a kill may have cut it short between
// a change of those entries and the put-back: the time it journaled as it
// began is the one the folder had.
class HoldingFolderTimeKept {
public:
    explicit HoldingFolderTimeKept(std::string dataFolder)
        : dataFolder_(std::move(dataFolder)),
          modifiedAtNs_(holding_folder_time::read(path_components::parent(dataFolder_))) {}
    explicit HoldingFolderTimeKept(const DataTransferRecord& transfer) : HoldingFolderTimeKept(transfer.originalPath) {
        if (journals(transfer)) modifiedAtNs_ = transfer.holdingFolderModifiedAt;
    }
    // The first unsettled transfer of the folder in the journal's order decides.
    HoldingFolderTimeKept(std::string dataFolder, const std::vector<DataTransferRecord>& transfers)
        : HoldingFolderTimeKept(std::move(dataFolder)) {
        for (const auto& transfer : transfers)
            if (transfer.mode == DataTransferRecord::Mode::mount && transfer.originalPath == dataFolder_ &&
                journals(transfer)) {
                modifiedAtNs_ = transfer.holdingFolderModifiedAt;
                return;
            }
    }
    ~HoldingFolderTimeKept() { putBackHoldingFolderTime(dataFolder_, modifiedAtNs_); }
    HoldingFolderTimeKept(const HoldingFolderTimeKept&) = delete;
    HoldingFolderTimeKept& operator=(const HoldingFolderTimeKept&) = delete;

private:
    static bool journals(const DataTransferRecord& transfer) {
        return transfer.holdingFolderModifiedAt && !transfer.isDataSwitchComplete();
    }
    std::string dataFolder_;
    std::optional<int64_t> modifiedAtNs_;
};

}  // namespace moorwick::container_volume_migrator_support
