/*
 * Builds job bodies for data folders that are carried by symbolic links. Each function only
 * captures its arguments by value; the mover is made and the disk touched when the task center
 * runs the body. Errors thrown by a mover end the job, while a returned text is a notice on a job
 * that succeeded. Moving and restoring also record an outcome, after the mover has returned.
 */
#include "tasks/DataLinkJobs.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/TransferOutcome.hpp"
#include "core/l10n/Localization.hpp"
#include "data/links/DataDirMover.hpp"
#include "platform/portable/PathComponents.hpp"

namespace moorwick::data_link_jobs {

namespace {

// Every progress report of a mover goes to the job's progress object.
DataDirMover::ProgressHandler forwarding(DataTransferProgress& progress) {
    // Holds a reference to the job's progress, so the handler is good only while that job's body
    // runs.
    return [&progress](const FileCopyProgress& p) { progress.update(p); };
}

}  // namespace

MigrationJob::Operation migrate(DataDirItem item, std::string destination, std::optional<std::string> expectedRoot,
                                std::optional<AppDataMigrationPreparation> preparation,
                                AppDataMigrationPreparation::Environment environment, MakeMover makeMover) {
    return [item = std::move(item), destination = std::move(destination), expectedRoot = std::move(expectedRoot),
            preparation = std::move(preparation), environment = std::move(environment),
            makeMover = std::move(makeMover)](DataTransferProgress& progress) {
        // The row can be older than the job, so a preparation refreshes it just before the move.
        // The mover and the size below use the refreshed row, while the name in the outcome comes
        // from the captured item.
        const DataDirItem row = preparation ? preparation->refresh(item, progress, environment) : item;
        auto result = makeMover()->migrateAndComplete(row, destination, expectedRoot, forwarding(progress));
        // For the item /Users/me/Library/Foo and the destination /Volumes/Disk/Data the outcome
        // names /Volumes/Disk/Data/Foo: destination is the parent folder, not the final path.
        progress.setOutcome(transfer_outcome::movedOut(
            path_components::appending(destination, path_components::lastComponent(item.path)),
            transfer_outcome::carriedBytes(progress, row.sizeBytes)));
        return result.cleanupWarning;
    };
}

MigrationJob::Operation restore(DataDirItem item, MakeMover makeMover) {
    return [item = std::move(item), makeMover = std::move(makeMover)](DataTransferProgress& progress) {
        auto result = makeMover()->restoreAndComplete(item, forwarding(progress));
        progress.setOutcome(
            transfer_outcome::movedBack(item.path, transfer_outcome::carriedBytes(progress, item.sizeBytes)));
        return result.cleanupWarning;
    };
}

// Reports neither progress nor an outcome; the job succeeds when the mover returns without
// throwing.
MigrationJob::Operation resetExistingLink(DataDirItem item, std::string target, MakeMover makeMover) {
    return [item = std::move(item), target = std::move(target),
            makeMover = std::move(makeMover)](DataTransferProgress&) -> std::optional<std::string> {
        makeMover()->resetExistingLink(item, target);
        return std::nullopt;
    };
}

// Works in two steps: the link is normalized with the original retained, then the retained copies
// are verified and removed. An error in the first step fails the job, one in the second becomes a
// notice.
MigrationJob::Operation normalizeManagedLink(DataDirItem item, std::string target, std::string destination,
                                             std::optional<std::string> root, MakeMover makeMover) {
    return [item = std::move(item), target = std::move(target), destination = std::move(destination),
            root = std::move(root), makeMover = std::move(makeMover)](DataTransferProgress& progress)
               -> std::optional<std::string> {
        auto mover = makeMover();
        // The claim is a local of the whole body, so it is held through the cleanup as well. The
        // mover is given the claim's path, not the item's. One mover serves both steps.
        const auto claim = mover->claimCompleting(item.path);
        const auto operationID = mover->normalizeRetainingOriginal(claim.path(), target, destination, root.value_or(""),
                                                                   item.type, forwarding(progress), std::nullopt);
        // Without an identifier there is no lineage to look up, so the job ends here with no
        // notice.
        if (!operationID) return std::nullopt;
        FileCopyProgress cleaning;
        cleaning.currentFile = localized("正在清理旧副本...");
        // Cleaning copies nothing, so the byte display is switched off.
        cleaning.showsByteProgress = false;
        cleaning.stage = DataTransferStage::cleaning;
        progress.update(cleaning);
        try {
            // The lineage is read back by the identifier just returned and verified before
            // anything in it is removed.
            mover->verifyAndCleanUpLineage(mover->retainedLineage(*operationID), *operationID, false);
        } catch (const Error& error) {
            // The link is normalized; the old copy stays for the cleanup sheet.
            return localizedFormat("迁移已完成，但旧副本尚未全部清理。%@", {"\n" + localizedDescription(error)});
        }
        return std::nullopt;
    };
}

MigrationJob::Operation relink(DataDirItem item, std::string target, MakeMover makeMover) {
    return [item = std::move(item), target = std::move(target),
            makeMover = std::move(makeMover)](DataTransferProgress&) -> std::optional<std::string> {
        // The link is made at the item's path and points to target. The application's identifier,
        // its name and the folder type go along with it.
        makeMover()->createLink(item.path, target, item.associatedBundleIdentifier, item.associatedAppName, item.type);
        return std::nullopt;
    };
}

}  // namespace moorwick::data_link_jobs
