#pragma once
// The pause and cancel state of one job, shared by the task center (which
// changes it from user actions) and the job's workers (which are held or fail
// at checkpoints). It also accounts the time the job spent paused.
#include "core/jobs/AppMigrationStartBlock.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace moorwick {

class MigrationTaskControl {
public:
    struct State {
        bool pauseRequested = false;
        bool paused = false;
        bool cancelled = false;
        bool criticalSection = false;
        bool operator==(const State&) const = default;
    };

    explicit MigrationTaskControl(std::optional<AppMigrationStartBlock> expectedAppStart = std::nullopt,
                                  double (*uptime)() = nullptr);

    const std::optional<AppMigrationStartBlock>& expectedAppStart() const { return expectedAppStart_; }

    void requestPause();
    void resume(double at);
    void cancel(double at);
    void setCriticalSection(bool on);
    // Leaves the critical section without waking anyone (stage changes and job ends).
    void clearCriticalSection();
    // Holds the calling worker while the job is paused (never the interface
    // thread, nor inside a critical section); throws CancellationError once
    // the job or the calling task is cancelled, paused or not.
    void checkpoint();
    // Whether a worker arriving at a checkpoint now would be held; marks the job paused when so.
    bool shouldWaitForPause();

    // Consistent reads for the task center and its views.
    State state() const;
    double accumulatedPausedDuration() const;
    std::optional<double> pausedSinceUptime() const;
    // Paused time up to uptime `t`.
    double pausedDuration(double t) const;

private:
    double now() const;
    void closePauseInterval(double t);
    void openPauseInterval(double t);
    // After a change of the state, under the mutex.
    void noteAsked();

    const std::optional<AppMigrationStartBlock> expectedAppStart_;
    double (*uptime_)();
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    State state_;
    // Whether a pause or a cancellation is asked (set with state_, under the
    // mutex): a checkpoint that finds neither has nothing to hold or end, and
    // no pause interval can be open, so it reads this without the lock.
    std::atomic<bool> asked_{false};
    double accumulatedPausedDuration_ = 0;
    std::optional<double> pausedSinceUptime_;
};

}  // namespace moorwick
