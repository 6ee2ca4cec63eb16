#pragma once
// The rollback of an unfinished transfer: where the data the user relies on
// lives, the proofs a rollback stands on, and the removal of a never
// activated volume or restore copy.
// (ContainerVolumeMigratorRollback*.cpp, ContainerVolumeMigratorCandidate*.cpp,
// ContainerVolumeMigratorUnactivatedRestore.cpp)
#include "volumes/ContainerVolumeMigratorVolumes.hpp"

namespace moorwick {

class ContainerVolumeMigrator::Rollback : public VolumeOperation {
public:
    explicit Rollback(Volumes& volumes) : VolumeOperation(volumes) {}

    // Where the data the user relies on lives now, and to which a rollback returns.
    std::string currentRollbackSource(const DataTransferRecord& transfer);

    void removeUnactivatedMigrationVolume(const DataTransferRecord& transfer);

    void removeUnactivatedRestoreCopy(const DataTransferRecord& transfer);

    void requireExclusiveMigrationCandidate(const DataTransferRecord& transfer,
                                            const std::optional<std::string>& mountedPath) const;

    void detachAutomaticallyMountedCandidate(const DataTransferRecord& transfer, const std::string& mountPoint);

    AutomaticRecoveryResult rollBackMountMigration(const DataTransferRecord& transfer);

    AutomaticRecoveryResult rollBackMountRestore(const DataTransferRecord& transfer);

    // The proofs a rollback stands on (ContainerVolumeMigratorRollbackSource.cpp):
    // the original folder at its path, the restore's volume still over the
    // folder, the created volume still this operation's copy or candidate
    // (which may mount it at its staging mount point and record that folder),
    // and the same folder proof as a check for the journal's rollback transaction.
    void requireOriginalLocalData(const DataTransferRecord& transfer) const;

    void requireRestoredMount(const DataTransferRecord& transfer) const;

    void requireUnactivatedMigrationDestination(DataTransferRecord& transfer);

    ContainerMountStore::Check rollbackFilesystemCheck(const DataTransferRecord& transfer) const;

    // Creates or adopts the empty staging mount point of a candidate and
    // records its identity (ContainerVolumeMigratorCandidateMountPoint.cpp).
    void prepareCandidateCleanupMountPoint(DataTransferRecord& transfer, const std::string& mountPoint);

    // Where a restore's staging copy is now (its own name or the name of an
    // interrupted removal); none when neither or both exist.
    static std::optional<std::string> retainedRestoreStaging(const DataTransferRecord& transfer,
                                                             const std::string& path);

    // Removes a restore's private mount point once the journal says the volume
    // has left it for good (rolled back, or switching to the local copy): only
    // the folder named for the operation under the staging mount root, as
    // recorded, not a mount point or link, and empty. Tidying: anything else
    // keeps the folder.
    void removeVacatedRestoreMountPoint(const std::string& operationID) const noexcept;

private:
    // The second half of `removeUnactivatedMigrationVolume`, once the
    // candidate is mounted at its staging mount point
    // (ContainerVolumeMigratorCandidateRemoval.cpp).
    struct CandidateRemoval;

    void deleteUnactivatedMigrationVolume(CandidateRemoval& run);

    // The writers check of the recovery's removals: no process writes under the path.
    void requireNoRecoveryWriters(const std::string& path, const std::optional<std::string>& bundleIdentifier) const;

    // The names in a folder, hidden ones included.
    static std::vector<std::string> folderEntryNames(const std::string& folder);

    // Journals as the record's created volume the one volume proved to be
    // the creation the record names when the UUID never reached the journal;
    // false when no volume is proved so (ContainerVolumeMigratorCandidateRemoval.cpp).
    bool adoptUnrecordedMigrationVolume(DataTransferRecord& transfer);
};

}  // namespace moorwick
