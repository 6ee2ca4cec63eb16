/*
 * Breaks a time point into local calendar fields and prints them with one of two fixed patterns.
 */
#include "core/log/LogTimestamps.hpp"

#include <ctime>

namespace moorwick::log_time {
namespace {

std::string formatLocal(Clock::time_point time, const char* pattern) {
    std::time_t t = Clock::to_time_t(time);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // With a four-digit year the longer pattern fills 19 characters; a result that did not fit
    // would come back empty.
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

}  // namespace

std::string timestamp(Clock::time_point time) { return formatLocal(time, "%Y-%m-%d %H:%M:%S"); }

std::string archiveStamp(Clock::time_point time) { return formatLocal(time, "%Y%m%d-%H%M%S"); }

}  // namespace moorwick::log_time
