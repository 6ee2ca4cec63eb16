/*
 * Keeps an ordered list of followed job identifiers and works out the card afresh from the task
 * center whenever it is asked. Reading `values` also records how far the copy has come, which lets
 * a cancelled job go on showing the amounts it had reached. When `shownJob` finds nothing
 * unfinished, `takeResult` sums up the followed jobs and empties the list.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/main-window/MoveProgress.hpp"

#include "apps/relocation/AppTransferJob.hpp"
#include "core/l10n/Localization.hpp"
#include "tasks/MigrationTaskCenter.hpp"

#include <algorithm>

namespace moorwick {

void MoveProgress::follow(const std::vector<std::string>& jobIDs) {
    // Empty identifiers are dropped and one already followed keeps its place: with A and B
    // followed, handing over B and C gives A, B, C.
    for (const auto& id : jobIDs)
        if (!id.empty() && std::find(followed_.begin(), followed_.end(), id) == followed_.end()) followed_.push_back(id);
    hidden_ = false;
}

void MoveProgress::show(const std::string& jobID) {
    // A job the task center does not know changes nothing, so a hidden card stays hidden.
    if (!center_ || !center_->job(jobID)) return;
    // The job asked for comes first.
    std::erase(followed_, jobID);
    followed_.insert(followed_.begin(), jobID);
    hidden_ = false;
}

bool MoveProgress::follows(const std::string& jobID) const {
    return std::find(followed_.begin(), followed_.end(), jobID) != followed_.end();
}

std::shared_ptr<MigrationJob> MoveProgress::shownJob() const {
    if (!center_) return nullptr;
    // An identifier the task center does not know is passed over just like a finished job.
    for (const auto& id : followed_)
        if (auto job = center_->job(id); job && !MigrationJob::isFinished(job->status())) return job;
    return nullptr;
}

void MoveProgress::observe(const MigrationJob& job) const {
    const auto snapshot = job.progress->snapshot();
    const auto control = job.control->state();
    if (control.cancelled) {
        // Seen for the first time cancelled: a job that had not begun to
        // switch goes back, and its copy stops where it stood.
        const Seen before = seen_[job.id];
        // Only the first sighting of the cancel is kept, since later snapshots belong to the
        // clean-up. A job cancelled before it was ever observed gets zeros.
        if (!before.switched && !control.criticalSection && !cancelledCopy_.count(job.id)) cancelledCopy_[job.id] = before;
        return;
    }
    Seen& now = seen_[job.id];
    now.copiedBytes = snapshot.copiedBytes;
    now.totalBytes = snapshot.totalBytes;
    // Sticky: once the switch was seen, a later snapshot in another stage cannot make the job
    // count as not yet switched.
    now.switched = now.switched || control.criticalSection || snapshot.hasEnteredCleanup ||
                   snapshot.stage == DataTransferStage::switching || snapshot.stage == DataTransferStage::cleaning;
}

void MoveProgress::cancelShown() {
    auto job = shownJob();
    if (!job) return;
    // Observed on both sides of the cancel: the first call stores the newest amounts, the second
    // sees the cancel and freezes them. Without the first, the card would fall back to the amounts
    // of its last drawing.
    observe(*job);
    center_->cancel({job->id});
    observe(*job);
}

bool MoveProgress::canCancelShown() const {
    auto job = shownJob();
    if (!job || job->control->state().cancelled) return false;
    const auto snapshot = job->progress->snapshot();
    return !snapshot.hasEnteredCleanup && snapshot.stage != DataTransferStage::cleaning;
}

std::optional<ProgressOverlayValues> MoveProgress::values() const {
    if (hidden_) return std::nullopt;
    auto job = shownJob();
    if (!job) return std::nullopt;
    observe(*job);
    const auto snapshot = job->progress->snapshot();
    ProgressOverlayValues v;
    v.title = job->title();
    v.total = static_cast<int64_t>(followed_.size());
    // The place in the followed list, counted from one: with three jobs followed and the first
    // ended, the card reads 2 of 3.
    v.current = std::find(followed_.begin(), followed_.end(), job->id) - followed_.begin() + 1;
    v.appName = job->stateTitle();
    v.phase = snapshot.stepTitle.empty() ? title(snapshot.stage) : localized(snapshot.stepTitle);
    v.copiedBytes = snapshot.copiedBytes;
    v.totalBytes = snapshot.totalBytes;
    v.currentFile = snapshot.currentFile;
    if (auto cancelled = cancelledCopy_.find(job->id); cancelled != cancelledCopy_.end()) {
        v.copiedBytes = cancelled->second.copiedBytes;
        v.totalBytes = cancelled->second.totalBytes;
        if (snapshot.stage == DataTransferStage::cleaning) {
            // Out (and in) the copy was made on the external storage, back on this Mac.
            const auto direction = AppTransferJob::directionOfTitle(job->titleText);
            v.phase = localized(direction == AppTransferJob::Direction::moveBack ? "正在移除本机上的未完成副本…"
                                                                                 : "正在移除外部存储上的未完成副本…");
        }
    }
    return v;
}

std::optional<MoveProgress::Result> MoveProgress::takeResult() {
    if (!center_ || followed_.empty() || shownJob()) return std::nullopt;
    Result result;
    result.succeeded = true;
    std::string lines;
    for (const auto& id : followed_) {
        auto job = center_->job(id);
        // A job the task center does not know adds no line and does not count as a failure.
        if (!job) continue;
        const auto status = job->status();
        const bool done = status == MigrationJob::Status::completed;
        result.succeeded = result.succeeded && done;
        // Joined as the language joins a name and what became of it: "：" in
        // Chinese, and the title held in its own direction in Arabic.
        std::string line = localizedFormat("%@：%@", {job->title(), MigrationJob::statusTitle(status)});
        if (!job->message().empty()) line += "\n" + job->message();
        lines += (lines.empty() ? "" : "\n\n") + line;
    }
    // With the list empty, the next call returns none, so a result is told once.
    followed_.clear();
    hidden_ = false;
    result.title = result.succeeded ? textKey("操作已完成") : textKey("操作未完成");
    result.message = lines;
    return result;
}

}  // namespace moorwick
