#pragma once
// The resume of an interrupted transfer whose copy the journal records as
// verified: the checks both directions share (VerifiedResumeChecks), the
// migration's and the restore's own steps, and the entry that decides how
// an interrupted transfer ends (ResumeEntry).
// (ContainerVolumeMigratorVerifiedResume*.cpp, ContainerVolumeMigratorResumeEntry.cpp)
#include "volumes/ContainerVolumeMigratorVolumes.hpp"

namespace moorwick {

class ContainerVolumeMigrator::VerifiedResume : public VolumeOperation {
public:
    explicit VerifiedResume(Volumes& volumes) : VolumeOperation(volumes) {}

    VerifiedMountResume verifiedMountResume(const std::string& operationID) const;

    void requireVerifiedResumeLedger(const VerifiedMountResume& resume) const;

    void requireVerifiedResumeTopology(const VerifiedMountResume& resume) const;

    // Both resumes write the journal through the snapshot and keep it equal to
    // what they wrote, so that the caller's ledger check after a failure
    // compares against the journal as the resume left it.
    void resumeVerifiedMountMigration(VerifiedMountResume& resume, const TreeCopySnapshot& baseline);

    void resumeVerifiedMountRestore(VerifiedMountResume& resume, const TreeCopySnapshot& baseline);

    // None when the retained copy was removed, else the reason it remains.
    std::optional<std::string> resumeVerifiedTransfer(const std::string& operationID,
                                                      const ProgressHandler& progressHandler);

    void completeInterruptedMigrationBeforeRestore(const ContainerMountRecord& record,
                                                   const ProgressHandler& progressHandler);

    // Decides from one interrupted volume transfer's record how it ends and
    // runs that way to its end; a failed verified resume is recorded on the
    // transfer unless the journal changed underneath (RecoveryJournalChanged).
    std::optional<std::string> resumeMountTransfer(const DataTransferRecord& transfer,
                                                   const ProgressHandler& progressHandler);

    // The last step of a resumed transfer whose switch is done: removes what
    // it retained; none when done, else the warning for the user. Never throws.
    std::optional<std::string> completeVerifiedMountResume(const DataTransferRecord& transfer,
                                                           const ProgressHandler& progressHandler,
                                                           bool requireUnchangedActive);

    // Replaces the transfer in the journal and in the snapshot together,
    // after a ledger check.
    void saveVerifiedResume(const DataTransferRecord& record, VerifiedMountResume& state);

    // Where the system itself may have mounted the transfer's volume.
    std::optional<std::string> verifiedResumeAutomaticPath(const std::string& volumeUUID,
                                                           const VerifiedMountResume& state) const;

    // Where the volume is mounted now, accepted only at the allowed places or
    // its own automatic mount point; none when it is not mounted.
    std::optional<std::string> verifiedResumeVolume(const std::string& volumeUUID,
                                                    const std::vector<std::string>& allowed,
                                                    const VerifiedMountResume& state) const;

    void beginVerifiedResumeRestore(VerifiedMountResume& state);

private:
    // The working values of one verified resume, fixed when it starts.
    struct VerifiedMigrationResume;

    struct VerifiedRestoreResume;

    // The folder is still the recorded object with the recorded content.
    void requireVerifiedResumeOriginal(const std::string& path, const DataPathIdentity& identity,
                                       const TreeCopySnapshot& baseline,
                                       const std::optional<std::string>& volumeUUID) const;

    void bringVerifiedMigrationToEntry(VerifiedMigrationResume& run, VerifiedMountResume& state);

    void commitVerifiedMigrationAtEntry(VerifiedMigrationResume& run, VerifiedMountResume& state);

    void switchVerifiedMigration(VerifiedMigrationResume& run, VerifiedMountResume& state);

    void finishSwitchedVerifiedRestore(VerifiedRestoreResume& run, VerifiedMountResume& state);

    void switchVerifiedRestore(VerifiedRestoreResume& run, VerifiedMountResume& state);

    // The volume proven unchanged once nothing can write to it: unmounted
    // without force and mounted again read-only, where it was or, from the
    // system's automatic place, at the restore's private mount point. Where
    // it is now.
    std::string requireVerifiedRestoreSourceUnchangedReadOnly(VerifiedRestoreResume& run, const std::string& at);
};

}  // namespace moorwick
