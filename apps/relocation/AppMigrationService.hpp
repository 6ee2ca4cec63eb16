#pragma once
// The relocation service: moving applications out and back with a portal of
// the chosen kind in their place. The static queries here read what the
// service leaves on disk (its portal markers) and are asked by the scans and
// the running-state checks as well.
#include <optional>
#include <string>

namespace moorwick {

class AppMigrationService {
public:
    // The external folder named by a folder mirror's ".moorwick-folder-portal.plist"
    // ("externalPath", a non-empty text), standardized; reads only the marker.
    static std::optional<std::string> folderMirrorExternalURL(const std::string& folder);
    // The external bundle named by "Contents/.moorwick-hybrid-portal.plist".
    static std::optional<std::string> hybridPortalExternalURL(const std::string& bundle);
    // "/Volumes/<name>" of a path under /Volumes; the standardized path otherwise.
    static std::string volumeRoot(const std::string& path);

    static constexpr const char* folderPortalMarkerName = ".moorwick-folder-portal.plist";
    static constexpr const char* hybridPortalMarkerPath = "Contents/.moorwick-hybrid-portal.plist";
};

}  // namespace moorwick
