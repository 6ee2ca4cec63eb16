#include "volumes/ContainerVolumeMigratorMaintenance.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/volumes/VolumeStateClassifier.hpp"
#include "data/journal/CleanupRetryBackoff.hpp"
#include "data/journal/TransferEjectionPause.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "volumes/ContainerVolumeMigratorSupport.hpp"

namespace moorwick {
namespace {

using Mode = DataTransferRecord::Mode;
using Direction = DataTransferRecord::Direction;

using container_volume_migrator_support::describe;

bool isCancellation(const std::exception& error) {
    const auto* known = dynamic_cast<const Error*>(&error);
    return known && CancellationError::matches(*known);
}

// The job was cancelled; a pause requested meanwhile holds the pass here.
bool stopRequested() {
    try {
        MigrationExecution::checkpoint();
        return false;
    } catch (const std::exception& error) {
        if (isCancellation(error)) return true;
        throw;
    }
}

}  // namespace

struct ContainerVolumeMigrator::ScheduledMaintenance::Run {
    std::optional<std::string> only;
    bool ignoresRetryBackoff = false;
    DiskEjectionPauseStore::Snapshot pauses;
    std::vector<std::string> warnings;

    bool targets(const DataTransferRecord& record) const { return !only || *only == record.operationID; }
    // A person's retry never waits for a record's retry time.
    bool waits(const std::optional<plist::Date>& nextAutomaticRetryAt) const {
        return !ignoresRetryBackoff && nextAutomaticRetryAt && CleanupRetryContext::now() < *nextAutomaticRetryAt;
    }
};

bool ContainerVolumeMigrator::ScheduledMaintenance::ejectionPauseBlocks(const DiskEjectionPauseStore::Snapshot& pauses,
                                                                       const DataTransferRecord& record) {
    return moorwick::ejectionPauseBlocks(pauses, record);
}

std::vector<std::string> ContainerVolumeMigrator::Recovery::performScheduledMaintenance(
    const std::optional<std::string>& only, bool ignoresRetryBackoff) {
    return ScheduledMaintenance(volumes_).run(only, ignoresRetryBackoff);
}

void ContainerVolumeMigrator::Recovery::recordCleanupRetry(const CleanupRetryTarget& target, bool failed,
                                                           plist::Date now) {
    // The journal's recording with this attempt's own time; a failed write
    // is logged there and goes no further.
    const auto clock = CleanupRetryContext::bindNow([now] { return now; });
    CleanupRetryContext::record(target, failed, *volumes_.store_);
}

std::vector<std::string> ContainerVolumeMigrator::ScheduledMaintenance::run(const std::optional<std::string>& only,
                                                                            bool ignoresRetryBackoff) {
    Run run{only, ignoresRetryBackoff, {}, {}};
    ContainerMountStore& store = *migrator_.store_;
    try {
        // A pause file that cannot be read stops everything: an unknown
        // pause must not be taken for none.
        const DiskEjectionPauseStore pauseStore(
            path_components::appending(path_components::parent(store.filePath()), DiskEjectionPauseStore::fileName));
        run.pauses = pauseStore.snapshot();
        if (!run.pauses.pauses.empty()) run.pauses = pauseStore.reconcile(ejectionInventory());
    } catch (const std::exception& error) {
        return {describe(error)};
    }

    std::vector<DataTransferRecord> transfers;
    try {
        transfers = store.transfers();
        if (ignoresRetryBackoff && only) {
            for (const auto& record : transfers) {
                if (record.operationID != *only || record.mode != Mode::mount) continue;
                // A person asked for this very operation: say why nothing happened.
                if (store.manualMountPauseBlocks(record)) return {localizedDescription(ManualMountPauseError::retryPaused())};
                break;
            }
        }
    } catch (const std::exception& error) {
        return {describe(error)};
    }

    try {
        if (!recoverUnfinished(run, transfers)) return run.warnings;
        if (!completeSwitched(run)) return run.warnings;
        if (only) return run.warnings;
        retryLegacyCleanups(run);
        for (auto& text : cleanupPreservedRestoreMaterials(ignoresRetryBackoff)) run.warnings.push_back(std::move(text));
    } catch (const std::exception& error) {
        // Nothing reaches the caller as an exception; a cancellation ends
        // the pass quietly with what it gathered.
        if (!isCancellation(error)) run.warnings.push_back(describe(error));
    }
    return run.warnings;
}

bool ContainerVolumeMigrator::ScheduledMaintenance::blockedByPause(Run& run, const DataTransferRecord& record) {
    try {
        if (migrator_.store_->manualMountPauseBlocks(record)) return true;
    } catch (const std::exception& error) {
        run.warnings.push_back(describe(error));
        return true;
    }
    return ejectionPauseBlocks(run.pauses, record);
}

bool ContainerVolumeMigrator::ScheduledMaintenance::recoverUnfinished(Run& run,
                                                                      const std::vector<DataTransferRecord>& transfers) {
    ContainerMountStore& store = *migrator_.store_;
    for (const auto& record : transfers) {
        if (record.mode != Mode::mount || record.isDataSwitchComplete() || record.cleanupDisposition ||
            !run.targets(record))
            continue;
        if (blockedByPause(run, record)) continue;
        if (stopRequested()) return false;
        if (run.waits(record.nextAutomaticRetryAt)) {
            // The back-off holds only while the data is safely where the
            // rollback would return it; data nowhere to be found is
            // recovered at once.
            bool dataInPlace = false;
            try {
                dataInPlace = VolumePathProbe::isReadableDirectory(currentRollbackSource(record));
            } catch (const std::exception& error) {
                if (isCancellation(error)) return false;
            }
            if (dataInPlace) continue;
        }
        const container_volume_migrator_support::HoldingFolderTimeKept kept(record);
        try {
            const AutomaticRecoveryResult result = recover(record);
            if (result.kind == AutomaticRecoveryResult::Kind::rolledBack && result.retainedDetails) {
                run.warnings.push_back(record.appName + ": " + *result.retainedDetails);
                CleanupRetryContext::recordFailureIfUnchanged(record, store);
            }
        } catch (const std::exception& error) {
            // A stopped recovery is no failed attempt: it is not counted
            // against the record's retry time.
            if (isCancellation(error)) return false;
            const std::string reason = describe(error);
            run.warnings.push_back(record.appName + ": " + reason);
            ignoreFailure<std::exception>([&] {
                // The reason is shown with the record; losing it only
                // leaves the previous one there.
                auto stored = store.transfer(record.operationID);
                if (stored && stored->recoverableReason != reason) {
                    stored->recoverableReason = reason;
                    store.updateTransfer(*stored);
                }
            });
            CleanupRetryContext::recordFailureIfUnchanged(record, store);
        }
    }
    return true;
}

bool ContainerVolumeMigrator::ScheduledMaintenance::completeSwitched(Run& run) {
    ContainerMountStore& store = *migrator_.store_;
    std::vector<DataTransferRecord> transfers;
    try {
        transfers = store.transfers();
    } catch (const std::exception&) {
        // Without a second reading nothing more is done this time; the
        // next pass reads again.
        return false;
    }
    for (const auto& record : transfers) {
        if (record.mode != Mode::mount || !record.isDataSwitchComplete() || record.cleanupDisposition ||
            !run.targets(record))
            continue;
        if (blockedByPause(run, record)) continue;
        if (stopRequested()) return false;
        if (run.waits(record.nextAutomaticRetryAt) || !record.recoveryMountRecord) continue;
        if (auto progress = DataTransferSession::progress()) progress->begin(DataTransferStage::cleaning);
        // The kept original lies beside the folder: its removal changes the
        // holding folder's entries, and the time the switch left stays.
        const container_volume_migrator_support::HoldingFolderTimeKept kept(record.originalPath);
        std::optional<CleanupWarning> pending;
        std::optional<std::string> failure;
        try {
            pending = DataTransferSession::measure(DataTransferSession::Phase::cleanup,
                                                   [&] { return completeTransferCleanup(record); });
        } catch (const std::exception& error) {
            if (isCancellation(error)) return false;
            failure = record.appName + ": " + describe(error);
        }
        // The shortcut follows where the data is, whether or not the
        // retained copy went.
        ignoreFailure<std::exception>([&] {
            // A shortcut is a convenience; its service logs its own failures.
            migrator_.updateDataShortcut_(*record.recoveryMountRecord, record.direction == Direction::restore);
        });
        if (pending) failure = pending->message();
        if (failure) {
            run.warnings.push_back(*failure);
            CleanupRetryContext::recordFailureIfUnchanged(record, store);
        }
    }
    return true;
}

void ContainerVolumeMigrator::ScheduledMaintenance::retryLegacyCleanups(Run& run) {
    ContainerMountStore& store = *migrator_.store_;
    std::vector<ContainerCleanupRecord> cleanups;
    // An unreadable journal leaves nothing to retry; passes 1 and 2 have
    // already said so when it matters.
    ignoreFailure<std::exception>([&] { cleanups = store.legacyCleanups(); });
    for (const auto& cleanup : cleanups) {
        try {
            if (store.isManuallyUnmounted(cleanup.mountRecord)) continue;
        } catch (const std::exception& error) {
            run.warnings.push_back(describe(error));
            continue;
        }
        if (run.pauses.blocks({cleanup.mountRecord.volumeUUID},
                              {cleanup.localPath, cleanup.mountRecord.externalRootPath}, std::nullopt))
            continue;
        // A restore that left its staging behind is retried every time.
        if (!cleanup.restoreStagingPath && run.waits(cleanup.nextAutomaticRetryAt)) continue;
        CleanupWarning request;
        request.cleanup = cleanup;
        std::optional<std::string> failure;
        try {
            if (auto pending = retryCleanup(request)) failure = pending->message();
        } catch (const std::exception& error) {
            if (isCancellation(error)) throw;
            failure = describe(error);
        }
        const plist::Date attempted = CleanupRetryContext::now();
        if (failure) run.warnings.push_back(*failure);
        Recovery(migrator_).recordCleanupRetry(CleanupRetryTarget::legacy(cleanup.id), failure.has_value(), attempted);
    }
}

// ---- the migrator's own services --------------------------------------------

ExternalDiskInventory ContainerVolumeMigrator::ScheduledMaintenance::ejectionInventory() {
    return migrator_.disk_->ejectionInventory();
}

std::string ContainerVolumeMigrator::ScheduledMaintenance::currentRollbackSource(const DataTransferRecord& transfer) {
    return Rollback(migrator_).currentRollbackSource(transfer);
}

ContainerVolumeMigrator::AutomaticRecoveryResult ContainerVolumeMigrator::ScheduledMaintenance::recover(
    const DataTransferRecord& transfer) {
    // No time limit: the pass waits for each recovery to end.
    return Recovery(migrator_).recoverWithIndependentBudget(transfer, false, 0);
}

std::optional<ContainerVolumeMigrator::CleanupWarning>
ContainerVolumeMigrator::ScheduledMaintenance::completeTransferCleanup(const DataTransferRecord& transfer) {
    return RetainedCleanup(migrator_).completeTransferCleanup(transfer.operationID, transfer.direction,
                                                              *transfer.recoveryMountRecord, {}, false);
}

std::optional<ContainerVolumeMigrator::CleanupWarning> ContainerVolumeMigrator::ScheduledMaintenance::retryCleanup(
    const CleanupWarning& request) {
    return RetainedCleanup(migrator_).retryCleanup(request);
}

std::vector<std::string> ContainerVolumeMigrator::ScheduledMaintenance::cleanupPreservedRestoreMaterials(
    bool ignoresRetryBackoff) {
    return RetainedCleanup(migrator_).cleanupPreservedRestoreMaterials(std::nullopt, ignoresRetryBackoff);
}

}  // namespace moorwick
