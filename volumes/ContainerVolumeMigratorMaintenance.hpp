#pragma once
// The scheduled maintenance of data volumes: the one pass that, without a
// person in front of it, settles what volume-mode operations left in the
// journal. It recovers unfinished migrations and restores (pass 1), finishes
// the cleanup of switched ones (pass 2), retries the cleanup records of
// earlier versions (pass 3) and clears preserved restore materials (pass 4),
// honouring ejection pauses, manual mount pauses, each record's retry time
// and the job's checkpoints. It never throws: what it could not finish comes
// back as one text per event, in the order the events happened.
//
// The pass works on its own copy of the transfer list of each pass and
// writes the journal only through the operations it calls, the retry
// bookkeeping and the reason of the last failed recovery. The recovery and
// cleanup operations are reached through virtual steps so that the choice of
// records and their order can be watched on their own.
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "core/volumes/ExternalDiskInventory.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

namespace moorwick {

class ContainerVolumeMigrator::ScheduledMaintenance {
public:
    explicit ScheduledMaintenance(Volumes& migrator) : migrator_(migrator) {}
    explicit ScheduledMaintenance(ContainerVolumeMigrator& migrator) : migrator_(migrator.volumes()) {}
    virtual ~ScheduledMaintenance() = default;
    ScheduledMaintenance(const ScheduledMaintenance&) = delete;
    ScheduledMaintenance& operator=(const ScheduledMaintenance&) = delete;

    // All records, or (`only`) passes 1 and 2 for that operation alone.
    // `ignoresRetryBackoff` is a person's retry: no retry time holds a record
    // back, and a targeted retry of a manually paused volume is refused.
    std::vector<std::string> run(const std::optional<std::string>& only, bool ignoresRetryBackoff);

    // Whether an ejection pause covers any volume, path or container the transfer names.
    static bool ejectionPauseBlocks(const DiskEjectionPauseStore::Snapshot& pauses, const DataTransferRecord& record);

protected:
    // The services the pass hands records to: the migrator's own.
    virtual ExternalDiskInventory ejectionInventory();
    virtual std::string currentRollbackSource(const DataTransferRecord& transfer);
    virtual AutomaticRecoveryResult recover(const DataTransferRecord& transfer);
    virtual std::optional<CleanupWarning> completeTransferCleanup(const DataTransferRecord& transfer);
    virtual std::optional<CleanupWarning> retryCleanup(const CleanupWarning& request);
    virtual std::vector<std::string> cleanupPreservedRestoreMaterials(bool ignoresRetryBackoff);

    Volumes& migrator() { return migrator_; }

private:
    struct Run;
    // The pause test of passes 1 and 2: true to skip the record (a failed
    // manual-pause read is reported and skips it too).
    bool blockedByPause(Run& run, const DataTransferRecord& record);
    // false when the pass must stop because the job was cancelled.
    bool recoverUnfinished(Run& run, const std::vector<DataTransferRecord>& transfers);
    bool completeSwitched(Run& run);
    void retryLegacyCleanups(Run& run);

    Volumes& migrator_;
};

}  // namespace moorwick
