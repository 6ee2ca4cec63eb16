#pragma once
// The transfers of one data folder linked into a chain through the transfer
// each one follows: which record is current, whether the chain is linear,
// which old copies of the data are still kept, and which record an
// interrupted operation should resume. Computed from records already read.
#include "records/DataTransferMaterial.hpp"

#include <set>
#include <vector>

namespace moorwick {

struct DataTransferGroup {
    enum class Storage { local, external };

    struct RetainedCopy {
        DataTransferRecord transfer;
        Storage storage = Storage::local;
        std::optional<std::string> path;        // the folder that holds the copy
        std::optional<std::string> volumeUUID;  // the volume that is the copy
        bool operator==(const RetainedCopy&) const = default;
    };

    std::vector<DataTransferRecord> transfers;  // in chain order
    DataTransferRecord currentTransfer;
    bool isLinear = false;

    const std::string& id() const { return currentTransfer.operationID; }
    bool operator==(const DataTransferGroup&) const = default;

    // The groups of a whole journal, newest chain first. Records of a
    // completed automatic rollback belong to none.
    static std::vector<DataTransferGroup> groups(const std::vector<DataTransferRecord>& records);

    std::vector<RetainedCopy> retainedCopies() const;
    std::optional<DataTransferRecord> resumeTransfer() const;

private:
    explicit DataTransferGroup(const std::vector<DataTransferRecord>& records);
};

// Which operations of the journal belong to one task of the task center.
struct DataTaskRecoveryScope {
    std::string jobID;
    // What the task touches: the standardized paths of its folders, and the
    // operations it journaled when it recorded them.
    std::set<std::string> subjectPaths;
    std::optional<std::set<std::string>> dataOperationIDs;
    std::optional<plist::Date> startedAt;
    double elapsed = 0;

    std::set<std::string> operationIDs(const std::vector<DataTransferRecord>& transfers,
                                       const std::vector<DataTransferMaterial>& materials) const;
};

}  // namespace moorwick
