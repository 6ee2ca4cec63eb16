#pragma once
// The working values of one forward migration, shared by its two halves.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

namespace moorwick {

struct ContainerVolumeMigrator::Migration::MigrationRun {
    DataDirItem item;
    std::string externalRootPath;
    std::string appName;
    std::optional<std::string> bundleIdentifier;
    ProgressHandler progressHandler;
    std::optional<std::string> reusingOperationID;

    std::string folder;  // standardized: every later use of the folder means this path
    bool fresh = true;
    std::optional<DataDirType> sourceType;
    bool filesAndVideosMember = false;
    std::set<std::string> ownedTransferIDs;
    std::optional<std::string> priorOperationID;
    DiskUtility::VolumeInfo destination;
    std::string operationID;
    std::string backupPath;
    std::string stagingMountPoint;
    std::string volumeName;
    std::string volumeUUID;  // upper-cased once known
    ContainerMountRecord mountRecord;
    DataTransferRecord record;  // the call's copy of the journal record
};

}  // namespace moorwick
