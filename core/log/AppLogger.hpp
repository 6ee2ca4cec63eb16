#pragma once
// The one application log. Callers hand it a message, ordered key/value
// details and a level; the log writes them on its own serial queue to the
// text log (or the trace log for TRACE entries) and to the unified log. All
// processes of the program write the same files, serialised by an exclusive
// flock on the log's lock file.
//
// The log is made of parts a reader can take one at a time: its settings
// (`LogSettings`), the writer of entries (`LogWriter`), the operation
// summaries and application inventory (`OperationSummaries`), the settings
// window's and menu's operations (`LogMaintenance`) and the details of
// failures (`LogErrorDetails`). The diagnostics built on the log (launch
// banner, drive facts, the share-safe package) are in core/diagnostics.
#include "core/log/LogErrorDetails.hpp"
#include "core/log/LogFileSet.hpp"
#include "core/log/LogMaintenance.hpp"
#include "core/log/LogSettings.hpp"
#include "core/log/LogWriter.hpp"
#include "core/log/OperationSummaries.hpp"
#include "platform/portable/Error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

class UnifiedLogSink;
class UserDefaults;

class AppLogger {
public:
    using Clock = std::chrono::system_clock;
    using TrashItemHandler = LogMaintenance::TrashItemHandler;
    using OperationSummaryRecord = moorwick::OperationSummaryRecord;
    using AppInventoryEntry = moorwick::AppInventoryEntry;
    using LogFileSet = moorwick::LogFileSet;

    // The settings' keys, as the settings window and other services name them.
    static constexpr const char* logPathKey = LogSettings::logPathKey;
    static constexpr const char* maxLogSizeKey = LogSettings::maxLogSizeKey;
    static constexpr const char* maxLogSizeDefaultVersionKey = LogSettings::maxLogSizeDefaultVersionKey;
    static constexpr const char* logEnabledKey = LogSettings::logEnabledKey;

    struct Options {
        UserDefaults* userDefaults = nullptr;  // the standard defaults when null
        bool usesTestLogDirectory = false;
        TrashItemHandler trashItemHandler;
        UnifiedLogSink* unifiedLog = nullptr;  // the system's when null
        std::string applicationSupportDirectory;  // ~/Library/Application Support/Moorwick when empty
        std::string temporaryDirectory;           // the process's temporary folder when empty
    };

    static AppLogger& shared();
    explicit AppLogger(Options options);
    // Writes every queued entry and summary while all parts still exist.
    ~AppLogger() { writer_.drain(); }
    AppLogger(const AppLogger&) = delete;
    AppLogger& operator=(const AppLogger&) = delete;

    // --- Entries: return at once, written later on the log's queue ---------
    void log(const LogText& message, LogLevel level = LogLevel::info) { writer_.log(message, level); }
    void logContext(const LogText& message, const LogDetails& details, LogLevel level = LogLevel::info) {
        writer_.logContext(message, details, level);
    }
    // One ERROR entry for the failure (with its error details and code) and
    // one per related path.
    void logError(const LogText& message, const Error* error, const std::optional<std::string>& errorCode,
                  const LogDetails& context = {},
                  const std::vector<std::pair<std::string, std::string>>& relatedPaths = {});
    // One summary entry and record at the end of a long operation.
    void logOperationSummary(const std::string& category, const std::string& operationID, const std::string& result,
                             std::optional<Clock::time_point> startedAt, const std::optional<std::string>& errorCode,
                             const LogDetails& details) {
        summaries_.logOperationSummary(category, operationID, result, startedAt, errorCode, details);
    }
    void updateAppInventorySnapshot(const std::string& scope, const std::vector<AppInventoryEntry>& entries) {
        summaries_.updateAppInventorySnapshot(scope, entries);
    }
    // Returns once every entry queued before the call has been written.
    void drain() { writer_.drain(); }

    const std::string& sessionID() const { return writer_.sessionID(); }
    int processID() const { return writer_.processID(); }
    std::string logFilePath() const { return settings_.logFilePath(); }

    // The details other services put into their own entries.
    static LogDetails errorDetails(const Error& error, const std::string& prefix = "error") {
        return LogErrorDetails::errorDetails(error, prefix);
    }
    static std::string describeBSDFlags(uint32_t flags) { return LogErrorDetails::describeBSDFlags(flags); }
    static std::string fileHealthSummary(const std::string& path) { return LogErrorDetails::fileHealthSummary(path); }
    static LogDetails pathStateDetails(const std::string& path) { return LogErrorDetails::pathStateDetails(path); }

    // --- The parts ------------------------------------------------------------
    LogSettings& settings() { return settings_; }
    const LogSettings& settings() const { return settings_; }
    LogWriter& writer() { return writer_; }
    OperationSummaries& summaries() { return summaries_; }
    LogMaintenance& maintenance() { return maintenance_; }

private:
    LogSettings settings_;
    LogWriter writer_;
    OperationSummaries summaries_;
    LogMaintenance maintenance_;
};

}  // namespace moorwick
