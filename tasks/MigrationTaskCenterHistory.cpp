// Work mirrored from outside the center (observed jobs), the history kept
// across launches, and tidying the list.
#include "core/jobs/SystemUptime.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tasks/MigrationNotificationService.hpp"
#include "tasks/MigrationTaskCenter.hpp"

#include <algorithm>

namespace moorwick {

// Mirrors outside work as observed jobs, writes and restores the saved list, and settles or
// removes finished jobs. An update finds its job by key or creates it, then saves and announces
// the change. Writes go through one serial queue, and each reads the list when it runs, so the
// last write holds the newest state. Since the writer takes mutex_ to read the list, a method must
// release that lock before it waits for a write. At startup the saved entries become jobs again,
// with unfinished ones turned into attention.
MigrationTaskCenter::JobPointer MigrationTaskCenter::updateObserved(
    const std::string& key, const DisplayText& title, const MigrationResources& resources, MigrationJob::Status status,
    const DisplayText& message, std::optional<MigrationJob::ObservedResult> result,
    MigrationJob::RecoveryAction recovery) {
    JobPointer job;
    MigrationJob::Status oldStatus;
    {
        // Search and insertion share one hold of the lock, so two updates with a new key cannot
        // create two jobs.
        std::lock_guard lock(mutex_);
        for (const auto& candidate : jobs_)
            if (candidate->observedKey == key) {
                job = candidate;
                break;
            }
        if (!job) {
            // Title and resources are taken only here; later updates with the same key change the
            // status, message, result and recovery action, not these.
            job = std::make_shared<MigrationJob>(uuid_text::random(), title, MigrationCategory::apps, resources, key);
            jobs_.push_back(job);
        }
        // The start time is set once: a second running update keeps the first one.
        if (status == MigrationJob::Status::running && !job->state().startedAt) job->markStarted();
        std::lock_guard jobLock(job->mutex_);
        auto& s = job->state_;
        oldStatus = s.status;
        s.status = status;
        s.message = message;
        s.observedResult = result;
        // A completed or cancelled job has nothing left to recover. In other states an empty
        // recovery argument leaves the earlier action in place rather than clearing it.
        if (status == MigrationJob::Status::completed || status == MigrationJob::Status::cancelled)
            job->actions_.recoveryAction = nullptr;
        else if (recovery)
            job->actions_.recoveryAction = std::move(recovery);
        // A live update replaces what was known from the history, so the restored pause and
        // elapsed time no longer apply.
        s.restoredPaused = false;
        s.restoredElapsed.reset();
        if (MigrationJob::isFinished(status)) s.finishedAt = systemUptime();
        else s.finishedAt.reset();
    }
    // Both locks are released by now, which this waiting write requires. The busy count leaves
    // observed jobs out, so it is not published here.
    persistHistory();
    announce();
    const bool announceable = status == MigrationJob::Status::completed || status == MigrationJob::Status::attention;
    // Notifies on a change of status only: running to attention does, while attention to attention
    // with a new message does not.
    if (announceable && status != oldStatus && notificationService_) notificationService_->notify(job);
    return job;
}

// Works on a copy of the list, so mutex_ is not held while the entries are built. The flag drops
// completed jobs alone; cancelled, incomplete and attention jobs stay.
std::vector<MigrationTaskHistoryStore::Entry> MigrationTaskCenter::entries(bool leaveOutCompleted) const {
    std::vector<JobPointer> list = jobs();
    std::vector<MigrationTaskHistoryStore::Entry> entries;
    for (const auto& job : list) {
        if (leaveOutCompleted && job->status() == MigrationJob::Status::completed) continue;
        entries.emplace_back(*job);
    }
    return entries;
}

void MigrationTaskCenter::writeHistory() {
    // One writer at a time, each with the list as it stands, so the file ends
    // with the latest list.
    std::lock_guard lock(historyMutex_);
    // Until the save at quit has set the choice, completed jobs are written too.
    historyStore_.save(entries(exitLeavesOutCompleted_.value_or(false)));
}

void MigrationTaskCenter::persistHistory() {
    // Behind any write already queued, so that none of them lands after this one.
    historyWriter_->sync([this] {
        // Cleared before the list is read: a change made during the write then queues another one
        // instead of being lost.
        historyWriteQueued_ = false;
        writeHistory();
    });
}

void MigrationTaskCenter::persistHistoryLater() {
    // Three quick calls give one write: the first sets the flag and queues it, the other two
    // return, and the write reads the list with all three changes.
    if (historyWriteQueued_.exchange(true)) return;
    historyWriter_->async([this] {
        historyWriteQueued_ = false;
        writeHistory();
    });
}

void MigrationTaskCenter::saveHistoryForExit() {
    UserDefaults& defaults = defaults_ ? *defaults_ : UserDefaults::standard();
    // Completed jobs are dropped at quit unless the setting is stored as false; a missing value
    // counts as true.
    const bool clearCompleted = defaults.boolean("clearCompletedMigrationTasksOnExit").value_or(true);
    historyWriter_->sync([&] {
        std::lock_guard lock(historyMutex_);
        // Stored under the same lock as the save, so any later write follows the same choice.
        exitLeavesOutCompleted_ = clearCompleted;
        historyStore_.save(entries(clearCompleted));
    });
}

void MigrationTaskCenter::restoreHistory() {
    std::vector<JobPointer> restored;
    for (const auto& entry : historyStore_.load()) {
        auto job = std::make_shared<MigrationJob>(entry.id, entry.title, entry.category, entry.resources,
                                                  entry.observedKey);
        // No lock is needed for the job's state yet, as the job is known only to this function
        // until the list is swapped in.
        auto& s = job->state_;
        if (entry.startedAt) s.startedAt = dateFromReferenceSeconds(*entry.startedAt);
        s.observedResult = entry.observedResult;
        s.restoredFraction = entry.fraction;
        s.restoredElapsed = entry.elapsed;
        s.rolledBackCleanly = entry.rolledBackCleanly;
        const bool wasUnfinished = !MigrationJob::isFinished(entry.status);
        // Nothing is re-run from the history: work cut short by the end of
        // the program comes back for the user to look at.
        s.status = wasUnfinished ? MigrationJob::Status::attention : entry.status;
        // A job saved as running and paused comes back as attention with restoredPaused true; for
        // a completed one the flag is dropped.
        s.restoredPaused = (wasUnfinished || entry.status == MigrationJob::Status::attention) && entry.paused;
        s.message = entry.message;
        // Until the journals settle what it left, through as many launches as that takes.
        s.cutShort = !entry.observedKey && (wasUnfinished || (entry.status == MigrationJob::Status::attention && entry.cutShort));
        if (wasUnfinished) {
            DisplayText note = DisplayText::translated(
                entry.observedKey ? "上次运行时更新接手未结束，等待检查更新现场。"
                                  : "上次运行时任务未结束。请先检查迁移记录，再继续处理；不会自动重新迁移或删除文件。");
            // The note goes first and the saved message follows on a new line, so what the job
            // last said is kept. An empty message leaves the note alone.
            s.message = entry.message.empty() ? note : note + "\n" + entry.message;
        }
        restored.push_back(std::move(job));
    }
    // Locked for the swap only; loading and building the jobs happens before it.
    std::lock_guard lock(mutex_);
    jobs_ = std::move(restored);
}

void MigrationTaskCenter::markArchivedIncomplete(const std::string& id, const DisplayText& message) {
    markArchived(id, MigrationJob::Status::incomplete, message);
}

void MigrationTaskCenter::markArchivedCompleted(const std::string& id, const DisplayText& message) {
    markArchived(id, MigrationJob::Status::completed, message);
}

// Rewrites the outcome of a finished job. An unknown id or a job still unfinished is left alone,
// without a save or an announcement.
void MigrationTaskCenter::markArchived(const std::string& id, MigrationJob::Status status, const DisplayText& message) {
    {
        std::lock_guard lock(mutex_);
        auto job = jobLocked(id);
        if (!job) return;
        std::lock_guard jobLock(job->mutex_);
        if (!MigrationJob::isFinished(job->state_.status)) return;
        job->state_.status = status;
        job->state_.message = message;
        job->state_.restoredPaused = false;
        // The work is settled now, so the next launch must not bring the job back as cut short,
        // nor offer its old recovery action.
        job->state_.cutShort = false;
        job->actions_.recoveryAction = nullptr;
    }
    // Called for the save and the announcement it brings; a finished job was not in the count
    // before and is not now.
    publishCount();
}

void MigrationTaskCenter::removeFinished(const std::set<std::string>& ids) {
    {
        std::lock_guard lock(mutex_);
        jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                                   [&](const JobPointer& job) {
                                       // Ids of unfinished jobs are ignored, so a running or
                                       // queued job cannot be dropped from the list this way.
                                       return ids.count(job->id) && MigrationJob::isFinished(job->status());
                                   }),
                    jobs_.end());
        // Closes the detail if its job has just gone, so detailID_ does not point to a missing
        // job.
        if (detailID_ && !jobLocked(*detailID_)) detailID_.reset();
    }
    persistHistoryLater();
    announce();
}

void MigrationTaskCenter::clearCompleted() {
    std::set<std::string> ids;
    // The ids are gathered from a copy because removeFinished takes mutex_ itself; it checks again
    // that each job is finished.
    for (const auto& job : jobs())
        if (job->status() == MigrationJob::Status::completed) ids.insert(job->id);
    removeFinished(ids);
}

}  // namespace moorwick
