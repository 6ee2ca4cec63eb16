#pragma once
// When a process started, precise enough to tell it apart from a later process
// that reuses its pid. On this system the kernel's per-process record gives the
// start in clock ticks after boot; it is turned into wall-clock seconds and
// microseconds the way the program stores process references.
#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace moorwick::process_start {

struct StartTime {
    uint64_t seconds = 0;
    uint64_t microseconds = 0;
    bool operator==(const StartTime&) const = default;
};

// The start of process `pid`, or nullopt when the process does not exist or its
// record cannot be read.
std::optional<StartTime> startTime(pid_t pid);

}  // namespace moorwick::process_start
