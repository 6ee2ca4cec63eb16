#pragma once
// The mounts that make a world, made inside its private mount namespace:
// the host's system folders (read-only, no set-uid), a private /dev with the
// world's own disk nodes, a fresh /proc, the stand-in commands laid over the
// system's command folders, the build and source trees (at their own paths
// and in the sandbox's own place); then the root is switched. Nothing of it
// is visible from the host.
#include "tools/host/world/DisplaySocket.hpp"

#include <string>
#include <vector>

namespace moorwick::host {

struct WorldMountPlan {
    std::string root;                        // host path of the world root
    std::string accountsDir;                 // host folder with passwd and group
    std::string standinsDir;                 // <build>/standins, may be missing
    std::vector<std::string> readOnlyTrees;  // host folders bound at the same path
    std::string buildTree;                   // host folders bound again at world_paths::buildTree
    std::string sourceTree;                  // and sourceTree; empty: none
    std::string scratchDir;                  // host folder of root's alone, for a moment's mounts
    std::string stateDir;                    // host folder of the sandbox's state, outside the world root
    DisplaySocket displaySocket;             // the X display's socket the world is given, if any
};

// Run as root in a fresh mount namespace (and PID namespace, for /proc).
// With the world's user namespace (world_namespace), the world's own files
// and the host's system and build trees are seen through mounts that map
// the world's ids; the host's /etc, /sys and the sandbox's own state
// (the plan's stateDir, shown at /private/var/moorwick-host, but for the
// keyring) are not, so root of the world is a stranger there.
void mountWorld(const WorldMountPlan& plan);
// Makes the world root the process's root; the host's tree is dropped.
void enterWorld(const std::string& root);

}  // namespace moorwick::host
