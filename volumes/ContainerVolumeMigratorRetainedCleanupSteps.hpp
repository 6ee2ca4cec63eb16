#pragma once
// The cleanup of what a switched transfer retained: where the live data
// provably is, the removal of the kept folder or the old volume, the
// folder's lineage, the cleanup records of earlier versions and the leftovers
// of restores that ended without their switch.
// (ContainerVolumeMigratorCleanup*.cpp, ContainerVolumeMigratorRetained*.cpp, ContainerVolumeMigratorActiveData.cpp,
// ContainerVolumeMigratorLineageCleanup.cpp, ContainerVolumeMigratorPreservedMaterials.cpp)
#include "volumes/ContainerVolumeMigratorVolumes.hpp"

namespace moorwick {

class ContainerVolumeMigrator::RetainedCleanup : public VolumeOperation {
public:
    explicit RetainedCleanup(Volumes& volumes) : VolumeOperation(volumes) {}

    std::optional<CleanupWarning> retryCleanup(const CleanupWarning& warning);

    // Proves where a finished transfer's live data is now (optionally that it
    // is exactly `expected`) and returns its path; throws when it cannot.
    std::string requireActiveData(const DataTransferRecord& transfer,
                                  const std::optional<ActiveDataLocation>& expected) const;

    void cleanupRetainedLineage(const std::string& operationID);

    // Removes what a switched mount-mode transfer retained and finishes its record.
    void cleanupRetainedTransfer(const std::string& operationID);

    // After a finished switch: proves where the live data is and removes the
    // retained copies of the transfer's lineage; none when done, else the
    // pending cleanup. Never throws.
    std::optional<CleanupWarning> completeTransferCleanup(const std::string& operationID,
                                                          DataTransferRecord::Direction direction,
                                                          const ContainerMountRecord& record,
                                                          const ProgressHandler& progressHandler,
                                                          bool requireUnchangedActive);

    // Removes the leftovers of restores that ended without their switch (at
    // one folder, or everywhere); returns what it could not finish. Never
    // throws. `ignoresRetryBackoff` none: the retry times hold only in an
    // automatic run; true: never; false: always.
    std::vector<std::string> cleanupPreservedRestoreMaterials(const std::optional<std::string>& path,
                                                              std::optional<bool> ignoresRetryBackoff);

    // Where the newest completed record of the transfer's chain says the live
    // data is (read from the journal only; nothing proved).
    ActiveDataLocation currentActiveDataLocation(const std::string& operationID) const;

    // The location a record stands for, field by field.
    static ActiveDataLocation activeDataLocation(const DataTransferRecord& current);

    // The code a failed cleanup is reported under: the first "diagnostic_code"
    // along the error and its underlying errors (six at most), else "OPERATION-FAILED".
    static std::string cleanupFailureCode(const Error& error);

    // The cleanup proper of one retained transfer, once the entry allowed it
    // and holds the application's launch lock: checks, location, removal,
    // record finished.
    void performRetainedTransferCleanup(const std::string& operationID);

    // One cleanup record of an earlier version.
    std::optional<CleanupWarning> performCleanup(const ContainerCleanupRecord& cleanup, bool recordUpdateOnly);

private:
    // True when no record names the volume (case-insensitive); true for none.
    static bool noRecordNamesVolume(const std::vector<ContainerMountRecord>& records, const std::string& volumeUUID);

    // The folder of the applications' launch locks, beside the journal.
    std::string launchLocksDirectory() const;

    // Removes one qualifying preserved restore material's leftovers and its
    // entry; throws what ends it (the caller books the retry).
    void removePreservedRestoreMaterial(const DataTransferMaterial& material);

    // The retained transfer cleanup's working values
    // (ContainerVolumeMigratorRetainedCleanup.hpp) and its steps.
    struct RetainedCleanupRun;

    void proveLiveData(const RetainedCleanupRun& run) const;

    void locateAndRemoveRetainedFolder(RetainedCleanupRun& run);

    void removeRetainedFolder(RetainedCleanupRun& run, const std::string& located);

    // After the removal of the kept original failed: root removes what only
    // root may, in the program's data-cleanup mode, once a person gave the
    // rights; else the failure says whose the folder is. Rethrows any other.
    void removeRetainedFolderAsAdministrator(const RetainedCleanupRun& run, const std::exception_ptr& failure);

    void locateAndRemoveRetainedVolume(RetainedCleanupRun& run);

    void detachAutomaticallyMountedRetainedVolume(RetainedCleanupRun& run, const std::string& mountPoint);

    void removeRetainedVolume(RetainedCleanupRun& run, bool mountedAtCleanupMountPoint);

    void finishRetainedRecordOnly(RetainedCleanupRun& run, bool parentPreCheck);

    void closeRetainedTransfer(RetainedCleanupRun& run);
};

}  // namespace moorwick
