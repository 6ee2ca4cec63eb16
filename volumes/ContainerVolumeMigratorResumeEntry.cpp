// Finishing an interrupted volume transfer from its operation ID: the outer
// shell (launch lock, session, legacy adoption, the claim on the folder, the
// automatic recovery when the resume itself fails) and the dispatcher that
// decides, from the record alone, whether the attempt is promoted or run
// again, only needs its cleanup, or has its verified switch finished.
//
// A verified resume never undoes a step: it raises its first failure and the
// dispatcher records it on the transfer, unless the journal no longer says
// what the resume started from; then nothing more is written and the caller
// hands nothing to the automatic recovery.
#include "platform/portable/TextKey.hpp"
#include "data/journal/BaselineFile.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;
using Direction = DataTransferRecord::Direction;

FileCopyProgress report(const char* text, DataTransferStage stage) {
    FileCopyProgress progress;
    progress.currentFile = localized(text);
    progress.showsByteProgress = false;
    progress.stage = stage;
    return progress;
}

// The text the user reads for any failure, also one that is not ours.
using container_volume_migrator_support::describe;

TreeCopySnapshot decodeBaseline(const DataTransferRecord::Bytes& bytes) {
    return baseline_file::decode(bytes);
}

}  // namespace

std::optional<std::string> ContainerVolumeMigrator::VerifiedResume::completeVerifiedMountResume(
    const DataTransferRecord& record, const ProgressHandler& progressHandler, bool requireUnchangedActive) {
    if (record.recoveryMountRecord) {
        const ContainerMountRecord& mount = *record.recoveryMountRecord;
        const auto warning = DataTransferSession::measure(DataTransferSession::Phase::cleanup, [&] {
            if (auto progress = DataTransferSession::progress()) progress->begin(DataTransferStage::cleaning);
            return RetainedCleanup(volumes_).completeTransferCleanup(record.operationID, record.direction, mount,
                                                                     progressHandler, requireUnchangedActive);
        });
        // The shortcut follows where the data now lives; its own failures are
        // logged by the service and never turn a finished transfer into a failure.
        try {
            volumes_.updateDataShortcut_(mount, record.direction == Direction::restore);
        } catch (const std::exception&) {
        }
        if (warning) return warning->message();
        return std::nullopt;
    }

    if (progressHandler) progressHandler(report("正在清理旧副本...", DataTransferStage::cleaning));
    try {
        const auto latest = volumes_.store_->transfer(record.operationID);
        if (!latest) return std::nullopt;
        (void)RetainedCleanup(volumes_).requireActiveData(*latest, std::nullopt);
        if (requireUnchangedActive && latest->baseline)
            (void)TreeCopySession::verifiedCopySnapshot(latest->activePath, decodeBaseline(*latest->baseline),
                                                        TreeCopyProfile::strictData,
                                                        DataTransferVerification::activeDataBeforeCleanup);
        RetainedCleanup(volumes_).cleanupRetainedLineage(record.operationID);
        return std::nullopt;
    } catch (const std::exception& error) {
        const char* text = record.direction == Direction::restore ? "数据已还原到本地，但旧副本尚未全部清理。%@"
                                                                  : textKey("迁移已完成，但旧副本尚未全部清理。%@");
        return localizedFormat(text, {"\n" + describe(error)});
    }
}

std::optional<std::string> ContainerVolumeMigrator::VerifiedResume::resumeMountTransfer(
    const DataTransferRecord& transfer, const ProgressHandler& progressHandler) {
    DataTransferRecord record = transfer;

    // ---- Row 1: an attempt still building its copy is promoted or run again.
    if (record.isPreparationRecoverable()) {
        if (progressHandler) progressHandler(report("重试", DataTransferStage::recovering));
        Preparation(volumes_).requirePreparationLedger(record);
        std::optional<DataTransferRecord> promoted;
        Preparation(volumes_).withPreparationOwnership(
            record, true, [&] { promoted = Preparation(volumes_).promoteCompletePreparationUsingOwners(record); });
        if (!promoted) {
            const auto binding = MigrationExecution::bindDataTaskID(record.migrationTaskID);
            return Preparation(volumes_).restartPreparation(record, progressHandler);
        }
        record = *promoted;
    }

    // ---- Rows 2 to 5.
    if (record.mode != DataTransferRecord::Mode::mount) throw Failure::inspection(record.operationID);
    const std::string original = volume_facts::standardizedPath(record.originalPath);
    const auto tracker = DataTransferSession::progress();

    if (record.isDataSwitchComplete()) {
        if (tracker) tracker->observeResumedCopy(true);
        return completeVerifiedMountResume(record, progressHandler, false);
    }
    if (!record.isVerifiedSwitchRecoverable() || record.cleanupVolumeContainerUUID || !record.baseline)
        throw Failure::inspection(record.operationID);

    if (tracker) tracker->observeResumedCopy(false);
    VerifiedMountResume resume = verifiedMountResume(record.operationID);
    resume.transfer = record;
    const TreeCopySnapshot baseline = decodeBaseline(*record.baseline);

    try {
        requireVerifiedResumeLedger(resume);
        requireVerifiedResumeTopology(resume);
        if (progressHandler) progressHandler(report("正在切换本地入口...", DataTransferStage::switching));
        // The callback may have let other work change the journal.
        requireVerifiedResumeLedger(resume);
        if (record.direction == Direction::restore) resumeVerifiedMountRestore(resume, baseline);
        else resumeVerifiedMountMigration(resume, baseline);
    } catch (const std::exception& failure) {
        // Recorded only while the journal is still what this resume left.
        try {
            requireVerifiedResumeLedger(resume);
            DataTransferRecord failed = resume.transfer;
            failed.phase = DataTransferRecord::Phase::needsRecovery;
            failed.recoverableReason = describe(failure);
            volumes_.store_->updateTransfer(failed);
        } catch (const Error& journal) {
            AppLogger::shared().logError("无法更新迁移恢复记录，原事务仍保留", &journal, std::nullopt);
            throw RecoveryJournalChanged(journal);
        }
        throw;
    }

    if (volumes_.synchronizeAgent_) volumes_.synchronizeAgent_(*volumes_.store_);
    invalidateSizeCache(original);
    return completeVerifiedMountResume(resume.transfer, progressHandler, false);
}

std::optional<std::string> ContainerVolumeMigrator::VerifiedResume::resumeVerifiedTransfer(
    const std::string& operationID, const ProgressHandler& progressHandler) {
    const auto first = volumes_.store_->transfer(operationID);
    std::optional<std::string> identifier;
    if (first) identifier = first->bundleIdentifier;
    const std::string lockDirectory = path_components::appending(volumes_.dataDirectory(), "launch-locks");
    if (!ApplicationLaunchProtection::contains(identifier, lockDirectory))
        return ApplicationLaunchProtection::run(identifier, lockDirectory,
                                                [&] { return resumeVerifiedTransfer(operationID, progressHandler); });
    if (!DataTransferSession::current())
        return DataTransferSession::run([&] { return resumeVerifiedTransfer(operationID, progressHandler); });

    const auto stored = volumes_.store_->transfer(operationID);
    if (!stored) return std::nullopt;
    const DataTransferRecord record = volumes_.store_->adoptLegacyRestoreOwnership(*stored);
    if (record.mode != DataTransferRecord::Mode::mount) throw Failure::inspection(operationID);

    // ---- Already rolled back: the recovery finishes what the rollback kept.
    if (record.rollbackCompletedAt) {
        if (record.recoveryMountRecord && record.recoveryMountRecord->isEncrypted.value_or(false) &&
            record.createdVolumeUUID && record.volumeCreationContainerUUID &&
            volumes_.disk_->apfsVolumeIsPresent(*record.createdVolumeUUID, *record.volumeCreationContainerUUID))
            volumes_.unlockIfNeeded(volumes_.disk_->volumeInfo(*record.createdVolumeUUID));
        const auto result = Recovery(volumes_).recoverWithIndependentBudget(record, true, 0);
        if (result.kind == AutomaticRecoveryResult::Kind::completed) return std::nullopt;
        return result.retainedDetails;
    }

    const std::string path = volume_facts::standardizedPath(record.originalPath);
    if (auto progress = DataTransferSession::progress()) {
        progress->setDirectory(path, false);
        progress->withLockedState([](DataTransferProgress::Snapshot& state, const DataTransferProgress::Clock&) {
            state.tracksEntrySwitchBoundaries = true;
        });
    }
    const Volumes::Claim claim = volumes_.claimCompleting(path);
    const container_volume_migrator_support::HoldingFolderTimeKept kept(record);
    try {
        return resumeMountTransfer(record, progressHandler);
    } catch (const std::exception& failure) {
        if (RecoveryJournalChanged::isContained(failure)) throw;
        const auto latest = volumes_.store_->transfer(operationID);
        if (!latest || latest->mode != DataTransferRecord::Mode::mount) throw;
        // The recovery is handed the very failure, so that it passes on its own type.
        const auto* error = dynamic_cast<const Error*>(&failure);
        const auto finished =
            error ? Recovery(volumes_).recoverFailedMountOperation(record.originalPath, record.direction, *error)
                  : Recovery(volumes_).recoverFailedMountOperation(
                        record.originalPath, record.direction,
                        Failure::inspection(record.originalPath + ": " + failure.what()));
        // No completed transfer to clean up means the failure stands.
        if (!finished) throw;
        return completeVerifiedMountResume(*finished, progressHandler, false);
    }
}

void ContainerVolumeMigrator::VerifiedResume::completeInterruptedMigrationBeforeRestore(
    const ContainerMountRecord& record, const ProgressHandler& progressHandler) {
    const auto transfers = volumes_.store_->transfers();
    for (const auto& transfer : transfers) {
        if (transfer.mode != DataTransferRecord::Mode::mount || transfer.direction != Direction::migrate) continue;
        if (transfer.originalPath != record.mountPointPath) continue;
        if (!transfer.isVerifiedSwitchRecoverable()) continue;
        if (!transfer.createdVolumeUUID ||
            ascii_case::uppercased(*transfer.createdVolumeUUID) != ascii_case::uppercased(record.volumeUUID))
            continue;
        (void)resumeVerifiedTransfer(transfer.operationID, progressHandler);
    }
}

}  // namespace moorwick
