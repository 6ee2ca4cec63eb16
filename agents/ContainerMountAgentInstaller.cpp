#include "agents/ContainerMountAgentInstaller.hpp"

#include "platform/system/ApplicationsFolder.hpp"

namespace moorwick {

bool ContainerMountAgentInstaller::isInApplicationsFolder(const std::string& bundleURL,
                                                          const std::string& homeDirectory) {
    return applications_folder::contains(bundleURL, homeDirectory);
}

}  // namespace moorwick
