#pragma once
// The details of failure entries: the pairs that describe an error and its
// chain, and the state of a path involved in a failure, without personal
// data beyond the paths themselves.
#include "core/log/LogWriter.hpp"
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

class LogErrorDetails {
public:
    // description, type, domain and code of the error, its diagnostic fields
    // and user info, then the same for each underlying error ("<prefix>_...").
    static LogDetails errorDetails(const Error& error, const std::string& prefix = "error");
    // Existence, kind, permissions, flags, times and link targets of a path.
    static LogDetails pathStateDetails(const std::string& path);
    static std::string fileHealthSummary(const std::string& path);
    static LogDetails nonPrivacyFileHealthFields(const std::string& path);
    static std::string describeBSDFlags(uint32_t flags);
    static std::string describePOSIXFileKind(uint32_t mode);
    static std::optional<std::string> resolveSymlinkDestination(const std::string& path);
};

}  // namespace moorwick
