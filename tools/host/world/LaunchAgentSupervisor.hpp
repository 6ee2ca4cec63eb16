#pragma once
// The user's launchd in a world: the supervisor of the per-user launch
// agents (the `gui/<uid>` domain), which `/bin/launchctl` asks over a socket
// in the sandbox's state. At the world's start (the user's login) it loads
// the agents in /Library/LaunchAgents and ~/Library/LaunchAgents; it starts
// a job at load (RunAtLoad), when one of its WatchPaths changes (an entry
// made, removed or renamed, a volume mounted on or unmounted from one), every
// StartInterval seconds, and again after an exit its KeepAlive asks for,
// never more often than its ThrottleInterval allows. A job runs as the user
// in a session of its own; when it is booted out it gets SIGTERM, and
// SIGKILL for its process group after ExitTimeOut. When a job's process
// ends, what is left of its process group gets SIGTERM unless
// AbandonProcessGroup says otherwise.
#include "tools/host/world/WorldUser.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::host {

class LaunchAgentSupervisor {
public:
    struct Options {
        WorldUser user;
        // What the jobs get besides their own variables (the user's session).
        std::vector<std::string> environment;
        std::string socketPath;
        std::string overridesPath;
        std::vector<std::string> agentFolders;  // loaded at the start, in order
    };

    // Forks the supervisor as the world's user; returns its process once it
    // accepts requests. Throws HostError when it does not start.
    static pid_t start(const Options& options);

    // The supervisor's own process: serves until SIGTERM. Does not return.
    [[noreturn]] static void run(const Options& options, int readyFd);
};

}  // namespace moorwick::host
