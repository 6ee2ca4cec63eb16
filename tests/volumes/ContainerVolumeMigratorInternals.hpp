#pragma once
// The migrator's private steps, for the tests that drive one of them alone.
#include "volumes/ContainerVolumeMigrator.hpp"

namespace moorwick {

struct ContainerVolumeMigratorInternals {
    static std::optional<ContainerVolumeMigrator::CleanupWarning> performCleanup(ContainerVolumeMigrator& migrator,
                                                                                 const ContainerCleanupRecord& cleanup) {
        return migrator.performCleanup(cleanup, false);
    }
};

}  // namespace moorwick
