#pragma once
// `moorwick-host run`: builds a world and runs one command in it as the
// world's user. A fresh world lives in a temporary folder that is removed
// afterwards; a persistent one lives in a state folder and comes back as it
// was left (applications, home folder, disks).
#include "tools/host/world/WorldCgroup.hpp"
#include "tools/host/world/WorldUser.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick::host {

struct RunOptions {
    std::optional<std::string> stateDir;  // persistent world; absent: a fresh one
    std::string buildDir;
    std::string sourceDir;
    bool populate = false;
    bool keyring = true;
    // The command gets the test bench: it may also plug disks in and pull
    // them, cut power and set the policies (see docs/SANDBOX.md).
    bool bench = false;
    // The user's home folder on a disk image of this many bytes, which
    // "disk power-cut 'Macintosh HD'" can cut; absent: on the world root.
    std::optional<unsigned long long> homeImageSize;
    // A persistent world that already runs on the state folder is joined
    // (the command runs in it, as its user, without the bench) instead of
    // refused.
    bool joinRunning = false;
    // What the world may take of the machine: processes, memory, disk space.
    WorldLimits limits;
    std::vector<std::string> command;
    std::string workingDirectory;  // the caller's; empty: taken when the world starts
    WorldUser user;
};

// Returns the command's exit status (128 + signal when it was killed).
int runWorld(const RunOptions& options);
// Runs the command in the world that runs on the state folder, as that
// world's user; throws HostError when none runs there.
int joinWorld(const RunOptions& options, const std::string& state);

// Removes fresh worlds left behind by a moorwick-host that was killed.
void sweepAbandonedWorlds();

// The absolute path of this program (the host tool) as the world reaches
// it, once a world is started or joined: in the build (or source) folder's
// own place there (world_paths::buildTree), which root of the world cannot
// move or shadow; else, and before, its path on the host.
std::string worldToolPath();

}  // namespace moorwick::host
