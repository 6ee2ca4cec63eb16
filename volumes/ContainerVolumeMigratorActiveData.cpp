// The proof of where a finished transfer's live data is now. Nothing that a
// transfer retained may be touched before it: it reads the newest completed
// record of the transfer's chain and proves from the disk that the data is
// exactly there, then reads the chain again, because the one wait (the volume
// check) lets the journal change under it. It changes nothing.
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "records/DataPathTopology.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;
using Direction = DataTransferRecord::Direction;
using Mode = DataTransferRecord::Mode;

bool capturedMatches(const DataPathIdentity& recorded, const std::string& path,
                     const std::optional<std::string>& volumeUUID) {
    return DataPathIdentity::capture(path, volumeUUID).matchesFilesystemObject(recorded);
}

}  // namespace

ContainerVolumeMigrator::ActiveDataLocation ContainerVolumeMigrator::RetainedCleanup::activeDataLocation(
    const DataTransferRecord& current) {
    return {current.operationID, current.mode,       current.direction,        current.originalPath,
            current.activePath,  current.destinationIdentity, current.createdVolumeUUID};
}

ContainerVolumeMigrator::ActiveDataLocation ContainerVolumeMigrator::RetainedCleanup::currentActiveDataLocation(
    const std::string& operationID) const {
    return activeDataLocation(volumes_.store_->completedLocation(operationID));
}

std::string ContainerVolumeMigrator::RetainedCleanup::requireActiveData(
    const DataTransferRecord& transfer, const std::optional<ActiveDataLocation>& expected) const {
    const ActiveDataLocation location = currentActiveDataLocation(transfer.operationID);
    if (expected && *expected != location) throw Failure::conflict(location.activePath);

    const std::string& active = location.activePath;
    auto fail = [&] { return Failure::conflict(active); };
    if (location.direction == Direction::restore) {
        // The data came back to the local disk: a plain folder, not covered
        // by a volume or replaced by a link.
        if (!location.identity || volumes_.isMountPoint_(active) || Volumes::isSymbolicLink(active) ||
            !capturedMatches(*location.identity, active, std::nullopt))
            throw fail();
    } else if (location.mode == Mode::mount) {
        if (!location.volumeUUID || !volumes_.isMountPoint_(active)) throw fail();
        volumes_.requireExpectedVolume(*location.volumeUUID, active);
        // The recorded UUID, not the one read back: the volume check above
        // already proved they are the same volume.
        if (!location.identity || !capturedMatches(*location.identity, active, location.volumeUUID)) throw fail();
    } else {
        if (!location.identity) throw fail();
        const auto link = volumes_.store_->managedLink(location.originalPath);
        if (!link || link->operationID != location.operationID || link->destinationPath != active ||
            !link->destinationIdentity.matchesFilesystemObject(*location.identity))
            throw fail();
        if (Volumes::isSymbolicLink(active) || !capturedMatches(*location.identity, active, std::nullopt)) throw fail();
        const std::string& original = location.originalPath;
        if (Volumes::isSymbolicLink(original)) {
            if (DataPathTopology::relationship(original, active) != DataPathTopology::Relationship::same)
                throw Failure::conflict(original);
        } else if (Volumes::verifiedResumeEntryExists(original)) {
            // No link and nothing else: the data on the drive is still the
            // live copy. A real entry there is someone else's.
            throw Failure::conflict(original);
        }
    }

    if (currentActiveDataLocation(transfer.operationID) != location) throw fail();
    return active;
}

}  // namespace moorwick
