#include "platform/processes/ProcessStartTime.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace moorwick::process_start {
namespace {

// The whole field as a number of ticks or seconds; none for anything else.
std::optional<uint64_t> statNumber(std::string_view field) {
    uint64_t value = 0;
    const auto [end, failure] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (failure != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

std::optional<uint64_t> bootTimeSeconds() {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("btime ", 0) == 0) return statNumber(std::string_view(line).substr(6));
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
    const auto counted = statNumber(field);
    if (!counted) return std::nullopt;
    const uint64_t ticks = *counted;
    uint64_t perSecond = static_cast<uint64_t>(ticksPerSecond);
    return StartTime{*boot + ticks / perSecond, (ticks % perSecond) * 1000000 / perSecond};
}

}  // namespace moorwick::process_start
