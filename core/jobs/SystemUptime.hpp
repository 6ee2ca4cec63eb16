#pragma once
// Seconds of system uptime: monotonic, unaffected by changes of the wall clock.
#include <ctime>

namespace moorwick {

inline double systemUptime() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace moorwick
