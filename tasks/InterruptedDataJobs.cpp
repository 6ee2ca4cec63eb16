/*
 * Compares the journal before and after a maintenance run to decide how cut-short jobs ended.
 * unsettled collects the records each such job left open, the caller runs the maintenance, and
 * settle looks those records up in a fresh journal reading. Each operation gets one outcome, and
 * the set of outcomes decides the job's archived status.
 */
#include "tasks/InterruptedDataJobs.hpp"

#include "core/jobs/SystemUptime.hpp"
#include "records/DataPathTopology.hpp"
#include "tasks/MigrationTaskCenter.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace moorwick::interrupted_data_jobs {
namespace {

using Record = DataTransferRecord;

// Open means neither switched over nor rolled back; either mark alone settles a record.
bool isOpen(const Record& record) { return !record.isDataSwitchComplete() && !record.rollbackCompletedAt; }

enum class Outcome { open, finished, undone };

// Whether the journal keeps the folder on external storage now: on a
// volume of its own, or behind a link the program made.
bool livesOutside(const std::string& folder, const ContainerMountInspection& journal) {
    return std::any_of(journal.mounts.begin(), journal.mounts.end(),
                       [&](const ContainerMountRecord& m) { return DataPathTopology::isSamePath(m.mountPointPath, folder); }) ||
           std::any_of(journal.managedLinks.begin(), journal.managedLinks.end(),
                       [&](const ManagedDataLinkRecord& l) { return DataPathTopology::isSamePath(l.originalPath, folder); });
}

// What became of one operation that was open before the run.
Outcome outcomeOf(const Record& before, const ContainerMountInspection& journal) {
    // Preserved material under the same operation ID keeps the operation open, even if its record
    // already reads as switched or is gone.
    const bool leftovers = std::any_of(journal.preservedMaterials.begin(), journal.preservedMaterials.end(),
                                       [&](const DataTransferMaterial& m) { return m.id == before.operationID; });
    if (leftovers) return Outcome::open;
    const auto now = std::find_if(journal.transfers.begin(), journal.transfers.end(),
                                  [&](const Record& r) { return r.operationID == before.operationID; });
    if (now != journal.transfers.end()) {
        // Rollback is tested first, so a record that carries both marks counts as undone.
        if (now->rollbackCompletedAt) return Outcome::undone;
        return now->isDataSwitchComplete() ? Outcome::finished : Outcome::open;
    }
    // A record the journal no longer holds went with its old copy, or with
    // its undoing: where the folder lives now tells which.
    const bool outside = livesOutside(before.originalPath, journal);
    // A missing record is judged by direction: a migrate whose folder is now a mount point gives
    // true == true, finished; a move back whose folder is still outside gives true == false,
    // undone.
    const bool wentOut = before.direction == Record::Direction::migrate;
    return outside == wentOut ? Outcome::finished : Outcome::undone;
}

}  // namespace

DataTaskRecoveryScope scope(const MigrationJob& job) {
    DataTaskRecoveryScope scope;
    scope.jobID = job.id;
    scope.subjectPaths = job.resources.subjectPaths;
    scope.dataOperationIDs = job.resources.dataOperationIDs;
    if (auto started = job.state().startedAt)
        scope.startedAt = std::chrono::time_point_cast<std::chrono::microseconds>(*started);
    scope.elapsed = job.elapsed(systemUptime());
    return scope;
}

std::vector<Unsettled> unsettled(const MigrationTaskCenter& center,
                                 const std::function<ContainerMountInspection()>& readJournal) {
    std::vector<Unsettled> out;
    std::optional<ContainerMountInspection> journal;
    for (const auto& job : center.jobs()) {
        const auto state = job->state();
        // Both tests are needed: a job can need attention without having been cut short, and a
        // cut-short job may have been given another status since.
        if (!state.cutShort || state.status != MigrationJob::Status::attention) continue;
        // Read once and kept, so all jobs are matched against the same journal.
        if (!journal) journal = readJournal();
        const std::set<std::string> ids = scope(*job).operationIDs(journal->transfers, journal->preservedMaterials);
        Unsettled entry{job->id, {}};
        for (const auto& record : journal->transfers)
            if (ids.count(record.operationID) && isOpen(record)) entry.operations.push_back(record);
        // Jobs with nothing open are left out; settle would find no outcome for them and mark them
        // completed.
        if (!entry.operations.empty()) out.push_back(std::move(entry));
    }
    return out;
}

void settle(MigrationTaskCenter& center, const std::vector<Unsettled>& before, const ContainerMountInspection& journal) {
    for (const auto& job : before) {
        std::set<Outcome> outcomes;
        for (const auto& operation : job.operations) outcomes.insert(outcomeOf(operation, journal));
        // One open operation is enough to leave the whole job untouched, whatever the others came
        // to.
        if (outcomes.count(Outcome::open)) continue;
        if (!outcomes.count(Outcome::undone)) {
            center.markArchivedCompleted(job.jobID, DisplayText::translated("上次中断的操作已自动完成。"));
            continue;
        }
        // At least one operation was undone here: {finished, undone} gives the partial message,
        // {undone} alone the one saying the data stayed in place.
        center.markArchivedIncomplete(
            job.jobID, DisplayText::translated(outcomes.count(Outcome::finished)
                                                   ? "上次中断的操作只完成了一部分：已完成的保持不变，其余已自动撤销。"
                                                   : "上次中断的操作已自动撤销，数据仍在原来的位置。"));
    }
}

}  // namespace moorwick::interrupted_data_jobs
