// The copy of a volume's data back to the local disk comes with the restore
// core; until then a restore is refused before anything is changed.
#include "volumes/ContainerVolumeMigrator.hpp"

#include "core/locks/DataOperationSafetyFailure.hpp"

namespace moorwick {

std::string ContainerVolumeMigrator::restoreRetainingOriginal(const ContainerMountRecord& record, int64_t,
                                                              const ProgressHandler&,
                                                              const std::optional<std::string>&) {
    throw DataOperationSafetyFailure::inspection(record.mountPointPath);
}

}  // namespace moorwick
