/*
 * Holds automatic cleanup retries back by a growing wait and stores each attempt's outcome,
 * logging store errors so that the cleanup itself goes on.
 */
#include "data/journal/CleanupRetryBackoff.hpp"

#include "core/log/AppLogger.hpp"

namespace moorwick {
namespace {

void logSaveFailure(const std::exception& e) {
    LogDetails details{{"error_code", "CLEANUP-RETRY-SAVE-FAILED"}};
    const Error* error = dynamic_cast<const Error*>(&e);
    // Stands in when the exception is no Error, so its text still reaches the log.
    Error generic("Moorwick.CleanupRetry", 0, e.what());
    for (auto& d : AppLogger::errorDetails(error ? *error : generic, "error")) details.push_back(std::move(d));
    AppLogger::shared().logContext("无法保存清理重试时间", details, LogLevel::error);
}

}  // namespace

int64_t CleanupRetryBackoff::delay(int64_t failureCount) {
    // Counts outside the table use its ends: 0 gives 60 seconds, 3 gives 1800, 9 gives 86400.
    if (failureCount < 1) failureCount = 1;
    return delays[static_cast<size_t>(std::min<int64_t>(failureCount, delays.size()) - 1)];
}

plist::Date CleanupRetryContext::now() {
    const auto& clock = TaskContext::current().cleanupRetryNow;
    return clock ? clock() : plist::now();
}

bool CleanupRetryContext::shouldDefer(const DataTransferRecord& record) {
    // A record without a retry time is never deferred, and one whose time is exactly now runs.
    return automatic() && record.nextAutomaticRetryAt && now() < *record.nextAutomaticRetryAt;
}

void CleanupRetryContext::record(const CleanupRetryTarget& target, bool failed, ContainerMountStore& store,
                                 const std::optional<std::string>& failureReason) {
    try {
        store.recordCleanupRetry(target, failed, now(), failureReason);
    } catch (const std::exception& e) {
        logSaveFailure(e);
    }
}

void CleanupRetryContext::recordFailureIfUnchanged(const DataTransferRecord& record, ContainerMountStore& store) {
    std::optional<DataTransferRecord> stored;
    try {
        stored = store.transfer(record.operationID);
    } catch (const std::exception& e) {
        logSaveFailure(e);
        return;
    }
    if (!stored) return;
    // If the caller saw 2 failures and the store now holds 3, another attempt was already counted;
    // adding this one would lengthen the wait again.
    if (stored->retryFailureCount != record.retryFailureCount || stored->nextAutomaticRetryAt != record.nextAutomaticRetryAt)
        return;
    // Qualified because the parameter `record` hides the method.
    CleanupRetryContext::record(CleanupRetryTarget::transfer(record.operationID), true, store);
}

}  // namespace moorwick
