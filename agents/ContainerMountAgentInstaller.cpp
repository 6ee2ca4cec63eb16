#include "agents/ContainerMountAgentInstaller.hpp"

#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {

bool ContainerMountAgentInstaller::isInApplicationsFolder(const std::string& bundleURL,
                                                          const std::string& homeDirectory) {
    const std::string bundle = volume_facts::standardizedPath(bundleURL);
    const std::string userApplications =
        path_components::appending(volume_facts::standardizedPath(homeDirectory), "Applications") + "/";
    return bundle.rfind("/Applications/", 0) == 0 || bundle.rfind(userApplications, 0) == 0;
}

}  // namespace moorwick
