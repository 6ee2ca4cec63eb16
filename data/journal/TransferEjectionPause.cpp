/*
 * Gathers the volumes, paths and container that a transfer record names and asks the pause
 * snapshot whether they block it.
 */
#include "data/journal/TransferEjectionPause.hpp"

namespace moorwick {

bool ejectionPauseBlocks(const DiskEjectionPauseStore::Snapshot& pauses, const DataTransferRecord& record) {
    std::vector<std::optional<std::string>> volumes{record.createdVolumeUUID, record.sourceIdentity.volumeUUID,
                                                    record.destinationVolumeUUID};
    // These two records are optional, so their volumes join the list only when the record is
    // there; the backup and staging paths follow the same rule.
    if (record.destinationIdentity) volumes.push_back(record.destinationIdentity->volumeUUID);
    if (record.recoveryMountRecord) volumes.push_back(record.recoveryMountRecord->volumeUUID);
    std::vector<std::string> paths{record.originalPath, record.activePath, record.destinationPath};
    if (record.backupPath) paths.push_back(*record.backupPath);
    if (record.stagingPath) paths.push_back(*record.stagingPath);
    return pauses.blocks(volumes, paths, record.volumeCreationContainerUUID);
}

}  // namespace moorwick
