#include "platform/processes/ProcessStartTime.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace moorwick::process_start {
namespace {

std::optional<uint64_t> bootTimeSeconds() {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("btime ", 0) == 0) return std::stoull(line.substr(6));
    return std::nullopt;
}

}  // namespace

std::optional<StartTime> startTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    // The command name may hold blanks and parentheses; fields resume after the last ")".
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    auto boot = bootTimeSeconds();
    long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!boot || ticksPerSecond <= 0) return std::nullopt;
    uint64_t ticks = std::stoull(field);
    uint64_t perSecond = static_cast<uint64_t>(ticksPerSecond);
    return StartTime{*boot + ticks / perSecond, (ticks % perSecond) * 1000000 / perSecond};
}

}  // namespace moorwick::process_start
