#pragma once
// The data migration journal as read for a report: its records in stored
// order, and the refusal of its validation when it breaks a rule (the records
// are still given). Manual mount pauses are not part of it.
#include "platform/portable/Error.hpp"
#include "records/ContainerCleanupRecord.hpp"
#include "records/ContainerMountStoreError.hpp"
#include "records/DataTransferMaterial.hpp"
#include "records/ManagedDataLinkRecord.hpp"

#include <map>
#include <vector>

namespace moorwick {

// A transfer record of the journal whose snapshot kept beside it cannot be
// read (missing, damaged, too large, no regular file). It is kept as stored
// and written back unchanged, the file it names with it; it blocks only its
// own folder, never the other records.
struct UnreadableDataTransfer {
    // What the stored record still says of itself, where it says it.
    std::string operationID;
    std::string appName;
    std::string originalPath;
    // The file that cannot be read, and why.
    std::string failingPath;
    Error failure;
    plist::Value stored;

    bool operator==(const UnreadableDataTransfer& other) const {
        return operationID == other.operationID && failingPath == other.failingPath && stored == other.stored;
    }
};

struct ContainerMountInspection {
    std::vector<ContainerMountRecord> mounts;
    std::vector<ContainerCleanupRecord> cleanups;
    std::vector<DataTransferRecord> transfers;
    std::vector<ManagedDataLinkRecord> managedLinks;
    std::map<std::string, std::string> remountInterventions;
    std::vector<DataTransferMaterial> preservedMaterials;
    std::optional<ContainerMountStoreError> validationError;
    std::vector<UnreadableDataTransfer> unreadableTransfers;
};

}  // namespace moorwick
