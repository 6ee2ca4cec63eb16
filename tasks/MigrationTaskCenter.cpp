// The queue: submission with retry and duplicate detection, the scheduling
// rule, the queries the views use, the counts.
#include "tasks/MigrationTaskCenter.hpp"

#include "core/jobs/SystemUptime.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationNotificationService.hpp"

#include <algorithm>

namespace moorwick {
namespace {

// Takes in requests for file work, decides which queued jobs may start, and answers what the views
// ask about the list. A request either joins the list as a new job, replaces the failed job it
// retries, or resolves to an unfinished job for the same work. A scheduling pass then picks jobs
// that fit the limit and conflict with nothing running, and starts their workers. The list and
// view state are guarded by mutex_; methods ending in Locked expect the caller to hold it. Worker
// launches, history writes, busy-state calls and observers come after it is released.
bool isUnfinished(const MigrationJob& job) { return !MigrationJob::isFinished(job.status()); }

bool hasKey(const MigrationResources& r, const char* key) { return r.keys.count(key) > 0; }

// True when the two sets have a key in common: {a, b} and {b, c} share b, while an empty set
// shares nothing with any other.
bool sharesKey(const std::set<std::string>& a, const std::set<std::string>& b) {
    for (const auto& key : a)
        if (b.count(key)) return true;
    return false;
}

}  // namespace

// No UserDefaults is passed, so saveHistoryForExit falls back to the standard ones. The lock
// factory gives every job that runs an OperationLock object of its own on the same file path.
MigrationTaskCenter& MigrationTaskCenter::shared() {
    // Lives for the whole process; never destroyed while workers may still report.
    static MigrationTaskCenter* center = new MigrationTaskCenter(
        MigrationTaskHistoryStore(), &AppOperationState::shared(),
        [] { return std::make_unique<OperationLock>(OperationLock::defaultFilePath()); },
        &MigrationNotificationService::shared());
    return *center;
}

MigrationTaskCenter::MigrationTaskCenter(MigrationTaskHistoryStore historyStore, AppOperationState* operationState,
                                         MakeOperationLock makeOperationLock,
                                         MigrationNotificationService* notificationService, UserDefaults* defaults)
    : historyStore_(std::move(historyStore)),
      operationState_(operationState ? *operationState : AppOperationState::shared()),
      makeOperationLock_(std::move(makeOperationLock)),
      notificationService_(notificationService),
      defaults_(defaults),
      historyWriter_(std::make_unique<SerialQueue>("com.quorlen.Moorwick.task-history")) {
    // The list is filled before the scheduler is registered, so a callback from the busy state
    // finds it complete. Restored jobs carry no operation and are not started from here.
    restoreHistory();
    // Jobs held back while an outside operation blocked the queue start when it ends.
    operationState_.setScheduler([this] {
        bool started = scheduleRunnableJobs();
        // A started job was already counted while it was queued, so the busy count stays right and
        // only the views and the history need the change.
        if (started) {
            announce();
            persistHistoryLater();
        }
        return started;
    });
}

MigrationTaskCenter::~MigrationTaskCenter() {
    // Unhooked first, so that the busy state cannot call back into a center that is going away.
    operationState_.setScheduler({});
    {
        std::lock_guard lock(mutex_);
        // Set under the lock that scheduling takes: a worker that finishes during shutdown still
        // calls scheduleRunnableJobs, which then starts nothing new.
        shuttingDown_ = true;
        for (const auto& job : jobs_) {
            // The center's lock is taken before a job's lock here, as everywhere both are held;
            // the opposite order could deadlock.
            std::lock_guard jobLock(job->mutex_);
            if (job->actions_.worker) {
                // Both signals are needed. The control ends a job held at a checkpoint, even a
                // paused one, while the worker's token ends the wait for the operation lock.
                job->control->cancel(systemUptime());
                job->actions_.worker->cancel();
            }
        }
    }
    // Called with mutex_ released, because each worker needs it to count itself out.
    waitForWorkers();
}

// Decides under one hold of mutex_ whether the request gets a job, so two equal requests arriving
// together cannot both pass the duplicate check. Scheduling and publishing follow outside the
// lock, so the returned job may already be running or even finished.
std::string MigrationTaskCenter::submit(const DisplayText& title, MigrationCategory category,
                                        const MigrationResources& resources, bool presentDetails,
                                        const std::optional<MigrationJob::RetryToken>& retrying,
                                        MigrationJob::RecoveryHandler recovery, MigrationJob::Operation operation,
                                        MigrationJob::Completion completion) {
    JobPointer created;
    std::optional<std::string> standing;
    {
        std::lock_guard lock(mutex_);
        std::optional<size_t> replaceAt;
        std::optional<AppMigrationStartBlock> expectedAppStart;
        if (retrying) {
            // A stale token starts nothing: the caller gets the old id back, and the detail opens
            // only if that job is still in the list.
            if (!canRetryLocked(*retrying)) {
                if (presentDetails && jobLocked(retrying->jobID)) {
                    showsList_ = false;
                    detailID_ = retrying->jobID;
                }
                standing = retrying->jobID;
            }
            for (size_t i = 0; !standing && i < jobs_.size(); ++i)
                if (jobs_[i]->id == retrying->jobID) {
                    replaceAt = i;
                    // The start block recorded by the failed attempt is handed to the new job,
                    // since the old job object leaves the list.
                    expectedAppStart = jobs_[i]->state().blockedAppStart;
                    break;
                }
        } else if (auto existing = conflictingUnfinishedJobLocked(resources)) {
            // The request is dropped; its closures are never called.
            if (presentDetails) {
                showsList_ = false;
                detailID_ = existing->id;
            }
            standing = existing->id;
        }
        if (!standing) {
            // A retry keeps the job's id and, through replaceAt, its place in the list, so a
            // detail panel open on that id now shows the new attempt. The duplicate check is not
            // made for a retry.
            created = std::make_shared<MigrationJob>(retrying ? retrying->jobID : uuid_text::random(), title, category,
                                                     resources, std::nullopt, std::move(expectedAppStart));
            // The closures are set without the job's own lock because no other thread can reach
            // the job before it enters the list. They must be there by then, as scheduling passes
            // over a job without an operation.
            created->actions_.operation = std::move(operation);
            created->actions_.completion = std::move(completion);
            created->actions_.recoveryHandler = std::move(recovery);
            if (replaceAt) jobs_[*replaceAt] = created;
            else jobs_.push_back(created);
            if (presentDetails) {
                showsList_ = false;
                detailID_ = created->id;
            }
        }
    }
    // Nothing was added, so there is nothing to schedule, count or save; only a changed detail is
    // worth announcing.
    if (standing) {
        if (presentDetails) announce();
        return *standing;
    }
    scheduleRunnableJobs();
    publishCount();
    return created->id;
}

bool MigrationTaskCenter::canRetry(const MigrationJob::RetryToken& token) const {
    std::lock_guard lock(mutex_);
    return canRetryLocked(token);
}

// The attempt must match as well as the job, and the job must still be in attention. Once a retry
// has put a new job in its place, a second click with the same token is refused.
bool MigrationTaskCenter::canRetryLocked(const MigrationJob::RetryToken& token) const {
    auto job = jobLocked(token.jobID);
    return job && job->attemptID == token.attemptID && job->status() == MigrationJob::Status::attention;
}

MigrationTaskCenter::JobPointer MigrationTaskCenter::jobLocked(const std::string& id) const {
    for (const auto& job : jobs_)
        if (job->id == id) return job;
    return nullptr;
}

// Finds the unfinished job that already does the requested work. This is about the same subject,
// not about competing claims: jobs that merely get in each other's way are both accepted, and
// conflicts() keeps them apart later.
MigrationTaskCenter::JobPointer MigrationTaskCenter::conflictingUnfinishedJobLocked(
    const MigrationResources& resources) const {
    for (const auto& candidate : jobs_) {
        // An observed job is work done elsewhere and cannot stand for a request made here.
        if (candidate->observedKey || !isUnfinished(*candidate)) continue;
        if (hasKey(candidate->resources, MigrationResources::allFileOperationsKey) &&
            hasKey(resources, MigrationResources::allFileOperationsKey)) {
            // Two jobs that both claim all file operations are compared by their data operation
            // ids alone. Ids {A} and {A} are the same work; {A} and {B} both enter the queue, even
            // if their subjects overlap.
            if (candidate->resources.dataOperationIDs == resources.dataOperationIDs) return candidate;
            continue;
        }
        if (MigrationResources::overlapsSubject(resources.subjectPaths, candidate->resources.subjectPaths))
            return candidate;
    }
    return nullptr;
}

// A job claiming all file operations runs alone, whichever side it is on. Otherwise a common key
// or overlapping paths keep two jobs apart; this looks at all claimed paths, not just the subject
// paths used to find duplicates.
bool MigrationTaskCenter::conflicts(const MigrationJob& queued, const MigrationJob& running) {
    if (hasKey(running.resources, MigrationResources::allFileOperationsKey)) return true;
    if (hasKey(queued.resources, MigrationResources::allFileOperationsKey)) return true;
    if (sharesKey(queued.resources.keys, running.resources.keys)) return true;
    return MigrationResources::overlapsSubject(running.resources.paths, queued.resources.paths);
}

// Goes through the list in order and starts every queued job that may run now. It must be called
// without mutex_, and again whenever a job is added, ends, is resumed or is cancelled, because
// nothing polls the queue.
bool MigrationTaskCenter::scheduleRunnableJobs() {
    // Asked before mutex_ is taken. Jobs stay queued meanwhile, and the scheduler set in the
    // constructor starts them later.
    if (operationState_.blocksInteraction()) return false;
    std::vector<JobPointer> started;
    {
        std::lock_guard lock(mutex_);
        if (shuttingDown_) return false;
        std::vector<JobPointer> running;
        // Observed jobs are left out, so they neither use up a slot nor hold back a queued job.
        for (const auto& job : jobs_)
            if (!job->observedKey && job->status() == MigrationJob::Status::running) running.push_back(job);
        for (const auto& job : jobs_) {
            if (job->status() != MigrationJob::Status::queued) continue;
            // The size includes jobs started in this pass: with two running and three free to
            // start, the first one starts and the loop ends at three.
            if (static_cast<int>(running.size()) >= maximumConcurrentJobs) break;
            if (job->control->state().pauseRequested) continue;
            // A job held back does not hold back those behind it. If A runs on a path, B wants the
            // same path and C another, B is passed over and C starts.
            if (std::any_of(running.begin(), running.end(), [&](const JobPointer& r) { return conflicts(*job, *r); }))
                continue;
            if (!job->hasOperation()) continue;
            // Marked while mutex_ is held, so that another pass cannot start the same job a second
            // time.
            job->markStarted();
            running.push_back(job);
            started.push_back(job);
            std::lock_guard jobLock(job->mutex_);
            // The token exists before the thread does, so a cancel arriving in between still
            // reaches the worker.
            job->actions_.worker = TaskCancellation::make();
            // Counted here rather than in the thread, so waitForWorkers cannot see zero while a
            // worker is about to be launched.
            ++runningWorkers_;
        }
    }
    // Launched after the lock is released; each worker takes mutex_ itself when it ends.
    for (const auto& job : started) launchWorker(job);
    return !started.empty();
}

std::set<std::string> MigrationTaskCenter::normalizedPathSet(const std::vector<std::string>& urls) {
    return MigrationResources::normalizedPathSet(urls);
}

// Returns the first unfinished job in list order whose claims overlap the query. The subject flag
// chooses between the narrower subject paths and all claimed paths; an empty query matches
// nothing.
MigrationTaskCenter::JobPointer MigrationTaskCenter::activeJobLocked(const std::set<std::string>& query,
                                                                     bool includeObserved, bool subject) const {
    if (query.empty()) return nullptr;
    for (const auto& job : jobs_) {
        if (!isUnfinished(*job) || (job->observedKey && !includeObserved)) continue;
        const auto& claimed = subject ? job->resources.subjectPaths : job->resources.paths;
        if (MigrationResources::overlapsSubject(claimed, query)) return job;
    }
    return nullptr;
}

MigrationTaskCenter::JobPointer MigrationTaskCenter::activeJob(const std::vector<std::string>& overlappingSubject,
                                                               bool includeObserved) const {
    auto query = normalizedPathSet(overlappingSubject);
    std::lock_guard lock(mutex_);
    return activeJobLocked(query, includeObserved, true);
}

MigrationTaskCenter::JobPointer MigrationTaskCenter::activeJobOverlappingAllPaths(
    const std::vector<std::string>& locations, bool includeObserved) const {
    auto query = normalizedPathSet(locations);
    std::lock_guard lock(mutex_);
    return activeJobLocked(query, includeObserved, false);
}

// The vector is a copy, so callers can walk it without the lock, but the jobs in it are shared and
// go on changing.
std::vector<MigrationTaskCenter::JobPointer> MigrationTaskCenter::jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}

MigrationTaskCenter::JobPointer MigrationTaskCenter::job(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return jobLocked(id);
}

std::optional<std::string> MigrationTaskCenter::detailID() const {
    std::lock_guard lock(mutex_);
    return detailID_;
}

bool MigrationTaskCenter::showsList() const {
    std::lock_guard lock(mutex_);
    return showsList_;
}

std::optional<std::string> MigrationTaskCenter::recoveryJobID() const {
    std::lock_guard lock(mutex_);
    return recoveryJobID_;
}

// Announces even when the id is the same, unlike setDetailID and setShowsList, which stay silent
// without a change.
void MigrationTaskCenter::setRecoveryJobID(std::optional<std::string> id) {
    {
        std::lock_guard lock(mutex_);
        recoveryJobID_ = std::move(id);
    }
    announce();
}

void MigrationTaskCenter::setDetailID(std::optional<std::string> id) {
    {
        std::lock_guard lock(mutex_);
        if (detailID_ == id) return;
        detailID_ = std::move(id);
    }
    announce();
}

void MigrationTaskCenter::setShowsList(bool shows) {
    {
        std::lock_guard lock(mutex_);
        if (showsList_ == shows) return;
        showsList_ = shows;
    }
    announce();
}

void MigrationTaskCenter::openJobDetail(const MigrationJob& job) {
    {
        std::lock_guard lock(mutex_);
        showsList_ = false;
        detailID_ = job.id;
        // Lets a view notice a repeated request for the same job, where the id alone would look
        // unchanged.
        ++detailRequests_;
    }
    announce();
}

uint64_t MigrationTaskCenter::detailRequestCount() const {
    std::lock_guard lock(mutex_);
    return detailRequests_;
}

void MigrationTaskCenter::showList() {
    {
        std::lock_guard lock(mutex_);
        detailID_.reset();
        showsList_ = true;
    }
    announce();
}

// Null both when no detail is chosen and when the chosen job has left the list.
MigrationTaskCenter::JobPointer MigrationTaskCenter::detail() const {
    std::lock_guard lock(mutex_);
    return detailID_ ? jobLocked(*detailID_) : nullptr;
}

bool MigrationTaskCenter::hasUnfinishedJobs() const { return unfinishedCount() > 0; }

// Includes observed jobs, so it can be higher than the count publishCount hands to the busy state.
int MigrationTaskCenter::unfinishedCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(jobs_.begin(), jobs_.end(), [](const JobPointer& j) { return isUnfinished(*j); }));
}

bool MigrationTaskCenter::hasAttention() const {
    std::lock_guard lock(mutex_);
    return std::any_of(jobs_.begin(), jobs_.end(),
                       [](const JobPointer& j) { return j->status() == MigrationJob::Status::attention; });
}

// Must be called without mutex_: counting, writing the history and announcing all need it.
void MigrationTaskCenter::publishCount() {
    auto counted = [this] {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(jobs_.begin(), jobs_.end(), [](const JobPointer& job) {
            return !job->observedKey && isUnfinished(*job);
        }));
    };
    // The list is on disk before the count can release a quit that waits for
    // it; a count that does not fall releases nobody, and its list is written
    // on the history's thread (a move's start never waits for the disk).
    if (counted() < operationState_.migrationCount()) persistHistory();
    else persistHistoryLater();
    // Workers that end together each publish what they counted, and one that
    // counted before another job ended may publish after it. Whoever publishes
    // last looks again, so the busy state never keeps a count that is gone.
    for (;;) {
        // Suppose one worker counts 2, then another ends and publishes 1, and the first publishes
        // 2 after it. The check below finds 1 unfinished job against a published 2, and the loop
        // publishes 1.
        operationState_.setMigrationCount(counted());
        if (operationState_.migrationCount() == counted()) break;
    }
    announce();
}

uint64_t MigrationTaskCenter::addObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    // Tokens count up and are not reused, so removing an old token cannot hit a newer observer.
    uint64_t token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void MigrationTaskCenter::removeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void MigrationTaskCenter::announce() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(mutex_);
        // Copied so that observers run without the lock and may query the center or add and remove
        // observers; such changes count from the next announcement.
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer();
}

void MigrationTaskCenter::waitForWorkers() {
    std::unique_lock lock(mutex_);
    // Queued jobs are not waited for. A worker counts itself out after finish has returned, so its
    // completion and notification calls have been made by then.
    workersEnded_.wait(lock, [this] { return runningWorkers_ == 0; });
}

}  // namespace moorwick
