#pragma once
// The detail panel's decisions without widgets: which of its three layouts a
// job takes, which action its result row offers and where "处理异常" leads,
// the run controls of a live job, and whether an ended data job still has
// unfinished journal records of its own.
#include "data/journal/DataTransferGroup.hpp"
#include "data/model/CustomDirConfig.hpp"
#include "records/ContainerMountInspection.hpp"
#include "tasks/MigrationJob.hpp"

#include <optional>
#include <string>

namespace moorwick::task_detail {

enum class Layout { finished, live, observed };
Layout layoutOf(const MigrationJob& job);

enum class ResultAction { none, rollBackUpdate, blockedApplication, handleProblem };
ResultAction resultAction(const MigrationJob& job, bool hasPendingDataRecovery);
// Where "处理异常" leads.
enum class ProblemTarget { applicationRecovery, screenOfCategory, dataRecovery };
ProblemTarget problemTarget(const MigrationJob& job);

// The pending-recovery check runs again whenever this changes.
std::string pendingCheckKey(const MigrationJob& job);
// Whether the check applies: an ended data job in attention of the center's
// own without a recovery action of its submitter.
bool needsPendingCheck(const MigrationJob& job);
// From a journal read (none: the read failed). An unreadable or invalid
// journal counts as pending, so that the user still reaches the sheet. A
// folder of the job linked outside whose folder pair was removed (not among
// `savedPairs`) is pending too: its record is what refused the job; so is
// one whose link was replaced by a real folder (read from the disk).
bool hasPendingRecords(const std::optional<ContainerMountInspection>& inspection, const DataTaskRecoveryScope& scope,
                       const std::optional<std::vector<CustomDirConfig>>& savedPairs = std::nullopt);

struct RunControls {
    std::optional<std::string> note;  // translated
    bool cancelEnabled = true;
    bool pauseResumes = false;  // "继续" in place of "暂停"
    bool pauseEnabled = true;
    std::string pauseHelp;  // translated; empty: none
    bool operator==(const RunControls&) const = default;
};
RunControls runControls(const MigrationJob& job);

// The blocked application button's title (source text) and whether it can be pressed.
std::string blockedButtonTitle(bool waiting, bool running);

}  // namespace moorwick::task_detail
