#pragma once
// The working values of one verified resume, fixed from the transfer record
// as it was when the resume started, and the guards its steps share. Each
// guard re-proves one fact right before the step that relies on it; none of
// them changes anything.
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include <optional>
#include <string>
#include <utility>

namespace moorwick {

// The signal a data-volume operation gives when it reaches the switch of the
// data entry: boundaries tracked, the switch entered, at least 0.88 done.
void signalVerifiedResumeEntrySwitch();

struct ContainerVolumeMigrator::VerifiedResume::VerifiedMigrationResume {
    VerifiedResume& migrator;
    const TreeCopySnapshot& baseline;
    DataTransferRecord transfer;  // as the resume found it; later writes do not change it
    std::string entry;            // the data folder and the volume's final mount point
    std::string backup;           // where the original is moved aside
    std::string staging;          // the volume's private mount point during the copy
    std::string volumeUUID;
    ContainerMountRecord mountRecord;
    DataPathIdentity volumeIdentity;
    bool requireOwnership = true;

    // The original at `location`: no link, the recorded object, the recorded content.
    void originalGuard(const std::string& location) const;
    // The volume's root at `mountPoint`: no link, the recorded object.
    void volumeGuard(const std::string& mountPoint) const;
    void writersOnOriginal(const std::string& location) const;
    void writersOnVolume(const std::string& mountPoint) const;
};

struct ContainerVolumeMigrator::VerifiedResume::VerifiedRestoreResume {
    VerifiedResume& migrator;
    const TreeCopySnapshot& baseline;
    DataTransferRecord transfer;  // as the resume found it
    std::string entry;            // the data folder, where the restored copy ends up
    std::string staging;          // the verified local copy beside it
    std::string recovery;         // the volume's private mount point during the restore
    std::string volumeUUID;
    DataPathIdentity copyIdentity;
    bool requireOwnership = true;
    // Set once the resume decided to switch the volume's ownership mode: a
    // later failure puts these options back while it is still mounted there.
    std::optional<std::pair<std::string, uint32_t>> originalMountOptions;

    // The staged copy: no mount point or link, the recorded folder, complete.
    void stagingCopyGuard() const;
    // The volume at `mountPoint`: no link, the recorded root, unchanged content.
    void sourceVolumeGuard(const std::string& mountPoint) const;
    // The volume may only be at the entry, the recovery mount point or its own automatic place.
    void locationCheck(const std::string& mountPoint, const VerifiedMountResume& state) const;
    void writersOnVolume(const std::string& mountPoint) const;
    void writersOnStaging() const;
    void volumeCheck(const std::string& mountPoint) const;
};

}  // namespace moorwick
