/*
 * Tests by prefix where a bundle lies. The slash that ends both prefixes keeps a sibling such as
 * "/ApplicationsOld/X.app" from matching, and the Applications folder itself too.
 */
#include "platform/system/ApplicationsFolder.hpp"

#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick::applications_folder {

bool contains(const std::string& bundlePath, const std::string& homeDirectory) {
    const std::string bundle = volume_facts::standardizedPath(bundlePath);
    const std::string userApplications =
        path_components::appending(volume_facts::standardizedPath(homeDirectory), "Applications") + "/";
    return bundle.rfind("/Applications/", 0) == 0 || bundle.rfind(userApplications, 0) == 0;
}

}  // namespace moorwick::applications_folder
