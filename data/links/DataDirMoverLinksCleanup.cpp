// Removing the retained copy of one link-mode transfer. The copy goes only
// when the live data is proven elsewhere (twice, and once more right before
// the first file goes), the copy is still the recorded tree, nobody writes to
// either, and the journal was told first that the deletion begins. A copy
// that belongs to root may be removed by the program's administrator mode,
// which re-reads the user's journal before it believes the request.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/Probe.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/DiagnosticCode.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/journal/CleanupRetryBackoff.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/links/DataDirMoverSupport.hpp"
#include "data/safety/DataCleanupResolution.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

namespace pc = path_components;
using Failure = DataOperationSafetyFailure;

bool isPermissionFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return DataCleanupFailure::isPermissionFailure(e);
    } catch (...) {
        return false;
    }
}

// The one report of a failed removal: an ERROR entry and the operation's
// summary under the cleanup's code, and, once a deletion has begun, a journal
// record the next attempt can resume (baseline kept, parent recorded, the
// reason shown to the user). A permission failure reaches the caller as the
// cleanup's own failure, which says whose copy it is; any other error as it was.
[[noreturn]] void reportCleanupFailure(DataTransferRecord& record, const std::string& stage,
                                       const std::exception& error, bool deletionStarted, ContainerMountStore& store) {
    const auto* cause = dynamic_cast<const Error*>(&error);
    const Error plain(DataCleanupFailure::errorDomain, 0, "%@", {std::string(error.what())});
    const DataCleanupFailure failure(record, stage, cause ? *cause : plain);
    const bool permission = DataCleanupFailure::isPermissionFailure(error);
    const std::string code = firstDiagnosticCode(failure);

    LogDetails details{{"operation_id", record.operationID},
                       {"category", "data_cleanup"},
                       {"diagnostic_code", code},
                       {"failure_stage", stage},
                       {"original_path", record.originalPath}};
    for (auto& d : AppLogger::errorDetails(failure, "error")) details.push_back(std::move(d));
    AppLogger::shared().logContext("操作执行失败", details, LogLevel::error);
    LogDetails summary{{"original_path", record.originalPath}, {"failure_stage", stage}};
    for (auto& d : AppLogger::errorDetails(failure, "cause")) summary.push_back(std::move(d));
    AppLogger::shared().logOperationSummary("data_cleanup", record.operationID, "failed", std::nullopt, code, summary);

    if (deletionStarted || record.cleanupParentIdentity) {
        if (permission) record.recoverableReason = localizedDescription(failure);
        else if (cause) record.recoverableReason = localizedDescription(*cause);
        else record.recoverableReason = error.what();
        try {
            store.updateTransfer(record);
        } catch (const Error& updateError) {
            AppLogger::shared().logContext("无法更新副本清理恢复记录，原事务仍保留",
                                           AppLogger::errorDetails(updateError, "error"), LogLevel::error);
        } catch (const std::exception& updateError) {
            AppLogger::shared().logContext("无法更新副本清理恢复记录，原事务仍保留",
                                           {{"error", updateError.what()}}, LogLevel::error);
        }
    }
    if (permission) throw failure;
    throw;
}

void requireIdentity(const DataPathIdentity& recorded, const std::string& path) {
    if (!recorded.matchesFilesystemObject(DataPathIdentity::capture(path))) throw Failure::conflict(path);
}

bool sameContext(const DataDirMover::CleanupContext& a, const DataDirMover::CleanupContext& b) {
    return a.activePath == b.activePath && a.identity == b.identity && a.lineage == b.lineage;
}

}  // namespace

void DataDirMover::cleanupRetainedTransfer(const std::string& operationID) {
    const auto record = store().transfer(operationID);
    if (!record || record->cleanupDisposition || CleanupRetryContext::shouldDefer(*record)) return;
    const std::string locks = pc::appending(journalDirectory(), "launch-locks");
    if (!ApplicationLaunchProtection::contains(record->bundleIdentifier, locks)) {
        ApplicationLaunchProtection::run(record->bundleIdentifier, locks,
                                         [&] { cleanupRetainedTransfer(operationID); });
        return;
    }
    try {
        performRetainedTransferCleanup(operationID);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        CleanupRetryContext::record(CleanupRetryTarget::transfer(operationID), true, store());
        throw;
    }
    CleanupRetryContext::record(CleanupRetryTarget::transfer(operationID), false, store());
}

void DataDirMover::performRetainedTransferCleanup(const std::string& operationID) {
    {
        // One test-and-insert, so that two threads of this mover cannot both pass.
        std::lock_guard lock(mutex_);
        if (!runningCleanups_.insert(operationID).second) throw Failure::occupied(operationID);
    }
    struct Leave {
        DataDirMover& mover;
        const std::string& id;
        ~Leave() { mover.eraseRunning(RunningSet::cleanups, id); }
    } leave{*this, operationID};

    auto stored = store().transfer(operationID);
    if (!stored) return;
    const auto progress = DataTransferSession::progress();
    if (progress) progress->setDirectory(stored->originalPath, false);
    if (stored->cleanupDisposition) return;
    DataTransferRecord record = *stored;
    // A copy set aside beside the data folder leaves the folder holding both
    // with the time it had: a first removal keeps the time it finds, so what
    // else changed there since the move stays; a removal an earlier run began
    // puts back the time the transfer journaled.
    std::optional<int64_t> holdingTime;
    if (record.backupPath && data_dir_mover_support::samePlace(pc::parent(*record.backupPath),
                                                               pc::parent(record.originalPath)))
        holdingTime = record.phase == DataTransferRecord::Phase::cleanupRequested || record.retainedCopyRemovedAt
                          ? record.holdingFolderModifiedAt
                          : holding_folder_time::read(pc::parent(record.originalPath));
    const data_dir_mover_support::HoldingFolderTimeKept holdingFolderTime(record.originalPath, holdingTime);
    // Before the record goes, which holds the time for a run after a kill.
    const auto finish = [&] {
        data_dir_mover_support::putBackHoldingFolderTime(record.originalPath, holdingTime);
        store().finishTransfer(operationID, true);
    };
    if (record.retainedCopyRemovedAt) {
        // An earlier run reached the deletion: only its record is left to close.
        finish();
        invalidateSizeCache(record.originalPath);
        if (record.backupPath) invalidateSizeCache(*record.backupPath);
        return;
    }
    if (record.mode != DataTransferRecord::Mode::symlink || !record.isDataSwitchComplete() || !record.baseline ||
        !record.backupPath || !record.backupIdentity)
        throw Failure::inspection(operationID);
    if (progress) progress->observeResumedCopy(true);

    const std::string retained = *record.backupPath;
    const std::string retainedParent = pc::resolvingSymlinks(pc::parent(retained));
    const TreeCopySnapshot snapshot = baseline_file::decode(*record.baseline);
    const bool parentRecordedAtStart = record.cleanupParentIdentity.has_value();
    bool deletionStarted = false;
    const char* stage = "verify_active_data";
    auto currentLocation = [&] { return TreeCopySession::retainedRemovalPath(retained, operationID); };

    try {
        const CleanupContext first = cleanupContext(record);
        if (auto mountPoint = DiskUtility::mountedVolumePath(retained)) {
            const auto forms = DiskUtility::equivalentPaths(retained);
            if (std::find(forms.begin(), forms.end(), *mountPoint) != forms.end()) throw Failure::conflict(retained);
        }
        if (record.cleanupParentIdentity) requireIdentity(*record.cleanupParentIdentity, retainedParent);
        if (auto location = currentLocation()) requireIdentity(*record.backupIdentity, *location);
        safety().requireNoOverlap(retained, std::nullopt, first.lineage, first.activeLinkPath, retained);
        if (auto location = currentLocation())
            safety().requireNoKnownWriters(*location, record.bundleIdentifier, false, {},
                                           DataOperationSafety::ProcessInspectionMode::writers);
        // Not twice in a row: an automatic cleanup has just looked at the same live data.
        if (!spendWriterFreeActiveData(first.activePath, first.identity))
            safety().requireNoKnownWriters(first.activePath, record.bundleIdentifier, false, {},
                                           DataOperationSafety::ProcessInspectionMode::writers);
        const CleanupContext second = cleanupContext(record);
        if (!sameContext(first, second) || store().transfer(operationID) != record)
            throw Failure::conflict(first.activePath);
        syncTree(first.activePath);
        synchronizeParentOf(record.originalPath);

        if (auto location = currentLocation()) {
            const DataPathIdentity parentIdentity = DataPathIdentity::capture(retainedParent);
            requireIdentity(*record.backupIdentity, *location);
            const DataDirType type = data_dir_type::fromRawValue(record.dataDirType).value_or(DataDirType::custom);
            requireIdentity(first.identity, first.activePath);
            WriterAdmission::recheck(journalDirectory());
            stage = "remove_retained_copy";

            auto checkCopyAndParent = [&] {
                if (!parentIdentity.matchesFilesystemObject(DataPathIdentity::capture(retainedParent)))
                    throw Failure::conflict(retainedParent);
                auto now = currentLocation();
                if (!now) throw Failure::conflict(retained);
                requireIdentity(*record.backupIdentity, *now);
            };
            auto prepareForRemoval = [&] {
                auto now = currentLocation();
                if (!now) throw Failure::conflict(retained);
                requireIdentity(*record.backupIdentity, *now);
                // A former link target (the external copy after a restore)
                // still carries the marker: it must be this link's, and goes first.
                if (entryExists(markerPath(retained))) {
                    requireMarker(retained, record.originalPath, type, true);
                    removeManagedLinkMetadata(retained);
                    if (*now == retained)
                        TreeCopySession::applyRootMetadata(retained, snapshot, TreeCopySession::OwnershipRole::source,
                                                           TreeCopyProfile::strictData);
                }
            };
            auto willRemove = [&] {
                if (store().transfer(operationID) != record) throw Failure::conflict(retained);
                checkCopyAndParent();
                store().requestCleanup(operationID);
                faultPoint("datamover.cleanup.requested");
                record.phase = DataTransferRecord::Phase::cleanupRequested;
                record.recoverableReason.reset();
                deletionStarted = true;
                store().beginCleanupDeletion(operationID, parentIdentity, std::nullopt);
                faultPoint("datamover.cleanup.deletionBegun");
                if (!record.cleanupParentIdentity) record.cleanupParentIdentity = parentIdentity;
                // The last proof, right before the first file goes: the live
                // data is still where the first proof found it.
                if (!sameContext(cleanupLocation(record), first)) throw Failure::conflict(first.activePath);
                checkCopyAndParent();
            };
            TreeCopySession::forgetLiveCopyDigests(first.activePath, *location);
            try {
                TreeCopySession::removeVerifiedCopy(*location, snapshot, TreeCopySession::OwnershipRole::source,
                                                    parentRecordedAtStart, record.backupIdentity->volumeUUID,
                                                    operationID, true, TreeCopyProfile::strictData, prepareForRemoval,
                                                    willRemove);
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                authorizeCleanupIfNeeded(std::current_exception(), record);
            }
        } else {
            if (!record.cleanupParentIdentity) throw Failure::inspection(retained);
            requireIdentity(*record.cleanupParentIdentity, retainedParent);
        }

        if (currentLocation()) throw Failure::inspection(retained);
        synchronize(retainedParent);
        stage = "finish_cleanup_record";
        finish();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        if (CancellationError::matches(error)) throw;
        reportCleanupFailure(record, stage, error, deletionStarted, store());
    }
    invalidateSizeCache(retained);
    invalidateSizeCache(record.originalPath);
}

void DataDirMover::authorizeCleanupIfNeeded(const std::exception_ptr& error, const DataTransferRecord& transfer) {
    // Not known to need the administrator: the removal's own failure goes on.
    const bool applies = probeOr(
        [&] {
            return allowsAdministratorPrompt_ && transfer.cleanupParentIdentity && isPermissionFailure(error) &&
                   DataCleanupResolution::requiresAdministrator(transfer);
        },
        false, logsCause("无法确认清理是否需要管理员权限", {{"path", transfer.originalPath}}));
    if (!applies) std::rethrow_exception(error);
    TaskContext::checkCancellation();
    WriterAdmission::recheck(journalDirectory());
    const DataTransferRecord live = store().completedLocation(transfer.operationID);
    AppLogger::shared().logContext("旧数据副本清理需要管理员授权",
                                   {{"operation_id", transfer.operationID}, {"retained_path", *transfer.backupPath}},
                                   LogLevel::info);
    // The request the administrator mode reads; it believes it only as far
    // as the user's journal records the same.
    PrivilegedAppTransfer::authorizeEncoded(
        [&] {
            plist::Value request{plist::Dictionary{}};
            request.set("transfer", transfer.encoded());
            request.set("currentLocation", live.encoded());
            return request;
        },
        PrivilegedAppTransfer::dataCleanupSwitch, {}, {}, {});
}

}  // namespace moorwick
