// A migration left open while a later restore already brought the data back:
// once the restored folder and the migration's set-aside original are proven
// to be exactly what the journal recorded, the migration is closed and the
// copies the lineage retained are removed.
#include "data/links/DataDirMover.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/journal/DataTransferGroup.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/portable/FaultHook.hpp"

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;

}  // namespace

std::optional<std::string> DataDirMover::finishRestoredPredecessor(const DataTransferRecord& record,
                                                                   const TreeCopySnapshot& baseline,
                                                                   const ProgressHandler& progressHandler) {
    // ---- 1. The chain this migration belongs to ends in a finished restore.
    const auto transfers = store_->transfers();
    std::optional<DataTransferRecord> restore;
    for (const auto& group : DataTransferGroup::groups(transfers)) {
        const auto resume = group.resumeTransfer();
        if (resume && resume->operationID == record.operationID) {
            restore = group.currentTransfer;
            break;
        }
    }
    if (!restore || restore->direction != DataTransferRecord::Direction::restore || !restore->isDataSwitchComplete() ||
        record.direction != DataTransferRecord::Direction::migrate || !record.backupPath || !record.backupIdentity ||
        !restore->destinationIdentity)
        throw Failure::inspection(record.originalPath);
    const std::string original = record.originalPath;
    const std::string backup = *record.backupPath;

    // ---- 2. The restored data and the set-aside original are the recorded ones.
    const auto checkState = [&] {
        if (isSymbolicLink(original) || DataOperationSafety::isMountPoint(original)) throw Failure::conflict(original);
        if (isSymbolicLink(backup) || DataOperationSafety::isMountPoint(backup)) throw Failure::conflict(original);
        if (store_->managedLink(original)) throw Failure::conflict(original);
        if (!DataPathIdentity::capture(original).matchesFilesystemObject(*restore->destinationIdentity))
            throw Failure::conflict(original);
        if (!DataPathIdentity::capture(backup).matchesFilesystemObject(*record.backupIdentity))
            throw Failure::conflict(backup);
        if (record.backupIdentity->volumeUUID)
            TreeCopySession::verifyUnchanged(backup, baseline, *record.backupIdentity->volumeUUID,
                                             TreeCopyProfile::strictData, DataTransferVerification::retainedCopy);
        else
            TreeCopySession::verifyUnchanged(backup, baseline, TreeCopyProfile::strictData,
                                             DataTransferVerification::retainedCopy);
    };
    checkState();

    // ---- 3-5. Nobody uses either, and nothing changed meanwhile.
    safety_->requireNoKnownWriters(original, record.bundleIdentifier, false, {},
                                   DataOperationSafety::ProcessInspectionMode::writers);
    safety_->requireNoKnownWriters(backup, record.bundleIdentifier, false, {},
                                   DataOperationSafety::ProcessInspectionMode::writers);
    if (!(store_->transfers() == transfers)) throw Failure::conflict(original);
    checkState();

    // ---- 6. The migration counts as switched from here on.
    DataTransferRecord closed = record;
    closed.phase = DataTransferRecord::Phase::awaitingUserVerification;
    closed.recoverableReason.reset();
    store_->updateTransfer(closed);
    faultPoint("datamover.predecessor.closed");

    // ---- 7-8. The retained copies of the lineage ending at the restore.
    return closingCleanup(*restore, progressHandler);
}

}  // namespace moorwick
