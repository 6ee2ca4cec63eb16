#pragma once
// The launch agent that remounts data volumes at login. What other
// subsystems ask of it: whether the running program lies where an agent
// (and a privacy grant) can rely on it, in an Applications folder.
#include <string>

namespace moorwick {

class ContainerMountAgentInstaller {
public:
    // The standardized bundle path begins with "/Applications/" or with the
    // home folder's "Applications" folder and a slash. The caller resolves
    // symbolic links in both arguments first.
    static bool isInApplicationsFolder(const std::string& bundleURL, const std::string& homeDirectory);
};

}  // namespace moorwick
