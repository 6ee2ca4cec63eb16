// The kept original folder after a migration onto a volume: removed object
// by object only as far as it still matches the snapshot taken when it was
// kept (a file added since stays, and the cleanup fails naming it), after the
// journal was told that the deletion begins and the live data was proven
// once more right before the first entry goes. The folder is renamed to its
// removal name while it goes, so that an interrupted removal is found again.
// What only root may remove (a folder of root's, as the original held) goes
// in the program's data-cleanup mode once a person gave the rights, under
// the same proofs, read again by root from the user's journal.
#include "volumes/ContainerVolumeMigratorRetainedCleanup.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/safety/DataCleanupResolution.hpp"
#include "platform/portable/FaultHook.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"

namespace moorwick {

namespace {

using Failure = DataOperationSafetyFailure;

bool matches(const std::optional<DataPathIdentity>& recorded, const std::string& path) {
    return recorded && recorded->matchesFilesystemObject(DataPathIdentity::capture(path));
}

}  // namespace

void ContainerVolumeMigrator::RetainedCleanup::locateAndRemoveRetainedFolder(RetainedCleanupRun& run) {
    const auto located = TreeCopySession::retainedRemovalPath(run.backupPath, run.operationID);
    if (!located) {
        // Gone: only an earlier run that recorded its deletion may have taken it.
        if (!run.record.cleanupParentIdentity) throw Failure::inspection(run.backupPath);
        proveLiveData(run);
        finishRetainedRecordOnly(run, true);
        return;
    }
    if (volumes_.isMountPoint_(*located) || Volumes::isSymbolicLink(*located) ||
        !matches(run.record.backupIdentity, *located))
        throw Failure::conflict(*located);
    volumes_.safety_->requireNoKnownWriters(*located, run.record.bundleIdentifier, false, {},
                                            DataOperationSafety::ProcessInspectionMode::writers);
    proveLiveData(run);
    removeRetainedFolder(run, *located);
}

void ContainerVolumeMigrator::RetainedCleanup::removeRetainedFolder(RetainedCleanupRun& run,
                                                                    const std::string& located) {
    const DataPathIdentity activeIdentity = DataPathIdentity::capture(run.activePath);
    if (volumes_.store_->transfer(run.operationID) != run.record) throw Failure::conflict(run.backupPath);
    const DataPathIdentity parentIdentity = DataPathIdentity::capture(run.backupParent);
    if (volumes_.store_->transfer(run.operationID) != run.record) throw Failure::conflict(run.backupPath);
    if (!matches(run.record.backupIdentity, located)) throw Failure::conflict(run.backupPath);
    WriterAdmission::recheck(volumes_.dataDirectory());

    auto checkpoint = [&] {
        if (volumes_.store_->transfer(run.operationID) != run.record) throw Failure::conflict(run.backupPath);
        if (!parentIdentity.matchesFilesystemObject(DataPathIdentity::capture(run.backupParent)))
            throw Failure::conflict(run.backupPath);
        if (!matches(run.record.backupIdentity, located)) throw Failure::conflict(run.backupPath);
        volumes_.store_->requestCleanup(run.operationID);
        run.record.phase = DataTransferRecord::Phase::cleanupRequested;
        run.record.recoverableReason.reset();
        faultPoint("volume-cleanup.folderRequested");
        volumes_.store_->beginCleanupDeletion(run.operationID, parentIdentity, std::nullopt);
        if (!run.record.cleanupParentIdentity) run.record.cleanupParentIdentity = parentIdentity;
        run.record.recoverableReason.reset();
        faultPoint("volume-cleanup.folderDeletionBegun");
        // The last proof, right before the first entry goes: the live data is
        // still the object, at the place and in the mount state, found at the start.
        if (currentActiveDataLocation(run.operationID) != run.expected) throw Failure::conflict(run.activePath);
        if (DataPathIdentity::capture(run.activePath) != activeIdentity || Volumes::isSymbolicLink(run.activePath))
            throw Failure::conflict(run.activePath);
        const bool mounted = volumes_.isMountPoint_(run.activePath);
        const bool mountExpected = run.expected.mode == DataTransferRecord::Mode::mount &&
                                   run.expected.direction == DataTransferRecord::Direction::migrate;
        if (mounted != mountExpected) throw Failure::conflict(run.activePath);
    };
    TreeCopySession::forgetLiveCopyDigests(run.activePath, located);
    try {
        TreeCopySession::removeVerifiedCopy(run.backupPath, run.baseline, TreeCopySession::OwnershipRole::source,
                                            run.deletionRecordedAtStart, run.record.backupIdentity->volumeUUID,
                                            run.operationID, true, TreeCopyProfile::strictData, {}, checkpoint);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        removeRetainedFolderAsAdministrator(run, std::current_exception());
    }
    faultPoint("volume-cleanup.folderRemoved");
    closeRetainedTransfer(run);
}

void ContainerVolumeMigrator::RetainedCleanup::removeRetainedFolderAsAdministrator(const RetainedCleanupRun& run,
                                                                                   const std::exception_ptr& failure) {
    bool denied = false;
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        denied = DataCleanupFailure::isPermissionFailure(error);
    } catch (...) {
    }
    // Only a removal that began (the journal says so) and stopped at what
    // root owns is root's to finish.
    const auto stored = volumes_.store_->transfer(run.operationID);
    if (!denied || !stored || !stored->cleanupParentIdentity || !DataCleanupResolution::requiresAdministrator(*stored))
        std::rethrow_exception(failure);
    if (!volumes_.allowsAdministratorPrompt_) {
        try {
            std::rethrow_exception(failure);
        } catch (const Error& error) {
            throw DataCleanupFailure(*stored, "remove_retained_copy", error);
        }
    }
    TaskContext::checkCancellation();
    WriterAdmission::recheck(volumes_.dataDirectory());
    const DataTransferRecord live = volumes_.store_->completedLocation(run.operationID);
    AppLogger::shared().logContext("旧数据副本清理需要管理员授权",
                                   {{"operation_id", run.operationID}, {"retained_path", run.backupPath}}, LogLevel::info);
    // The request the administrator mode reads; it believes it only as far
    // as the user's journal records the same.
    PrivilegedAppTransfer::authorizeEncoded(
        [&] {
            plist::Value request{plist::Dictionary{}};
            request.set("transfer", stored->encoded());
            request.set("currentLocation", live.encoded());
            return request;
        },
        PrivilegedAppTransfer::dataCleanupSwitch, {}, {}, {});
    if (TreeCopySession::retainedRemovalPath(run.backupPath, run.operationID)) throw Failure::conflict(run.backupPath);
}

}  // namespace moorwick
