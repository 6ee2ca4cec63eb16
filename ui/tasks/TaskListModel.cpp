/*
 * Computes the task list's button states, selections and pending counts from the jobs and values
 * passed in, and returns new values without changing its arguments. The selection is a set of job
 * ids that may outlive their jobs, so the functions match it against the current jobs instead of
 * trusting its size.
 */
#include "ui/tasks/TaskListModel.hpp"

#include "tasks/PendingItems.hpp"

#include <algorithm>

namespace moorwick::task_list {

// canPause is set only after canCancel, so it never stands alone. If one selected job is in its
// critical section and another is not, both flags are true.
Actions selectionActions(const Jobs& jobs, const std::set<std::string>& selection) {
    Actions actions;
    for (const auto& job : jobs) {
        if (!selection.count(job->id) || job->observedKey) continue;
        const auto status = job->status();
        if (status != MigrationJob::Status::queued && status != MigrationJob::Status::running) continue;
        actions.canCancel = true;
        // The control's flags are read under its own lock.
        if (!job->control->state().criticalSection) actions.canPause = true;
    }
    return actions;
}

std::set<std::string> keptSelection(const Jobs& jobs, const std::set<std::string>& selection) {
    std::set<std::string> kept;
    for (const auto& job : jobs)
        if (selection.count(job->id)) kept.insert(job->id);
    return kept;
}

// Stale ids are dropped before counting: with jobs a and b, a selection of a and x keeps one of
// two and is not complete. Comparing sizes relies on job ids being unique. An empty list counts as
// fully selected, so toggling it gives an empty selection.
bool everyJobSelected(const Jobs& jobs, const std::set<std::string>& selection) {
    return keptSelection(jobs, selection).size() == jobs.size();
}

std::set<std::string> toggledSelectAll(const Jobs& jobs, const std::set<std::string>& selection) {
    if (everyJobSelected(jobs, selection)) return {};
    std::set<std::string> all;
    for (const auto& job : jobs) all.insert(job->id);
    return all;
}

// Jobs that ended in another way, such as cancelled ones, do not enable clearing.
bool canClearCompleted(const Jobs& jobs) {
    return std::any_of(jobs.begin(), jobs.end(),
                       [](const auto& job) { return job->status() == MigrationJob::Status::completed; });
}

Jobs shownOrder(const Jobs& jobs) { return Jobs(jobs.rbegin(), jobs.rend()); }

PendingSummary pendingSummary(const std::optional<ContainerMountInspection>& inspection,
                              const std::optional<std::vector<CustomDirConfig>>& savedPairs) {
    if (!inspection || inspection->validationError) return {};
    int kept = 0;
    int waiting = 0;
    // Transfers whose retained copy is already gone are left out of both counts.
    for (const auto& transfer : inspection->transfers) {
        if (transfer.retainedCopyRemovedAt) continue;
        if (transfer.cleanupDisposition == DataTransferRecord::CleanupDisposition::keep) ++kept;
        else ++waiting;
    }
    const int attentionItems = waiting + static_cast<int>(inspection->cleanups.size()) +
                               static_cast<int>(inspection->preservedMaterials.size()) +
                               static_cast<int>(inspection->remountInterventions.size()) +
                               static_cast<int>(pending_items::unpairedFolderLinks(inspection->managedLinks, savedPairs).size());
    // Two kept copies alone give a count of 2 without attention; one waiting copy more gives 3
    // with attention.
    return {kept + attentionItems, attentionItems > 0};
}

// Three jobs at revision 7 with all items shown give "3-7-true".
std::string summaryKey(size_t jobCount, uint64_t recordsRevision, bool showsAllPendingItems) {
    return std::to_string(jobCount) + "-" + std::to_string(recordsRevision) + "-" +
           (showsAllPendingItems ? "true" : "false");
}

}  // namespace moorwick::task_list
