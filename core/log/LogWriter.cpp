#include "core/log/LogWriter.hpp"

#include "platform/portable/PathComponents.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "core/log/LogLineFormat.hpp"
#include "core/log/LogLock.hpp"
#include "core/log/LogValueKinds.hpp"
#include "core/log/LogSettings.hpp"
#include "core/log/LogTimestamps.hpp"
#include "platform/portable/ForkHeldLocks.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/log/UnifiedLog.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/files/FileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <future>

namespace moorwick {
namespace {

constexpr const char* subsystemName = "com.quorlen.Moorwick";

using path_entry::isFolder;

// A log file we may rename or replace: a regular file of this user, never a
// link (a custom log path must not let rotation reach someone else's file).
std::optional<Error> checkOwnRegularFile(const std::string& path) {
    struct stat st{};
    if (files::lstat(path.c_str(), &st) != 0) return std::nullopt;  // nothing there: nothing to protect
    if (S_ISLNK(st.st_mode)) return posixError(ELOOP, path);
    if (!S_ISREG(st.st_mode)) return posixError(EINVAL, path);
    if (st.st_uid != ::geteuid()) return posixError(EPERM, path);
    return std::nullopt;
}

bool endsWithLineFeed(int fd, off_t size) {
    if (size == 0) return true;
    char last = 0;
    ssize_t n;
    do n = files::pread(fd, &last, 1, size - 1);
    while (n < 0 && errno == EINTR);
    // An unreadable last byte is taken as a line end: better a glued line
    // than an empty one in every entry.
    return n != 1 || last == '\n';
}

void cutBack(int fd, off_t size) {
    if (files::ftruncate(fd, size) != 0) {
        // Left as it is: the next append sees the torn line and starts a new one.
    }
}

}  // namespace

LogWriter::LogWriter(LogSettings& settings, UnifiedLogSink& unifiedLog)
    : settings_(settings),
      unifiedLog_(unifiedLog),
      sessionID_(uuid_text::random().substr(0, 8)),
      processID_(static_cast<int>(::getpid())),
      queue_(std::make_unique<SerialQueue>("com.quorlen.Moorwick.logger",
                                           [this](std::exception_ptr failure) { reportTaskFailure(failure); })) {
    fork_held_locks::add(problemsMutex_);
}

LogWriter::~LogWriter() {
    queue_.reset();
    fork_held_locks::remove(problemsMutex_);
}

void LogWriter::log(const LogText& message, LogLevel level) {
    enqueueEntry({message}, level, log_time::timestamp(log_time::Clock::now()), std::nullopt);
}

LogText LogWriter::detailLine(const std::string& key, const LogValue& value) {
    // Keys are the program's words; one that is not shaped like a key (made
    // from something read) is told apart like any other outside text.
    LogText line = "  ";
    line += log_value_kind::conforms(LogPartKind::code, key) && key.find_first_of(": ") == std::string::npos
                ? LogText::own(key)
                : log_text::outside(key);
    line += ": ";
    if (const LogText* parts = value.parts()) return line += *parts;
    return line += LogText::part(log_value_kind::ofValue(key, *value), *value);
}

void LogWriter::logContext(const LogText& message, const LogDetails& details, LogLevel level) {
    std::string timestamp = log_time::timestamp(log_time::Clock::now());
    LogDetails sorted = details;
    std::stable_sort(sorted.begin(), sorted.end(), [](const LogDetail& a, const LogDetail& b) { return a.first < b.first; });
    std::vector<LogText> lines{message};
    for (const auto& [key, value] : sorted)
        if (value && !value->empty()) lines.push_back(detailLine(key, value));
    enqueueEntry(std::move(lines), level, std::move(timestamp), message.rendered());
}

void LogWriter::enqueueEntry(std::vector<LogText> lines, LogLevel level, std::string timestamp,
                             std::optional<std::string> title) {
    queue_->async([this, lines = std::move(lines), level, timestamp = std::move(timestamp), title = std::move(title)] {
        std::string payload;
        std::vector<std::string> messages;
        for (const auto& line : lines) {
            payload += buildLogLine(line, level, timestamp);
            messages.push_back(line.rendered());
        }
        emitToUnifiedLog(messages, level, title);
        if (settings_.isLoggingEnabled())
            writeStreamPayload(payload, level == LogLevel::trace ? LogStreamKind::trace : LogStreamKind::main, timestamp);
    });
}

void LogWriter::drain() {
    queue_->sync([this] { flushLogFiles(); });
}

bool LogWriter::drainWithin(std::chrono::milliseconds limit) {
    if (queue_->isCurrent()) {
        flushLogFiles();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> flushed = done->get_future();
    queue_->async([this, done] {
        try {
            flushLogFiles();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());  // the wait below ends either way
        }
    });
    return flushed.wait_for(limit) == std::future_status::ready;
}

// Entries are appended without a flush each (the log is written far too often
// for that); a drain, as at termination, puts them on the device.
void LogWriter::flushLogFiles() {
    LogFileSet set = settings_.fileSet();
    for (const auto* path : {&set.mainCurrent, &set.traceCurrent}) {
        UniqueFd file(files::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st{};
        if (file.fd < 0 || files::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (files::fsyncRetrying(file.fd) != 0) reportLogWriteFailure(lastPosixError(*path));
    }
    // Rotations and newly made files are entries of the folder.
    UniqueFd folder(files::open(path_components::parent(set.mainCurrent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd >= 0 && files::fsyncRetrying(folder.fd) != 0) reportLogWriteFailure(lastPosixError(set.mainCurrent));
}

std::string LogWriter::buildLogLine(const LogText& message, LogLevel level, const std::string& timestamp) const {
    return log_line_format::encode(log_line_format::prefix(timestamp, logLevelName(level), sessionID_, processID_),
                                   message);
}

void LogWriter::emitToUnifiedLog(const std::vector<std::string>& messages, LogLevel level,
                                 const std::optional<std::string>& title) {
    std::string body;
    for (size_t i = 0; i < messages.size(); ++i) body += (i ? " | " : "") + messages[i];
    UnifiedLogRecord record;
    record.subsystem = subsystemName;
    record.category = level == LogLevel::trace ? "trace" : "general";
    record.type = level == LogLevel::error || level == LogLevel::warn ? UnifiedLogType::error
                  : level == LogLevel::trace                          ? UnifiedLogType::debug
                                                                      : UnifiedLogType::info;
    record.fields.push_back({sessionID_, true});
    if (level == LogLevel::error || level == LogLevel::warn || level == LogLevel::trace) {
        record.format = title ? "[%{public}s] %{public}s %{private}s" : "[%{public}s] %{private}s";
    } else {
        record.format = title ? "[%{public}s] [%{public}s] %{public}s %{private}s" : "[%{public}s] [%{public}s] %{private}s";
        record.fields.push_back({logLevelName(level), true});
    }
    if (title) record.fields.push_back({*title, true});
    record.fields.push_back({body, false});
    unifiedLog_.write(record);
}

void LogWriter::reportLogWriteFailure(const Error& error) {
    UnifiedLogRecord record;
    record.subsystem = subsystemName;
    record.category = "general";
    record.type = UnifiedLogType::error;
    record.format = "[%{public}s] 日志文件写入失败: %{private}s";
    record.fields = {{sessionID_, true}, {localizedDescription(error), false}};
    unifiedLog_.write(record);
}

void LogWriter::reportTaskFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        reportLogWriteFailure(e);
    } catch (const std::exception& e) {
        reportLogWriteFailure(Error("Moorwick.AppLogger", 7002, "日志任务失败：%@", {e.what()}));
    } catch (...) {
        reportLogWriteFailure(Error("Moorwick.AppLogger", 7002, "日志任务失败：%@", {"unknown"}));
    }
}

int64_t LogWriter::fileSizeBytes(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    return st.st_size;
}

void LogWriter::writeStreamPayload(const std::string& payload, LogStreamKind stream, const std::string& timestamp) {
    LogFileSet set = settings_.fileSet();
    const std::string& current = set.current(stream);
    const char* part = stream == LogStreamKind::main ? "log" : "trace";
    if (isFolder(current)) {
        const Error refused = posixError(EISDIR, current);
        reportLogWriteFailure(refused);
        setProblem(part, refused);
        return;
    }
    try {
        user_paths::createDirectories(path_components::parent(current));
        // Without the lock another process could rotate between our size test
        // and our append: no lock, no write.
        LogLock lock(set);
        std::string lines;
        if (lock.fellBackBecause() && !toldLockFallback_) {
            lines = buildLogLine("日志锁文件不可用，已改用备用锁文件 " + log_text::path(LogLock::fallbackPath(set)) + "：" +
                                     log_text::error(*lock.fellBackBecause()),
                                 LogLevel::warn, timestamp);
        }
        auto note = rotateIfFull(stream, set, static_cast<int64_t>(payload.size()), timestamp);
        appendPOSIXData(note.value_or("") + lines + payload, current);
        if (!lines.empty()) toldLockFallback_ = true;
        setProblem(part, std::nullopt);
    } catch (const Error& e) {
        reportLogWriteFailure(e);
        setProblem(part, e);
    }
}

void LogWriter::setProblem(const std::string& part, const std::optional<Error>& error) {
    std::lock_guard lock(problemsMutex_);
    if (error) problems_.insert_or_assign(part, *error);
    else problems_.erase(part);
}

std::vector<LogText> LogWriter::loggingProblemTexts() const {
    std::map<std::string, Error> problems;
    {
        std::lock_guard lock(problemsMutex_);
        problems = problems_;
    }
    std::vector<LogText> out;
    for (const auto& [part, error] : problems) {
        const char* text = part == "log"     ? textKey("日志已停止写入：%@")
                           : part == "trace" ? textKey("跟踪日志已停止写入：%@")
                                             : textKey("操作摘要无法保存：%@");
        out.push_back(log_text::localizedFormat(text, {log_text::error(error)}));
    }
    return out;
}

std::vector<std::string> LogWriter::loggingProblems() const {
    std::vector<std::string> out;
    for (const auto& text : loggingProblemTexts()) out.push_back(text.rendered());
    return out;
}

// Rotates the stream's current file into its archive when the payload would
// take it past its limit; returns the note line that opens the new file.
// Throws when the current file is not one the log may rotate.
std::optional<std::string> LogWriter::rotateIfFull(LogStreamKind stream, const LogFileSet& set, int64_t payloadSize,
                                                   const std::string& timestamp) {
    int64_t setting = settings_.maxLogSize();
    if (setting == LogSettings::unlimited) return std::nullopt;
    int64_t limit = LogSettings::singleVolumeLimitBytes(stream, setting);
    const std::string& current = set.current(stream);
    const std::string& archive = set.archive(stream);
    int64_t size = fileSizeBytes(current);
    if (size <= 0 || (size < limit && payloadSize <= limit - size)) return std::nullopt;
    if (auto refused = checkOwnRegularFile(current)) throw *refused;
    if (auto refused = checkOwnRegularFile(archive)) {
        // Keep writing into the current file rather than replace a file we do not own.
        reportLogWriteFailure(*refused);
        return std::nullopt;
    }
    if (::rename(current.c_str(), archive.c_str()) != 0) {
        // The entry still goes into the current file, which grows past its limit.
        reportLogWriteFailure(lastPosixError(current));
        return std::nullopt;
    }
    LogText note = "日志轮转已执行，上一卷大小: " + LogText::own(LocalizedByteCountFormatter::string(size)) +
                   "，单卷阈值: " + LogText::own(LocalizedByteCountFormatter::string(limit));
    return buildLogLine(note, stream == LogStreamKind::main ? LogLevel::diag : LogLevel::trace, timestamp);
}

void LogWriter::appendPOSIXData(const std::string& bytes, const std::string& path) {
    // O_NONBLOCK keeps a FIFO planted at the path from hanging the queue; it
    // has no effect on regular files.
    UniqueFd file(files::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (file.fd < 0) throw lastPosixError(path);
    struct stat st{};
    if (files::fstat(file.fd, &st) != 0) throw lastPosixError(path);
    if (!S_ISREG(st.st_mode)) throw store_file::notRegularFile(path);
    if (st.st_uid != ::geteuid()) throw posixError(EPERM, path);
    // A file with another name elsewhere (a hard link planted at the path)
    // is not the log's own: an entry would land in that other file.
    if (st.st_nlink != 1) throw posixError(EMLINK, path);
    // A line torn by a crash of an earlier writer is closed first, so this
    // entry does not continue it.
    std::string data = endsWithLineFeed(file.fd, st.st_size) ? bytes : "\n" + bytes;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = files::write(file.fd, data.data() + done, data.size() - done);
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
