#pragma once
// The log's settings in the user defaults (switch, custom path, size budget)
// and the folders the log lives in. Nothing is cached: every read sees what
// the settings window or another process stored last.
//
// A setting that cannot be read (the defaults file is unreadable) is reported
// and its default used, so the log keeps working; storing one throws.
#include "core/log/LogFileSet.hpp"
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace moorwick {

class UserDefaults;

class LogSettings {
public:
    static constexpr const char* logPathKey = "LogFilePath";
    static constexpr const char* maxLogSizeKey = "MaxLogSizeBytes";
    static constexpr const char* maxLogSizeDefaultVersionKey = "MaxLogSizeDefaultVersion";
    static constexpr const char* logEnabledKey = "LogEnabled";
    static constexpr int64_t defaultMaxLogSizeBytes = 10485760;
    static constexpr int64_t unlimited = -1;

    struct Options {
        UserDefaults* userDefaults = nullptr;  // the standard defaults when null
        // The log lives in the temporary folder's MoorwickTestLogs-<pid> and
        // LogFilePath is ignored (the shared log of a test run).
        bool usesTestLogDirectory = false;
        std::string applicationSupportDirectory;  // ~/Library/Application Support/Moorwick when empty
        std::string temporaryDirectory;           // the process's temporary folder when empty
        int processID = 0;
    };

    explicit LogSettings(Options options);

    // Receives the error of each setting that could not be read.
    void setUnreadableReporter(std::function<void(const Error&)> reporter) { reportUnreadable_ = std::move(reporter); }

    UserDefaults& userDefaults() const { return *defaults_; }
    bool usesTestLogDirectory() const { return usesTestLogDirectory_; }
    // Whether the log's files stay inside the test's own folders: the test
    // folder is used, or this process is not the program (its main declares
    // that). Cleared files are then removed rather than moved to the Trash.
    bool keepsFilesInTestFolders() const;

    bool isLoggingEnabled() const;
    void storeLoggingEnabled(bool enabled);

    std::string defaultLogFilePath() const;
    std::string logFilePath() const;
    LogFileSet fileSet() const { return LogFileSet::forMainLog(logFilePath()); }
    bool isUsingCustomLogPath() const;
    void storeLogPath(const std::string& path);
    void removeLogPath();

    // The stored budget: 0 when absent, -1 for unlimited.
    int64_t maxLogSize() const;
    int64_t singleVolumeLimitBytes(LogStreamKind stream) const;
    static int64_t singleVolumeLimitBytes(LogStreamKind stream, int64_t budget);
    std::string formattedMaxLogSize() const;
    void migrateDefaultMaxLogSizeIfNeeded();

    std::string diagnosticMapsDirectoryPath() const;
    std::string temporaryDirectory() const;
    std::string applicationSupportDirectory() const;

private:
    template <typename T, typename Read>
    T read(Read readSetting, T fallback) const;

    UserDefaults* defaults_;
    bool usesTestLogDirectory_;
    std::string applicationSupportOverride_;
    std::string temporaryOverride_;
    int processID_;
    std::function<void(const Error&)> reportUnreadable_;
};

}  // namespace moorwick
