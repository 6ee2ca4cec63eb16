// Sample screens of the questions the window asks on its own: the
// permissions to grant again after the program's signing identity changed,
// and the App Store guidance while the store installs onto another disk.
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/LegacyPermissionPrompt.hpp"

namespace moorwick {
namespace {

QWidget* appStoreGuidance() {
    AppStoreExternalInstallSettings::Probe probe;
    probe.preference = [] {
        return AppStoreExternalInstallPreference{AppStoreExternalInstallPreference::Case::enabled,
                                                 "5D1F6A9E-0C1B-4B8E-9A55-3E3F2B7C9D10", "Old Disk"};
    };
    probe.volumeUUID = [](const std::string&) { return std::optional<std::string>("9B2E4C71-6A3D-4F0E-8C12-7D5A1E6B3F24"); };
    // Only read for "don't remind me", which a sample never presses.
    static UserDefaults defaults("/nonexistent/moorwick-screens.plist");
    AppStoreExternalInstallSettings settings(defaults, probe, true);
    settings.refresh("/Volumes/Moorwick External/Moorwick Library");
    return new WarningSheet(settings.makeGuidanceRequest([] {}, [] {}), [] {});
}

QWidget* permissionRegrant() {
    LegacyPermissionResetter::ResetPrompt prompt;
    prompt.permissions = {LegacyPermissionResetter::PermissionKind::appManagement,
                          LegacyPermissionResetter::PermissionKind::fullDiskAccess};
    return new WarningSheet(makeLegacyPermissionResetRequest(prompt, {}), [] {});
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(PromptScreens) {
    catalog.add({"main-window-app-store-guidance", [] { return appStoreGuidance(); }, true, {}});
    catalog.add({"main-window-permission-regrant", [] { return permissionRegrant(); }, true, {}});
}
