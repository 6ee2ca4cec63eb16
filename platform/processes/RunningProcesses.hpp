#pragma once
// What the kernel says about running processes: number, effective user,
// start time, short name and executable. Read from /proc; the start time is
// the boot time plus the process's start in clock ticks, so it is the same on
// every reading of one process and differs for a later process that reuses
// its number.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::running_processes {

struct ProcessRecord {
    int32_t processID = 0;
    uint32_t effectiveUserID = 0;
    uint64_t startSeconds = 0;
    uint64_t startMicroseconds = 0;
    std::string name;  // the kernel's short process name
};

// The record of one process; nullopt with errno set (ESRCH when it is gone).
std::optional<ProcessRecord> record(int32_t processID);

// The path of the process's executable, nullopt with errno set when unreadable.
std::optional<std::string> executablePath(int32_t processID);
// Whether the file at `path` now is the one the process runs (a file put
// in its place after it started is another); nullopt with errno set when
// either cannot be read.
std::optional<bool> runsFile(int32_t processID, const std::string& path);

// The numbers of every process whose effective user is `userID`, in no
// particular order. Returns -1 with errno when the list cannot be read.
int processIDs(uint32_t userID, std::vector<int32_t>& out);

// Whether the process exists (signal 0 probe). errno is ESRCH when it is gone.
bool probe(int32_t processID);

}  // namespace moorwick::running_processes
