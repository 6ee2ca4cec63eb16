#pragma once
// The task list's decisions without widgets: which selected jobs the action
// bar can act on, what "select all" and "clear completed" do, the selection
// kept valid as jobs come and go, and the summary of data operations that
// still wait for cleanup or a decision.
#include "data/model/CustomDirConfig.hpp"
#include "records/ContainerMountInspection.hpp"
#include "tasks/MigrationTaskCenter.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick::task_list {

using Jobs = std::vector<MigrationTaskCenter::JobPointer>;

struct Actions {
    bool canPause = false;   // enables "暂停" and "继续"
    bool canCancel = false;  // enables "取消任务"
    bool operator==(const Actions&) const = default;
};
// The selected jobs of the center that are its own (not observed) and
// queued or running; pausing needs one that is not in its critical section.
Actions selectionActions(const Jobs& jobs, const std::set<std::string>& selection);
// The selection without the jobs that are gone.
std::set<std::string> keptSelection(const Jobs& jobs, const std::set<std::string>& selection);
bool everyJobSelected(const Jobs& jobs, const std::set<std::string>& selection);
// "全部选择" when not every job is selected; otherwise empties the selection.
std::set<std::string> toggledSelectAll(const Jobs& jobs, const std::set<std::string>& selection);
bool canClearCompleted(const Jobs& jobs);
// Newest first: the reverse of the center's order.
Jobs shownOrder(const Jobs& jobs);

struct PendingSummary {
    int count = 0;
    bool attention = false;
    bool operator==(const PendingSummary&) const = default;
};
// From a journal read (none: the read failed): retained copies the user
// chose to keep are counted without attention; waiting copies, legacy
// cleanups, preserved materials and remount reasons need a decision. An
// unreadable or invalid journal gives an empty summary. A folder linked
// outside whose folder pair is not among `savedPairs` needs one too.
PendingSummary pendingSummary(const std::optional<ContainerMountInspection>& inspection,
                              const std::optional<std::vector<CustomDirConfig>>& savedPairs = std::nullopt);
// The summary is read again whenever this changes.
std::string summaryKey(size_t jobCount, uint64_t recordsRevision, bool showsAllPendingItems);

}  // namespace moorwick::task_list
