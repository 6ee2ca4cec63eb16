#pragma once
// The disk maintenance agent's retry loop: one attempt remounts every
// recorded data volume that is not mounted yet; while some may still become
// mountable (their drive is missing, or mounting failed), the loop waits
// for the next change of /Volumes or a backstop interval and tries again,
// until everything that can be mounted is, nothing is recorded, the time
// window or the number of attempts is used up, or no attempt was ever
// allowed to run. The attempt, the wait and the clock are given, so the
// loop knows nothing of volumes, locks or monitors.
#include "agents/VolumeChangeMonitor.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class ContainerRemountLoop {
public:
    using RemountOutcome = ContainerVolumeMigrator::RemountOutcome;

    struct Policy {
        int64_t maximumCycles = 20;
        double window = 180;           // seconds after which no further wait begins
        double backstopInterval = 20;  // the longest single wait for a change
    };

    struct Attempt {
        enum class Kind { completed, deferred };
        Kind kind = Kind::deferred;
        std::vector<RemountOutcome> outcomes;  // of a completed pass, possibly none
        static Attempt completed(std::vector<RemountOutcome> outcomes) { return {Kind::completed, std::move(outcomes)}; }
        static Attempt deferred() { return {Kind::deferred, {}}; }
    };

    enum class StopReason { settled, noRecords, windowExpired, cycleLimit, alwaysDeferred };

    struct Result {
        std::vector<RemountOutcome> outcomes;  // of the last completed attempt
        int64_t cycles = 0;
        int64_t deferredAttempts = 0;
        StopReason stopReason = StopReason::cycleLimit;
    };

    using AttemptFunction = std::function<Attempt()>;
    using WaitFunction = std::function<std::optional<VolumeChangeMonitor::Change>(double timeout)>;
    // Seconds on a clock that only moves forward.
    using Clock = std::function<double()>;

    static Result run(const Policy& policy, const AttemptFunction& attempt, const WaitFunction& waitForChange,
                      const Clock& now = {});
    // The outcomes that may still be mountable later (failed, unavailable), in order.
    static std::vector<RemountOutcome> pendingRecords(const std::vector<RemountOutcome>& outcomes);

    // The texts of the log's details: the case names, a failure's message
    // added as a quoted string.
    static std::string name(StopReason reason);
    static std::string stateText(const RemountOutcome::State& state);
    static double steadySeconds();
};

}  // namespace moorwick
