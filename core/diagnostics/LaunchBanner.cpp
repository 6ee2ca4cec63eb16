/*
 * Writes the opening entries of a log session and, on request, a description of an external drive.
 * logLaunchSession logs a headline, then the session's settings and locale, and ends with
 * logSystemInfo. These run on the caller's thread, while logExternalDriveInfo hands its work to a
 * serial queue because it runs outside commands. Both ways end in the same logger, which is held
 * by reference and must outlive the banner.
 */
#include "core/diagnostics/LaunchBanner.hpp"

#include "core/diagnostics/DriveFacts.hpp"
#include "core/diagnostics/MainBundleInfo.hpp"
#include "core/diagnostics/SystemDescription.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/l10n/SystemLanguages.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/system/SystemFacts.hpp"
#include "platform/defaults/UserDefaults.hpp"

#include <unistd.h>

#include <climits>

namespace moorwick {
namespace {

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    // The separator goes before every item but the first: "a" and "b" with ", " give "a, b", and
    // an empty list gives an empty string.
    for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}

// The language chosen in the settings; "system" when none is, or when the
// settings cannot be read (the banner still goes out).
std::string bannerLanguage(UserDefaults& defaults) {
    try {
        return defaults.string(LanguageManager::selectedLanguageKey).value_or(LanguageManager::systemLanguage);
    } catch (const Error&) {
        return LanguageManager::systemLanguage;
    }
}

}  // namespace

LaunchBanner& LaunchBanner::shared() {
    // Never destroyed, like the log it writes to.
    static LaunchBanner* instance = new LaunchBanner(AppLogger::shared());
    return *instance;
}

// The queue's failure handler holds the logger itself rather than this object, so a task's
// exception is reported through the log's writer.
LaunchBanner::LaunchBanner(AppLogger& logger, DiagnosticCommands commands)
    : logger_(logger),
      commands_(std::move(commands)),
      diagnosticQueue_(std::make_unique<SerialQueue>(
          "com.quorlen.Moorwick.logger.diagnostics",
          [&logger](std::exception_ptr failure) { logger.writer().reportTaskFailure(failure); })) {}

// The queue is released while the other members still exist, because its tasks use commands_ and
// logger_ through this.
LaunchBanner::~LaunchBanner() { diagnosticQueue_.reset(); }

void LaunchBanner::logLaunchSession() {
    logger_.log("========== Moorwick 启动 ==========", LogLevel::info);
    auto& settings = logger_.settings();
    std::string language = bannerLanguage(settings.userDefaults());
    // If getcwd fails, for instance because the folder was removed, an empty value is logged in
    // place of the path.
    char cwd[PATH_MAX] = {};
    // app_locale equals the chosen language, and falls back to the system's locale only when the
    // language is left to the system. With "en" chosen, app_locale is "en" while locale still
    // shows the system's own.
    LogDetails details{
        {"session_id", logger_.sessionID()},
        {"pid", std::to_string(logger_.processID())},
        {"bundle_id", main_bundle::identifier().value_or(textKey("未知"))},
        {"bundle_path", main_bundle::path()},
        {"current_directory", ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()},
        {"log_enabled", settings.isLoggingEnabled() ? "true" : "false"},
        {"log_file", settings.logFilePath()},
        {"max_log_size", settings.formattedMaxLogSize()},
        {"app_language", language},
        {"app_locale", language == LanguageManager::systemLanguage ? SystemLanguages::currentLocaleIdentifier() : language},
        {"locale", SystemLanguages::currentLocaleIdentifier()},
        {"timezone", SystemLanguages::currentTimeZoneIdentifier()},
        {"preferred_languages", joined(SystemLanguages::preferredLanguages(), ", ")},
    };
    logger_.logContext("启动会话", details, LogLevel::diag);
    logSystemInfo();
}

void LaunchBanner::logSystemInfo() {
    // One entry holds all the system facts, so they stay together in the log.
    logger_.logContext(log_text::localized("========== 系统诊断信息 =========="),
                       {{"app_version", SystemDescription::appVersion()},
                        {"macos_version", SystemDescription::macOSVersion()},
                        {"device_model", SystemDescription::deviceModel()},
                        {"processor", SystemDescription::processorInfo()},
                        {"memory", LocalizedByteCountFormatter::string(system_facts::physicalMemoryBytes())}},
                       LogLevel::diag);
}

void LaunchBanner::logExternalDriveInfo(const std::string& path) {
    // The path is copied, since the task may run after the caller's string is gone; this is a bare
    // pointer, so the banner must still exist then.
    diagnosticQueue_->async([this, path] {
        DriveFacts facts(commands_);
        LogDetails details{{"path", path}};
        auto volume = facts.volumeInfo(path);
        auto disk = facts.diskInterfaceInfo(path);
        // The order in the entry is path, volume facts, then disk facts, whose last items are the
        // connection speed. Either group may hold just an error, and the entry is still written.
        details.insert(details.end(), volume.begin(), volume.end());
        details.insert(details.end(), disk.begin(), disk.end());
        logger_.logContext(log_text::localized("========== 外接硬盘信息 =========="), details, LogLevel::disk);
    });
}

}  // namespace moorwick
