#pragma once
// The preparation of a transfer that never switched: its source mounted and
// proved against the journal, and its cancel, promote or restart.
// (ContainerVolumeMigratorPreparation*.cpp)
#include "volumes/ContainerVolumeMigratorVolumes.hpp"

namespace moorwick {

class ContainerVolumeMigrator::Preparation : public VolumeOperation {
public:
    explicit Preparation(Volumes& volumes) : VolumeOperation(volumes) {}

    // Mounts (privately where needed) the source of an unswitched transfer's
    // preparation after checking its journal entries; returns where it is mounted.
    std::string mountPreparationSource(const DataTransferRecord& transfer, bool verifyContents);

    // Puts back the source volume's original ownership mode; nothing when the
    // path is no longer a mount point.
    // The scope the recovery and the resume run a preparation's steps in:
    // runs `operation` with the restore source's file ownership honoured when
    // `required`, putting the original mount options back afterwards.
    void withPreparationOwnership(const DataTransferRecord& transfer, bool required,
                                  const std::function<void()>& operation);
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
};

}  // namespace moorwick
