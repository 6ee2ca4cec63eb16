#include "core/log/AppLogger.hpp"

#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/log/LogIdentifiers.hpp"
#include "core/log/SerialQueue.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/log/UnifiedLog.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/UserPaths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace moorwick {
namespace {

constexpr const char* subsystemName = "com.quorlen.Moorwick";

std::string parentFolder(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool isFolder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

// Formats with the C library's local time; the caller holds the timestamp lock.
std::string formatLocal(AppLogger::Clock::time_point time, const char* pattern) {
    std::time_t t = AppLogger::Clock::to_time_t(time);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

}  // namespace

// --- Construction --------------------------------------------------------------

AppLogger& AppLogger::shared() {
    // Never destroyed: entries may still be logged while static objects of
    // other services are torn down at exit.
    static AppLogger* instance = [] {
        Options options;
        const char* flag = std::getenv(testLogDirectoryEnvironment);
        options.usesTestLogDirectory = flag && *flag && std::string(flag) != "0";
        return new AppLogger(std::move(options));
    }();
    return *instance;
}

AppLogger::AppLogger(Options options)
    : defaults_(options.userDefaults ? options.userDefaults : &UserDefaults::standard()),
      usesTestLogDirectory_(options.usesTestLogDirectory),
      trashItemHandler_(std::move(options.trashItemHandler)),
      unifiedLog_(options.unifiedLog ? options.unifiedLog : &systemUnifiedLog()),
      applicationSupportOverride_(std::move(options.applicationSupportDirectory)),
      temporaryOverride_(std::move(options.temporaryDirectory)),
      sessionID_(log_ids::randomUUIDText().substr(0, 8)),
      processID_(static_cast<int>(::getpid())),
      writeQueue_(std::make_unique<SerialQueue>("com.quorlen.Moorwick.logger")),
      diagnosticQueue_(std::make_unique<SerialQueue>("com.quorlen.Moorwick.logger.diagnostics")) {
    migrateDefaultMaxLogSizeIfNeeded();
}

AppLogger::~AppLogger() {
    // Finish the drive facts first: they log into the write queue.
    diagnosticQueue_.reset();
    writeQueue_.reset();
}

std::string AppLogger::temporaryDirectory() const {
    return temporaryOverride_.empty() ? user_paths::temporary() : temporaryOverride_;
}

std::string AppLogger::applicationSupportDirectory() const {
    return applicationSupportOverride_.empty() ? user_paths::applicationSupport() : applicationSupportOverride_;
}

std::string AppLogger::formatTimestamp(Clock::time_point time) const {
    std::lock_guard lock(timestampLock_);
    return formatLocal(time, "%Y-%m-%d %H:%M:%S");
}

std::string AppLogger::formatArchiveName(Clock::time_point time) const {
    std::lock_guard lock(timestampLock_);
    return formatLocal(time, "%Y%m%d-%H%M%S");
}

// --- Entries -----------------------------------------------------------------------

void AppLogger::log(const std::string& message, const std::string& level) {
    enqueueEntry({message}, level, formatTimestamp(Clock::now()), std::nullopt);
}

void AppLogger::logContext(const std::string& message, const LogDetails& details, const std::string& level) {
    std::string timestamp = formatTimestamp(Clock::now());
    LogDetails sorted = details;
    std::stable_sort(sorted.begin(), sorted.end(), [](const LogDetail& a, const LogDetail& b) { return a.first < b.first; });
    std::vector<std::string> messages{message};
    for (const auto& [key, value] : sorted)
        if (value && !value->empty()) messages.push_back("  " + key + ": " + *value);
    enqueueEntry(std::move(messages), level, std::move(timestamp), message);
}

void AppLogger::enqueueEntry(std::vector<std::string> messages, std::string level, std::string timestamp,
                             std::optional<std::string> title) {
    writeQueue_->async([this, messages = std::move(messages), level = std::move(level),
                        timestamp = std::move(timestamp), title = std::move(title)] {
        std::string upper = ascii_case::uppercased(level);
        std::string payload;
        for (const auto& m : messages) payload += buildLogLine(m, upper, timestamp);
        emitToUnifiedLog(messages, upper, title);
        if (isLoggingEnabled())
            writeStreamPayload(payload, upper == "TRACE" ? LogStreamKind::trace : LogStreamKind::main, timestamp);
    });
}

void AppLogger::drain() {
    writeQueue_->sync([] {});
}

std::string AppLogger::buildLogLine(const std::string& message, const std::string& level,
                                    const std::string& timestamp) const {
    return "[" + timestamp + "] [" + level + "] [session:" + sessionID_ + "] [pid:" + std::to_string(processID_) +
           "] " + message + "\n";
}

void AppLogger::emitToUnifiedLog(const std::vector<std::string>& messages, const std::string& level,
                                 const std::optional<std::string>& title) {
    std::string body;
    for (size_t i = 0; i < messages.size(); ++i) body += (i ? " | " : "") + messages[i];
    UnifiedLogRecord record;
    record.subsystem = subsystemName;
    record.category = level == "TRACE" ? "trace" : "general";
    record.type = level == "ERROR" || level == "WARN" ? UnifiedLogType::error
                  : level == "TRACE"                  ? UnifiedLogType::debug
                                                      : UnifiedLogType::info;
    record.fields.push_back({sessionID_, true});
    if (level == "ERROR" || level == "WARN" || level == "TRACE") {
        record.format = title ? "[%{public}s] %{public}s %{private}s" : "[%{public}s] %{private}s";
    } else {
        record.format = title ? "[%{public}s] [%{public}s] %{public}s %{private}s" : "[%{public}s] [%{public}s] %{private}s";
        record.fields.push_back({level, true});
    }
    if (title) record.fields.push_back({*title, true});
    record.fields.push_back({body, false});
    unifiedLog_->write(record);
}

void AppLogger::reportLogWriteFailure(const Error& error) {
    UnifiedLogRecord record;
    record.subsystem = subsystemName;
    record.category = "general";
    record.type = UnifiedLogType::error;
    record.format = "[%{public}s] 日志文件写入失败: %{private}s";
    record.fields = {{sessionID_, true}, {localizedDescription(error), false}};
    unifiedLog_->write(record);
}

// --- Settings read by the writer ------------------------------------------------------

bool AppLogger::isLoggingEnabled() const { return defaults_->boolean(logEnabledKey).value_or(true); }

void AppLogger::setLoggingEnabled(bool enabled) {
    if (enabled) {
        defaults_->set(logEnabledKey, true);
        log(localized("日志记录已启用"), "INFO");
    } else {
        log(localized("日志记录已禁用"), "INFO");
        drain();
        defaults_->set(logEnabledKey, false);
    }
}

std::string AppLogger::defaultLogFileURL() const {
    std::string folder = usesTestLogDirectory_
                             ? temporaryDirectory() + "/MoorwickTestLogs-" + std::to_string(processID_)
                             : applicationSupportDirectory();
    try {
        user_paths::createDirectories(folder);
    } catch (const Error&) {
        // The writer reports the failure when it writes.
    }
    return folder + "/Moorwick_Log.txt";
}

std::string AppLogger::logFileURL() const {
    if (!usesTestLogDirectory_) {
        auto custom = defaults_->string(logPathKey);
        if (custom && !custom->empty()) return absolutePath(*custom);
    }
    return defaultLogFileURL();
}

AppLogger::LogFileSet AppLogger::logFileSet(const std::string& mainLogFile) {
    std::string folder = parentFolder(mainLogFile);
    auto slash = mainLogFile.find_last_of('/');
    std::string name = slash == std::string::npos ? mainLogFile : mainLogFile.substr(slash + 1);
    std::string ext, base = name;
    if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
        ext = name.substr(dot + 1);
        base = name.substr(0, dot);
    }
    std::string traceBase = base == "Moorwick_Log" ? "Moorwick_Trace" : base + "_Trace";
    auto withExt = [&](const std::string& b) { return ext.empty() ? b : b + "." + ext; };
    auto archiveName = [&](const std::string& b) { return ext.empty() ? b + ".1" : b + ".1." + ext; };
    std::string prefix = folder == "/" ? "/" : folder + "/";
    return LogFileSet{mainLogFile,
                      prefix + archiveName(base),
                      prefix + withExt(traceBase),
                      prefix + archiveName(traceBase),
                      prefix + "." + base + ".lock",
                      prefix + "." + base + ".operations.json"};
}

int64_t AppLogger::singleVolumeLimitBytes(LogStreamKind stream) const {
    return singleVolumeLimitBytes(stream, defaults_->integer(maxLogSizeKey).value_or(0));
}

int64_t AppLogger::singleVolumeLimitBytes(LogStreamKind stream, int64_t budget) {
    if (budget <= 0) budget = defaultMaxLogSizeBytes;
    if (budget <= 4096) budget = 4096;
    // A budget whose 60-fold does not fit in 64 bits would overflow; such a
    // setting means "practically unlimited", so it is clamped to the largest
    // budget the arithmetic can carry.
    budget = std::min<int64_t>(budget, INT64_MAX / 100);
    if (stream == LogStreamKind::main) return budget * 60 / 200;
    int64_t rest = budget - budget * 60 / 100;
    return rest < 2050 ? 1024 : rest / 2;
}

int64_t AppLogger::fileSizeBytes(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    return st.st_size;
}

// --- The writer ------------------------------------------------------------------------

namespace {

// A log file we may rename or replace: a regular file of this user, never a
// link (a custom log path must not let rotation reach someone else's file).
std::optional<Error> checkOwnRegularFile(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // nothing there: nothing to protect
    if (S_ISLNK(st.st_mode)) return posixError(ELOOP, path);
    if (!S_ISREG(st.st_mode)) return posixError(EINVAL, path);
    if (st.st_uid != ::geteuid()) return posixError(EPERM, path);
    return std::nullopt;
}

bool endsWithLineFeed(int fd, off_t size) {
    if (size == 0) return true;
    char last = 0;
    ssize_t n;
    do n = ::pread(fd, &last, 1, size - 1);
    while (n < 0 && errno == EINTR);
    // An unreadable last byte is taken as a line end: better a glued line
    // than an empty one in every entry.
    return n != 1 || last == '\n';
}

void cutBack(int fd, off_t size) {
    if (::ftruncate(fd, size) != 0) {
        // Left as it is: the next append sees the torn line and starts a new one.
    }
}

}  // namespace

void AppLogger::writeStreamPayload(const std::string& payload, LogStreamKind stream, const std::string& timestamp) {
    LogFileSet set = logFileSet(logFileURL());
    const std::string& current = stream == LogStreamKind::main ? set.mainCurrent : set.traceCurrent;
    const std::string& archive = stream == LogStreamKind::main ? set.mainArchive : set.traceArchive;
    int64_t setting = defaults_->integer(maxLogSizeKey).value_or(0);
    int64_t limit = setting == -1 ? INT64_MAX : singleVolumeLimitBytes(stream, setting);

    if (isFolder(current)) {
        reportLogWriteFailure(posixError(EISDIR, current));
        return;
    }
    try {
        user_paths::createDirectories(parentFolder(current));
    } catch (const Error& e) {
        reportLogWriteFailure(e);
        return;
    }

    try {
        // Without the lock another process could rotate between our size test
        // and our append: no lock, no write.
        store_file::ExclusiveLock lock(set.lockFile, 0644);
        std::string bytes = payload;
        int64_t size = fileSizeBytes(current);
        bool rotate = setting != -1 && size > 0 &&
                      !(size < limit && static_cast<int64_t>(payload.size()) <= limit - size);
        if (rotate) {
            if (auto refused = checkOwnRegularFile(current)) {
                reportLogWriteFailure(*refused);
                return;
            }
            if (auto refused = checkOwnRegularFile(archive)) {
                // Keep writing into the current file rather than replace a file we do not own.
                reportLogWriteFailure(*refused);
            } else if (::rename(current.c_str(), archive.c_str()) == 0) {
                std::string note = "日志轮转已执行，上一卷大小: " + LocalizedByteCountFormatter::string(size) +
                                   "，单卷阈值: " + LocalizedByteCountFormatter::string(limit);
                bytes = buildLogLine(note, stream == LogStreamKind::main ? "DIAG" : "TRACE", timestamp) + payload;
            } else {
                // The entry still goes into the current file, which grows past its limit.
                reportLogWriteFailure(lastPosixError(current));
            }
        }
        appendPOSIXData(bytes, current);
    } catch (const Error& e) {
        reportLogWriteFailure(e);
    }
}

void AppLogger::appendPOSIXData(const std::string& bytes, const std::string& path) {
    // O_NONBLOCK keeps a FIFO planted at the path from hanging the queue; it
    // has no effect on regular files.
    UniqueFd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (file.fd < 0) throw lastPosixError(path);
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) throw lastPosixError(path);
    if (!S_ISREG(st.st_mode)) throw store_file::notRegularFile(path);
    if (st.st_uid != ::geteuid()) throw posixError(EPERM, path);
    // A line torn by a crash of an earlier writer is closed first, so this
    // entry does not continue it.
    std::string data = endsWithLineFeed(file.fd, st.st_size) ? bytes : "\n" + bytes;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(file.fd, data.data() + done, data.size() - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            int err = errno;
            // A full disk may have taken part of the entry: cut it off again, so
            // no half line stays for the next entry to be glued onto. The log
            // lock keeps every other writer out meanwhile.
            if (done > 0) cutBack(file.fd, st.st_size);
            throw posixError(err, path);
        }
    }
}

}  // namespace moorwick
