#pragma once
// The log's two time formats, in the process's local time zone.
#include <chrono>
#include <string>

namespace moorwick::log_time {

using Clock = std::chrono::system_clock;

// "yyyy-MM-dd HH:mm:ss": every log line, summary and package time.
std::string timestamp(Clock::time_point time);
// "yyyyMMdd-HHmmss": names of diagnostics archives and packages.
std::string archiveStamp(Clock::time_point time);

}  // namespace moorwick::log_time
