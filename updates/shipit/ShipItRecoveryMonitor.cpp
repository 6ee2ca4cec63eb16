/*
 * Runs a background thread that scans for update candidates and takes each over, or rolls it back,
 * through a ShipItUpdateRecovery. File, volume, wake, termination and records events do no work
 * themselves: they call requestCheck, which sets the deadline that loop sleeps on. runCycle then
 * scans and calls recover, and endCycle decides whether and when another check follows. Takeovers
 * and rollbacks both pass through frame, which occupies the shared AppOperationState for their
 * duration, and report through display. mutex_ guards the shared state and changed_ signals
 * deadlines and the end of a cycle; display locks mutex_ itself, so call it without holding the
 * lock.
 */
#include "platform/portable/TextKey.hpp"
#include "updates/shipit/ShipItRecoveryMonitor.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/processes/ThreadPriority.hpp"
#include "platform/workspace/ApplicationEvents.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"

namespace moorwick {

namespace {

using Clock = std::chrono::steady_clock;
using RollbackError = ShipItUpdateRecovery::RollbackError;

// Shown when recovery reports that it must wait, when an automatic rollback meets a busy error,
// and when frame refuses to begin.
constexpr const char* waitingText = textKey("等待更新器或其他操作结束。");
// Shared by automatic and requested rollbacks; localizedFormat puts the error's description in
// place of %@.
constexpr const char* rollbackIncompleteText = textKey("回退未完成：%@\n必要副本已保留，可重试回退。");

// The cast is needed because the clock counts whole ticks and a fractional duration does not
// convert implicitly: seconds(0.25) gives 250 ms, and anything finer than a tick is cut off.
Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The error a person is shown: the program's own, or the text of another failure.
Error asError(std::exception_ptr failure) {
    // An exception_ptr can only be examined by rethrowing it. It must hold an exception, since
    // rethrowing a null one is undefined; the same goes for the two helpers below.
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        // This clause stands before the general one so that the program's own error is returned as
        // it is and not rewrapped with code 1.
        return e;
    } catch (const std::exception& e) {
        return Error("Moorwick.ShipItRecoveryMonitor", 1, e.what());
    }
}

bool isCancellation(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return CancellationError::matches(e);
    }
}

// Copies the exception into the caller's holder, because the caught reference need not outlive its
// handler; the returned pointer points into that holder. For another std::exception the result is
// null and the holder stays empty, so callers may test either one.
template <typename E>
const E* failureAs(std::exception_ptr failure, std::optional<E>& holder) {
    try {
        std::rethrow_exception(failure);
    } catch (const E& e) {
        holder.emplace(e);
        return &*holder;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

ShipItRecoveryMonitor& ShipItRecoveryMonitor::shared() {
    // Created on first use and never deleted, so the destructor, which stops and joins threads,
    // does not run during process exit.
    static auto* monitor = new ShipItRecoveryMonitor(Options{});
    return *monitor;
}

// Members are initialised in the order of their declaration, so recovery_ has to be declared
// before options_: it copies options.recovery before options is moved from.
ShipItRecoveryMonitor::ShipItRecoveryMonitor(Options options)
    : recovery_(options.recovery), options_(std::move(options)),
      operationState_(options_.operationState ? *options_.operationState : AppOperationState::shared()) {
    // Without a supplied recovery the standard configuration is used, along with a default store
    // if none is given. A supplied recovery gets only the store named in the options, so it never
    // writes to the default one by accident.
    if (!recovery_) {
        recovery_ = std::make_shared<ShipItUpdateRecovery>(ShipItUpdateRecovery::Configuration::standard());
        observedStore_ = options_.observedStore ? options_.observedStore : std::optional(ShipItObservedTaskStore());
    } else {
        observedStore_ = options_.observedStore;
    }
    // An empty option selects the shared centre, while an option holding a null pointer turns task
    // entries off, as display tests the pointer before using it.
    taskCenter_ = options_.taskCenter ? *options_.taskCenter : &MigrationTaskCenter::shared();
    if (!options_.startEvents)
        options_.startEvents = [](ShipItUpdateEventMonitor& events, const std::set<std::string>& identifiers) {
            return events.start(identifiers);
        };
    startupRetryDelay_ = options_.startupRetryDelay;
}

// stop(false) leaves unfinished candidates shown as needing attention. Clearing the flag
// afterwards makes callbacks that still hold the weak pointer return without touching the monitor.
ShipItRecoveryMonitor::~ShipItRecoveryMonitor() {
    if (isStarted()) stop(false);
    *alive_ = false;
    std::vector<std::thread> rollbacks;
    {
        std::lock_guard lock(mutex_);
        // The threads are swapped out under the lock but joined without it, because rollback takes
        // mutex_ and could otherwise never finish.
        rollbacks.swap(rollbacks_);
    }
    for (auto& t : rollbacks) t.join();
}

void ShipItRecoveryMonitor::log(const LogText& message, const LogDetails& details, LogLevel level) const {
    if (options_.logContext) options_.logContext(message.rendered(), details, level);
    else AppLogger::shared().logContext(message, details, level);
}

bool ShipItRecoveryMonitor::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool ShipItRecoveryMonitor::isListenerReady() const {
    std::lock_guard lock(mutex_);
    return listenerReady_;
}

// Returns a copy, so the caller can walk the keys while the cycle goes on changing unfinished_.
std::set<std::string> ShipItRecoveryMonitor::unfinishedKeys() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> keys;
    for (const auto& [key, candidate] : unfinished_) keys.insert(key);
    return keys;
}

std::optional<std::string> ShipItRecoveryMonitor::failure(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(key);
    return it == failures_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<DataPathIdentity> ShipItRecoveryMonitor::rejectedPackage(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = rejectedPackages_.find(key);
    return it == rejectedPackages_.end() ? std::nullopt : std::optional(it->second);
}

// A key is suppressed once the user has asked for a rollback, either through rollback or by a
// pending one found in runCycle. The cycle then no longer takes that candidate over.
bool ShipItRecoveryMonitor::isSuppressed(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return suppressed_.count(key) > 0;
}

// --- Start and stop ----------------------------------------------------------------

void ShipItRecoveryMonitor::start() {
    // Callbacks hold only this weak pointer and check the flag before using the monitor, so a
    // registration does not keep anything of it alive.
    std::weak_ptr<bool> alive = alive_;
    auto request = [this, alive] {
        if (auto living = alive.lock(); living && *living) requestCheck();
    };
    // Only constructed here, with the records file as an extra path to watch; listening begins in
    // updateListener, once the cycle knows the identifiers. If the monitor has already started,
    // this object is simply dropped.
    auto events = std::make_shared<ShipItUpdateEventMonitor>(recovery_->caches(), options_.eventLatency,
                                                             std::vector<std::string>{recovery_->records().filePath()},
                                                             request);
    {
        std::lock_guard lock(mutex_);
        // A second start ends here, before it could register the observers or create the thread
        // twice.
        if (started_) return;
        started_ = true;
        listenerReady_ = false;
        startupRetryDelay_ = options_.startupRetryDelay;
        quitting_ = false;
        events_ = events;
        // The present revision is the baseline, so only changes made after this point ask for a
        // check.
        lastRecordsRevision_ = operationState_.recordsRevision();
    }
    // The records revision rises when an operation changed shared records;
    // the monitor's own runs raise it while it is recovering and are ignored.
    operationObserver_ = operationState_.addObserver([this, alive] {
        auto living = alive.lock();
        if (!living || !*living) return;
        const uint64_t revision = operationState_.recordsRevision();
        bool check = false;
        {
            std::lock_guard lock(mutex_);
            if (revision == lastRecordsRevision_) return;
            // Stored even while recovering, so that the monitor's own change does not look new
            // later. If a run raises the revision to 7, 7 is remembered without a check, and a
            // later notification still at 7 returns above.
            lastRecordsRevision_ = revision;
            check = !recovering_;
        }
        if (check) requestCheck();
    });
    NotificationCenter& volumes = options_.volumeCenter ? *options_.volumeCenter : workspace::notificationCenter();
    NotificationCenter& applications =
        options_.applicationCenter ? *options_.applicationCenter : workspace::applicationNotificationCenter();
    std::vector<std::pair<NotificationCenter*, uint64_t>> observers;
    for (const char* name : {workspace::notification::didWake, workspace::notification::didMount,
                             workspace::notification::didUnmount})
        observers.emplace_back(&volumes, volumes.addObserver(name, [request](const std::string&) { request(); }));
    observers.emplace_back(
        &applications, applications.addObserver(workspace::notification::didTerminateApplication,
                                                [this, alive](const std::string&, const std::string& identifier) {
                                                    auto living = alive.lock();
                                                    if (!living || !*living) return;
                                                    bool watched;
                                                    {
                                                        std::lock_guard lock(mutex_);
                                                        // identifiers_ is refreshed by each cycle, so the
                                                        // end of an application outside the monitored set
                                                        // causes no check.
                                                        watched = identifiers_.count(identifier) > 0;
                                                    }
                                                    if (watched) requestCheck();
                                                }));
    {
        std::lock_guard lock(mutex_);
        observers_ = std::move(observers);
        thread_ = std::thread([this] { loop(); });
    }
    // The first check skips the debounce. Until a deadline is set, the new thread just waits on
    // changed_.
    requestCheck(0);
}

// Refuses new requests, ends the running cycle, then takes down observers, listener and thread
// before reporting what is left. It must not be called on the loop's own thread, which it waits
// for and joins.
void ShipItRecoveryMonitor::stop(bool disabledByUser) {
    std::vector<std::pair<NotificationCenter*, uint64_t>> observers;
    std::shared_ptr<ShipItUpdateEventMonitor> events;
    std::thread thread;
    {
        std::unique_lock lock(mutex_);
        if (!started_ && !thread_.joinable()) return;
        // Cleared first, so that from here on requestCheck does nothing and neither late events
        // nor endCycle can set a new deadline.
        started_ = false;
        observers.swap(observers_);
        events = std::move(events_);
        scheduled_.reset();
        if (cycleRunning_) cancelCycleLocked();
        // The wait releases mutex_, which endCycle needs in order to clear cycleRunning_ and
        // signal.
        changed_.wait(lock, [&] { return !cycleRunning_; });
        quitting_ = true;
        changed_.notify_all();
        // Moved out so that the join happens without the lock; loop has to reacquire mutex_ before
        // it can see quitting_ and return.
        thread = std::move(thread_);
    }
    for (const auto& [center, token] : observers) center->removeObserver(token);
    // Zero stands for no registered observer.
    if (operationObserver_) operationState_.removeObserver(operationObserver_);
    operationObserver_ = 0;
    if (events) events->stop();
    if (thread.joinable()) thread.join();

    std::map<std::string, Candidate> unfinished;
    std::map<std::string, std::string> failures;
    {
        std::lock_guard lock(mutex_);
        // Forgets what was last logged, so a new start reports the monitored count and the skips
        // afresh. Failures, rejected packages and suppressed keys are kept.
        needsCheck_ = false;
        lastMonitoredCount_.reset();
        reportedSkips_.clear();
        // Copied because display erases entries from unfinished_ while the loop below is running.
        unfinished = unfinished_;
        failures = failures_;
    }
    for (const auto& [key, candidate] : unfinished) {
        auto failure = failures.find(key);
        // Only a candidate without a recorded failure is shown as cancelled when the user switches
        // the monitor off. With a failure, or on any other stop, it needs attention and offers the
        // rollback.
        if (disabledByUser && failure == failures.end()) {
            display(candidate, Status::cancelled,
                    localizedFormat("更新守护已关闭。「%@」仍待恢复，重新开启守护后将继续检查。", {candidate.record.name}),
                    std::nullopt, false);
        } else {
            display(candidate, Status::attention,
                    failure != failures.end() ? failure->second : localized("上次运行时更新接手未结束，等待检查更新现场。"),
                    std::nullopt, true);
        }
    }
}

// --- Scheduling --------------------------------------------------------------------

void ShipItRecoveryMonitor::scheduleLocked(double delay) {
    scheduled_ = Clock::now() + seconds(delay);
    changed_.notify_all();
}

// Debounces by replacing the deadline: with a debounce of 2 s, requests at 0 s and 1 s lead to one
// check at 3 s. Without a delay argument the debounce applies.
void ShipItRecoveryMonitor::requestCheck(std::optional<double> delay) {
    double requested = 0;
    {
        std::lock_guard lock(mutex_);
        if (!started_) return;
        scheduled_.reset();  // a newer request replaces an older one
        if (cycleRunning_) {
            // A running cycle may already have passed the place that changed. The flag makes
            // endCycle schedule another check after the debounce; the delay asked for here is
            // dropped.
            needsCheck_ = true;
            return;
        }
        requested = delay ? *delay : options_.debounce;
        scheduleLocked(requested);
    }
    // Called after the lock is released, so the callback may query the monitor.
    if (options_.didSchedule) options_.didSchedule(requested);
}

// The caller holds mutex_. The token exists only from the start of a cycle until endCycle, hence
// the test.
void ShipItRecoveryMonitor::cancelCycleLocked() {
    if (cycleCancellation_) cycleCancellation_->cancel();
}

void ShipItRecoveryMonitor::loop() {
    thread_priority::runCurrentThreadAtUtility();
    std::unique_lock lock(mutex_);
    while (!quitting_) {
        if (!scheduled_) {
            // No predicate is needed: after any wakeup, spurious ones included, the loop tests
            // quitting_ and the deadline from the top.
            changed_.wait(lock);
            continue;
        }
        if (Clock::now() < *scheduled_) {
            changed_.wait_until(lock, *scheduled_);
            continue;
        }
        // The deadline is used up before the cycle begins, so a request arriving meanwhile is
        // recorded through needsCheck_ and not lost.
        scheduled_.reset();
        if (!started_ || cycleRunning_) continue;
        cycleRunning_ = true;
        // Each cycle gets its own token, so cancelling one does not affect the next. The scope
        // below makes it the thread's current context, where runCycle and frame look for it.
        cycleCancellation_ = TaskCancellation::make();
        TaskContext context;
        context.cancellation = cycleCancellation_;
        // runCycle and endCycle lock mutex_ themselves, and events must be able to reach
        // requestCheck during a long takeover.
        lock.unlock();
        bool unsettled;
        {
            TaskContextScope scope(context);
            unsettled = runCycle();
        }
        endCycle(unsettled);
        lock.lock();
    }
}

void ShipItRecoveryMonitor::endCycle(bool unsettled) {
    {
        std::lock_guard lock(mutex_);
        // Cleared and signalled before the callback and the rescheduling, which releases a stop or
        // rollback waiting for this cycle.
        cycleRunning_ = false;
        cycleCancellation_.reset();
        changed_.notify_all();
    }
    if (options_.didCheck) options_.didCheck();
    std::optional<double> next;
    {
        std::lock_guard lock(mutex_);
        // A request made during the cycle comes first, then a listener that is not ready, then
        // unsettled work. If none applies, no deadline is set and the next check comes from an
        // event.
        if (needsCheck_) {
            needsCheck_ = false;
            next = options_.debounce;
        } else if (!listenerReady_ && started_) {
            // Retries back off by doubling up to the cap: a start of 1 s and a cap of 8 s give 1,
            // 2, 4, 8, 8. Unsettled work limits the wait to the interval, so with an interval of 3
            // s the third wait is 3 s, not 4 s.
            next = unsettled ? std::min(startupRetryDelay_, options_.interval) : startupRetryDelay_;
            startupRetryDelay_ = std::min(startupRetryDelay_ * 2, options_.startupRetryCap);
        } else if (unsettled) {
            next = options_.interval;
        }
    }
    if (next) requestCheck(*next);
}

// --- The check cycle -----------------------------------------------------------------

bool ShipItRecoveryMonitor::runCycle() {
    // True means that something is left which a timed retry should pick up, not that the cycle
    // failed.
    bool unsettled = false;
    try {
        const auto identifiers = recovery_->monitoredBundleIdentifiers();
        TaskContext::checkCancellation();
        bool countChanged = false;
        {
            std::lock_guard lock(mutex_);
            identifiers_ = identifiers;
            // An empty optional differs from every number, so the first cycle after a start logs
            // the count even when it is zero.
            if (lastMonitoredCount_ != identifiers.size()) {
                lastMonitoredCount_ = identifiers.size();
                countChanged = true;
            }
        }
        if (countChanged)
            log("更新守护监听名单已更新", {{"monitored_count", std::to_string(identifiers.size())}}, LogLevel::trace);
        // Listening starts before the scan, so that a change made while scanning raises an event
        // and leads to another check.
        updateListener(identifiers);
        const auto scan = recovery_->scanCandidates();
        recordSkips(scan.skips);
        const auto pending = recovery_->pendingRollbacks();
        {
            std::lock_guard lock(mutex_);
            std::set<std::string> keys;
            for (const auto& c : scan.candidates) keys.insert(c.key());
            // A rejection is forgotten once its candidate is no longer found by the scan. erase
            // returns the following iterator, so the walk stays valid.
            for (auto it = rejectedPackages_.begin(); it != rejectedPackages_.end();)
                it = keys.count(it->first) ? std::next(it) : rejectedPackages_.erase(it);
        }
        for (const auto& p : pending) {
            if (TaskContext::isTaskCancelled()) break;
            if (p.automatic) {
                // Pending rollbacks are handled before takeovers; one that does not settle makes
                // the cycle come back after the interval.
                if (!recover(p.candidate, true)) unsettled = true;
                continue;
            }
            // A rollback the user asked for waits for the user.
            {
                std::lock_guard lock(mutex_);
                // Suppressed before the loop below, which would otherwise take over the candidate
                // the user wants rolled back.
                suppressed_.insert(p.candidate.key());
            }
            display(p.candidate, Status::attention, localized("回退尚未完成，可重试回退更新。"), std::nullopt, true);
        }
        for (const auto& c : scan.candidates) {
            const std::string key = c.key();
            {
                std::lock_guard lock(mutex_);
                if (suppressed_.count(key)) continue;
            }
            if (TaskContext::isTaskCancelled()) break;
            {
                std::lock_guard lock(mutex_);
                // Tells rollback which takeover is in progress, so that it cancels the cycle only
                // when the cycle is working on the same candidate.
                activeCandidateKey_ = key;
            }
            const bool settled = recover(c, false);
            {
                std::lock_guard lock(mutex_);
                activeCandidateKey_.reset();
            }
            if (!settled) unsettled = true;
            if (operationState_.isBusy()) break;  // the others wait for the next check
        }
    } catch (const std::exception& e) {
        // Cancellation is how stop and rollback end a cycle, so it is not logged as an error.
        if (!CancellationError::matches(e)) {
            const auto* error = dynamic_cast<const Error*>(&e);
            AppLogger::shared().logContext("检查 ShipIt 更新恢复失败",
                                           error ? AppLogger::errorDetails(*error, "error")
                                                 : LogDetails{{"error_description", std::string(e.what())}},
                                           LogLevel::error);
        }
        unsettled = false;
    }
    return unsettled;
}

void ShipItRecoveryMonitor::updateListener(const std::set<std::string>& identifiers) {
    std::shared_ptr<ShipItUpdateEventMonitor> events;
    {
        std::lock_guard lock(mutex_);
        // The shared pointer is copied so that the listener lives through the call below even if
        // stop takes events_ away meanwhile.
        events = events_;
    }
    // Called in each cycle with the current identifiers. Before the first success, a failure
    // leaves listenerReady_ false, which makes endCycle retry with the growing delay.
    if (!events || !options_.startEvents(*events, identifiers)) {
        AppLogger::shared().log("ShipIt 文件事件监听启动失败，将自动重试", LogLevel::warn);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (listenerReady_) return;
    }
    try {
        // Runs before the ready flag is set: if it throws an Error, the flag stays false and the
        // next cycle calls it again. After a success it is not called again until the next start.
        if (options_.didStartListening) options_.didStartListening();
        std::lock_guard lock(mutex_);
        listenerReady_ = true;
    } catch (const Error& e) {
        AppLogger::shared().logContext("无法记录更新守护就绪状态，将自动重试", AppLogger::errorDetails(e, "error"), LogLevel::error);
    }
}

void ShipItRecoveryMonitor::recordSkips(const std::vector<ShipItUpdateRecovery::SkipObservation>& skips) {
    std::map<std::string, ShipItUpdateRecovery::SkipObservation> latest;
    // With several observations for one bundle identifier the last one wins.
    for (const auto& s : skips) latest.insert_or_assign(s.bundleIdentifier, s);
    std::vector<ShipItUpdateRecovery::SkipObservation> fresh;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [identifier, observation] : latest) {
            auto known = reportedSkips_.find(identifier);
            if (known == reportedSkips_.end() || !(known->second == observation)) fresh.push_back(observation);
        }
        // Replaced as a whole, so an identifier that disappears and returns is logged again, while
        // the same observation in successive scans is logged once.
        reportedSkips_ = latest;
    }
    for (const auto& s : fresh)
        log("跳过 ShipIt 更新候选",
            {{"bundle_id", s.bundleIdentifier}, {"reason", std::string(ShipItUpdateRecovery::SkipObservation::rawValue(s.reason))}},
            LogLevel::trace);
}

// --- Runs ------------------------------------------------------------------------

bool ShipItRecoveryMonitor::frame(
    const std::function<Outcome()>& work,
    const std::function<void(const std::optional<Outcome>&, std::exception_ptr, bool cancelled)>& handle) {
    // On false neither work nor handle has run, and the caller must show the waiting state itself.
    if (operationState_.isBusy() || operationState_.hasPendingTermination()) return false;
    auto id = operationState_.beginOperation();
    // Another operation may have begun since the test above, so the refusal is handled here as
    // well.
    if (!id) return false;
    {
        std::lock_guard lock(mutex_);
        recovering_ = true;
    }
    std::optional<Outcome> outcome;
    std::exception_ptr failure;
    // The work runs as a child of the calling task: cancelling the caller
    // (the cycle, or quitting while busy) cancels the work too.
    auto task = operationState_.startTask(*id, [&] {
        thread_priority::runCurrentThreadAtUtility();
        try {
            outcome = work();
        } catch (...) {
            failure = std::current_exception();  // handed to `handle` below
        }
    });
    // outcome and failure are written by the task and may only be read after this wait.
    if (task) task->wait();
    else failure = std::make_exception_ptr(CancellationError());  // the operation was taken from it at once
    const bool cancelled = TaskContext::isTaskCancelled() || (failure && isCancellation(failure));
    // Called while the operation is still held, so the result is displayed and recorded before
    // another operation can begin.
    handle(outcome, failure, cancelled);
    operationState_.finish(*id, true);
    {
        // Cleared only after finish, so that a records revision raised while finishing still
        // counts as the monitor's own.
        std::lock_guard lock(mutex_);
        recovering_ = false;
    }
    return true;
}

// The candidate is captured by value, so the returned function does not depend on the caller's
// reference. Steps are shown without a rollback button.
ShipItUpdateRecovery::Report ShipItRecoveryMonitor::reporter(const Candidate& candidate) {
    std::weak_ptr<bool> alive = alive_;
    return [this, alive, candidate](ShipItUpdateRecovery::Step step) {
        if (auto living = alive.lock(); living && *living)
            display(candidate, Status::running, ShipItUpdateRecovery::message(step), std::nullopt, false);
    };
}

// Performs a takeover, or an automatic rollback, and returns true when the cycle need not retry it
// by itself. settled starts as false, so each path that leaves it alone asks for a check after the
// interval.
bool ShipItRecoveryMonitor::recover(const Candidate& candidate, bool automaticRollback) {
    const std::string key = candidate.key();
    bool settled = false;
    auto work = [&]() -> Outcome {
        if (automaticRollback)
            return Outcome{Outcome::Kind::rolledBack, recovery_->rollback(candidate, true, reporter(candidate))};
        // The identity stored after an earlier RejectedUpdate is handed back, so recovery knows
        // which package was already turned down.
        std::optional<DataPathIdentity> rejected = rejectedPackage(key);
        return Outcome{recovery_->recover(candidate, rejected, reporter(candidate)) ? Outcome::Kind::updated
                                                                                      : Outcome::Kind::waiting,
                       {}};
    };
    auto handle = [&](const std::optional<Outcome>& outcome, std::exception_ptr failure, bool cancelled) {
        // An outcome is handled before cancellation is considered: an update that completed is
        // reported as completed even if the cycle was cancelled at the end.
        if (outcome) {
            switch (outcome->kind) {
                case Outcome::Kind::updated:
                    display(candidate, Status::completed, localized("Moorwick 已成功接手并完成更新。"), Result::recovered,
                            false);
                    settled = true;
                    return;
                case Outcome::Kind::rolledBack:
                    display(candidate, Status::completed,
                            localizedFormat("新版签名校验失败，已自动回退至 %@。", {outcome->version}), Result::rolledBack,
                            false);
                    settled = true;
                    return;
                case Outcome::Kind::waiting:
                    // A cancelled wait shows nothing, since stop or rollback, which cancelled it,
                    // displays its own state.
                    if (!cancelled) display(candidate, Status::queued, localized(waitingText), std::nullopt, false);
                    return;
            }
        }
        std::optional<ShipItUpdateRecovery::RejectedUpdate> rejected;
        std::optional<ShipItUpdateRecovery::RefusedTakeover> refused;
        std::optional<RollbackError> rollbackError;
        if (failureAs(failure, refused)) {
            // Said once: the scan passes over a refused takeover from now on.
            display(candidate, Status::attention, localizedDescription(*refused), std::nullopt, false);
            settled = true;
            return;
        }
        if (failureAs(failure, rejected)) {
            display(candidate, Status::queued,
                    localizedDescription(*rejected) + " " + localized("正在检查更新副本。"), std::nullopt, false);
            // Locked only after display, which takes mutex_ too. The stored identity is used by
            // the next attempt, which follows because settled stays false.
            std::lock_guard lock(mutex_);
            rejectedPackages_.insert_or_assign(key, rejected->identity());
            return;
        }
        const Error error = asError(failure);
        failureAs(failure, rollbackError);
        if (rollbackError && rollbackError->errorCase() == RollbackError::Case::oldApplicationMissing) {
            display(candidate, Status::attention, localizedDescription(error), std::nullopt, true);
            // No timed retry follows, but the entry keeps its rollback button.
            settled = true;
            return;
        }
        if (rollbackError && rollbackError->errorCase() == RollbackError::Case::newDownload) {
            std::lock_guard lock(mutex_);
            // The stored rejection belongs to an earlier package, so the next attempt starts
            // without it. Nothing is displayed and the candidate stays unsettled.
            rejectedPackages_.erase(key);
            return;
        }
        // Comes after the specific errors and before the general messages, so an interrupted run
        // is not presented as a failed one.
        if (cancelled || isCancellation(failure)) return;
        if (automaticRollback) {
            if (rollbackError && rollbackError->errorCase() == RollbackError::Case::busy) {
                display(candidate, Status::queued, localized(waitingText), std::nullopt, false);
                return;
            }
            display(candidate, Status::attention, localizedFormat(rollbackIncompleteText, {localizedDescription(error)}),
                    std::nullopt, true);
            // A changed place is not retried by the cycle; other failures are.
            settled = rollbackError && rollbackError->errorCase() == RollbackError::Case::changed;
            return;
        }
        const std::string message =
            localizedFormat("接手失败：%@\n将自动重试，也可以回退更新。", {localizedDescription(error)});
        display(candidate, Status::attention, message, std::nullopt, true);
        AppLogger::shared().logContext("自动接手 ShipIt 更新失败，更新副本已保留", AppLogger::errorDetails(error, "error"),
                                       LogLevel::error);
        std::lock_guard lock(mutex_);
        // Keeps the message for later: display appends it to the queued and running texts of the
        // next attempts, and stop shows it for a candidate left unfinished.
        failures_[key] = message;
    };
    if (!frame(work, handle)) {
        display(candidate, Status::queued, localized(waitingText), std::nullopt, false);
        return false;
    }
    return settled;
}

// Runs a rollback the user asked for, on the calling thread and until it ends. It must not run on
// the loop's thread, because it may wait for the current cycle.
void ShipItRecoveryMonitor::rollback(const Candidate& candidate) {
    const std::string key = candidate.key();
    try {
        // The request is registered before anything else changes; if that fails with an Error, the
        // candidate is not suppressed and a running takeover continues.
        recovery_->requestRollback(candidate);
    } catch (const Error& e) {
        display(candidate, Status::attention, localizedDescription(e), std::nullopt, true);
        return;
    }
    {
        std::unique_lock lock(mutex_);
        // Suppressed before the cancellation, so that the next cycle does not take the candidate
        // over again. The old failure is dropped so that it is not appended to the rollback's
        // progress texts.
        suppressed_.insert(key);
        failures_.erase(key);
        // The cycle taking this very candidate over is cancelled and waited for.
        if (activeCandidateKey_ == key && cycleRunning_) {
            cancelCycleLocked();
            // The takeover holds the shared operation until it has finished, so without this wait
            // frame would find it busy and refuse the rollback.
            changed_.wait(lock, [&] { return !cycleRunning_; });
        }
    }
    auto work = [&]() -> Outcome {
        return Outcome{Outcome::Kind::rolledBack, recovery_->rollback(candidate, false, reporter(candidate))};
    };
    auto handle = [&](const std::optional<Outcome>& outcome, std::exception_ptr failure, bool) {
        if (outcome) {
            display(candidate, Status::completed,
                    localizedFormat("已回退至 %@，本次更新缓存和临时文件已清理。", {outcome->version}), Result::rolledBack,
                    false);
            return;
        }
        display(candidate, Status::attention,
                localizedFormat(rollbackIncompleteText, {localizedDescription(asError(failure))}), std::nullopt, true);
    };
    // The candidate stays suppressed after a refusal, and the button offers the user another try.
    if (!frame(work, handle))
        display(candidate, Status::attention, localized("更新器或其他操作仍在运行，请稍后重试回退。"), std::nullopt, true);
}

// Gives the rollback its own thread, so the caller is not held up. The thread is kept in
// rollbacks_ for the destructor to join.
void ShipItRecoveryMonitor::rollbackInBackground(const Candidate& candidate) {
    std::lock_guard lock(mutex_);
    rollbacks_.emplace_back([this, candidate] { rollback(candidate); });
}

// --- Reports -----------------------------------------------------------------------

MigrationJob::RecoveryAction ShipItRecoveryMonitor::rollbackAction(const Candidate& candidate) {
    std::weak_ptr<bool> alive = alive_;
    return [this, alive, candidate] {
        if (auto living = alive.lock(); living && *living) rollbackInBackground(candidate);
    };
}

// Updates the bookkeeping under the lock, then writes the same text to the store and the task
// centre without it.
void ShipItRecoveryMonitor::display(const Candidate& candidate, Status status, const std::string& message,
                                    std::optional<Result> result, bool offerRollback) {
    const std::string key = candidate.key();
    std::string composed = message;
    {
        std::lock_guard lock(mutex_);
        const bool working = status == Status::queued || status == Status::running;
        // Only queued and running candidates count as unfinished; completed, cancelled and
        // attention remove the entry, so stop does not report them again.
        if (working) unfinished_.insert_or_assign(key, candidate);
        else unfinished_.erase(key);
        if (working) {
            auto failure = failures_.find(key);
            // A retry still shows why the last attempt failed: the new status text, a line break,
            // then the stored message.
            if (failure != failures_.end()) composed += "\n" + failure->second;
        } else if (status == Status::completed) {
            // Only completion clears the failure here; under the attention status it is kept for
            // the next attempt.
            failures_.erase(key);
        }
    }
    if (observedStore_) observedStore_->write(candidate, status, composed, result, offerRollback);
    if (taskCenter_) {
        const DisplayText title = DisplayText::translated("应用更新恢复") + DisplayText(" · " + candidate.record.name);
        MigrationResources resources({candidate.request.targetPath(), candidate.record.localPath}, {}, std::nullopt,
                                     std::set<std::string>{});
        // An empty action means that the entry offers no rollback.
        taskCenter_->updateObserved(key, title, resources, status, composed, result,
                                    offerRollback ? rollbackAction(candidate) : MigrationJob::RecoveryAction{});
    }
}

}  // namespace moorwick
