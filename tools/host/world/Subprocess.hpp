#pragma once
// Runs a helper program (mkfs, a FUSE driver, an elevated command) and
// collects what it printed. The sandbox runs few and short helpers, so the
// output is gathered in memory, up to a bound: what comes past it is read
// and dropped, so a helper that prints without end neither stalls on a full
// pipe nor fills the memory of the process that runs it.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::host {

struct SubprocessResult {
    int status = -1;        // exit status, or 128 + signal number
    std::string stdoutText;
    std::string stderrText;
    // More came on standard output or error than the options keep.
    bool outputCut = false;
};

struct SubprocessOptions {
    std::optional<std::string> standardInput;
    std::optional<uid_t> uid;                 // drop to this user (with gid and groups below)
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::optional<std::vector<std::string>> environment;  // replaces the environment
    std::string workingDirectory;             // empty: inherit
    bool newSession = false;                  // run the helper in a session of its own
    // Root of the world (becomeWorldRoot) instead of the machine's.
    bool confineRoot = false;
    // As the stranger (strangerId), holding no capability: for a tool that
    // reads bytes a world wrote, whose flaws must reach nothing but what it
    // is handed.
    bool asStranger = false;
    // What is kept of each of standard output and error.
    size_t outputLimit = 16u << 20;
};

// An id of the machine that no account has and no world can take (below
// the ids of the worlds' users): a process running as it reaches only what
// every account may, and nothing of the world can trace it.
inline constexpr uid_t strangerId = 0x6D6EFFFF;

SubprocessResult runSubprocess(const std::vector<std::string>& argv, const SubprocessOptions& options = {});

// Runs a helper that must succeed; throws HostError with its output otherwise.
std::string runChecked(const std::vector<std::string>& argv, const SubprocessOptions& options = {});

// Makes the calling process (a forked child) a process of the world's user:
// into the world's user namespace, then supplementary groups, gid and uid
// (world ids), every capability set emptied (bounding and ambient included,
// and checked), and no new privileges from files. False (errno set) when
// any step fails.
bool dropToUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

// Makes the calling process (a forked child) root of the world: the
// capabilities that could reach past the world (mounts, device nodes, raw
// devices, modules, tracing, file handles ...) leave its bounding set, it
// enters the world's user namespace as uid and gid 0 there (an
// unprivileged id of the host), and gains no new privileges from files.
bool becomeWorldRoot();

}  // namespace moorwick::host
