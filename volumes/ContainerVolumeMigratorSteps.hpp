#pragma once
// The steps behind the data-volume migrator's face: its state (the services
// it was made with, the operations now running in this process) and every
// stage of a migration, a restore, a resume, a cleanup and a recovery, for
// the migrator's own sources and for the tests that drive one step alone.
// The program outside this layer reaches none of it but through
// `ContainerVolumeMigrator`.
//
// The steps are spread over several sources: state and shared helpers
// (ContainerVolumeMigrator.cpp), the volume marker and volume checks
// (ContainerVolumeMigratorMarkers.cpp), recorded volumes
// (ContainerVolumeMigratorRecorded.cpp, ContainerVolumeMigratorRemount.cpp),
// mounting (ContainerVolumeMigratorMount.cpp), unmounting, deletion and
// ownership mode (ContainerVolumeMigratorUnmount.cpp), pending cleanups
// (ContainerVolumeMigratorCleanupRecords.cpp), the forward migration
// (ContainerVolumeMigratorMigrate*.cpp) and the restore
// (ContainerVolumeMigratorRestore*.cpp).
#include "core/jobs/DataTransferStage.hpp"
#include "core/process/ShellCommandRunning.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/volumes/MountPointLease.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/DataDirItem.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/portable/Error.hpp"
#include "records/ContainerCleanupRecord.hpp"
#include "records/ContainerMountRecord.hpp"
#include "records/DataPathIdentity.hpp"
#include "records/DataTransferRecord.hpp"
#include "records/ManagedDataLinkRecord.hpp"
#include "records/MountMetadataMarker.hpp"
#include "volumes/AutomaticRecoveryError.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"
#include "volumes/RecoveryErrors.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

struct TreeCopySnapshot;

class ContainerVolumeMigrator::Steps {
public:
    // What is known of a volume's current mount before it is mounted at its target.
    struct KnownMountPoint {
        enum class Kind { mounted, unknown, unmounted };
        Kind kind = Kind::unknown;
        std::string path;  // for `mounted` only

        static KnownMountPoint mounted(std::string at) { return {Kind::mounted, std::move(at)}; }
        static KnownMountPoint unknown() { return {Kind::unknown, {}}; }
        static KnownMountPoint unmounted() { return {Kind::unmounted, {}}; }
        bool operator==(const KnownMountPoint&) const = default;
    };

    // Where a mount attempt landed.
    enum class MountLanding { mountPointVisible, reportedByDiskUtil, notMounted };

    // The marker at a data volume's root.
    using VolumeMarker = MountMetadataMarker;

    using ValidateBeforeMutation = std::function<void()>;

    // The flags of a mounted file system the migrator reads and compares.
    struct MountFlag {
        static constexpr uint32_t readOnly = 0x00000001;
        static constexpr uint32_t noExec = 0x00000004;
        static constexpr uint32_t noSuid = 0x00000008;
        static constexpr uint32_t noDev = 0x00000010;
        static constexpr uint32_t dontBrowse = 0x00100000;
        static constexpr uint32_t ignoreOwnership = 0x00200000;
        static constexpr uint32_t compared = 0x0030001D;
    };

    // The transfer being resumed and the journal's lists read at one moment.
    struct VerifiedMountResume {
        DataTransferRecord transfer;
        std::vector<DataTransferRecord> transfers;
        std::vector<ContainerMountRecord> mounts;
        std::vector<ManagedDataLinkRecord> links;
        std::vector<ContainerCleanupRecord> cleanups;
    };

    explicit Steps(Configuration configuration);
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;

    // ---- state and shared helpers -------------------------------------------

    // A volume root whose entries all belong to the artifacts counts as empty.
    static bool holdsOnlyVolumeSystemArtifacts(const std::vector<std::string>& rootEntries);
    // The transfer and every earlier transfer it follows. Throws the conflict
    // on a cycle or a chain that does not follow its predecessor's location.
    static std::set<std::string> transferAncestors(const DataTransferRecord& record,
                                                   const std::vector<DataTransferRecord>& transfers);
    // A copy of an error to keep inside another, with the text it composes.
    static std::shared_ptr<const Error> keepError(const Error& error);
    // Whether anything exists at the path, a dangling link included.
    static bool verifiedResumeEntryExists(const std::string& path);
    // True when no record names the volume (case-insensitive); true for none.
    static bool noRecordNamesVolume(const std::vector<ContainerMountRecord>& records, const std::string& volumeUUID);
    // "<prefix>-" and the first eight characters of a new UUID; log grouping only.
    static std::string makeLogOperationID(const std::string& prefix);

    ContainerMountStore& store() const { return *store_; }
    const std::shared_ptr<DiskUtility>& disk() const { return disk_; }
    // The program's data folder: the folder of the journal file.
    std::string dataDirectory() const;
    const std::string& stagingMountRootURL() const { return stagingMountRootURL_; }
    const std::string& automaticMountRootURL() const { return automaticMountRootURL_; }
    std::set<std::string> completingPaths() const;
    std::set<std::string> runningCleanups() const;

    // ---- volume marker and volume checks ------------------------------------

    void requireVolumeMarker(const std::string& root, const ContainerMountRecord& record) const;
    // Whether it wrote the marker (false: it was there); throws when the write fails.
    static bool writeNeverIndexMarker(const std::string& root);
    void writeNeverIndexMarkerIfNeeded(const std::string& root, const std::string& operationID) const;
    void requireOwners(const std::string& path) const;
    void requireExpectedVolume(const std::string& volumeUUID, const std::string& path) const;

    // ---- recorded volumes ---------------------------------------------------

    void mountRecordedVolume(const ContainerMountRecord& record);
    bool isMountedAsRecorded(const ContainerMountRecord& record);
    void unmount(const ContainerMountRecord& record, bool force);
    std::vector<RemountOutcome> remountAvailableRecords();

    // ---- mounting at a path -------------------------------------------------

    // `readOnly`: mounted so that nothing can write to it (a restore's last
    // check of its source).
    void mountVolume(const std::string& volumeUUID, const std::string& target, const std::string& operationID,
                     KnownMountPoint knownMountPoint, bool allowRelocation, bool requireOwnership,
                     const ValidateBeforeMutation& validateBeforeMutation, bool readOnly = false);
    KnownMountPoint knownMountPoint(const ContainerMountRecord& record, const std::string& operationID);
    void unlockIfNeeded(const DiskUtility::VolumeInfo& info) const;
    void removeEmptyMountPoint(const std::string& path) const;
    void removeEmptyDirectoryQuietly(const std::string& path) const noexcept;

    // ---- unmounting, deletion, ownership mode -------------------------------

    void moveTree(const std::string& source, const std::string& destination) const;
    void unmountVolume(const std::string& mountPoint, bool force) const;
    void deleteAPFSVolume(const std::string& volumeUUID, bool requireUnmounted,
                          const std::optional<DiskUtility::DeletionAuthorizationEvidence>& authorizationEvidence,
                          const std::function<void()>& beforeDeletion) const;
    void restoreOriginalMountOptions(const std::string& mountPoint, const std::string& volumeUUID,
                                     uint32_t originalFlags);
    bool existingRealDirectory(const std::string& path) const;
    static bool isSymbolicLink(const std::string& path);

    // ---- pending cleanups ---------------------------------------------------

    std::optional<CleanupWarning> retryCleanup(const CleanupWarning& warning);

    // ---- migration and restore ----------------------------------------------

    MigrationResult migrate(const DataDirItem& item, const std::string& externalRootURL, const std::string& appName,
                            const std::optional<std::string>& bundleIdentifier, const ProgressHandler& progressHandler,
                            const std::optional<std::string>& reusingOperationID);
    MigrationResult migrateAndComplete(const DataDirItem& item, const std::string& externalRootURL,
                                       const std::string& appName, const std::optional<std::string>& bundleIdentifier,
                                       const ProgressHandler& progressHandler);
    std::optional<CleanupWarning> restoreAndComplete(const ContainerMountRecord& record, int64_t estimatedTotalBytes,
                                                     const ProgressHandler& progressHandler);
    // Returns the restore's operation ID.
    std::string restoreRetainingOriginal(const ContainerMountRecord& record, int64_t estimatedTotalBytes,
                                         const ProgressHandler& progressHandler,
                                         const std::optional<std::string>& reusingOperationID);
    bool isWeChatFilesAndVideosMember(const std::string& path,
                                      const std::optional<std::string>& bundleIdentifier) const;

    // ==== preparation and verified resume of interrupted volume transfers ====
    // (sources ContainerVolumeMigratorPreparation*.cpp and ContainerVolumeMigratorResume*.cpp)

    // -- preparation --
    // Mounts (privately where needed) the source of an unswitched transfer's
    // preparation after checking its journal entries; returns where it is mounted.
    std::string mountPreparationSource(const DataTransferRecord& transfer, bool verifyContents);
    // Puts back the source volume's original ownership mode; nothing when the
    // path is no longer a mount point.
    void restoreFreshPreparationOwnership(const DataTransferRecord& transfer, const std::string& mountPoint,
                                          uint32_t originalFlags);
    // Ends a transfer that never switched, removing (or preserving) its
    // partial copy only as far as it matches the recorded partial snapshot.
    void cancelPreparationUsingOwners(const DataTransferRecord& transfer, bool preserveUnclaimedMaterials);
    // The journal side of a preparation: the record is the current,
    // unfollowed, unverified preparation the journal holds (and, for a
    // restore, the mount record of its folder names its volume). Every
    // refusal is RecoveryJournalChanged wrapping the conflict of the folder.
    void requirePreparationLedger(const DataTransferRecord& transfer) const;
    // The disk side: the data entry was never switched to the copy.
    void requireUnswitchedMountEntry(const DataTransferRecord& transfer) const;
    // Puts back the ownership-ignoring options the restore source had over
    // the data folder before a preparation switched them; nothing to do is success.
    void restorePreparationMountOptions(const DataTransferRecord& transfer);
    // Unmounts and removes the restore's private recovery mount point, each
    // step proven against the journal's identities.
    void releasePrivateRestoreMount(const DataTransferRecord& transfer);
    // The record advanced to verified when the finished copy still verifies
    // against the source baseline; none (nothing changed) when it is not a
    // complete copy. Throws when the disk or the journal changed.
    std::optional<DataTransferRecord> promoteCompletePreparationUsingOwners(const DataTransferRecord& transfer);
    // Cancels the attempt and runs the transfer again under its operation ID;
    // returns the new transfer's cleanup message, if any.
    std::optional<std::string> restartPreparation(const DataTransferRecord& transfer,
                                                  const ProgressHandler& progressHandler);
    // The public cancel: claims the folder; nothing when the journal has no such transfer.
    void cancelPreparation(const std::string& operationID, bool preserveUnclaimedMaterials);
    // The record form (restart, automatic recovery): no claim of its own.
    void cancelPreparation(const DataTransferRecord& transfer, bool preserveUnclaimedMaterials);

    // -- verified resume checks and steps --
    VerifiedMountResume verifiedMountResume(const std::string& operationID) const;
    void requireVerifiedResumeLedger(const VerifiedMountResume& resume) const;
    void requireVerifiedResumeTopology(const VerifiedMountResume& resume) const;
    // Both resumes write the journal through the snapshot and keep it equal to
    // what they wrote, so that the caller's ledger check after a failure
    // compares against the journal as the resume left it.
    void resumeVerifiedMountMigration(VerifiedMountResume& resume, const TreeCopySnapshot& baseline);
    void resumeVerifiedMountRestore(VerifiedMountResume& resume, const TreeCopySnapshot& baseline);

    // -- resume entry and dispatch --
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

    // ==== cleanup of retained copies ====
    // (sources ContainerVolumeMigratorCleanup*.cpp and ContainerVolumeMigratorRetained*.cpp)

    // -- proof, lineage, entry, completion, restore leftovers --
    // Proves where a finished transfer's live data is now (optionally that it
    // is exactly `expected`) and returns its path; throws when it cannot.
    std::string requireActiveData(const DataTransferRecord& transfer,
                                  const std::optional<ActiveDataLocation>& expected) const;
    // The folder's completed mount restores whose retained volumes remain, oldest first.
    std::vector<DataTransferRecord> completedRestoreLineage(const std::string& path) const;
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
    // The chain of completed transfers of one folder that ends with the given
    // one, oldest first; empty when the journal has no such transfer. Throws
    // unless every member still holds its retained copy's proofs.
    std::vector<DataTransferRecord> retainedLineage(const std::string& operationID) const;
    // The code a failed cleanup is reported under: the first "diagnostic_code"
    // along the error and its underlying errors (six at most), else "OPERATION-FAILED".
    static std::string cleanupFailureCode(const Error& error);

    // -- removal of the kept folder and the retained volume --
    // The cleanup proper of one retained transfer, once the entry allowed it
    // and holds the application's launch lock: checks, location, removal,
    // record finished.
    void performRetainedTransferCleanup(const std::string& operationID);

    // ==== automatic recovery and maintenance ====
    // (sources ContainerVolumeMigratorRecovery*.cpp and ContainerVolumeMigratorMaintenance*.cpp)

    // -- journal guard, rollback source, candidate and copy removal --
    // Throws CancellationError, RecoveryPaused or RecoveryJournalChanged
    // unless the journal still holds exactly this record and nothing builds on it.
    void requireRecoveryJournal(const DataTransferRecord& transfer) const;
    static bool operationWasCancelled(const std::exception& error);
    // Where the data the user relies on lives now, and to which a rollback returns.
    std::string currentRollbackSource(const DataTransferRecord& transfer);
    void removeUnactivatedMigrationVolume(const DataTransferRecord& transfer);
    // Its second half, once the candidate is mounted at its staging mount
    // point (ContainerVolumeMigratorCandidateRemoval.cpp).
    struct CandidateRemoval;
    void deleteUnactivatedMigrationVolume(CandidateRemoval& run);
    void removeUnactivatedRestoreCopy(const DataTransferRecord& transfer);
    void requireExclusiveMigrationCandidate(const DataTransferRecord& transfer,
                                            const std::optional<std::string>& mountedPath) const;
    void detachAutomaticallyMountedCandidate(const DataTransferRecord& transfer, const std::string& mountPoint);

    // -- rollbacks, ownership scope, recovery --
    AutomaticRecoveryResult rollBackMountMigration(const DataTransferRecord& transfer);
    AutomaticRecoveryResult rollBackMountRestore(const DataTransferRecord& transfer);
    // Runs `operation` with the restore source's file ownership honoured when
    // `required`, putting the original mount options back afterwards.
    void withPreparationOwnership(const DataTransferRecord& transfer, bool required,
                                  const std::function<void()>& operation);
    AutomaticRecoveryResult recoverMountOperation(const DataTransferRecord& transfer, bool finishPreparedRestore);
    // The one unfinished mount transfer of that direction at the path; several are a conflict.
    std::optional<DataTransferRecord> pendingMountTransfer(const std::string& path,
                                                           DataTransferRecord::Direction direction) const;
    AutomaticRecoveryResult recoverWithIndependentBudget(const DataTransferRecord& transfer, bool finishPreparedRestore,
                                                         uint64_t timeoutNanoseconds);
    // The transfer when the recovery completed it; throws the recovery's error otherwise.
    std::optional<DataTransferRecord> recoverFailedMountOperation(const std::string& path,
                                                                  DataTransferRecord::Direction direction,
                                                                  const Error& operation);
    // Binds the retry context (automatic unless ignoring the back-off; the
    // clock) and runs the scheduled maintenance. Never throws.
    std::vector<std::string> performAutomaticMaintenance(const std::optional<std::string>& only,
                                                         bool ignoresRetryBackoff,
                                                         std::function<plist::Date()> now = {});

    // -- scheduled maintenance --
    std::vector<std::string> performScheduledMaintenance(const std::optional<std::string>& only,
                                                         bool ignoresRetryBackoff);
    // Records one cleanup attempt's outcome; a failed write is logged, never thrown.
    void recordCleanupRetry(const CleanupRetryTarget& target, bool failed, plist::Date now);

    // ---- the stages of the operations above -------------------------------

    // Working state of one forward migration and of one restore, defined by
    // their sources.
    struct MigrationRun;
    struct RestoreRun;

    // Recorded volumes.
    std::set<std::string> ownedMigrationTransferIDs(const ContainerMountRecord& record) const;
    std::set<std::string> remountCompatibleRestoreIDs(const ContainerMountRecord& record) const;
    void validateUnstartedRestorePaths(const DataTransferRecord& restore, const ContainerMountRecord& record) const;
    void upgradeLegacyOfflineGuard(const ContainerMountRecord& record);
    // The one unfinished mount transfer of that direction at the path, if any;
    // several are a conflict.
    std::optional<DataTransferRecord> pendingMountTransferAt(const std::string& path,
                                                             DataTransferRecord::Direction direction) const;
    // The ejection pauses in the data folder's pause file.
    bool pausedForEjection(const ContainerMountRecord& record) const;

    // Mounting.
    void mountVolumeMeasured(const std::string& volumeUUID, const std::string& target, const std::string& operationID,
                             KnownMountPoint knownMountPoint, bool allowRelocation, bool requireOwnership,
                             const ValidateBeforeMutation& validateBeforeMutation, bool readOnly = false);
    void performMount(const std::string& volumeUUID, const std::string& target, bool requireOwnership,
                      bool readOnly = false) const;
    std::pair<MountLanding, std::optional<DiskUtility::VolumeInfo>> mountLanding(const std::string& volumeUUID,
                                                                                 const std::string& target) const;
    void detachForeignMountPoint(const std::string& volumeUUID, const std::string& target,
                                 const std::string& operationID, const KnownMountPoint& knownMountPoint) const;
    std::optional<std::string> autoMountedPath(const ContainerMountRecord& record) const;

    // Ownership mode.
    void setOwnershipForRestore(const std::string& mountPoint, uint32_t originalFlags, bool enabled) const;
    std::string makeMigrationBackupURL(const std::string& folder) const;

    // Pending cleanups.
    std::optional<CleanupWarning> performCleanup(const ContainerCleanupRecord& cleanup, bool recordUpdateOnly);

    // Writer admission for the program's data folder, before every change on disk.
    void recheckWriterAdmission() const;
    // The writers check of the mutating steps: every process holding a file
    // open under the path counts; at a mount point the volume's own system
    // entries are left out.
    void requireNoOpenFiles(const std::string& path, const std::optional<std::string>& bundleIdentifier,
                            bool preferWholeVolumeInspection) const;

    // Forward migration and restore stages (their own sources).
    void checkMigration(MigrationRun& run);
    void createAndMountStagingVolume(MigrationRun& run);
    void copyVerifyAndSwitch(MigrationRun& run);
    void recordMigrationFailure(MigrationRun& run, const std::exception& error);
    void prepareRestoreSource(RestoreRun& run);
    std::string copyAndSwitchRestore(RestoreRun& run);
    // The restore's source proven unchanged once nothing can write to it:
    // unmounted without force and mounted again read-only where it was.
    void requireRestoreSourceUnchangedReadOnly(RestoreRun& run, const TreeCopySnapshot& snapshot);
    [[noreturn]] void failRestore(RestoreRun& run, const Error& error);

    // The working values of one verified resume, fixed when it starts.
    struct VerifiedMigrationResume;
    struct VerifiedRestoreResume;
    // Replaces the transfer in the journal and in the snapshot together,
    // after a ledger check.
    void saveVerifiedResume(const DataTransferRecord& record, VerifiedMountResume& state);
    // The folder is still the recorded object with the recorded content.
    void requireVerifiedResumeOriginal(const std::string& path, const DataPathIdentity& identity,
                                       const TreeCopySnapshot& baseline,
                                       const std::optional<std::string>& volumeUUID) const;
    // Where the system itself may have mounted the transfer's volume.
    std::optional<std::string> verifiedResumeAutomaticPath(const std::string& volumeUUID,
                                                           const VerifiedMountResume& state) const;
    // Where the volume is mounted now, accepted only at the allowed places or
    // its own automatic mount point; none when it is not mounted.
    std::optional<std::string> verifiedResumeVolume(const std::string& volumeUUID,
                                                    const std::vector<std::string>& allowed,
                                                    const VerifiedMountResume& state) const;
    void bringVerifiedMigrationToEntry(VerifiedMigrationResume& run, VerifiedMountResume& state);
    void commitVerifiedMigrationAtEntry(VerifiedMigrationResume& run, VerifiedMountResume& state);
    void switchVerifiedMigration(VerifiedMigrationResume& run, VerifiedMountResume& state);
    void beginVerifiedResumeRestore(VerifiedMountResume& state);
    void finishSwitchedVerifiedRestore(VerifiedRestoreResume& run, VerifiedMountResume& state);
    void switchVerifiedRestore(VerifiedRestoreResume& run, VerifiedMountResume& state);

    // The folder of the applications' launch locks, beside the journal.
    std::string launchLocksDirectory() const;
    // Removes one qualifying preserved restore material's leftovers and its
    // entry; throws what ends it (the caller books the retry).
    void removePreservedRestoreMaterial(const DataTransferMaterial& material);

    // The retained transfer cleanup's working state and steps (their own sources).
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
    // The writers check of the recovery's removals: no process writes under the path.
    void requireNoRecoveryWriters(const std::string& path, const std::optional<std::string>& bundleIdentifier) const;
    // Where a restore's staging copy is now (its own name or the name of an
    // interrupted removal); none when neither or both exist.
    static std::optional<std::string> retainedRestoreStaging(const DataTransferRecord& transfer,
                                                             const std::string& path);
    // The names in a folder, hidden ones included.
    static std::vector<std::string> folderEntryNames(const std::string& folder);
    // Journals as the record's created volume the one volume proved to be
    // the creation the record names when the UUID never reached the journal;
    // false when no volume is proved so (ContainerVolumeMigratorCandidateRemoval.cpp).
    bool adoptUnrecordedMigrationVolume(DataTransferRecord& transfer);

    // Whether the original sits at its backup name although the journal has
    // not recorded its move yet.
    bool originalMovedAside(const DataTransferRecord& transfer) const;
    // Removes a restore's private mount point once the journal says the volume
    // has left it for good (rolled back, or switching to the local copy): only
    // the folder named for the operation under the staging mount root, as
    // recorded, not a mount point or link, and empty. Tidying: anything else
    // keeps the folder.
    void removeVacatedRestoreMountPoint(const std::string& operationID) const noexcept;
    // Completes the switch the journal records as verified.
    void finishVerifiedRecovery(const DataTransferRecord& transfer);
    // Removes what an earlier rollback left never activated and retires the record.
    AutomaticRecoveryResult cleanupRolledBackOperation(const DataTransferRecord& transfer);
    // Cancels the preparation, or rolls the operation back by its direction,
    // from the journal's record as it is now.
    AutomaticRecoveryResult rollBackUnfinishedOperation(const DataTransferRecord& transfer);

    // Claims `key` in `set` for the life of the returned guard; throws
    // DataOperationSafetyFailure::occupied(path) when it is already claimed.
    class Claim;
    Claim claimCompleting(const std::string& path);
    Claim claimCleanup(const std::string& operationID);

private:
    // The maintenance pass reads the journal and the services it was made with.
    friend class ContainerVolumeMigrator::ScheduledMaintenance;

    std::shared_ptr<DiskUtility> disk_;
    ContainerMountStore* store_;
    std::function<bool(const std::string&)> isMountPoint_;
    std::function<std::optional<std::string>(const std::string&)> mountedVolumePath_;
    std::function<std::optional<std::string>(const std::string&)> mountedVolumeUUID_;
    std::function<std::optional<std::string>(const std::string&)> volumeUUIDMarker_;
    std::function<void(ContainerMountStore&)> synchronizeAgent_;
    std::function<std::optional<int64_t>(const std::string&)> availableCapacity_;
    std::function<std::optional<uint32_t>(const std::string&)> mountFlags_;
    std::string stagingMountRootURL_;
    std::string automaticMountRootURL_;
    std::shared_ptr<DataOperationSafety> safety_;
    std::string homeDirectory_;
    bool partialWeChatMigrationEnabled_ = false;
    std::string weChatContainerIdentifier_;
    std::function<std::unique_ptr<MountPointLeasing>(const std::string&)> makeMountPointLease_;
    std::function<void(const std::string&)> synchronizeCleanupParent_;
    std::function<void(const ContainerMountRecord&, bool)> updateDataShortcut_;
    std::optional<APFSVolumeEncryption::Credentials> encryption_;
    bool allowsAdministratorPrompt_ = false;

    mutable std::mutex mutex_;  // guards the two sets only
    std::set<std::string> completingPaths_;
    std::set<std::string> runningCleanups_;
};

// The guard of one claimed key: removes it from its set when it goes.
class ContainerVolumeMigrator::Steps::Claim {
public:
    Claim(Steps& owner, std::set<std::string>& set, std::string key)
        : owner_(&owner), set_(&set), key_(std::move(key)) {}
    Claim(Claim&& other) noexcept : owner_(other.owner_), set_(other.set_), key_(std::move(other.key_)) {
        other.owner_ = nullptr;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
        if (!owner_) return;
        std::lock_guard guard(owner_->mutex_);
        set_->erase(key_);
    }

private:
    Steps* owner_;
    std::set<std::string>* set_;
    std::string key_;
};

}  // namespace moorwick
