/*
 * Reads the external path recorded in a portal's marker file, and works out which volume a path
 * lies on. Both marker lookups go through one parser that turns an unreadable file, a malformed
 * plist and an unusable path alike into nullopt, so callers can't tell these cases apart.
 */
#include "apps/relocation/AppMigrationService.hpp"

#include "platform/portable/PathComponents.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "platform/portable/Error.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <sstream>
#include <vector>

namespace moorwick {
namespace {

std::optional<std::string> markerExternalPath(const std::string& marker) {
    auto bytes = small_file::read(marker);
    if (!bytes) return std::nullopt;
    try {
        auto value = plist::Value::parse(*bytes);
        auto path = value.isDictionary() ? value.string("externalPath") : std::nullopt;
        if (!path || path->empty()) return std::nullopt;
        // A relative text names nothing a marker could mean.
        if ((*path)[0] != '/') return std::nullopt;
        return volume_facts::standardizedPath(*path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> AppMigrationService::folderMirrorExternalURL(const std::string& folder) {
    return markerExternalPath(path_components::appending(folder, folderPortalMarkerName));
}

std::optional<std::string> AppMigrationService::hybridPortalExternalURL(const std::string& bundle) {
    return markerExternalPath(path_components::appending(bundle, hybridPortalMarkerPath));
}

std::string AppMigrationService::volumeRoot(const std::string& path) {
    const std::string standardized = volume_facts::standardizedPath(path);
    std::vector<std::string> components;
    std::stringstream parts(standardized);
    for (std::string part; std::getline(parts, part, '/');)
        if (!part.empty()) components.push_back(part);
    // The bound i + 1 keeps a trailing "Volumes" from matching. "/Volumes/Disk/Apps/X.app" gives
    // "/Volumes/Disk", while "/Applications/X.app" has no such component and comes back whole in
    // its standardized form.
    for (size_t i = 0; i + 1 < components.size(); ++i)
        if (components[i] == "Volumes") return "/Volumes/" + components[i + 1];
    return standardized;
}

}  // namespace moorwick
