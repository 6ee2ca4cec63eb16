// After a switch: prove where the live data is, remove what this transfer and
// its predecessors retained and the leftovers of earlier restores at the same
// folder, and gather every reason something stayed. It never throws: the
// caller keeps what comes back as a pending cleanup, and the journal keeps
// the retained copies as they were, so the cleanup can run again.
#include "core/l10n/Localization.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/BaselineFile.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "volumes/ContainerVolumeMigratorSteps.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

namespace moorwick {

namespace {

using container_volume_migrator_support::describe;

}  // namespace

std::optional<ContainerVolumeMigrator::CleanupWarning>
ContainerVolumeMigrator::RetainedCleanup::completeTransferCleanup(const std::string& operationID,
                                                                  DataTransferRecord::Direction direction,
                                                                  const ContainerMountRecord& record,
                                                                  const ProgressHandler& progressHandler,
                                                                  bool requireUnchangedActive) {
    auto warning = [&](std::string text) {
        CleanupWarning w;
        w.cleanup.id = uuid_text::random();
        w.cleanup.kind = direction == DataTransferRecord::Direction::restore
                             ? ContainerCleanupRecord::Kind::restoredVolume
                             : ContainerCleanupRecord::Kind::migrationBackup;
        w.cleanup.mountRecord = record;
        w.cleanup.localPath = record.mountPointPath;
        w.details = std::move(text);
        w.needsRecordUpdateOnly = false;
        w.transferOperationID = operationID;
        return std::optional<CleanupWarning>(std::move(w));
    };

    if (progressHandler)
        progressHandler(FileCopyProgress{0, 0, localized("正在清理旧副本..."), false, DataTransferStage::cleaning, ""});

    try {
        const auto transfer = volumes_.store_->transfer(operationID);
        if (transfer) {
            // The user chose to decide later or to keep the copy: nothing at
            // all is touched, the restore leftovers included.
            if (transfer->cleanupDisposition) return std::nullopt;
            requireActiveData(*transfer, std::nullopt);
            if (requireUnchangedActive) {
                if (!transfer->baseline) throw DataOperationSafetyFailure::inspection(transfer->activePath);
                const TreeCopySnapshot baseline = baseline_file::decode(*transfer->baseline);
                TreeCopySession::verifiedCopySnapshot(transfer->activePath, baseline, TreeCopyProfile::strictData,
                                                      DataTransferVerification::activeDataBeforeCleanup);
            }
            cleanupRetainedLineage(operationID);
        }
    } catch (const std::exception& failure) {
        return warning(describe(failure));
    }

    const auto leftovers = cleanupPreservedRestoreMaterials(record.mountPointPath, std::nullopt);
    std::vector<DataTransferRecord> transfers;
    try {
        transfers = volumes_.store_->transfers();
    } catch (const std::exception& failure) {
        return warning(describe(failure));
    }
    std::set<std::string> texts(leftovers.begin(), leftovers.end());
    for (const auto& t : transfers)
        if (t.originalPath == record.mountPointPath && t.rollbackCompletedAt && t.recoverableReason)
            texts.insert(*t.recoverableReason);
    if (texts.empty()) return std::nullopt;
    std::string joined;
    for (const auto& text : texts) {
        if (!joined.empty()) joined += "\n";
        joined += text;
    }
    return warning(std::move(joined));
}

}  // namespace moorwick
