#pragma once
// Where the sandbox keeps its own things inside a world. These are world
// paths: the same files appear under <state>/root/... in the mount namespace
// of the moorwick-host that runs the world (the host sees the folder empty).
#include <string>

namespace moorwick::host::world_paths {

inline constexpr const char* hostState = "/private/var/moorwick-host";
inline constexpr const char* registry = "/private/var/moorwick-host/registry.json";
inline constexpr const char* brokerSocket = "/private/var/moorwick-host/broker.sock";
// The test bench's socket, in a folder only root may enter: a command the
// sandbox runs with --bench gets a descriptor of it, in $MOORWICK_BENCH_FD.
inline constexpr const char* benchSocket = "/private/var/moorwick-host/bench/broker.sock";
inline constexpr const char* elevationPolicy = "/private/var/moorwick-host/elevation-policy";
inline constexpr const char* diskCommandPolicy = "/private/var/moorwick-host/disk-command-policy";
// Beside the disk command policy, as the broker finds it.
inline constexpr const char* automationPolicy = "/private/var/moorwick-host/automation-policy";
// Which disk image tool the world's system has: "diskutil" (its image verbs,
// the default) or "hdiutil" only.
inline constexpr const char* diskImageToolPolicy = "/private/var/moorwick-host/disk-image-tool-policy";
inline constexpr const char* elevationLog = "/private/var/moorwick-host/elevation-log.jsonl";
inline constexpr const char* diskImages = "/private/var/moorwick-host/disks";
inline constexpr const char* volumes = "/Volumes";
// The user's launch agent supervisor (the world's per-user launchd): its
// folder is the user's, holding the socket launchctl talks to and the
// services' enabled and disabled marks, which outlive a restart.
inline constexpr const char* launchdFolder = "/private/var/moorwick-host/launchd";
inline constexpr const char* launchdSocket = "/private/var/moorwick-host/launchd/launchd.sock";
inline constexpr const char* launchdOverrides = "/private/var/moorwick-host/launchd/overrides.json";
// The build and source folders the world runs with, bound by the machine's
// root a second time in a place of its own: the world's /run, which only the
// machine's root writes. Root of the world may move or shadow the folders on
// the way to their own paths (/private/var, /Users ...), never these; what
// the sandbox itself runs or reads of them ($MOORWICK_HOST, the sample
// program) is reached here.
inline constexpr const char* treesFolder = "/run/moorwick-host";
inline constexpr const char* buildTree = "/run/moorwick-host/build";
inline constexpr const char* sourceTree = "/run/moorwick-host/source";

// The broker socket this process should use: $MOORWICK_HOST_SOCKET when set
// (a host-side client of a persistent world), else the bench's when this
// process holds its descriptor, else the world's own.
std::string brokerSocketPath();
// The registry file: $MOORWICK_HOST_REGISTRY when set, else the world's own.
std::string registryPath();
// True when this process runs inside a sandbox world.
bool insideWorld();
// A path of the sandbox's state (/private/var/moorwick-host/...) as the
// broker reaches it: relative to its working folder, which is the state
// folder itself, taken before anything of the world runs. Root of the world
// owns /private and /private/var and may move them; the broker, the
// machine's root, must not find its files by a path through them. Other
// paths come back unchanged.
std::string inStateFolder(const std::string& worldPath);

}  // namespace moorwick::host::world_paths
