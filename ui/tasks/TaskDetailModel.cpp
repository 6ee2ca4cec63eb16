/*
 * Derives the detail panel's choices from a job's status, its observed key, its recovery action
 * and its control flags, and keeps no state between calls. needsPendingCheck() tells whether the
 * journal matters for a job, and hasPendingRecords() turns a journal read into the yes or no that
 * resultAction() takes. Where that offers problem handling, problemTarget() picks the destination.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/tasks/TaskDetailModel.hpp"

#include "tasks/PendingItems.hpp"

#include "core/l10n/Localization.hpp"

namespace moorwick::task_detail {

using Status = MigrationJob::Status;

// The finished test comes first, so an observed job that has ended takes the finished layout too.
Layout layoutOf(const MigrationJob& job) {
    if (MigrationJob::isFinished(job.status())) return Layout::finished;
    return job.observedKey ? Layout::observed : Layout::live;
}

// The order of the tests decides. An observed job can only get a rollback, and without a recovery
// action it gets nothing. A blocked start without a recovery action falls through to the last
// test, where an application job still gets handleProblem.
ResultAction resultAction(const MigrationJob& job, bool hasPendingDataRecovery) {
    const auto state = job.state();
    if (state.status != Status::attention) return ResultAction::none;
    const bool recovery = static_cast<bool>(job.recoveryAction());
    if (job.observedKey && recovery) return ResultAction::rollBackUpdate;
    if (state.blockedAppStart && recovery) return ResultAction::blockedApplication;
    if (!job.observedKey && (job.category == MigrationCategory::apps || recovery || hasPendingDataRecovery))
        return ResultAction::handleProblem;
    return ResultAction::none;
}

// The category is asked first, so an application job goes to application recovery even when it has
// a recovery action.
ProblemTarget problemTarget(const MigrationJob& job) {
    if (job.category == MigrationCategory::apps) return ProblemTarget::applicationRecovery;
    if (job.recoveryAction()) return ProblemTarget::screenOfCategory;
    return ProblemTarget::dataRecovery;
}

std::string pendingCheckKey(const MigrationJob& job) {
    return job.id + "-" + MigrationJob::rawValue(job.status()) + "-" + (job.recoveryAction() ? "true" : "false");
}

// These conditions leave exactly the jobs for which the pending flag can change the answer of
// resultAction().
bool needsPendingCheck(const MigrationJob& job) {
    return job.status() == Status::attention && !job.observedKey && job.category != MigrationCategory::apps &&
           !job.recoveryAction();
}

bool hasPendingRecords(const std::optional<ContainerMountInspection>& inspection, const DataTaskRecoveryScope& scope,
                       const std::optional<std::vector<CustomDirConfig>>& savedPairs) {
    if (!inspection || inspection->validationError) return true;
    if (!pending_items::touchedBy(pending_items::unpairedFolderLinks(inspection->managedLinks, savedPairs),
                                  scope.subjectPaths)
             .empty())
        return true;
    // A link the person replaced by a folder of their own refuses the move as well.
    if (!pending_items::replacedLinks(pending_items::touchedBy(inspection->managedLinks, scope.subjectPaths)).empty())
        return true;
    // The scope picks the operations that belong to this job, so records of other jobs do not
    // count. A transfer whose retained copy has been removed is settled, while a preserved
    // material counts as long as it is listed.
    const auto ids = scope.operationIDs(inspection->transfers, inspection->preservedMaterials);
    for (const auto& transfer : inspection->transfers)
        if (!transfer.retainedCopyRemovedAt && ids.count(transfer.operationID)) return true;
    for (const auto& material : inspection->preservedMaterials)
        if (ids.count(material.id)) return true;
    return false;
}

RunControls runControls(const MigrationJob& job) {
    // One reading of the control, under its lock.
    const auto c = job.control->state();
    RunControls r;
    // A requested pause or cancellation takes the note before the critical section does. The pause
    // help below is set independently, so both can appear. Cancelling stays enabled in the
    // critical section; only pausing is blocked there.
    if (c.pauseRequested || c.cancelled) r.note = job.stateTitle();
    else if (c.criticalSection) r.note = localized("当前处于切换关键阶段，暂不支持暂停；如需中止请点击「取消任务」。");
    r.cancelEnabled = !c.cancelled;
    r.pauseResumes = c.pauseRequested;
    r.pauseEnabled = !c.cancelled && !c.criticalSection;
    if (c.criticalSection) r.pauseHelp = localized("当前处于切换关键阶段，暂不支持暂停");
    return r;
}

// Waiting wins over running, so the title does not offer to quit the application again during the
// wait.
std::string blockedButtonTitle(bool waiting, bool running) {
    if (waiting) return textKey("等待应用退出");
    return running ? textKey("退出应用并继续") : textKey("继续迁移");
}

}  // namespace moorwick::task_detail
