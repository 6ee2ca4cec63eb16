#pragma once
// Runs a helper program (mkfs, a FUSE driver, an elevated command) and
// collects what it printed. The sandbox runs few and short helpers, so the
// output is simply gathered in memory.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::host {

struct SubprocessResult {
    int status = -1;        // exit status, or 128 + signal number
    std::string stdoutText;
    std::string stderrText;
};

struct SubprocessOptions {
    std::optional<std::string> standardInput;
    std::optional<uid_t> uid;                 // drop to this user (with gid and groups below)
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::optional<std::vector<std::string>> environment;  // replaces the environment
    std::string workingDirectory;             // empty: inherit
    // Called in the child after fork; used to place a helper in its own session.
    bool newSession = false;
};

SubprocessResult runSubprocess(const std::vector<std::string>& argv, const SubprocessOptions& options = {});

// Runs a helper that must succeed; throws HostError with its output otherwise.
std::string runChecked(const std::vector<std::string>& argv, const SubprocessOptions& options = {});

// Drops the calling process to a user: supplementary groups, gid, then uid.
// Returns false (errno set) when any step fails.
bool dropToUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

}  // namespace moorwick::host
