#pragma once
// The data migration journal as read for a report: its records, and whether
// the journal failed its validation (the records are still given).
#include "data/records/ContainerCleanupRecord.hpp"
#include "data/records/DataTransferMaterial.hpp"
#include "platform/portable/Error.hpp"

#include <vector>

namespace moorwick {

struct ContainerMountInspection {
    std::vector<ContainerMountRecord> mounts;
    std::vector<ContainerCleanupRecord> cleanups;
    std::vector<DataTransferRecord> transfers;
    std::vector<DataTransferMaterial> preservedMaterials;
    std::optional<Error> validationError;
};

}  // namespace moorwick
