#pragma once
// The automatic recovery of an interrupted volume transfer: the journal
// guard, the choice between finishing and rolling back, the ownership scope
// a preparation's steps run in, and the budgeted runs the operations and the
// scheduled maintenance start.
// (ContainerVolumeMigratorRecovery*.cpp, ContainerVolumeMigratorOwnership.cpp,
// ContainerVolumeMigratorMaintenance.cpp)
#include "volumes/ContainerVolumeMigratorVolumes.hpp"

namespace moorwick {

class ContainerVolumeMigrator::Recovery : public VolumeOperation {
public:
    explicit Recovery(Volumes& volumes) : VolumeOperation(volumes) {}

    // Throws CancellationError, RecoveryPaused or RecoveryJournalChanged
    // unless the journal still holds exactly this record and nothing builds on it.
    void requireRecoveryJournal(const DataTransferRecord& transfer) const;

    static bool operationWasCancelled(const std::exception& error);

    AutomaticRecoveryResult recoverMountOperation(const DataTransferRecord& transfer, bool finishPreparedRestore);

    // The one unfinished mount transfer of that direction at the path; several are a conflict.
    std::optional<DataTransferRecord> pendingMountTransfer(const std::string& path,
                                                           DataTransferRecord::Direction direction) const;

    AutomaticRecoveryResult recoverWithIndependentBudget(const DataTransferRecord& transfer, bool finishPreparedRestore,
                                                         uint64_t timeoutNanoseconds);

    // The transfer when the recovery completed it; throws the recovery's error otherwise.
    std::optional<DataTransferRecord> recoverFailedMountOperation(const std::string& path,
                                                                  DataTransferRecord::Direction direction,
                                                                  const Error& operation);

    // Binds the retry context (automatic unless ignoring the back-off; the
    // clock) and runs the scheduled maintenance. Never throws.
    std::vector<std::string> performAutomaticMaintenance(const std::optional<std::string>& only,
                                                         bool ignoresRetryBackoff,
                                                         std::function<plist::Date()> now = {});

    // Records one cleanup attempt's outcome; a failed write is logged, never thrown.
    void recordCleanupRetry(const CleanupRetryTarget& target, bool failed, plist::Date now);

private:
    std::vector<std::string> performScheduledMaintenance(const std::optional<std::string>& only,
                                                         bool ignoresRetryBackoff);

    // Whether the original sits at its backup name although the journal has
    // not recorded its move yet.
    bool originalMovedAside(const DataTransferRecord& transfer) const;

    // Completes the switch the journal records as verified.
    void finishVerifiedRecovery(const DataTransferRecord& transfer);

    // Removes what an earlier rollback left never activated and retires the record.
    AutomaticRecoveryResult cleanupRolledBackOperation(const DataTransferRecord& transfer);

    // Cancels the preparation, or rolls the operation back by its direction,
    // from the journal's record as it is now.
    AutomaticRecoveryResult rollBackUnfinishedOperation(const DataTransferRecord& transfer);
};

}  // namespace moorwick
