#pragma once
// What the settings window and the log menu do with the log: switch it on
// and off, move it, show its size, reveal it in the file browser, and clear
// it (files to the Trash, summaries and redaction maps removed).
#include <cstdint>
#include <functional>
#include <string>

namespace moorwick {

class LogSettings;
class LogWriter;
class OperationSummaries;
struct WarningSheetRequest;

class LogMaintenance {
public:
    // Replaces moving a cleared log file to the Trash (tests).
    using TrashItemHandler = std::function<void(const std::string& path)>;

    LogMaintenance(LogSettings& settings, LogWriter& writer, OperationSummaries& summaries, TrashItemHandler trash);

    // Switching off is itself logged, and drained, before the files stop.
    void setLoggingEnabled(bool enabled);
    // Entries queued earlier still go to the old file; the next one to the new.
    void setLogPath(const std::string& path);
    void resetLogPathToDefault();

    int64_t totalLogSizeBytes();
    std::string getLogSizeString();
    void openLogInFinder();

    static WarningSheetRequest makeClearLogConfirmationRequest(std::function<void()> onConfirm);
    // Asks first; `onCleared` runs after clearing (main thread).
    void confirmAndClearLog(std::function<void()> onCleared);
    void clearLog();
    // A regular file of this user only; throws moorwick::Error.
    void moveLogFileToTrashOrRemove(const std::string& path);

private:
    void clearLogFiles();
    void writeClearedEntry(const std::string& timestamp);

    LogSettings& settings_;
    LogWriter& writer_;
    OperationSummaries& summaries_;
    TrashItemHandler trashItemHandler_;
};

}  // namespace moorwick
