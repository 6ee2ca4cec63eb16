// Placeholders of the cleanup of retained copies until it lands: the
// retained copy stays where it is and is reported as a pending cleanup.
#include "volumes/ContainerVolumeMigrator.hpp"

namespace moorwick {

std::vector<std::string> ContainerVolumeMigrator::cleanupPreservedRestoreMaterials(const std::optional<std::string>&,
                                                                                   std::optional<bool>) {
    return {};
}

}  // namespace moorwick
