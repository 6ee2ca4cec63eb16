/*
 * Carries out what the user asks of the log: switching, moving, measuring, revealing and clearing
 * it. Path changes, measuring and clearing run on the writer's queue, in turn with the entries
 * waiting there. Clearing goes from the confirmation sheet to clearLog, which drops the summaries,
 * the files and the redaction maps and then starts the new log with one entry. The file step takes
 * the cross-process lock, and its failures go to the writer's report instead of the caller.
 */
#include "core/log/LogMaintenance.hpp"

#include "core/log/LogLock.hpp"

#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/log/LogSettings.hpp"
#include "core/log/LogTimestamps.hpp"
#include "core/log/LogWriter.hpp"
#include "core/log/OperationSummaries.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/workspace/FileTrash.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "platform/portable/StoreFile.hpp"
#include "core/shared/WarningSheetRequest.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/files/FileSystem.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace moorwick {
namespace {

// Follows links, so a dangling link counts as absent, and so does a path whose stat fails for
// another reason.
bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

using path_entry::isFolder;

}  // namespace

LogMaintenance::LogMaintenance(LogSettings& settings, LogWriter& writer, OperationSummaries& summaries,
                               TrashItemHandler trash)
    : settings_(settings), writer_(writer), summaries_(summaries), trashItemHandler_(std::move(trash)) {}

void LogMaintenance::setLoggingEnabled(bool enabled) {
    if (enabled) {
        // Stored first, so that logging is already on when its own entry is made; switching off
        // needs the opposite order.
        settings_.storeLoggingEnabled(true);
        writer_.log(log_text::localized("日志记录已启用"), LogLevel::info);
    } else {
        writer_.log(log_text::localized("日志记录已禁用"), LogLevel::info);
        writer_.drain();
        settings_.storeLoggingEnabled(false);
    }
}

void LogMaintenance::setLogPath(const std::string& path) {
    writer_.queue().sync([&] { settings_.storeLogPath(path); });
    writer_.logContext("日志路径已更改", {{"path", path}}, LogLevel::info);
}

void LogMaintenance::resetLogPathToDefault() {
    std::string path;
    // The default path is read in the same queued step that removes the custom one, so the entry
    // below names the path that took effect.
    writer_.queue().sync([&] {
        settings_.removeLogPath();
        path = settings_.defaultLogFilePath();
    });
    writer_.logContext("日志路径已恢复默认", {{"path", path}}, LogLevel::info);
}

int64_t LogMaintenance::totalLogSizeBytes() {
    int64_t total = 0;
    writer_.queue().sync([&] {
        auto set = settings_.fileSet();
        // The lock file and the operation summaries are not part of the size shown.
        for (const auto* p : {&set.mainCurrent, &set.mainArchive, &set.traceCurrent, &set.traceArchive})
            total += LogWriter::fileSizeBytes(*p);
    });
    return total;
}

std::string LogMaintenance::getLogSizeString() {
    int64_t total = totalLogSizeBytes();
    if (total < 1) return "0 KB";
    return LocalizedByteCountFormatter::string(total, byte_units::kb | byte_units::mb);
}

void LogMaintenance::openLogInFinder() {
    // Entries still queued may be the ones that create the file, so they are written before the
    // checks below choose between the main log, the trace log and their folder.
    writer_.drain();
    auto set = settings_.fileSet();
    std::string target = exists(set.mainCurrent)    ? set.mainCurrent
                         : exists(set.traceCurrent) ? set.traceCurrent
                                                    : path_components::parent(set.mainCurrent);
    revealInFileViewer({target});
}

WarningSheetRequest LogMaintenance::makeClearLogConfirmationRequest(std::function<void()> onConfirm) {
    WarningSheetRequest r;
    r.title = localized("确定要清空日志吗？");
    r.icon = "trash.fill";
    r.tint = "red";
    r.intro = localized("将清空主日志、追踪日志、滚动备份与近期操作摘要缓存。");
    r.bullets = {
        WarningBullet{uuid_text::random(), "trash", localized("现有日志文件将移至废纸篓，可在需要时从废纸篓恢复。")},
        WarningBullet{uuid_text::random(), "key.slash",
                      localized("同时会清除本机保存的脱敏代号对照表，旧诊断包将无法再在本机反查")},
    };
    r.cancelTitle = localized("取消");
    r.onCancel = [] {};
    r.actions = {WarningAction{localized("清空日志"), WarningActionStyle::destructive, false, false, false,
                               std::move(onConfirm)}};
    return r;
}

void LogMaintenance::confirmAndClearLog(std::function<void()> onCleared) {
    // The sheet's action just sets this flag; the clearing waits for the callback given to
    // present, which does nothing while the flag is false, as after cancelling. Ownership is
    // shared because the callbacks may run after this function has returned.
    auto confirmed = std::make_shared<bool>(false);
    auto request = makeClearLogConfirmationRequest([confirmed] { *confirmed = true; });
    WarningSheetPresenter::present(std::move(request), [this, confirmed, onCleared = std::move(onCleared)] {
        if (!*confirmed) return;
        clearLog();
        if (onCleared) onCleared();
    });
}

void LogMaintenance::clearLog() {
    // Taken before waiting for the queue, so the entry carries the time at which clearing was
    // asked for.
    std::string timestamp = log_time::timestamp(log_time::Clock::now());
    writer_.queue().sync([&] {
        summaries_.forgetRecentOperationSummaries();
        clearLogFiles();
        // Runs even when log files had to stay, since clearLogFiles reports a moorwick::Error
        // rather than passing it on.
        DiagnosticRedactionMapStore(settings_.diagnosticMapsDirectoryPath(), 10).clearAll();
        // Has to come last: written any earlier, the entry would leave with the old files.
        writeClearedEntry(timestamp);
    });
}

// The four log files go to the Trash and the summaries file is removed, under
// the log's lock; a file that cannot go is reported and the next one tried.
void LogMaintenance::clearLogFiles() {
    auto set = settings_.fileSet();
    try {
        LogLock lock(set);
        for (const auto* p : {&set.mainCurrent, &set.mainArchive, &set.traceCurrent, &set.traceArchive}) {
            // A link to an existing regular file gets past this check and is then refused by
            // moveLogFileToTrashOrRemove, while a missing file is skipped without a report.
            if (!exists(*p) || isFolder(*p)) continue;
            try {
                moveLogFileToTrashOrRemove(*p);
            } catch (const Error& e) {
                writer_.reportLogWriteFailure(e);
            }
        }
        struct stat st{};
        // lstat and unlink act on the entry itself, so a link here is removed and its target left
        // alone. A file that is not there is no failure.
        if (files::lstat(set.operationSummariesFile.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
            files::unlink(set.operationSummariesFile.c_str()) != 0)
            writer_.reportLogWriteFailure(lastPosixError(set.operationSummariesFile));
    } catch (const Error& e) {
        // Another process may be writing: the files stay rather than be moved
        // under its feet.
        writer_.reportLogWriteFailure(e);
    }
}

// Called inside clearLog's queued step, so the line is handed straight to the writer's stream. The
// call to the unified log is made whatever the setting; the text log gets the entry when logging
// is on.
void LogMaintenance::writeClearedEntry(const std::string& timestamp) {
    LogText text = log_text::localized("日志已清空");
    writer_.emitToUnifiedLog({text.rendered()}, LogLevel::info, std::string("日志已清空"));
    if (settings_.isLoggingEnabled())
        writer_.writeStreamPayload(writer_.buildLogLine(text, LogLevel::info, timestamp), LogStreamKind::main, timestamp);
}

void LogMaintenance::moveLogFileToTrashOrRemove(const std::string& path) {
    // Only a regular file of this user is moved or removed: a custom log path
    // must not let clearing reach through a link to another file.
    struct stat st{};
    // With stat in place of lstat the link's target would be examined, and the link test below
    // could not hold.
    if (files::lstat(path.c_str(), &st) != 0) throw lastPosixError(path);
    if (S_ISLNK(st.st_mode)) throw posixError(ELOOP, path);
    if (!S_ISREG(st.st_mode)) throw posixError(EINVAL, path);
    if (st.st_uid != ::geteuid()) throw posixError(EPERM, path);

    auto remove = [&] {
        if (files::unlink(path.c_str()) != 0) throw lastPosixError(path);
    };
    // A given handler comes first, then the home Trash; when files are kept in test folders the
    // file is simply removed and the user's Trash stays untouched. A move that throws
    // moorwick::Error falls back to removal, so clearing still empties the log, at the price of
    // the file not being recoverable.
    if (trashItemHandler_) {
        try {
            trashItemHandler_(path);
        } catch (const Error&) {
            remove();
        }
    } else if (!settings_.keepsFilesInTestFolders()) {
        try {
            moveItemToHomeTrash(path);
        } catch (const Error&) {
            remove();
        }
    } else {
        remove();
    }
}

}  // namespace moorwick
