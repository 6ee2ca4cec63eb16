#pragma once
// The workspace's list of running applications: the user's processes whose
// executable lies in an application bundle, each with that bundle and the
// bundle identifier it had when first seen (the executable's path follows
// renames, the identifier stays as it was at launch, as the system reports a
// running application). Quitting goes through a pidfd, so a process number
// reused by another process is never signalled.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::workspace {

struct RunningApplication {
    int32_t processID = 0;
    uint64_t startSeconds = 0;
    uint64_t startMicroseconds = 0;
    std::string executablePath;
    std::string bundlePath;                       // the nearest X.app whose Contents/MacOS holds the executable
    std::optional<std::string> bundleIdentifier;  // as first seen
};

// The effective user's running applications, in process-number order.
std::vector<RunningApplication> runningApplications();
// The same for another user (root's helpers ask about the user who launched them).
std::vector<RunningApplication> runningApplications(uint32_t userID);

// The bundle that holds an executable: the nearest enclosing "X.app" whose
// "Contents/MacOS" folder holds it; nullopt when there is none.
std::optional<std::string> bundleOfExecutable(const std::string& executablePath);

// Asks the application to quit (SIGTERM) through a pidfd opened and checked
// against the recorded start. 0, or -1 with errno (ESRCH when it is gone).
int terminate(const RunningApplication& application);

}  // namespace moorwick::workspace
