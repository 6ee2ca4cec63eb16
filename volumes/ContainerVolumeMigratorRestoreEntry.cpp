// The public entry of bringing a folder back from its volume: under the
// application's launch lock and a data-transfer session, an interrupted
// restore of the same volume is resumed, an interrupted migration of the
// folder is finished first, a restore that already switched only has its
// cleanup done, and otherwise a new restore runs; its retained volume is then
// removed through the completion and a failure goes to the automatic recovery.
#include "volumes/ContainerVolumeMigratorSteps.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/files/ContentDigestMemo.hpp"

namespace moorwick {

namespace {

bool sameVolume(const std::optional<std::string>& a, const std::string& b) {
    return a && ascii_case::uppercased(*a) == ascii_case::uppercased(b);
}

}  // namespace

std::optional<ContainerVolumeMigrator::CleanupWarning> ContainerVolumeMigrator::Restore::restoreAndComplete(
    const ContainerMountRecord& record, int64_t estimatedTotalBytes, const ProgressHandler& progressHandler) {
    // The scan, the read-back of the copy and every later check of the same
    // files (the retained copy's removal included): a file proven unchanged
    // since it was hashed is not read and hashed again.
    content_digest_memo::Scope rememberedDigests;
    const std::string lockDirectory = path_components::appending(volumes_.dataDirectory(), "launch-locks");
    if (!ApplicationLaunchProtection::contains(record.bundleIdentifier, lockDirectory))
        return ApplicationLaunchProtection::run(record.bundleIdentifier, lockDirectory, [&] {
            return restoreAndComplete(record, estimatedTotalBytes, progressHandler);
        });
    if (!DataTransferSession::current())
        return DataTransferSession::run([&] { return restoreAndComplete(record, estimatedTotalBytes, progressHandler); });

    // The folder path as recorded: the journal names it so.
    const std::string& path = record.mountPointPath;
    // The restore's cleanup and its recovery change the holding folder's entries too.
    const container_volume_migrator_support::HoldingFolderTimeKept kept(path, volumes_.store_->transfers());
    using Direction = DataTransferRecord::Direction;

    if (auto pending = Recovery(volumes_).pendingMountTransfer(path, Direction::restore)) {
        // Only this volume's own restore may be resumed for it.
        if (!sameVolume(pending->sourceIdentity.volumeUUID, record.volumeUUID) ||
            (pending->recoveryMountRecord && !(*pending->recoveryMountRecord == record)))
            throw DataOperationSafetyFailure::conflict(path);
        const auto retained = VerifiedResume(volumes_).resumeVerifiedTransfer(pending->operationID, progressHandler);
        if (!retained) return std::nullopt;
        CleanupWarning warning;
        warning.cleanup.id = uuid_text::random();
        warning.cleanup.kind = ContainerCleanupRecord::Kind::restoredVolume;
        warning.cleanup.mountRecord = record;
        warning.cleanup.localPath = path;
        warning.details = *retained;
        warning.needsRecordUpdateOnly = false;
        warning.transferOperationID = pending->operationID;
        return warning;
    }
    VerifiedResume(volumes_).completeInterruptedMigrationBeforeRestore(record, progressHandler);

    const Volumes::Claim claim = volumes_.claimCompleting(path);
    auto complete = [&](const std::string& operationID) {
        std::optional<CleanupWarning> warning = DataTransferSession::measure(DataTransferSession::Phase::cleanup, [&] {
            if (auto progress = DataTransferSession::progress()) progress->begin(DataTransferStage::cleaning);
            return RetainedCleanup(volumes_).completeTransferCleanup(operationID, Direction::restore, record,
                                                                     progressHandler, false);
        });
        volumes_.updateDataShortcut_(record, true);
        return warning;
    };

    // A restore that already switched only waits for its cleanup; the latest
    // one in the journal's order is the live one.
    const auto transfers = volumes_.store_->transfers();
    for (auto t = transfers.rbegin(); t != transfers.rend(); ++t)
        if (t->mode == DataTransferRecord::Mode::mount && t->direction == Direction::restore &&
            t->originalPath == path && sameVolume(t->sourceIdentity.volumeUUID, record.volumeUUID) &&
            t->isDataSwitchComplete())
            return complete(t->operationID);

    std::string operationID;
    try {
        operationID = restoreRetainingOriginal(record, estimatedTotalBytes, progressHandler, std::nullopt);
    } catch (const Error& failure) {
        if (progressHandler) {
            FileCopyProgress p;
            p.currentFile = localized("正在自动恢复数据入口...");
            p.showsByteProgress = false;
            p.stage = DataTransferStage::recovering;
            progressHandler(p);
        }
        auto recovered = Recovery(volumes_).recoverFailedMountOperation(path, Direction::restore, failure);
        if (!recovered) throw DataOperationSafetyFailure::inspection(path);
        return complete(recovered->operationID);
    }
    return complete(operationID);
}

}  // namespace moorwick
