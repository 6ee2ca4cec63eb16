// Log settings, the size budget texts, revealing and clearing the log.
#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/SerialQueue.hpp"
#include "platform/workspace/FileTrash.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "core/shared/WarningSheetRequest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace moorwick {
namespace {

// stat follows links, so a link whose target is gone counts as absent.
bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Raises a stored limit below the current default once. Zero, -1 (unlimited) and values at or
// above the default stay as they are. The version is stored last, so an interrupted run is
// repeated, which is harmless because a limit already raised no longer meets the condition.
void AppLogger::migrateDefaultMaxLogSizeIfNeeded() {
    if (defaults_->integer(maxLogSizeDefaultVersionKey).value_or(0) >= 1) return;
    if (auto stored = defaults_->integer(maxLogSizeKey); stored && *stored >= 1 && *stored < defaultMaxLogSizeBytes)
        defaults_->set(maxLogSizeKey, defaultMaxLogSizeBytes);
    defaults_->set(maxLogSizeDefaultVersionKey, int64_t{1});
}

bool AppLogger::isUsingCustomLogPath() const {
    if (usesTestLogDirectory_) return false;
    auto stored = defaults_->string(logPathKey);
    if (!stored || stored->empty()) return false;
    // Comparing standardized paths means that a stored path which merely spells out the default
    // location is not custom.
    return volume_facts::standardizedPath(logFileURL()) != volume_facts::standardizedPath(defaultLogFileURL());
}

void AppLogger::setLogPath(const std::string& path) {
    // The change runs on the log's serial queue, so a job there does not see the path switch
    // halfway through its work.
    writeQueue_->sync([&] { defaults_->set(logPathKey, path); });
    logContext("日志路径已更改", {{"path", path}}, "INFO");
}

void AppLogger::resetLogPathToDefault() {
    std::string path;
    writeQueue_->sync([&] {
        defaults_->remove(logPathKey);
        // Read after the key is removed and before the queue moves on. Capturing path by reference
        // works because sync returns only once the block has finished.
        path = defaultLogFileURL();
    });
    logContext("日志路径已恢复默认", {{"path", path}}, "INFO");
}

std::string AppLogger::formattedMaxLogSize() const {
    int64_t stored = defaults_->integer(maxLogSizeKey).value_or(0);
    // Only -1 means unlimited; a missing value, zero or another negative number such as -5 shows
    // the default size.
    if (stored == -1) return "unlimited";
    return LocalizedByteCountFormatter::string(stored > 0 ? stored : defaultMaxLogSizeBytes, byte_units::all);
}

int64_t AppLogger::totalLogSizeBytes() {
    int64_t total = 0;
    // Measuring on the queue keeps this process's own writes from changing the files between the
    // four readings.
    writeQueue_->sync([&] {
        auto set = logFileSet(logFileURL());
        for (const auto* p : {&set.mainCurrent, &set.mainArchive, &set.traceCurrent, &set.traceArchive})
            total += fileSizeBytes(*p);
    });
    return total;
}

std::string AppLogger::getLogSizeString() {
    int64_t total = totalLogSizeBytes();
    if (total < 1) return "0 KB";
    return LocalizedByteCountFormatter::string(total, byte_units::kb | byte_units::mb);
}

void AppLogger::openLogInFinder() {
    // Entries still queued may be the ones that create the file, so they are written before the
    // existence tests below. With neither current file present, the folder is shown instead.
    drain();
    auto set = logFileSet(logFileURL());
    std::string target = exists(set.mainCurrent)    ? set.mainCurrent
                         : exists(set.traceCurrent) ? set.traceCurrent
                                                    : path_components::parent(set.mainCurrent);
    revealInFileViewer({target});
}

WarningSheetRequest AppLogger::makeClearLogConfirmationRequest(std::function<void()> onConfirm) {
    WarningSheetRequest r;
    r.title = localized("确定要清空日志吗？");
    r.icon = "trash.fill";
    r.tint = "red";
    r.intro = localized("将清空主日志、追踪日志、滚动备份与近期操作摘要缓存。");
    r.bullets = {
        WarningBullet{makeWarningSheetID(), "trash", localized("现有日志文件将移至废纸篓，可在需要时从废纸篓恢复。")},
        WarningBullet{makeWarningSheetID(), "key.slash",
                      localized("同时会清除本机保存的脱敏代号对照表，旧诊断包将无法再在本机反查")},
    };
    r.cancelTitle = localized("取消");
    r.onCancel = [] {};
    r.actions = {WarningAction{localized("清空日志"), WarningActionStyle::destructive, false, false, false,
                               std::move(onConfirm)}};
    return r;
}

// The confirming action only sets a flag shared by both closures; the clearing happens in the
// closure handed to present, and a cancelled request leaves the flag false. That closure holds a
// plain this, so the logger must outlive the request.
void AppLogger::confirmAndClearLog(std::function<void()> onCleared) {
    auto confirmed = std::make_shared<bool>(false);
    auto request = makeClearLogConfirmationRequest([confirmed] { *confirmed = true; });
    WarningSheetPresenter::present(std::move(request), [this, confirmed, onCleared = std::move(onCleared)] {
        if (!*confirmed) return;
        clearLog();
        if (onCleared) onCleared();
    });
}

// Outside test runs the maps stay beside the default log even when a custom log path is set. The
// environment variable counts as a test run unless it is unset, empty or "0".
std::string AppLogger::diagnosticMapsDirectoryURL() const {
    const char* xc = std::getenv(testLogDirectoryEnvironment);
    bool underTestRunner = usesTestLogDirectory_ || (xc && *xc && std::string(xc) != "0");
    return path_components::parent(underTestRunner ? logFileURL() : defaultLogFileURL()) + "/DiagnosticMaps";
}

void AppLogger::clearLog() {
    // Taken before waiting for the queue, so the entry carries the time of the request and not
    // that of the last queued job.
    std::string timestamp = formatTimestamp(Clock::now());
    writeQueue_->sync([&] {
        auto set = logFileSet(logFileURL());
        recentOperationSummaries_.clear();
        try {
            // The lock is held until the end of the try block, covering the log files and the
            // summaries file, and is released before the cleared entry is written.
            store_file::ExclusiveLock lock(set.lockFile, 0644);
            for (const auto* p : {&set.mainCurrent, &set.mainArchive, &set.traceCurrent, &set.traceArchive}) {
                if (!exists(*p) || isFolder(*p)) continue;
                // A failure is caught per file, so one that cannot be moved does not keep the
                // remaining ones from being cleared.
                try {
                    moveLogFileToTrashOrRemove(*p);
                } catch (const Error& e) {
                    reportLogWriteFailure(e);
                }
            }
            struct stat st{};
            // lstat examines the entry itself, so a link is unlinked without touching its target.
            // A missing file passes silently.
            if (::lstat(set.operationSummariesFile.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
                if (::unlink(set.operationSummariesFile.c_str()) != 0)
                    reportLogWriteFailure(lastPosixError(set.operationSummariesFile));
            }
        } catch (const Error& e) {
            // Another process may be writing: the files stay rather than be
            // moved under its feet.
            reportLogWriteFailure(e);
        }
        // Outside the try block: the maps are cleared and the entry is written even when the lock
        // could not be taken.
        DiagnosticRedactionMapStore(diagnosticMapsDirectoryURL(), 10).clearAll();
        writeClearedEntry(timestamp);
    });
}

// Runs inside clearLog's queue block and writes directly, so the entry comes ahead of anything
// queued meanwhile. The unified log receives it even when logging to files is off.
void AppLogger::writeClearedEntry(const std::string& timestamp) {
    std::string text = localized("日志已清空");
    emitToUnifiedLog({text}, "INFO", std::string("日志已清空"));
    if (isLoggingEnabled()) writeStreamPayload(buildLogLine(text, "INFO", timestamp), LogStreamKind::main, timestamp);
}

void AppLogger::moveLogFileToTrashOrRemove(const std::string& path) {
    // Only a regular file of this user is moved or removed: a custom log path
    // must not let clearing reach through a link to another file.
    struct stat st{};
    // With stat the link test below could never succeed, because the result would describe the
    // target instead of the link.
    if (::lstat(path.c_str(), &st) != 0) throw lastPosixError(path);
    if (S_ISLNK(st.st_mode)) throw posixError(ELOOP, path);
    if (!S_ISREG(st.st_mode)) throw posixError(EINVAL, path);
    if (st.st_uid != ::geteuid()) throw posixError(EPERM, path);

    auto remove = [&] {
        if (::unlink(path.c_str()) != 0) throw lastPosixError(path);
    };
    const char* flag = std::getenv(testLogDirectoryEnvironment);
    bool underTestRunner = usesTestLogDirectory_ || (flag && *flag && std::string(flag) != "0");
    // An injected handler takes precedence over the test-run check. Whatever it throws, the file
    // is then deleted for good, so clearing does not depend on the Trash.
    if (trashItemHandler_) {
        try {
            trashItemHandler_(path);
        } catch (...) {
            remove();
        }
    } else if (!underTestRunner) {
        try {
            moveItemToHomeTrash(path);
        } catch (const Error&) {
            remove();
        }
    } else {
        // Test runs without a handler delete directly and leave the user's Trash alone.
        remove();
    }
}

}  // namespace moorwick
