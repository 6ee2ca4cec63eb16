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

struct ContainerMountInspection {
    std::vector<ContainerMountRecord> mounts;
    std::vector<ContainerCleanupRecord> cleanups;
    std::vector<DataTransferRecord> transfers;
    std::vector<ManagedDataLinkRecord> managedLinks;
    std::map<std::string, std::string> remountInterventions;
    std::vector<DataTransferMaterial> preservedMaterials;
    std::optional<ContainerMountStoreError> validationError;
};

}  // namespace moorwick
