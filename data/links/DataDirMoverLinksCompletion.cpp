// The public migrate and restore of a data folder by link: the owning
// application's launch lock and the folder's completing claim around the
// verified transfer, what an earlier operation left on the folder settled
// first, and the retained copies removed once the switch is proven. A failure
// up to the switch is an error; a cleanup that fails after it is a warning,
// and the copies stay for a later cleanup.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/links/DataDirMoverSupport.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>

namespace moorwick {

namespace {

namespace pc = path_components;
using data_dir_mover_support::reportCleaning;

}  // namespace

// Removes the lineage after a switch; a failure becomes the warning text.
DataDirMover::CompletionResult completeRetainedLineage(DataDirMover& mover, const std::string& operationID,
                                                   const char* warningText,
                                                   const DataDirMover::ProgressHandler& progressHandler) {
    reportCleaning(progressHandler);
    try {
        mover.verifyAndCleanUpLineage(mover.retainedLineage(operationID), operationID, false);
        return {};
    } catch (...) {
        return {localizedFormat(warningText, {"\n" + failureText(std::current_exception())})};
    }
}

DataDirMover::CompletionResult DataDirMover::migrateAndComplete(const DataDirItem& item, const std::string& to,
                                                                const std::optional<std::string>& expectedRoot,
                                                                const ProgressHandler& progressHandler) {
    // The scan, the read-back of the copy and every later check of the same
    // files (the retained copy's removal included): a file proven unchanged
    // since it was hashed is not read and hashed again.
    content_digest_memo::Scope rememberedDigests;
    // Before the launch protection and an earlier restore's cleanup: a drive
    // that cannot hold the folder refuses with nothing done at all.
    requireDataFolderFileSystem(to);
    const auto identifier = launchIdentifier(item);
    const std::string locks = pc::appending(journalDirectory(), "launch-locks");
    if (!ApplicationLaunchProtection::contains(identifier, locks))
        return ApplicationLaunchProtection::run(
            identifier, locks, [&] { return migrateAndComplete(item, to, expectedRoot, progressHandler); });

    auto claim = claimCompleting(journal_path::standardized(item.path));
    completePreviousRestoreIfNeeded(item, to, progressHandler);
    const std::string operationID = migrateRetainingOriginal(item, to, expectedRoot, progressHandler, std::nullopt);
    return completeRetainedLineage(*this, operationID, "迁移已完成，但旧副本尚未全部清理。%@", progressHandler);
}

void DataDirMover::completePreviousRestoreIfNeeded(const DataDirItem& item, const std::string& externalBasePath,
                                                   const ProgressHandler& progressHandler) {
    const std::string local = journal_path::standardized(item.path);
    if (isSymbolicLink(local)) return;
    const auto lineage = completedRestoreLineage(local);
    if (lineage.empty()) return;
    const std::string copyPlace =
        journal_path::standardized(pc::appending(externalBasePath, pc::lastComponent(local)));
    if (entryExists(copyPlace)) {
        auto member = std::find_if(lineage.begin(), lineage.end(), [&](const DataTransferRecord& r) {
            return !r.retainedCopyRemovedAt && r.backupPath == copyPlace;
        });
        if (member == lineage.end()) throw DataDirError::destinationExists(copyPlace);
        if (!member->backupIdentity ||
            !member->backupIdentity->matchesFilesystemObject(DataPathIdentity::capture(copyPlace)))
            throw CompletionError::previousRestoreNeedsCleanup(
                localizedDescription(DataOperationSafetyFailure::conflict(copyPlace)));
    }
    reportCleaning(progressHandler);
    try {
        requirePolicy(item);
        if (auto mountPoint = DiskUtility::mountedVolumePath(local)) {
            const auto forms = DiskUtility::equivalentPaths(local);
            if (std::find(forms.begin(), forms.end(), *mountPoint) != forms.end())
                throw DataOperationSafetyFailure::conflict(local);
        }
        preflightWritePermission(externalBasePath);
        verifyAndCleanUpLineage(lineage, lineage.back().operationID, false);
    } catch (...) {
        const auto error = std::current_exception();
        TaskContext::checkCancellation();
        // The new copy would land on the old one: the migration must not start.
        if (entryExists(copyPlace)) throw CompletionError::previousRestoreNeedsCleanup(failureText(error));
    }
}

}  // namespace moorwick
