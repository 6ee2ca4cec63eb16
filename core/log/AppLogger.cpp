#include "core/log/AppLogger.hpp"

#include <cstdio>
#include <mutex>

// Interim writer: the full log (file set, rotation, unified log) replaces it.
namespace moorwick {

AppLogger& AppLogger::shared() {
    static AppLogger instance;
    return instance;
}

void AppLogger::log(const std::string& message, const std::string& level) { logContext(message, {}, level); }

void AppLogger::logContext(const std::string& message, const LogDetails& details, const std::string& level) {
    static std::mutex m;
    std::lock_guard lock(m);
    std::fprintf(stderr, "[%s] %s\n", level.c_str(), message.c_str());
    for (const auto& [key, value] : details)
        if (value && !value->empty()) std::fprintf(stderr, "  %s: %s\n", key.c_str(), value->c_str());
}

void AppLogger::logError(const std::string& message, const Error* error, const std::optional<std::string>& errorCode,
                         const LogDetails& context,
                         const std::vector<std::pair<std::string, std::string>>& relatedPaths) {
    LogDetails details = context;
    if (errorCode) details.emplace_back("error_code", *errorCode);
    if (error) {
        auto more = errorDetails(*error);
        details.insert(details.end(), more.begin(), more.end());
    }
    logContext(message, details, "ERROR");
    for (const auto& [label, path] : relatedPaths) logContext(message, {{"path_label", label}, {"path", path}}, "ERROR");
}

LogDetails AppLogger::errorDetails(const Error& error, const std::string& prefix) {
    return {{prefix + "_domain", error.domain()},
            {prefix + "_code", std::to_string(error.code())},
            {prefix + "_description", error.description()}};
}

void AppLogger::drain() {}

}  // namespace moorwick
