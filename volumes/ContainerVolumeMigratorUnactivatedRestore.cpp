// The removal of a restore's local copy that never became the folder's data:
// once a rollback has put the volume back over the folder, the staging copy
// beside it is removed only after proving it is the copy this operation made,
// in the folder it made it in, holding nothing the operation did not put
// there, with no writers on it or on the data in use. What may be removed is
// journaled first, so an interrupted removal resumes against that record and
// removes nothing else.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/BaselineFile.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

namespace moorwick {

namespace {

using container_volume_migrator_support::parsedSnapshot;

DataTransferRecord::Bytes encodeSnapshot(const TreeCopySnapshot& snapshot) {
    return baseline_file::encode(snapshot);
}

}  // namespace

void ContainerVolumeMigrator::Rollback::removeUnactivatedRestoreCopy(const DataTransferRecord& transfer) {
    if (!transfer.stagingPath) return;
    const std::string& staging = *transfer.stagingPath;
    const auto found = TreeCopySession::retainedRemovalPath(staging, transfer.operationID);
    if (!found) return;
    const std::string& retained = *found;
    const auto refused = [&] { return DataOperationSafetyFailure::conflict(staging); };
    if (!transfer.destinationIdentity && transfer.preparationParentIdentity &&
        path_components::lastComponent(retained) == path_components::lastComponent(staging)) {
        // Stopped after the copy's root was made, before the journal knew
        // it: it goes only as the empty folder it was made as.
        Recovery(volumes_).requireRecoveryJournal(transfer);
        try {
            TreeCopySession::removeUnclaimedRoot(staging, *transfer.preparationParentIdentity);
        } catch (const TreeCopyError&) {
            throw refused();
        }
        faultPoint("volume-restore-copy.unclaimedRootRemoved");
        return;
    }
    if (!transfer.destinationIdentity || !(transfer.baseline || transfer.sourceBaseline) ||
        !transfer.preparationParentIdentity)
        throw refused();
    if (volumes_.isMountPoint_(retained) || Volumes::isSymbolicLink(retained)) throw refused();
    if (!transfer.destinationIdentity->matchesFilesystemObject(DataPathIdentity::capture(retained, std::nullopt)))
        throw refused();
    if (!transfer.preparationParentIdentity->matchesFilesystemObject(
            DataPathIdentity::capture(path_components::parent(retained), std::nullopt)))
        throw refused();

    const std::string source = currentRollbackSource(transfer);
    requireNoRecoveryWriters(source, transfer.bundleIdentifier);
    requireNoRecoveryWriters(retained, std::nullopt);

    Recovery(volumes_).requireRecoveryJournal(transfer);
    const DataTransferRecord::Bytes& expectedBytes = transfer.baseline ? *transfer.baseline : *transfer.sourceBaseline;
    const TreeCopySnapshot expected = parsedSnapshot(expectedBytes);
    const bool resuming = transfer.preparationRemovalBaseline.has_value();
    TreeCopySnapshot removal;
    if (resuming)
        removal = parsedSnapshot(*transfer.preparationRemovalBaseline);
    else if (transfer.baseline)
        removal = TreeCopySession::verifiedCopySnapshot(retained, expected, TreeCopyProfile::strictData,
                                                        DataTransferVerification::copyResult);
    else
        // The volume's data may have changed since the copy read it (that is
        // what refused a restore): the copy is this operation's as far as the
        // baseline and the volume, as it is now, account for every node.
        removal = TreeCopySession::partialCopyOfChangedSourceSnapshot(staging, source, expected);

    DataTransferRecord checkpoint = transfer;
    if (!checkpoint.sourceBaseline) checkpoint.sourceBaseline = expectedBytes;
    if (!checkpoint.preparationRemovalBaseline) checkpoint.preparationRemovalBaseline = encodeSnapshot(removal);
    if (!checkpoint.preparationRemovalParentIdentity)
        checkpoint.preparationRemovalParentIdentity = checkpoint.preparationParentIdentity;
    volumes_.store_->updateTransfer(checkpoint);
    faultPoint("volume-restore-copy.checkpointed");

    DurableFileIO::syncTree(source, volumeSystemArtifacts(), false, TreeSyncBarrier::fileSystemWhereItCovers);
    const DataPathIdentity sourceIdentity = DataPathIdentity::capture(source, std::nullopt);
    const bool sourceWasMountPoint = volumes_.isMountPoint_(source);
    if (auto progress = DataTransferSession::progress()) progress->begin(DataTransferStage::cleaning);
    const std::string location =
        path_components::appending(path_components::resolvingSymlinks(path_components::parent(staging)),
                                   path_components::lastComponent(staging));
    TreeCopySession::removeVerifiedCopy(
        location, removal, TreeCopySession::OwnershipRole::source, resuming, transfer.destinationIdentity->volumeUUID,
        transfer.operationID, false, TreeCopyProfile::strictData, {}, [&] {
            // The data in use is proved again right before the first entry
            // goes: still where the rollback put it, flushed and the same object.
            if (currentRollbackSource(transfer) != source || volumes_.isMountPoint_(source) != sourceWasMountPoint ||
                !sourceIdentity.matchesFilesystemObject(DataPathIdentity::capture(source, std::nullopt)))
                throw DataOperationSafetyFailure::conflict(source);
        });
}

}  // namespace moorwick
