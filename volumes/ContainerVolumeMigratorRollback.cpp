// The rollbacks of an unfinished volume migration and restore: the data the
// user relies on goes back into use first (the original folder back at its
// path, or the volume mounted back at the folder with its mount options), the
// journal marks the rollback, and only then is the never-activated material
// (the candidate volume, the local restore copy) removed and the record
// retired. A removal that fails leaves the record with the reason, for the
// next recovery to finish.
//
// Other calls of the migrator may run while a step waits, so the journal guard
// runs again after each wait, the working record is re-read after each journal
// write, and the proof that the data is in place repeats inside every locked
// journal transaction.
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "data/journal/BaselineFile.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

namespace moorwick {

namespace {

using Result = ContainerVolumeMigrator::AutomaticRecoveryResult;
using Flag = ContainerVolumeMigrator::Volumes::MountFlag;

// The reason a rollback's record carries while what it never activated is removed.
std::string cleaningReason() { return localized("Moorwick 正在自动清理本次操作的临时数据。"); }

// What the cleanup after a rollback reports instead of failing: the data is
// back, only the never-activated material remains. A cancellation or a
// changed journal is not such a failure and goes on as thrown.
std::optional<std::string> retainedAfterRemoval(const Error& failure) {
    if (TaskContext::isTaskCancelled()) throw CancellationError();
    if (RecoveryJournalChanged::isContained(failure)) throw;
    return localized("原数据入口已恢复；自动清理尚未完成：") + localizedDescription(failure);
}

// Whether the remount honours file ownership, from the strongest evidence the
// restore recorded of how the volume was mounted before it.
bool remountRequiresOwnership(const DataTransferRecord& record, const ContainerMountRecord& mount) {
    if (const auto& data = record.baseline ? record.baseline : record.sourceBaseline) {
        const TreeCopySnapshot snapshot = baseline_file::decode(*data);
        return !(snapshot.ownershipCompatibility && snapshot.ownershipCompatibility->sourceIgnoresOwnership);
    }
    if (const auto flags = record.originalSourceMountFlags ? record.originalSourceMountFlags : record.legacyMountFlags)
        return !(*flags & Flag::ignoreOwnership);
    if (mount.ownershipPolicy == ContainerMountRecord::OwnershipPolicy::owners) return true;
    return record.legacyRootOwnership.has_value();
}

}  // namespace

// ---- migration ----------------------------------------------------------------

ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::Rollback::rollBackMountMigration(
    const DataTransferRecord& record) {
    DataTransferRecord working = record;
    auto reread = [&] {
        if (auto stored = volumes_.store_->transfer(working.operationID)) working = *stored;
    };
    const std::string& original = record.originalPath;
    const auto isMountPoint = [this](const std::string& p) { return volumes_.isMountPoint_(p); };

    Recovery(volumes_).requireRecoveryJournal(working);
    if (volumes_.isMountPoint_(original)) throw DataOperationSafetyFailure::conflict(original);

    bool home = false;
    if (!Volumes::isSymbolicLink(original)) {
        try {
            home = working.sourceIdentity.matchesFilesystemObject(DataPathIdentity::capture(original));
        } catch (const std::exception&) {
            // Nothing provable at the path: the original must be at its backup.
        }
    }
    if (home) {
        requireOriginalLocalData(working);
    } else {
        if (!working.backupPath) throw DataOperationSafetyFailure::inspection(original);
        const std::string backup = *working.backupPath;
        auto requireBackup = [&] {
            if (path_components::parent(backup) != path_components::parent(original) ||
                volumes_.isMountPoint_(backup) || Volumes::isSymbolicLink(backup))
                throw DataOperationSafetyFailure::conflict(backup);
            if (!working.sourceIdentity.matchesFilesystemObject(DataPathIdentity::capture(backup)))
                throw DataOperationSafetyFailure::conflict(backup);
        };
        requireBackup();

        requireUnactivatedMigrationDestination(working);
        Recovery(volumes_).requireRecoveryJournal(working);
        requireBackup();
        volumes_.safety_->requireLocalRestoreParent(original, isMountPoint);
        if (Volumes::verifiedResumeEntryExists(original)) volumes_.removeEmptyMountPoint(original);
        Recovery(volumes_).requireRecoveryJournal(working);
        volumes_.moveTree(backup, original);
        faultPoint("volume-rollback.migrate.moved");
        DurableFileIO::syncDirectory(path_components::parent(original), false);
        requireOriginalLocalData(working);
    }

    volumes_.store_->finishAutomaticMountRollback(working, cleaningReason(), {}, rollbackFilesystemCheck(working));
    faultPoint("volume-rollback.migrate.marked");
    reread();

    std::optional<std::string> details;
    try {
        removeUnactivatedMigrationVolume(working);
    } catch (const Error& failure) {
        details = retainedAfterRemoval(failure);
    }
    reread();
    Recovery(volumes_).requireRecoveryJournal(working);
    volumes_.store_->finishAutomaticMountRollback(working, details, {}, rollbackFilesystemCheck(working));
    if (volumes_.synchronizeAgent_) volumes_.synchronizeAgent_(*volumes_.store_);
    return Result{Result::Kind::rolledBack, details};
}

// ---- restore --------------------------------------------------------------------

ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::Rollback::rollBackMountRestore(
    const DataTransferRecord& record) {
    if (!record.recoveryMountRecord) throw DataOperationSafetyFailure::inspection(record.originalPath);
    DataTransferRecord working = record;
    auto reread = [&] {
        if (auto stored = volumes_.store_->transfer(working.operationID)) working = *stored;
    };
    const ContainerMountRecord mount = *record.recoveryMountRecord;
    const std::string& mountPoint = mount.mountPointPath;
    const std::string& uuid = mount.volumeUUID;
    const auto isMountPoint = [this](const std::string& p) { return volumes_.isMountPoint_(p); };

    Recovery(volumes_).requireRecoveryJournal(working);
    if (volumes_.isMountPoint_(mountPoint)) {
        volumes_.requireExpectedVolume(uuid, mountPoint);
    } else {
        volumes_.safety_->requireLocalRestoreParent(mountPoint, isMountPoint);
        const KnownMountPoint known = volumes_.knownMountPoint(mount, working.operationID);
        if (known.kind == KnownMountPoint::Kind::mounted)
            volumes_.safety_->requireNoKnownWriters(
                known.path, working.bundleIdentifier, false,
                volumes_.isMountPoint_(known.path) ? volumeSystemArtifacts() : std::set<std::string>{},
                DataOperationSafety::ProcessInspectionMode::writers);
        Recovery(volumes_).requireRecoveryJournal(working);
        const bool requireOwnership = remountRequiresOwnership(working, mount);
        volumes_.mountVolume(uuid, mountPoint, working.operationID, known, true, requireOwnership, {});
        faultPoint("volume-rollback.restore.remounted");
        volumes_.requireExpectedVolume(uuid, mountPoint);
    }

    requireRestoredMount(working);
    if (const auto flags = working.originalSourceMountFlags ? working.originalSourceMountFlags
                                                            : working.legacyMountFlags) {
        Recovery(volumes_).requireRecoveryJournal(working);
        volumes_.restoreOriginalMountOptions(mountPoint, uuid, *flags);
    }

    volumes_.store_->finishAutomaticMountRollback(working, cleaningReason(), {}, rollbackFilesystemCheck(working));
    faultPoint("volume-rollback.restore.marked");
    reread();
    removeVacatedRestoreMountPoint(working.operationID);

    std::optional<std::string> details;
    try {
        removeUnactivatedRestoreCopy(working);
    } catch (const Error& failure) {
        details = retainedAfterRemoval(failure);
    }
    reread();
    volumes_.requireExpectedVolume(uuid, mountPoint);
    Recovery(volumes_).requireRecoveryJournal(working);

    // What is left of the copy (under its name or its removal name) stays
    // only while the kept record still covers it.
    std::vector<std::string> leftovers;
    if (working.stagingPath) {
        try {
            if (auto left = TreeCopySession::retainedRemovalPath(*working.stagingPath, working.operationID))
                leftovers.push_back(*left);
        } catch (const std::exception&) {
            // Unreadable: the store's own topology check decides.
        }
    }
    volumes_.store_->finishAutomaticMountRollback(working, details, leftovers, rollbackFilesystemCheck(working));
    if (volumes_.synchronizeAgent_) volumes_.synchronizeAgent_(*volumes_.store_);
    return Result{Result::Kind::rolledBack, details};
}

// ---- the restore's private mount point -------------------------------------------

void ContainerVolumeMigrator::Rollback::removeVacatedRestoreMountPoint(const std::string& operationID) const noexcept {
    ignoreFailure([&] {
        // The journal's own record, as it is now, decides.
        const auto stored = volumes_.store_->transfer(operationID);
        if (!stored || stored->mode != DataTransferRecord::Mode::mount ||
            stored->direction != DataTransferRecord::Direction::restore || !stored->backupPath)
            return;
        if (!stored->rollbackCompletedAt && stored->phase != DataTransferRecord::Phase::switching) return;
        const std::string root = journal_path::standardized(volumes_.stagingMountRootPath_);
        const std::string own = path_components::appending(root, "recovery-" + stored->operationID);
        if (*stored->backupPath != own || journal_path::standardized(*stored->backupPath) != own) return;
        if (!Volumes::verifiedResumeEntryExists(own) || volumes_.isMountPoint_(own) || Volumes::isSymbolicLink(own))
            return;
        if (stored->stagingParentIdentity &&
            !stored->stagingParentIdentity->matchesFilesystemObject(DataPathIdentity::capture(root)))
            return;
        volumes_.removeEmptyDirectoryQuietly(own);
    });
}

}  // namespace moorwick
