#pragma once
// Applications built with Tauri update through its updater plugin, whose
// version is recorded in their executable. For some plugin versions the
// updater's temporary folder must lie on the application's own volume, so a
// relocated application gets a private temporary folder beside it that the
// stub passes as TMPDIR. This recognizes the plugin from the executable's
// bytes and creates and validates that folder. Nothing here throws or logs.
#include "platform/plist/PropertyList.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace moorwick {

class TauriUpdateSupport {
public:
    enum class Mode { sameVolumeTemporaryDirectory = 1, native = 2 };

    static constexpr const char* portalKey = "MoorwickTauriLaunchSupport";

    // From the bundle's "Contents/Info.plist" and its main executable.
    static std::optional<Mode> mode(const std::string& application);
    static std::optional<Mode> mode(const std::string& application, const plist::Value& info);
    static std::optional<Mode> pluginMode(std::string_view executableBytes);
    // Whether the object at the path and the user's temporary folder share a
    // device; nullopt when either cannot be examined.
    static std::optional<bool> sharesSystemTemporaryVolume(const std::string& path);
    static bool requiresExternalTemporaryDirectory(const std::string& application, const plist::Value& info);
    // ".moorwick-tmp-<uid>-<identifier>" beside the resolved application,
    // created when asked, accepted only as the user's own 0700 folder on the
    // application's device.
    static std::optional<std::string> temporaryDirectory(const std::string& application, const std::string& identifier,
                                                         bool create);
    static bool preparePortal(const std::string& application, const plist::Value& info);

    // An outside application whose executable carries the marker but whose
    // updater mode is decided elsewhere.
    static constexpr const char* excludedBundleIdentifier = "com.tauri.studio";
};

}  // namespace moorwick
