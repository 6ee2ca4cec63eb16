#include "core/log/AppLogger.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/log/UnifiedLog.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/ProcessKind.hpp"

#include <chrono>
#include <cstdlib>


namespace moorwick {
namespace {

LogSettings::Options settingsOptions(const AppLogger::Options& options) {
    LogSettings::Options o;
    o.userDefaults = options.userDefaults;
    o.usesTestLogDirectory = options.usesTestLogDirectory;
    o.applicationSupportDirectory = options.applicationSupportDirectory;
    o.temporaryDirectory = options.temporaryDirectory;
    return o;
}

}  // namespace

AppLogger& AppLogger::shared() {
    // Never destroyed: entries may still be logged while static objects of
    // other services are torn down at exit.
    static AppLogger* instance = [] {
        Options options;
        // The shared log of a test run stays in the temporary folder; only
        // the program (as its main declares) writes the user's log.
        options.usesTestLogDirectory = !process_kind::isProgram();
        auto* logger = new AppLogger(std::move(options));
        // A damaged settings file found now or later, also before the log
        // existed, is logged as an error.
        UserDefaults::standard().setDamageReporter([logger](const Error& damage) {
            logger->logError(log_text::localized("用户设置文件已损坏"), &damage, std::string("USER-DEFAULTS-DAMAGED"));
        });
        // What was logged before the process ends is written, not dropped
        // with the queue: the last entries (a failure's, often) are the ones
        // most wanted. An exit never waits long for a log it cannot write.
        std::atexit([] { shared().writer().drainWithin(std::chrono::seconds(2)); });
        return logger;
    }();
    return *instance;
}

AppLogger::AppLogger(Options options)
    : settings_(settingsOptions(options)),
      writer_(settings_, options.unifiedLog ? *options.unifiedLog : systemUnifiedLog()),
      summaries_(settings_, writer_),
      maintenance_(settings_, writer_, summaries_, std::move(options.trashItemHandler)) {
    // A setting that cannot be read is reported where the log's own failures
    // go; the log keeps working with the default.
    settings_.setUnreadableReporter([this](const Error& e) { writer_.reportLogWriteFailure(e); });
    try {
        settings_.migrateDefaultMaxLogSizeIfNeeded();
    } catch (const Error& e) {
        writer_.reportLogWriteFailure(e);
    }
}

void AppLogger::logError(const LogText& message, const Error* error, const std::optional<std::string>& errorCode,
                         const LogDetails& context,
                         const std::vector<std::pair<std::string, std::string>>& relatedPaths) {
    LogDetails details = context;
    if (errorCode && !errorCode->empty()) details.emplace_back("error_code", *errorCode);
    if (error) {
        auto more = errorDetails(*error, "error");
        details.insert(details.end(), more.begin(), more.end());
    }
    logContext(message, details, LogLevel::error);
    for (const auto& [label, path] : relatedPaths)
        logContext("路径状态[" + log_text::code(label) + "]", LogErrorDetails::pathStateDetails(path), LogLevel::error);
}

}  // namespace moorwick
