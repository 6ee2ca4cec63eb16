#pragma once
// The one application log. Callers hand it a message, ordered key/value
// details and a level; the log writes them on its own serial queue to the
// text log (or the trace log for TRACE entries) and to the unified log. All
// processes of the program write the same files, serialised by an exclusive
// flock on the log's lock file.
#include "platform/portable/Error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

class UserDefaults;
class UnifiedLogSink;
class SerialQueue;
struct WarningSheetRequest;

// Ordered list of log details: key and optional value. Pairs with an absent
// or empty value are left out of the written entry.
using LogDetail = std::pair<std::string, std::optional<std::string>>;
using LogDetails = std::vector<LogDetail>;

enum class LogStreamKind { main, trace };

class AppLogger {
public:
    using Clock = std::chrono::system_clock;

    static constexpr const char* logPathKey = "LogFilePath";
    static constexpr const char* maxLogSizeKey = "MaxLogSizeBytes";
    static constexpr const char* maxLogSizeDefaultVersionKey = "MaxLogSizeDefaultVersion";
    static constexpr const char* logEnabledKey = "LogEnabled";
    static constexpr size_t maxOperationSummaryCount = 100;
    static constexpr int64_t defaultMaxLogSizeBytes = 10485760;
    // Set in the environment of test executables: the log then lives in the
    // temporary folder's MoorwickTestLogs-<pid> and LogFilePath is ignored.
    static constexpr const char* testLogDirectoryEnvironment = "MOORWICK_TEST_LOG_DIRECTORY";

    struct LogFileSet {
        std::string mainCurrent;
        std::string mainArchive;
        std::string traceCurrent;
        std::string traceArchive;
        std::string lockFile;
        std::string operationSummariesFile;
    };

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

    // Replaces moving a cleared log file to the Trash (tests).
    using TrashItemHandler = std::function<void(const std::string& path)>;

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
    ~AppLogger();
    AppLogger(const AppLogger&) = delete;
    AppLogger& operator=(const AppLogger&) = delete;

    // --- Entries -----------------------------------------------------------
    void log(const std::string& message, const std::string& level = "INFO");
    void logContext(const std::string& message, const LogDetails& details, const std::string& level = "INFO");

    // One ERROR entry for the failure (with its error details and code) and
    // one per related path.
    void logError(const std::string& message, const Error* error, const std::optional<std::string>& errorCode,
                  const LogDetails& context = {},
                  const std::vector<std::pair<std::string, std::string>>& relatedPaths = {});

    // Returns once every entry queued before the call has been written.
    void drain();

    const std::string& sessionID() const { return sessionID_; }
    int processID() const { return processID_; }
    UserDefaults& userDefaults() const { return *defaults_; }
    bool usesTestLogDirectory() const { return usesTestLogDirectory_; }

    // --- Files ---------------------------------------------------------------
    bool isLoggingEnabled() const;
    void setLoggingEnabled(bool enabled);
    std::string defaultLogFileURL() const;
    std::string logFileURL() const;
    static LogFileSet logFileSet(const std::string& mainLogFile);
    std::string buildLogLine(const std::string& message, const std::string& level, const std::string& timestamp) const;
    int64_t singleVolumeLimitBytes(LogStreamKind stream) const;
    static int64_t singleVolumeLimitBytes(LogStreamKind stream, int64_t budget);
    static int64_t fileSizeBytes(const std::string& path);
    // Appends without following a final symbolic link; refuses anything that
    // is not a regular file of this user. Throws moorwick::Error (POSIX).
    static void appendPOSIXData(const std::string& bytes, const std::string& path);
    void reportLogWriteFailure(const Error& error);
    std::string formatTimestamp(Clock::time_point time) const;
    std::string formatArchiveName(Clock::time_point time) const;

    // --- Error and path details -----------------------------------------------
    static LogDetails errorDetails(const Error& error, const std::string& prefix = "error");
    LogDetails pathStateDetails(const std::string& path) const;
    static std::string fileHealthSummary(const std::string& path);
    static LogDetails nonPrivacyFileHealthFields(const std::string& path);
    static std::string describeBSDFlags(uint32_t flags);
    static std::string describePOSIXFileKind(uint32_t mode);
    static std::optional<std::string> resolveSymlinkDestination(const std::string& path);

    // --- Settings, size and clearing ------------------------------------------
    void migrateDefaultMaxLogSizeIfNeeded();
    bool isUsingCustomLogPath() const;
    void setLogPath(const std::string& path);
    void resetLogPathToDefault();
    std::string formattedMaxLogSize() const;
    int64_t totalLogSizeBytes();
    std::string getLogSizeString();
    void openLogInFinder();
    static WarningSheetRequest makeClearLogConfirmationRequest(std::function<void()> onConfirm);
    void confirmAndClearLog(std::function<void()> onCleared);
    void clearLog();
    void moveLogFileToTrashOrRemove(const std::string& path);
    std::string diagnosticMapsDirectoryURL() const;

    // --- Operation summaries and inventory -------------------------------------
    void logOperationSummary(const std::string& category, const std::string& operationID, const std::string& result,
                             std::optional<Clock::time_point> startedAt, const std::optional<std::string>& errorCode,
                             const LogDetails& details);
    void updateAppInventorySnapshot(const std::string& scope, const std::vector<AppInventoryEntry>& entries);
    // Run on the write queue (the diagnostics package calls them inside its own task there).
    std::vector<OperationSummaryRecord> mergedOperationSummaries(const LogFileSet& set);
    std::vector<OperationSummaryRecord> recentOperationSummariesSnapshot();
    std::map<std::string, std::vector<AppInventoryEntry>> appInventorySnapshot();
    static std::vector<OperationSummaryRecord> mergeSummaryRecords(const std::vector<OperationSummaryRecord>& persisted,
                                                                   const std::vector<OperationSummaryRecord>& inMemory);

    // --- Launch banner, system and drive information ----------------------------
    void logLaunchSession();
    void logSystemInfo();
    void logExternalDriveInfo(const std::string& path);
    static std::string getAppVersion();
    static std::string getMacOSVersion();
    static std::string getDeviceModel();
    static std::string getProcessorInfo();
    static std::optional<std::string> getMarketingModelName(const std::string& identifier);
    LogDetails getVolumeInfo(const std::string& path) const;
    LogDetails getDiskInterfaceInfo(const std::string& path) const;
    LogDetails getConnectionSpeedInfo(const std::string& volumeName, const std::string& diskIdentifier,
                                      const std::string& physicalStore) const;
    static std::optional<LogDetails> searchDeviceRecursive(const nlohmann::json& devices,
                                                           const std::vector<std::string>& searchTerms,
                                                           const std::string& type);
    std::optional<nlohmann::json> runSystemProfiler(const std::string& dataType) const;
    // One system command with a time-out and an output cap; throws
    // DiagnosticCommandError or moorwick::Error.
    static std::string runDiagnosticCommand(const std::string& executable, const std::vector<std::string>& arguments,
                                            double timeoutSeconds, int64_t maximumOutputBytes);

    // --- Share-safe copies ------------------------------------------------------
    struct CombinedLogContent {
        std::string content;
        bool truncated = false;
    };
    std::optional<CombinedLogContent> readCombinedLogContent(const std::string& archivePath,
                                                             const std::string& currentPath, int64_t maxBytes);
    static std::string readTailUTF8String(const std::string& path, int64_t maxBytes, bool snapToLineStart);
    static std::string removingAppInventoryEntries(const std::string& text);

    // --- Diagnostics package ------------------------------------------------------
    static const std::vector<std::string>& volumeNameLabels();
    std::string defaultDiagnosticArchiveName();
    void exportDiagnosticPackageInteractively();
    void exportDiagnosticArchive(const std::string& destination, bool includeAppInventory, bool includeFullFileNames);
    std::string createDiagnosticArchive(bool includeAppInventory, bool includeFullFileNames);
    std::string buildDiagnosticPackage(const std::string& folder, bool includeAppInventory, bool includeFullFileNames,
                                       const std::optional<std::vector<std::string>>& guardianSummary);
    static std::string buildDiagnosticSummaryText(const std::map<std::string, std::string>& metadata,
                                                  const std::optional<OperationSummaryRecord>& lastFailure,
                                                  size_t operationCount);
    bool diagnosticExportInProgress() const;

    // Where the diagnostics find their commands (tests point them at stand-ins).
    struct DiagnosticCommands {
        std::string diskutil = "/usr/sbin/diskutil";
        std::string systemProfiler = "/usr/sbin/system_profiler";
        std::string ditto = "/usr/bin/ditto";
    };
    void setDiagnosticCommands(DiagnosticCommands commands);
    DiagnosticCommands diagnosticCommands() const;

    // The queue every file write runs on.
    SerialQueue& writeQueue() { return *writeQueue_; }

private:
    void enqueueEntry(std::vector<std::string> messages, std::string level, std::string timestamp,
                      std::optional<std::string> title);
    void emitToUnifiedLog(const std::vector<std::string>& messages, const std::string& level,
                          const std::optional<std::string>& title);
    void writeStreamPayload(const std::string& payload, LogStreamKind stream, const std::string& timestamp);
    void appendOperationSummaryRecord(const OperationSummaryRecord& record);
    void writeClearedEntry(const std::string& timestamp);
    std::string temporaryDirectory() const;
    std::string applicationSupportDirectory() const;

    UserDefaults* defaults_;
    bool usesTestLogDirectory_;
    TrashItemHandler trashItemHandler_;
    UnifiedLogSink* unifiedLog_;
    std::string applicationSupportOverride_;
    std::string temporaryOverride_;
    std::string sessionID_;
    int processID_;

    mutable std::mutex timestampLock_;
    std::vector<OperationSummaryRecord> recentOperationSummaries_;         // write queue only
    std::map<std::string, std::vector<AppInventoryEntry>> latestAppInventoryByScope_;  // write queue only
    std::atomic<bool> diagnosticExportInProgress_{false};  // set and cleared on the main thread
    mutable std::mutex commandsMutex_;
    DiagnosticCommands commands_;

    std::unique_ptr<SerialQueue> writeQueue_;
    std::unique_ptr<SerialQueue> diagnosticQueue_;
};

// The three ways a diagnostic command fails besides not starting.
class DiagnosticCommandError : public Error {
public:
    enum class Kind { unsuccessfulExit, timedOut, outputLimitExceeded };
    static constexpr const char* domain = "Moorwick.DiagnosticCommandError";

    static DiagnosticCommandError unsuccessfulExit(int status);
    static DiagnosticCommandError timedOut();
    static DiagnosticCommandError outputLimitExceeded();

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    bool operator==(const DiagnosticCommandError& o) const { return kind_ == o.kind_ && status_ == o.status_; }

private:
    DiagnosticCommandError(Kind kind, int status, std::string text, std::vector<std::string> args = {});
    Kind kind_;
    int status_;
};

}  // namespace moorwick
