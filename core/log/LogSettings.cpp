/*
 * Answers where the log's files lie, whether logging is on and how large each file may grow. The
 * getters ask the user defaults anew on each call through read(), which puts a fallback in place
 * of a missing or unreadable setting, so no copy here can go stale. In test-directory mode a
 * stored custom path is ignored.
 */
#include "core/log/LogSettings.hpp"

#include "platform/portable/PathComponents.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/ProcessKind.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace moorwick {
namespace {

// With the current folder "/tmp", "a.txt" becomes "/tmp/a.txt". If the current folder cannot be
// determined, the path comes back still relative.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

}  // namespace

// A null store selects the standard defaults and a process id of 0 the running process; empty
// folder overrides are resolved later, when a path is asked for.
LogSettings::LogSettings(Options options)
    : defaults_(options.userDefaults ? options.userDefaults : &UserDefaults::standard()),
      usesTestLogDirectory_(options.usesTestLogDirectory),
      applicationSupportOverride_(std::move(options.applicationSupportDirectory)),
      temporaryOverride_(std::move(options.temporaryDirectory)),
      processID_(options.processID ? options.processID : static_cast<int>(::getpid())) {}

// A setting that was not stored gives the fallback silently; one that throws is first reported, if
// a reporter is set, and then gives the same fallback.
template <typename T, typename Read>
T LogSettings::read(Read readSetting, T fallback) const {
    try {
        return readSetting().value_or(fallback);
    } catch (const Error& e) {
        if (reportUnreadable_) reportUnreadable_(e);
        return fallback;
    }
}

bool LogSettings::keepsFilesInTestFolders() const { return usesTestLogDirectory_ || !process_kind::isProgram(); }

bool LogSettings::isLoggingEnabled() const {
    // Logging counts as on when the setting is missing or cannot be read.
    return read([&] { return defaults_->boolean(logEnabledKey); }, true);
}

void LogSettings::storeLoggingEnabled(bool enabled) { defaults_->set(logEnabledKey, enabled); }

std::string LogSettings::temporaryDirectory() const {
    return temporaryOverride_.empty() ? user_paths::temporary() : temporaryOverride_;
}

std::string LogSettings::applicationSupportDirectory() const {
    return applicationSupportOverride_.empty() ? user_paths::applicationSupport() : applicationSupportOverride_;
}

std::string LogSettings::defaultLogFilePath() const {
    // The process id in the test folder's name keeps test processes that run side by side out of
    // each other's logs. Asking for the path also creates the folder.
    std::string folder = usesTestLogDirectory_
                             ? temporaryDirectory() + "/MoorwickTestLogs-" + std::to_string(processID_)
                             : applicationSupportDirectory();
    // The writer reports the failure when it writes.
    ignoreFailure([&] {
        user_paths::createDirectories(folder);
    });
    return folder + "/Moorwick_Log.txt";
}

std::string LogSettings::logFilePath() const {
    if (!usesTestLogDirectory_) {
        std::string custom = read([&] { return defaults_->string(logPathKey); }, std::string());
        if (!custom.empty()) return absolutePath(custom);
    }
    return defaultLogFilePath();
}

bool LogSettings::isUsingCustomLogPath() const {
    if (usesTestLogDirectory_) return false;
    std::string stored = read([&] { return defaults_->string(logPathKey); }, std::string());
    if (stored.empty()) return false;
    // Storing the default path itself does not count as custom, even in another spelling that
    // standardises to the same path.
    return volume_facts::standardizedPath(logFilePath()) != volume_facts::standardizedPath(defaultLogFilePath());
}

void LogSettings::storeLogPath(const std::string& path) { defaults_->set(logPathKey, path); }

void LogSettings::removeLogPath() { defaults_->remove(logPathKey); }

int64_t LogSettings::maxLogSize() const {
    return read([&] { return defaults_->integer(maxLogSizeKey); }, int64_t{0});
}

int64_t LogSettings::singleVolumeLimitBytes(LogStreamKind stream) const {
    return singleVolumeLimitBytes(stream, maxLogSize());
}

// Each stream has a current file and one archive, so its share is halved: main gets 60 percent,
// trace the rest. A budget of 1000000 allows 300000 bytes per main file and 200000 per trace file.
// At the minimum of 4096, main gets 1228; the rest is 1639, below 2050, so trace gets the floor of
// 1024. Zero or less means the default budget.
int64_t LogSettings::singleVolumeLimitBytes(LogStreamKind stream, int64_t budget) {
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

std::string LogSettings::formattedMaxLogSize() const {
    int64_t stored = maxLogSize();
    // Compared before the value is formatted, so that the marker is not shown as a number of
    // bytes.
    if (stored == unlimited) return "unlimited";
    return LocalizedByteCountFormatter::string(stored > 0 ? stored : defaultMaxLogSizeBytes, byte_units::all);
}

// Raises a stored limit below the default once; an unset limit and larger ones stay as they are.
// The version is stored last, so an interrupted run is repeated, which changes nothing that was
// already raised.
void LogSettings::migrateDefaultMaxLogSizeIfNeeded() {
    if (read([&] { return defaults_->integer(maxLogSizeDefaultVersionKey); }, int64_t{0}) >= 1) return;
    if (int64_t stored = maxLogSize(); stored >= 1 && stored < defaultMaxLogSizeBytes)
        defaults_->set(maxLogSizeKey, defaultMaxLogSizeBytes);
    defaults_->set(maxLogSizeDefaultVersionKey, int64_t{1});
}

std::string LogSettings::diagnosticMapsDirectoryPath() const {
    // In test folders the maps lie beside the log in use. Otherwise they stay beside the default
    // log, so choosing a custom log path does not move them.
    return path_components::parent(keepsFilesInTestFolders() ? logFilePath() : defaultLogFilePath()) + "/DiagnosticMaps";
}

}  // namespace moorwick
