#pragma once
// The driver of takeovers and rollbacks. A check looks up the watched
// applications, keeps the file-event stream pointed at their ShipIt folders,
// logs why records are not taken over, runs or reports pending rollbacks and
// hands every other candidate to a takeover run, one at a time; then it
// schedules the next check only while something stayed unsettled or the
// event stream is not up. Checks are started by file events, by changes of
// the shared records, by volumes coming and going, by the computer waking
// and by a watched application quitting; a burst of triggers makes one check.
//
// Every state of a candidate is reported through one function that keeps
// the monitor's bookkeeping, writes the observed task entry and, where the
// monitor has a task center, the task-center job.
//
// Only the update guardian starts a monitor. The main program's shared
// monitor is never started: it runs the rollbacks the user asks for.
//
// Threads: one thread of the monitor waits for the next check and runs the
// check cycles; each run's work runs on a task of the busy state. The state
// below lives behind one mutex that is never held while the recovery
// service, the event stream, the stores or a callback run.
#include "core/jobs/TaskContext.hpp"
#include "core/log/LogWriter.hpp"
#include "tasks/MigrationJob.hpp"
#include "updates/shipit/ShipItObservedTaskStore.hpp"
#include "updates/shipit/ShipItUpdateEventMonitor.hpp"
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace moorwick {

class AppOperationState;
class MigrationTaskCenter;
class NotificationCenter;

class ShipItRecoveryMonitor {
public:
    using Candidate = ShipItUpdateRecovery::Candidate;
    using Status = MigrationJob::Status;
    using Result = MigrationJob::ObservedResult;
    using StartEvents = std::function<bool(ShipItUpdateEventMonitor& events, const std::set<std::string>& identifiers)>;
    using LogContext = std::function<void(const std::string& message, const LogDetails& details, LogLevel level)>;

    struct Outcome {
        enum class Kind { rolledBack, waiting, updated };
        Kind kind = Kind::waiting;
        std::string version;  // of a rollback
    };

    struct Options {
        std::shared_ptr<ShipItUpdateRecovery> recovery;  // none: the standard service
        double interval = 5.0;                           // the retry of an unsettled candidate
        AppOperationState* operationState = nullptr;     // none: the shared busy state
        double debounce = 1.0;                           // the delay of a requested check
        double eventLatency = 1.0;
        NotificationCenter* volumeCenter = nullptr;       // none: the workspace's volume notifications
        NotificationCenter* applicationCenter = nullptr;  // none: the workspace's application notifications
        std::function<void()> didCheck;
        std::optional<MigrationTaskCenter*> taskCenter;  // unset: the shared one; null: none
        std::optional<ShipItObservedTaskStore> observedStore;
        StartEvents startEvents;                 // none: start the event stream with the identifiers
        std::function<void()> didStartListening;  // may throw
        LogContext logContext;                   // none: the shared log
        // The retry while the event stream is not up: first delay, doubled up to the cap.
        double startupRetryDelay = 1.0;
        double startupRetryCap = 30.0;
        // Told the delay of every check that is requested (tests follow the schedule by it).
        std::function<void(double delay)> didSchedule;
    };

    static ShipItRecoveryMonitor& shared();
    explicit ShipItRecoveryMonitor(Options options);
    ~ShipItRecoveryMonitor();
    ShipItRecoveryMonitor(const ShipItRecoveryMonitor&) = delete;
    ShipItRecoveryMonitor& operator=(const ShipItRecoveryMonitor&) = delete;

    void start();
    // Ends watching, waits for a running cycle, reports every unfinished candidate.
    void stop(bool disabledByUser);

    // The user's rollback of a candidate; its outcome is told in reports.
    void rollback(const Candidate& candidate);
    // The same on a thread of the monitor, for an action of the interface.
    void rollbackInBackground(const Candidate& candidate);

    // A takeover run (or an automatic rollback): true when the candidate is
    // settled for now, false when the cycle should try it again.
    bool recover(const Candidate& candidate, bool automaticRollback);
    ShipItUpdateRecovery::Report reporter(const Candidate& candidate);
    void display(const Candidate& candidate, Status status, const std::string& message, std::optional<Result> result,
                 bool offerRollback);
    void requestCheck(std::optional<double> delay = std::nullopt);

    ShipItUpdateRecovery& recovery() const { return *recovery_; }
    bool isStarted() const;
    bool isListenerReady() const;
    std::set<std::string> unfinishedKeys() const;
    std::optional<std::string> failure(const std::string& key) const;
    std::optional<DataPathIdentity> rejectedPackage(const std::string& key) const;
    bool isSuppressed(const std::string& key) const;

private:
    // Runs the work as the application's one operation and hands its outcome
    // (or failure) to `handle` before the operation ends; false when the
    // application is busy and nothing ran.
    bool frame(const std::function<Outcome()>& work,
               const std::function<void(const std::optional<Outcome>&, std::exception_ptr, bool cancelled)>& handle);
    void loop();
    bool runCycle();
    void endCycle(bool unsettled);
    void updateListener(const std::set<std::string>& identifiers);
    void recordSkips(const std::vector<ShipItUpdateRecovery::SkipObservation>& skips);
    void scheduleLocked(double delay);
    void cancelCycleLocked();
    void log(const LogText& message, const LogDetails& details, LogLevel level) const;
    MigrationJob::RecoveryAction rollbackAction(const Candidate& candidate);

    std::shared_ptr<ShipItUpdateRecovery> recovery_;
    Options options_;
    AppOperationState& operationState_;
    MigrationTaskCenter* taskCenter_ = nullptr;
    std::optional<ShipItObservedTaskStore> observedStore_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<ShipItUpdateEventMonitor> events_;
    std::vector<std::pair<NotificationCenter*, uint64_t>> observers_;
    uint64_t operationObserver_ = 0;
    uint64_t lastRecordsRevision_ = 0;
    bool cycleRunning_ = false;
    std::shared_ptr<TaskCancellation> cycleCancellation_;
    std::optional<std::chrono::steady_clock::time_point> scheduled_;
    bool started_ = false;
    bool listenerReady_ = false;
    double startupRetryDelay_ = 1.0;
    bool needsCheck_ = false;
    bool recovering_ = false;
    std::set<std::string> identifiers_;
    std::optional<size_t> lastMonitoredCount_;
    std::map<std::string, ShipItUpdateRecovery::SkipObservation> reportedSkips_;
    std::set<std::string> suppressed_;
    std::optional<std::string> activeCandidateKey_;
    std::map<std::string, std::string> failures_;
    std::map<std::string, DataPathIdentity> rejectedPackages_;
    std::map<std::string, Candidate> unfinished_;
    bool quitting_ = false;
    std::thread thread_;
    std::vector<std::thread> rollbacks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
