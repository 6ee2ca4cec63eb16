#pragma once
// A per-user launch agent as the world's launchd reads it from its property
// list: the keys that decide when the job runs (RunAtLoad, WatchPaths,
// StartInterval, KeepAlive), how it runs (Program, ProgramArguments,
// WorkingDirectory, EnvironmentVariables, the standard output and error
// files) and how it is stopped (ExitTimeOut, AbandonProcessGroup). Keys it
// does not know are kept out of the way, as launchd ignores them.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::host {

struct LaunchAgentDefinition {
    std::string label;
    std::string path;  // the property list it was read from
    std::string program;
    std::vector<std::string> arguments;  // argv, program's name first
    bool runAtLoad = false;
    // KeepAlive: absent means never restart; true means always; the
    // dictionary form with SuccessfulExit restarts only after an exit of
    // that kind (false: after a failure, true: after a success).
    enum class KeepAlive { never, always, afterFailure, afterSuccess };
    KeepAlive keepAlive = KeepAlive::never;
    std::vector<std::string> watchPaths;
    std::optional<int> startInterval;  // seconds
    int throttleInterval = 10;         // seconds between two starts at least
    int exitTimeOut = 20;              // seconds from SIGTERM to SIGKILL
    bool abandonProcessGroup = false;
    bool disabledKey = false;  // the legacy Disabled key: not loaded at login
    std::optional<std::string> workingDirectory;
    std::optional<std::string> standardOutPath;
    std::optional<std::string> standardErrorPath;
    std::map<std::string, std::string> environment;
    std::vector<std::string> sessionTypes;  // LimitLoadToSessionType; empty: any
};

// Why a definition cannot be loaded, as launchd's error numbers say it.
struct LaunchAgentRefusal {
    int code;
    std::string message;
};

namespace launch_agent_definition {

inline constexpr int noSuchFile = 2;           // "No such file or directory"
inline constexpr int ioError = 5;              // "Input/output error": malformed, or already loaded
inline constexpr int badOwnership = 122;       // "Path had bad ownership/permissions"
inline constexpr int wrongSession = 134;       // "Service cannot load in requested session"
inline constexpr int serviceDisabled = 119;    // "Service is disabled"

// Reads and checks the property list at `path` for the user `uid`: a
// regular file of its own (no link, pipe or device), owned by that user or
// root and writable by nobody else, at most 1 MiB, holding a dictionary with
// a label and a program. Throws LaunchAgentRefusal.
LaunchAgentDefinition read(const std::string& path, unsigned uid);

}  // namespace launch_agent_definition

}  // namespace moorwick::host
