#pragma once
// The working values of one retained transfer cleanup, shared by its checks,
// the removal of the kept folder and the removal of the retained volume.
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

namespace moorwick {

struct ContainerVolumeMigrator::RetainedCleanup::RetainedCleanupRun {
    std::string operationID;
    // The record as read at the start, changed in memory exactly as this run
    // changes the journal, so that every later comparison with it still holds.
    DataTransferRecord record;
    // An earlier deletion had begun when this run started.
    bool deletionRecordedAtStart = false;

    std::string backupPath;     // the kept folder, or the retained volume's cleanup mount point
    std::string backupParent;  // its folder, links resolved
    TreeCopySnapshot baseline;
    ActiveDataLocation expected;  // where the live data was when the run began
    std::string activePath;
    std::string retainedVolumeUUID;  // restore only
};

}  // namespace moorwick
