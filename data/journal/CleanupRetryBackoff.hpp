#pragma once
// The back-off of automatic cleanup retries, and the task-scoped values that
// tell a cleanup whether it runs in an automatic pass and what time it is.
// An interactive cleanup is never deferred.
#include "core/jobs/TaskContext.hpp"
#include "data/journal/ContainerMountStore.hpp"

#include <array>

namespace moorwick {

struct CleanupRetryBackoff {
    // Seconds to wait after the 1st, 2nd, 3rd, 4th and 5th (and every later) failure in a row.
    static constexpr std::array<int64_t, 5> delays{60, 300, 1800, 7200, 86400};
    static int64_t delay(int64_t failureCount);
};

class CleanupRetryContext {
public:
    using Clock = std::function<plist::Date()>;

    // Bindings for the running task and the tasks it starts.
    using AutomaticBinding = TaskBinding<bool>;
    using ClockBinding = TaskBinding<std::function<plist::Date()>>;
    static AutomaticBinding bindAutomatic(bool automatic) {
        return AutomaticBinding(&TaskContext::cleanupRetryAutomatic, automatic);
    }
    static ClockBinding bindNow(Clock clock) { return ClockBinding(&TaskContext::cleanupRetryNow, std::move(clock)); }

    static bool automatic() { return TaskContext::current().cleanupRetryAutomatic; }
    static plist::Date now();

    // An automatic pass skips a record whose next retry time lies ahead.
    static bool shouldDefer(const DataTransferRecord& record);
    // Records the outcome of one attempt; a failed write is logged, never thrown.
    static void record(const CleanupRetryTarget& target, bool failed, ContainerMountStore& store,
                       const std::optional<std::string>& failureReason = std::nullopt);
    // Records one failure unless another attempt changed the counters meanwhile.
    static void recordFailureIfUnchanged(const DataTransferRecord& record, ContainerMountStore& store);
};

}  // namespace moorwick
