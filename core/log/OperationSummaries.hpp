#pragma once
// End-of-operation summaries and the latest application inventory. Every long
// operation of the program ends with one summary: an entry in the log and a
// record kept in memory (the newest 100) and in the summaries file beside the
// log, which all processes share and which outlives them. The inventory is
// the last list of scanned applications per scope, kept in memory only.
#include "core/log/LogFileSet.hpp"
#include "core/log/LogWriter.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class LogSettings;

struct OperationSummaryRecord {
    std::string operationID;
    std::string category;
    std::string result;
    std::optional<std::string> errorCode;
    std::optional<std::string> startedAt;
    std::string endedAt;
    std::optional<int64_t> durationMs;
    std::string sessionID;
    std::map<std::string, std::string> details;
    bool operator==(const OperationSummaryRecord&) const = default;
};

struct AppInventoryEntry {
    std::string scope;
    std::string name;
    std::string status;
    std::optional<std::string> version;
    std::string containerKind;
    bool isSystemApp = false;
    bool isAppStoreApp = false;
    bool isRunning = false;
    bool operator==(const AppInventoryEntry&) const = default;
};

class OperationSummaries {
public:
    using Clock = std::chrono::system_clock;
    static constexpr size_t maxCount = 100;

    OperationSummaries(LogSettings& settings, LogWriter& writer);

    // Callable from any thread; returns at once and never fails.
    void logOperationSummary(const std::string& category, const std::string& operationID, const std::string& result,
                             std::optional<Clock::time_point> startedAt, const std::optional<std::string>& errorCode,
                             const LogDetails& details);
    void updateAppInventorySnapshot(const std::string& scope, const std::vector<AppInventoryEntry>& entries);
    std::vector<OperationSummaryRecord> recentOperationSummariesSnapshot();
    std::map<std::string, std::vector<AppInventoryEntry>> appInventorySnapshot();

    // Run on the log's queue (the diagnostics package and clearing call them
    // inside their own tasks there).
    std::vector<OperationSummaryRecord> mergedOperationSummaries(const LogFileSet& set);
    const std::map<std::string, std::vector<AppInventoryEntry>>& appInventoryOnQueue() const { return latestAppInventoryByScope_; }
    void forgetRecentOperationSummaries() { recentOperationSummaries_.clear(); }

    static std::vector<OperationSummaryRecord> mergeSummaryRecords(const std::vector<OperationSummaryRecord>& persisted,
                                                                   const std::vector<OperationSummaryRecord>& inMemory);

private:
    void appendOperationSummaryRecord(const OperationSummaryRecord& record);
    void rememberRecord(const OperationSummaryRecord& record);
    void persistRecord(const OperationSummaryRecord& record);

    LogSettings& settings_;
    LogWriter& writer_;
    std::vector<OperationSummaryRecord> recentOperationSummaries_;                     // queue only
    std::map<std::string, std::vector<AppInventoryEntry>> latestAppInventoryByScope_;  // queue only
};

}  // namespace moorwick
