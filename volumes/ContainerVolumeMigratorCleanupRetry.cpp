// The retry of a pending cleanup: a cleanup that names its transfer goes
// through that transfer's completion; one recorded by earlier versions
// without its transfer is finished in the journal only.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"

namespace moorwick {

std::optional<ContainerVolumeMigrator::CleanupWarning> ContainerVolumeMigrator::RetainedCleanup::retryCleanup(
    const CleanupWarning& warning) {
    if (!warning.transferOperationID) return performCleanup(warning.cleanup, false);
    const bool restored = warning.cleanup.kind == ContainerCleanupRecord::Kind::restoredVolume;
    const auto direction = restored ? DataTransferRecord::Direction::restore : DataTransferRecord::Direction::migrate;
    std::optional<CleanupWarning> pending =
        DataTransferSession::measure(DataTransferSession::Phase::cleanup, [&] {
            if (auto progress = DataTransferSession::progress()) progress->begin(DataTransferStage::cleaning);
            return completeTransferCleanup(*warning.transferOperationID, direction, warning.cleanup.mountRecord, {},
                                           false);
        });
    // The shortcut follows where the data is, whether or not the copy went.
    volumes_.updateDataShortcut_(warning.cleanup.mountRecord, restored);
    return pending;
}

}  // namespace moorwick
