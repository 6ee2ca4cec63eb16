// A data folder that lives on its own volume brought back to the local disk:
// the checks before anything changes, the restore record journaled (or an
// unstarted one of the same folder taken up again under its own operation
// ID), and the hand-over to the source preparation. From that hand-over on,
// every failure leaves through one procedure that records it for the
// recovery and puts back the volume's ownership mode where this call changed
// it; nothing else is undone here.
#include "volumes/ContainerVolumeMigratorRestoreRun.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"
#include "platform/files/ContentDigestMemo.hpp"

#include <algorithm>

namespace moorwick {

namespace {

// The smallest size whose twentieth exceeds the fixed margin: 5,368,709,140 / 20 = 268,435,457,
// one byte more than restoreFixedMargin. The two branches of the space check meet here, so the
// margin doesn't drop as sizes grow; change both constants together.
constexpr int64_t restoreMarginThreshold = 5'368'709'140;
constexpr int64_t restoreFixedMargin = 268'435'456;

using container_volume_migrator_support::sameUUID;

using container_volume_migrator_support::parsedSnapshot;

}  // namespace

// Throws plainly until the restore is journaled and the try block is entered; from there failures
// pass through failRestore. The record has to equal a stored one field for field. An empty
// reusingOperationID gives a new restore a random ID.
std::string ContainerVolumeMigrator::Restore::restoreRetainingOriginal(
    const ContainerMountRecord& record, int64_t estimatedTotalBytes, const ProgressHandler& progressHandler,
    const std::optional<std::string>& reusingOperationID) {
    // A file proven unchanged since this move hashed it is not read again.
    content_digest_memo::Scope rememberedDigests;
    RestoreRun run;
    run.record = record;
    run.estimatedTotalBytes = estimatedTotalBytes;
    run.progressHandler = progressHandler;
    run.reusingOperationID = reusingOperationID;
    run.folder = record.mountPointPath;
    run.parent = path_components::parent(run.folder);

    if (auto progress = DataTransferSession::progress()) {
        progress->setDirectory(run.folder, false);
        progress->withLockedState(
            [](DataTransferProgress::Snapshot& state, const auto&) { state.tracksEntrySwitchBoundaries = true; });
    }
    if (run.progressHandler) {
        FileCopyProgress p;
        p.currentFile = localized("正在准备数据操作");
        p.showsByteProgress = false;
        p.stage = DataTransferStage::preparing;
        run.progressHandler(p);
    }

    // Preflight: nothing of this call is journaled or on disk yet.
    const auto records = volumes_.store_->recordsStrict();
    // Whole records are compared, so one that changed in the store since the caller read it is
    // refused, not restored from stale values.
    if (std::find(records.begin(), records.end(), record) == records.end())
        throw MigrationError::alreadyManaged(run.folder);
    // Runs before the transfers are read, so the list below reflects whatever this changes in the
    // journal.
    volumes_.store_->reconcileLegacyCleanups(record);
    run.transfers = volumes_.store_->transfers();
    // Looks for the migration that put this folder on this volume and still waits for verification
    // or cleanup. Path and volume must both match, and the first match is taken.
    for (const auto& t : run.transfers) {
        if (t.mode == DataTransferRecord::Mode::mount && t.direction == DataTransferRecord::Direction::migrate &&
            t.originalPath == record.mountPointPath && sameUUID(t.createdVolumeUUID, record.volumeUUID) &&
            (t.phase == DataTransferRecord::Phase::awaitingUserVerification ||
             t.phase == DataTransferRecord::Phase::cleanupRequested)) {
            run.forwardMigration = t;
            break;
        }
    }
    const std::optional<std::string> forwardID =
        run.forwardMigration ? std::optional<std::string>(run.forwardMigration->operationID) : std::nullopt;
    std::vector<DataTransferRecord> pending;
    // Two empty prior IDs compare equal, so without a forward migration only an unstarted restore
    // that also has none is taken up. One that names a different migration is left out.
    for (const auto& t : run.transfers)
        if (t.isUnstartedMountRestore() && t.originalPath == record.mountPointPath &&
            sameUUID(t.sourceIdentity.volumeUUID, record.volumeUUID) && t.priorOperationID == forwardID)
            pending.push_back(t);
    // With two candidates nothing tells which staging folder and operation ID to continue, so the
    // restore stops before changing anything.
    if (pending.size() > 1) throw DataOperationSafetyFailure::conflict(run.folder);
    if (pending.size() == 1) volumes_.validateUnstartedRestorePaths(pending.front(), record);

    // The operations this restore may overlap: those transferAncestors finds for the forward
    // migration, and the unstarted restore being resumed. Without them the overlap check would
    // take the folder's own history for a conflict.
    std::set<std::string> owned;
    if (run.forwardMigration) owned = Volumes::transferAncestors(*run.forwardMigration, run.transfers);
    if (!pending.empty()) owned.insert(pending.front().operationID);
    volumes_.safety_->requireNoOverlap(run.folder, record, owned, std::nullopt, std::nullopt);
    const auto isMountPoint = [this](const std::string& p) { return volumes_.isMountPoint_(p); };
    volumes_.safety_->requireLocalRestoreParent(run.folder, isMountPoint);
    // An estimate of zero or less, or an unknown capacity, skips this check. A size of
    // 1,000,000,000 needs 1,268,435,456 bytes free; 10,000,000,000 needs 10,500,000,000. The
    // parent is measured because the staging folder is created in it.
    if (run.estimatedTotalBytes > 0) {
        if (auto available = volumes_.availableCapacity_(run.parent)) {
            const int64_t size = run.estimatedTotalBytes;
            const int64_t required = size + (size < restoreMarginThreshold ? restoreFixedMargin : size / 20);
            if (*available < required) throw MigrationError::insufficientSpace(required, *available);
        }
    }
    // The volume is proven before its flags are read, since those flags later decide the ownership
    // switch and are what a rollback puts back. Unreadable flags therefore end the restore here.
    // If nothing is mounted, originalFlags stays empty.
    if (volumes_.isMountPoint_(run.folder)) {
        volumes_.requireExpectedVolume(record.volumeUUID, run.folder);
        volumes_.requireNoOpenFiles(run.folder, record.bundleIdentifier, true);
        run.originalFlags = volumes_.mountFlags_(run.folder);
        if (!run.originalFlags) throw DataOperationSafetyFailure::inspection(run.folder);
    }

    // Journal start.
    run.operationID = !pending.empty()       ? pending.front().operationID
                      : run.reusingOperationID ? ascii_case::uppercased(*run.reusingOperationID)
                                               : uuid_text::random();
    // Both paths follow from the operation ID, so a resumed restore, which keeps its stored ID,
    // arrives at the same staging folder and mount point as before. With ID "AB12" the mount point
    // is named "recovery-AB12".
    run.stagingPath = path_components::appending(run.parent, DataTransferRecord::volumeRestoreStagingName(run.operationID));
    run.recoveryMountPath = path_components::appending(volumes_.stagingMountRootPath_, "recovery-" + run.operationID);
    DataTransferRecord& r = run.transfer;
    r.operationID = run.operationID;
    r.migrationTaskID = MigrationExecution::dataTaskID();
    r.mode = DataTransferRecord::Mode::mount;
    r.direction = DataTransferRecord::Direction::restore;
    if (run.forwardMigration) r.sourceID = run.forwardMigration->sourceID;
    r.appName = record.appName;
    r.bundleIdentifier = record.bundleIdentifier;
    r.dataDirType = record.dataDirType;
    r.originalPath = r.activePath = r.destinationPath = run.folder;
    r.backupPath = run.recoveryMountPath;
    r.stagingPath = r.preparationPath = run.stagingPath;
    // Only the volume UUID is known for certain yet; prepareRestoreSource captures the full
    // identity once the source is mounted and checked.
    r.sourceIdentity = DataPathIdentity{};
    r.sourceIdentity.volumeUUID = record.volumeUUID;
    r.priorOperationID = forwardID;
    r.createdAt = plist::now();
    r.policyVersion = 1;
    r.phase = DataTransferRecord::Phase::preparing;
    r.preparationParentIdentity = DataPathIdentity::capture(run.parent);
    // `parent` as it was before the restore changed its entries, for a
    // resume after a kill to put back.
    r.holdingFolderModifiedAt = holding_folder_time::read(run.parent);
    r.originalSourceMountFlags = run.originalFlags;
    r.recoveryMountRecord = record;
    if (pending.empty()) {
        volumes_.store_->beginTransfer(r);
    } else {
        const DataTransferRecord& stored = pending.front();
        bool projected = false;
        // True only for a volume now mounted over the folder with owners ignored, where neither a
        // policy, a forward migration nor a stored baseline exists. An entry already at the
        // staging path contradicts such an unstarted restore, so it is a conflict.
        if (!record.ownershipPolicy && !run.forwardMigration && !stored.sourceBaseline &&
            !stored.preparationRemovalBaseline && !stored.preparationRemovalParentIdentity && run.originalFlags &&
            (*run.originalFlags & MountFlag::ignoreOwnership)) {
            if (Volumes::verifiedResumeEntryExists(run.stagingPath))
                throw DataOperationSafetyFailure::conflict(run.stagingPath);
            projected = true;
        }
        // Saved first, because the next assignment replaces everything filled into r above with
        // the resumed record.
        const std::optional<int64_t> holdingTime = r.holdingFolderModifiedAt;
        r = volumes_.store_->resumeUnstartedMountRestore(stored, record, projected);
        // A record stored before the journal kept the time gets the one read now.
        if (!r.recoveryMountRecord || !r.holdingFolderModifiedAt) {
            if (!r.recoveryMountRecord) r.recoveryMountRecord = record;
            if (!r.holdingFolderModifiedAt) r.holdingFolderModifiedAt = holdingTime;
            volumes_.store_->updateTransfer(r);
        }
    }
    faultPoint("volume-restore.begun");
    // A stored baseline decides alone: owners are required unless it says the source ignored them,
    // so a baseline without compatibility data counts as required. Without a baseline, an
    // ownership policy or a recorded legacy root ownership requires them.
    if (r.sourceBaseline) {
        const TreeCopySnapshot baseline = parsedSnapshot(*r.sourceBaseline);
        run.ownershipRequired =
            !(baseline.ownershipCompatibility && baseline.ownershipCompatibility->sourceIgnoresOwnership);
    } else {
        run.ownershipRequired = record.ownershipPolicy.has_value() || r.legacyRootOwnership.has_value();
    }

    // From the hand-over on, a failure is recorded before it leaves.
    try {
        // Asked again because the mount may have changed since the preflight. The answer chooses
        // whether prepareRestoreSource reads the volume in place or uses the recovery mount point.
        run.mountedOverFolder = volumes_.isMountPoint_(run.folder);
        if (run.mountedOverFolder)
            volumes_.requireExpectedVolume(record.volumeUUID, run.folder);
        else
            run.knownMountPoint = volumes_.knownMountPoint(record, run.operationID);
        // Has to precede the copy: it sets run.sourceFolder and journals the source identity.
        prepareRestoreSource(run);
        return copyAndSwitchRestore(run);
    } catch (const Error& error) {
        // failRestore ends in a throw on every path, which is why no return value follows the
        // handlers.
        failRestore(run, error);
    } catch (const std::exception& error) {
        // The wrapper only supplies a description for the journal and a cause for a rollback
        // error; the bare throw in failRestore still passes on the original exception.
        failRestore(run, DataOperationSafetyFailure::inspection(run.folder + ": " + error.what()));
    }
}

// Called from inside the handler of the failure: the failure leaves with its
// own type unless the ownership rollback failed too.
void ContainerVolumeMigrator::Restore::failRestore(RestoreRun& run, const Error& error) {
    try {
        // The stages journal their progress, so the stored record may be newer than the one in
        // hand; writing back an older copy would lose it.
        if (auto stored = volumes_.store_->transfer(run.operationID)) run.transfer = *stored;
    } catch (const std::exception&) {
        // The record in hand still names the restore.
    }
    // After the switch the restore only awaits cleanup, so it must not be marked for recovery.
    // restoreAndComplete finds such a record by this same test.
    if (run.transfer.isDataSwitchComplete()) throw;
    run.transfer.phase = DataTransferRecord::Phase::needsRecovery;

    std::optional<MigrationError> replaced;
    // The flag is set before the switch is tried, so a switch that failed halfway is rolled back
    // too. If the volume has left the folder, there are no options to put back.
    if (run.ownershipSwitchAttempted && run.originalFlags && volumes_.isMountPoint_(run.folder)) {
        try {
            volumes_.restoreOriginalMountOptions(run.folder, run.record.volumeUUID, *run.originalFlags);
        } catch (const Error& rollback) {
            AppLogger::shared().logError("还原失败后无法恢复原挂载选项", &rollback, std::nullopt, {},
                                         {{"mount_point", run.folder}});
            // Held back instead of thrown at once, so that the journal below still receives the
            // reason.
            replaced = MigrationError::ownershipRollbackFailed(run.folder, error, rollback);
        }
    }
    run.transfer.recoverableReason = localizedDescription(replaced ? static_cast<const Error&>(*replaced) : error);
    // A failed write is logged only, so it doesn't hide the failure that brought the restore here.
    try {
        volumes_.store_->updateTransfer(run.transfer);
    } catch (const Error& writeError) {
        AppLogger::shared().logError("无法更新还原恢复记录，原事务仍保留", &writeError, std::nullopt);
    }
    if (replaced) throw *replaced;
    // The inner handlers have finished, so this rethrows the exception the caller is handling, not
    // one caught above.
    throw;
}

}  // namespace moorwick
