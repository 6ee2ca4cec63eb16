#include "core/jobs/MigrationTaskControl.hpp"

#include "core/jobs/CancellationError.hpp"
#include "platform/system/MainThread.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/jobs/TaskContext.hpp"

#include <chrono>
#include <cmath>

namespace moorwick {

namespace {

constexpr auto taskCancellationPoll = std::chrono::milliseconds(100);

}  // namespace

MigrationTaskControl::MigrationTaskControl(std::optional<AppMigrationStartBlock> expectedAppStart, double (*uptime)())
    : expectedAppStart_(std::move(expectedAppStart)), uptime_(uptime ? uptime : &systemUptime) {}

double MigrationTaskControl::now() const { return uptime_(); }

void MigrationTaskControl::closePauseInterval(double t) {
    if (!pausedSinceUptime_) return;
    double d = t - *pausedSinceUptime_;
    if (std::isnan(d) || d < 0) d = 0;
    accumulatedPausedDuration_ += d;
    pausedSinceUptime_.reset();
}

void MigrationTaskControl::openPauseInterval(double t) {
    if (!pausedSinceUptime_) pausedSinceUptime_ = t;
}

void MigrationTaskControl::noteAsked() {
    asked_.store(state_.pauseRequested || state_.cancelled, std::memory_order_release);
}

void MigrationTaskControl::requestPause() {
    std::lock_guard lock(mutex_);
    if (!state_.cancelled) state_.pauseRequested = true;
    noteAsked();
}

void MigrationTaskControl::resume(double at) {
    std::lock_guard lock(mutex_);
    state_.pauseRequested = false;
    noteAsked();
    closePauseInterval(at);
    state_.paused = false;
    condition_.notify_all();
}

void MigrationTaskControl::cancel(double at) {
    std::lock_guard lock(mutex_);
    state_.cancelled = true;
    state_.pauseRequested = false;
    noteAsked();
    closePauseInterval(at);
    state_.paused = false;
    condition_.notify_all();
}

void MigrationTaskControl::setCriticalSection(bool on) {
    std::lock_guard lock(mutex_);
    state_.criticalSection = on;
    if (on) {
        closePauseInterval(now());
        state_.paused = false;
        condition_.notify_all();
    }
}

void MigrationTaskControl::clearCriticalSection() {
    std::lock_guard lock(mutex_);
    state_.criticalSection = false;
}

void MigrationTaskControl::checkpoint() {
    // Neither a pause nor a cancellation asked: a pause interval opens only
    // while a pause is asked and closes when it no longer is, so the locked
    // path below would find nothing open, nothing to wait for and nothing to
    // throw but the task's own cancellation. One asked meanwhile is met at
    // the next checkpoint, as one asked just after this one would be.
    if (!asked_.load(std::memory_order_acquire)) {
        if (TaskContext::isTaskCancelled()) throw CancellationError();
        return;
    }
    std::unique_lock lock(mutex_);
    while (state_.pauseRequested && !state_.cancelled && !state_.criticalSection) {
        // The interface thread is never held.
        if (isMainThread()) break;
        // The cancellation of the task itself (its worker stopped apart from
        // this control) has no way to wake the wait: it is looked at between
        // short waits, so a paused job still ends when its task is cancelled.
        if (TaskContext::isTaskCancelled()) break;
        openPauseInterval(now());
        state_.paused = true;
        condition_.wait_for(lock, taskCancellationPoll);
    }
    closePauseInterval(now());
    state_.paused = false;
    if (state_.cancelled) throw CancellationError();
    if (TaskContext::isTaskCancelled()) throw CancellationError();
}

bool MigrationTaskControl::shouldWaitForPause() {
    std::lock_guard lock(mutex_);
    bool wait = state_.pauseRequested && !state_.cancelled && !state_.criticalSection;
    if (wait) openPauseInterval(now());
    else closePauseInterval(now());
    state_.paused = wait;
    return wait;
}

MigrationTaskControl::State MigrationTaskControl::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

double MigrationTaskControl::accumulatedPausedDuration() const {
    std::lock_guard lock(mutex_);
    return accumulatedPausedDuration_;
}

std::optional<double> MigrationTaskControl::pausedSinceUptime() const {
    std::lock_guard lock(mutex_);
    return pausedSinceUptime_;
}

double MigrationTaskControl::pausedDuration(double t) const {
    std::lock_guard lock(mutex_);
    double total = accumulatedPausedDuration_;
    if (pausedSinceUptime_) total += std::max(t - *pausedSinceUptime_, 0.0);
    return total;
}

}  // namespace moorwick
