#pragma once
// The one application log. Callers hand it a message, ordered key/value
// details and a level; the log writes them on its own serial queue.
#include "platform/Error.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

// Ordered list of log details: key and optional value. Pairs with an absent
// or empty value are left out of the written entry.
using LogDetail = std::pair<std::string, std::optional<std::string>>;
using LogDetails = std::vector<LogDetail>;

class AppLogger {
public:
    static AppLogger& shared();

    void log(const std::string& message, const std::string& level = "INFO");
    void logContext(const std::string& message, const LogDetails& details, const std::string& level = "INFO");

    // One ERROR entry for the failure (with its error details and code) and
    // one per related path.
    void logError(const std::string& message, const Error* error, const std::optional<std::string>& errorCode,
                  const LogDetails& context = {},
                  const std::vector<std::pair<std::string, std::string>>& relatedPaths = {});

    // The detail pairs that describe an error, keys beginning with `prefix`.
    static LogDetails errorDetails(const Error& error, const std::string& prefix = "error");

    // Returns once every entry queued before the call has been written.
    void drain();
};

}  // namespace moorwick
