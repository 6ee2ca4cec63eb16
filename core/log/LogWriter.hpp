#pragma once
// Writing log entries: each entry becomes lines with a fixed prefix, goes to
// the system's unified log, and, while logging is enabled, is appended to the
// text log or the trace log. All file work runs on the log's serial queue and,
// across processes, under the exclusive lock of the log's lock file; each
// stream rotates into one archived generation under the size budget.
#include "core/log/LogFileSet.hpp"
#include "core/log/LogLevel.hpp"
#include "core/log/LogText.hpp"
#include "platform/portable/Error.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <map>
#include <mutex>
#include <vector>

namespace moorwick {

class LogSettings;
class SerialQueue;
class UnifiedLogSink;

// Ordered list of log details: key and optional value. Pairs with an absent
// or empty value are left out of the written entry. The key is the
// program's word; the value is of the kind its key names (see
// LogValueKinds), or made of the parts it carries.
using LogDetail = std::pair<std::string, LogValue>;
using LogDetails = std::vector<LogDetail>;

class LogWriter {
public:
    LogWriter(LogSettings& settings, UnifiedLogSink& unifiedLog);
    ~LogWriter();  // writes every queued entry first
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    const std::string& sessionID() const { return sessionID_; }
    int processID() const { return processID_; }

    // Return at once; the entry is written later on the queue.
    void log(const LogText& message, LogLevel level = LogLevel::info);
    void logContext(const LogText& message, const LogDetails& details, LogLevel level = LogLevel::info);
    // Returns once every entry queued before the call has been written and
    // the log files are on the device.
    void drain();
    // The same, waiting no longer than `limit`; whether it finished.
    bool drainWithin(std::chrono::milliseconds limit);
    // The queue every file write runs on.
    SerialQueue& queue() { return *queue_; }

    std::string buildLogLine(const LogText& message, LogLevel level, const std::string& timestamp) const;
    // The line of one detail: two blanks, its key and ": " (three parts, see
    // LogLineFormat), then its value's parts.
    static LogText detailLine(const std::string& key, const LogValue& value);
    // On the queue: the entry to the unified log, and (when enabled) the
    // lines to the stream's current file, rotating it first when full.
    void emitToUnifiedLog(const std::vector<std::string>& messages, LogLevel level,
                          const std::optional<std::string>& title);
    void writeStreamPayload(const std::string& payload, LogStreamKind stream, const std::string& timestamp);
    // A failure of the log's own files goes to the unified log only.
    void reportLogWriteFailure(const Error& error);
    // A task on the log's queue that failed, reported the same way.
    void reportTaskFailure(std::exception_ptr failure);

    // The parts of the log whose files are not being written ("log",
    // "trace", "summaries"), each with why, for the person and the
    // diagnostics package; empty while every write succeeds.
    std::vector<std::string> loggingProblems() const;
    std::vector<LogText> loggingProblemTexts() const;
    // A part of the log failed (with why), or works again (nothing).
    void setProblem(const std::string& part, const std::optional<Error>& error);

    // Appends without following a final symbolic link; refuses anything that
    // is not a regular file of this user, and never leaves a partial line.
    // Throws moorwick::Error (POSIX).
    static void appendPOSIXData(const std::string& bytes, const std::string& path);
    static int64_t fileSizeBytes(const std::string& path);

private:
    void flushLogFiles();
    void enqueueEntry(std::vector<LogText> lines, LogLevel level, std::string timestamp,
                      std::optional<std::string> title);
    std::optional<std::string> rotateIfFull(LogStreamKind stream, const LogFileSet& set, int64_t payloadSize,
                                            const std::string& timestamp);

    LogSettings& settings_;
    UnifiedLogSink& unifiedLog_;
    std::string sessionID_;
    int processID_;
    std::unique_ptr<SerialQueue> queue_;
    // Guards problems_ only. A fork takes it first: the log's queue notes a
    // problem under it, and a child made meanwhile (whose queue runs its
    // tasks inline) would wait on it for ever at its first entry.
    mutable std::mutex problemsMutex_;
    std::map<std::string, Error> problems_;
    bool toldLockFallback_ = false;     // on the queue only
};

}  // namespace moorwick
