#pragma once
// The working values of one restore of a volume-mode data folder, shared by
// its three stages and the failure procedure.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

namespace moorwick {

struct ContainerVolumeMigrator::Restore::RestoreRun {
    ContainerMountRecord record;  // the journaled mount being restored
    int64_t estimatedTotalBytes = 0;
    ProgressHandler progressHandler;
    std::optional<std::string> reusingOperationID;

    std::string folder;  // the data folder: the mount record's path
    std::string parent;  // the local folder that holds it
    std::string operationID;
    std::string stagingPath;        // <parent>/.moorwick-restore-staging-<ID>
    std::string recoveryMountPath;  // <mounts>/recovery-<ID>
    std::optional<DataTransferRecord> forwardMigration;
    std::vector<DataTransferRecord> transfers;
    DataTransferRecord transfer;  // the call's copy of the restore record

    std::optional<uint32_t> originalFlags;  // read while the volume was over the folder
    bool ownershipRequired = false;
    bool mountedOverFolder = false;
    KnownMountPoint knownMountPoint;

    std::string sourceFolder;
    // From the moment the volume over the folder is asked to honour owners:
    // a later failure puts its original options back while it is still there.
    bool ownershipSwitchAttempted = false;
};

}  // namespace moorwick
