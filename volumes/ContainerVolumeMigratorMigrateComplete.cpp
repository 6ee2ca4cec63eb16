// The public entry of a move onto a volume of its own: under the owning
// application's launch lock and a data-transfer session, with the folder
// claimed against a second completion, earlier leftovers are settled first,
// then the migration runs, the kept original is cleaned up and the data
// shortcut updated; a failed migration goes to the automatic recovery.
#include "volumes/ContainerVolumeMigratorSteps.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/ContentDigestMemo.hpp"

namespace moorwick {

namespace {

FileCopyProgress stageProgress(const char* text, DataTransferStage stage) {
    FileCopyProgress p;
    p.currentFile = localized(text);
    p.showsByteProgress = false;
    p.stage = stage;
    return p;
}

}  // namespace

ContainerVolumeMigrator::MigrationResult ContainerVolumeMigrator::Migration::migrateAndComplete(
    const DataDirItem& item, const std::string& externalRootPath, const std::string& appName,
    const std::optional<std::string>& bundleIdentifier, const ProgressHandler& progressHandler) {
    // The scan, the read-back of the copy and every later check of the same
    // files (the retained copy's removal included): a file proven unchanged
    // since it was hashed is not read and hashed again.
    content_digest_memo::Scope rememberedDigests;
    const std::string lockDirectory = path_components::appending(volumes_.dataDirectory(), "launch-locks");
    if (!ApplicationLaunchProtection::contains(bundleIdentifier, lockDirectory))
        return ApplicationLaunchProtection::run(bundleIdentifier, lockDirectory, [&] {
            return migrateAndComplete(item, externalRootPath, appName, bundleIdentifier, progressHandler);
        });
    if (!DataTransferSession::current())
        return DataTransferSession::run(
            [&] { return migrateAndComplete(item, externalRootPath, appName, bundleIdentifier, progressHandler); });

    const std::string path = volume_facts::standardizedPath(item.path);
    const Volumes::Claim claim = volumes_.claimCompleting(path);
    // The kept original's removal changes the holding folder's entries too.
    const container_volume_migrator_support::HoldingFolderTimeKept kept(path, volumes_.store_->transfers());

    auto complete = [&](const ContainerMountRecord& record, const std::string& operationID) {
        std::optional<CleanupWarning> warning = DataTransferSession::measure(DataTransferSession::Phase::cleanup, [&] {
            if (auto progress = DataTransferSession::progress()) progress->begin(DataTransferStage::cleaning);
            return RetainedCleanup(volumes_).completeTransferCleanup(
                operationID, DataTransferRecord::Direction::migrate, record, progressHandler, false);
        });
        volumes_.updateDataShortcut_(record, false);
        return MigrationResult{record, std::move(warning), operationID};
    };

    // Legacy cleanups of restored volumes of this folder come first.
    const ContainerMountInspection journal = volumes_.store_->recordsForInspection();
    if (journal.validationError) throw *journal.validationError;
    for (const auto& cleanup : journal.cleanups) {
        if (cleanup.kind != ContainerCleanupRecord::Kind::restoredVolume || cleanup.localPath != path) continue;
        if (auto warning = RetainedCleanup(volumes_).performCleanup(cleanup, false))
            throw Error("Moorwick.DataOperation", 1, "%@", {warning->message()});
    }

    if (auto pending = Recovery(volumes_).pendingMountTransfer(path, DataTransferRecord::Direction::migrate)) {
        const AutomaticRecoveryResult recovered = Recovery(volumes_).recoverWithIndependentBudget(*pending, true, 0);
        if (recovered.kind == AutomaticRecoveryResult::Kind::completed) {
            if (!pending->recoveryMountRecord) throw DataOperationSafetyFailure::inspection(path);
            return complete(*pending->recoveryMountRecord, pending->operationID);
        }
        if (auto still = Recovery(volumes_).pendingMountTransfer(path, DataTransferRecord::Direction::migrate))
            throw AutomaticRecoveryError::restored(DataOperationSafetyFailure::inspection(path),
                                                   still->recoverableReason);
    }

    const auto lineage = volumes_.completedRestoreLineage(path);
    if (!lineage.empty()) {
        if (progressHandler) progressHandler(stageProgress("正在清理旧副本...", DataTransferStage::cleaning));
        try {
            RetainedCleanup(volumes_).cleanupRetainedLineage(lineage.back().operationID);
        } catch (const std::exception&) {
            // The copies stay for a later cleanup, unless the job was cancelled.
            MigrationExecution::checkpoint();
        }
    }

    std::optional<MigrationResult> migrated;
    try {
        migrated = migrate(item, externalRootPath, appName, bundleIdentifier, progressHandler, std::nullopt);
    } catch (const Error& failure) {
        if (progressHandler) progressHandler(stageProgress("正在自动恢复数据入口...", DataTransferStage::recovering));
        auto recovered =
            Recovery(volumes_).recoverFailedMountOperation(path, DataTransferRecord::Direction::migrate, failure);
        if (!recovered || !recovered->recoveryMountRecord) throw DataOperationSafetyFailure::inspection(path);
        return complete(*recovered->recoveryMountRecord, recovered->operationID);
    }
    return complete(migrated->record, migrated->operationID);
}

}  // namespace moorwick
