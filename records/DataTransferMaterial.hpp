#pragma once
// Data the system left on disk instead of deleting it, with the volume that
// may still have to go and, for a transfer, the whole record as it was.
#include "records/DataTransferRecord.hpp"

#include <vector>

namespace moorwick {

struct DataTransferMaterial {
    std::string id;  // UUID text, upper-case
    std::string appName;
    DataTransferRecord::Mode mode = DataTransferRecord::Mode::mount;
    DataTransferRecord::Direction direction = DataTransferRecord::Direction::migrate;
    std::string originalPath;
    std::vector<std::string> paths;
    std::optional<std::string> volumeUUID;
    std::optional<std::string> volumeName;
    std::optional<std::string> containerUUID;
    std::string reason;
    plist::Date createdAt{};
    std::optional<DataTransferRecord> recoveryRecord;
    std::optional<int64_t> retryFailureCount;
    std::optional<plist::Date> nextAutomaticRetryAt;

    bool operator==(const DataTransferMaterial&) const = default;

    // What a transfer leaves behind, kept for the given reason: its own
    // leftover paths and the additional ones, sorted and without duplicates,
    // its volume, and the record itself with its retry schedule.
    static DataTransferMaterial fromTransfer(const DataTransferRecord& transfer, const std::string& reason,
                                             const std::vector<std::string>& additionalPaths = {});

    plist::Value encoded() const;
    static DataTransferMaterial decode(const plist::Value& value);
};

}  // namespace moorwick
