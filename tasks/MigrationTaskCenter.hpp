#pragma once
// The one queue through which the screens run every long file operation.
// It keeps the list of jobs (also those restored from the history), refuses
// a second job for work an unfinished job already does, runs at most three
// jobs at once and holds back every queued job whose claims conflict with a
// running one; a started job's worker thread waits for its share of the
// global operation lock, runs the operation and hands the outcome to
// `finish`. It also mirrors work done outside it (observed jobs), keeps the
// history across launches and lets the user pause, resume, cancel, retry,
// archive and remove jobs.
//
// The center's state lives behind one lock, never held while a job's
// operation, a completion, a recovery handler, the busy state or an
// observer runs; each job guards its own changing fields.
#include "core/locks/OperationLock.hpp"
#include "tasks/MigrationJob.hpp"
#include "tasks/MigrationTaskHistoryStore.hpp"
#include "platform/portable/SerialQueue.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class AppOperationState;
class MigrationNotificationService;
class UserDefaults;

class MigrationTaskCenter {
public:
    using JobPointer = std::shared_ptr<MigrationJob>;
    using MakeOperationLock = std::function<std::unique_ptr<OperationLock>()>;

    static constexpr int maximumConcurrentJobs = 3;
    // How long a started job waits for the global operation lock.
    static constexpr double lockWaitSeconds = 15;

    static MigrationTaskCenter& shared();

    // Without a busy state the shared one; the center fills its list from the history.
    MigrationTaskCenter(MigrationTaskHistoryStore historyStore, AppOperationState* operationState,
                        MakeOperationLock makeOperationLock, MigrationNotificationService* notificationService,
                        UserDefaults* defaults = nullptr);
    // Cancels the running jobs and waits for their workers.
    ~MigrationTaskCenter();
    MigrationTaskCenter(const MigrationTaskCenter&) = delete;
    MigrationTaskCenter& operator=(const MigrationTaskCenter&) = delete;

    // --- Submission and queries ---------------------------------------------
    // Returns the id of the job that now stands for the request: a new job, the
    // unfinished job that already does this work, or a retried job.
    std::string submit(const DisplayText& title, MigrationCategory category, const MigrationResources& resources,
                       bool presentDetails, const std::optional<MigrationJob::RetryToken>& retrying,
                       MigrationJob::RecoveryHandler recovery, MigrationJob::Operation operation,
                       MigrationJob::Completion completion = {});
    bool canRetry(const MigrationJob::RetryToken& token) const;
    JobPointer activeJob(const std::vector<std::string>& overlappingSubject, bool includeObserved) const;
    JobPointer activeJobOverlappingAllPaths(const std::vector<std::string>& locations, bool includeObserved) const;

    std::vector<JobPointer> jobs() const;
    JobPointer job(const std::string& id) const;
    std::optional<std::string> detailID() const;
    bool showsList() const;
    std::optional<std::string> recoveryJobID() const;
    void setRecoveryJobID(std::optional<std::string> id);
    // The job whose detail panel the window shows (none closes it), and
    // whether the window is asked to show the task list.
    void setDetailID(std::optional<std::string> id);
    void setShowsList(bool shows);
    void openJobDetail(const MigrationJob& job);
    // How many times a job's detail was asked for (a view shows it again even when it is the same job).
    uint64_t detailRequestCount() const;
    // Shows the list without a detail (a notification of a job that has gone).
    void showList();
    JobPointer detail() const;
    bool hasUnfinishedJobs() const;
    int unfinishedCount() const;
    bool hasAttention() const;

    // --- Controls -------------------------------------------------------------
    void pause(const std::set<std::string>& ids);
    void resume(const std::set<std::string>& ids);
    void cancel(const std::set<std::string>& ids);

    // --- Observed jobs and history -------------------------------------------
    JobPointer updateObserved(const std::string& key, const DisplayText& title, const MigrationResources& resources,
                              MigrationJob::Status status, const DisplayText& message,
                              std::optional<MigrationJob::ObservedResult> result,
                              MigrationJob::RecoveryAction recovery);
    void saveHistoryForExit();
    // A finished job whose work another one took up and settled takes that
    // one's outcome: incomplete where the work was undone or left, completed
    // where it was carried through (its status and message then agree).
    void markArchivedIncomplete(const std::string& id, const DisplayText& message);
    void markArchivedCompleted(const std::string& id, const DisplayText& message);
    void removeFinished(const std::set<std::string>& ids);
    void clearCompleted();
    // Writes the list as it stands; the file holds it when this returns.
    void persistHistory();

    // --- Scheduling -------------------------------------------------------------
    bool scheduleRunnableJobs();
    static std::set<std::string> normalizedPathSet(const std::vector<std::string>& urls);

    // Called after every change of the center or of a job's published state.
    uint64_t addObserver(std::function<void()> observer);
    void removeObserver(uint64_t token);

    // Waits until no worker of this center runs (quitting, tests).
    void waitForWorkers();

private:
    bool canRetryLocked(const MigrationJob::RetryToken& token) const;
    JobPointer jobLocked(const std::string& id) const;
    void markArchived(const std::string& id, MigrationJob::Status status, const DisplayText& message);
    JobPointer conflictingUnfinishedJobLocked(const MigrationResources& resources) const;
    static bool conflicts(const MigrationJob& queued, const MigrationJob& running);
    JobPointer activeJobLocked(const std::set<std::string>& query, bool includeObserved, bool subject) const;
    void publishCount();
    // Has the list written soon, on the history's own thread: a change that
    // releases nobody waiting for the count (a job added, paused, resumed,
    // removed) never waits for the disk on the caller's thread, which is
    // often the interface's. Requests made before a write began are served by it.
    void persistHistoryLater();
    void writeHistory();
    void announce();
    void launchWorker(const JobPointer& job);
    void runWorker(const JobPointer& job);
    std::optional<std::string> runBody(const JobPointer& job, const MigrationJob::Operation& operation);
    void finish(const JobPointer& job, const std::optional<std::string>& text, std::exception_ptr failure);
    void recordFailure(const JobPointer& job, const Error& error);
    void restoreHistory();
    std::vector<MigrationTaskHistoryStore::Entry> entries(bool leaveOutCompleted) const;

    const MigrationTaskHistoryStore historyStore_;
    AppOperationState& operationState_;
    const MakeOperationLock makeOperationLock_;
    MigrationNotificationService* const notificationService_;
    UserDefaults* const defaults_;

    mutable std::mutex mutex_;
    std::vector<JobPointer> jobs_;
    std::optional<std::string> detailID_;
    bool showsList_ = false;
    uint64_t detailRequests_ = 0;
    std::optional<std::string> recoveryJobID_;
    bool shuttingDown_ = false;
    int runningWorkers_ = 0;
    std::condition_variable workersEnded_;
    uint64_t nextObserver_ = 1;
    std::map<uint64_t, std::function<void()>> observers_;
    // Saves are serialised so the file always holds the latest list.
    std::mutex historyMutex_;
    // Set by the save at quit (guarded by historyMutex_): a worker that ends
    // after it writes the list as the quit did, never with completed jobs the
    // user chose to clear.
    std::optional<bool> exitLeavesOutCompleted_;
    std::atomic<bool> historyWriteQueued_{false};
    // Last, so that it ends (writing what is queued) before what it reads goes.
    std::unique_ptr<SerialQueue> historyWriter_;
};

}  // namespace moorwick
