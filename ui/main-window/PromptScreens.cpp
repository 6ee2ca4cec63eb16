// Screens of the questions the window asks on its own: the App Store
// guidance while the store installs onto another disk, as the program's
// window over the sandbox world asks it; a sample of the permissions to
// grant again after the program's signing identity changed.
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "platform/defaults/ApplicationPreferences.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/ContentViewSeam.hpp"
#include "ui/main-window/LegacyPermissionPrompt.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/main-window/WorldWindow.hpp"

#include <memory>
#include <stdexcept>

namespace moorwick {
namespace {

screen_bench::Bench bench() {
    auto installed = screen_bench::installed();
    if (!installed) throw std::runtime_error("the App Store guidance's screen needs the sandbox world's bench");
    return *installed;
}

// The App Store set, some time ago, to install large apps onto "Old Disk";
// the program's window then chooses its folder on another drive, and asks
// to point the App Store there. The App Store's setting goes again once the
// question is drawn, so that the other screens meet the world as it was.
QWidget* appStoreGuidance() {
    static const std::string oldDisk = bench().attach("Old Disk", "128M");
    const auto uuid = volume_facts::volumeUUID(oldDisk);
    if (!uuid) throw std::runtime_error("the world's drive Old Disk has no volume UUID");
    ApplicationPreferences appStore(AppStoreExternalInstallPreference::domain);
    appStore.setValue(AppStoreExternalInstallPreference::key,
                      plist::Value(plist::Dictionary{{"volumeID", *uuid}, {"name", std::string("Old Disk")}}));
    std::unique_ptr<QWidget> window(world_window::programWindow(
        "/Applications", world_window::usedDrive(),
        [](ContentViewServices& s) { s.appStoreInstall = &AppStoreExternalInstallSettings::shared(); }));
    window->show();
    std::optional<WarningSheetRequest> asked;
    try {
        world_window::appearAndSettle(window.get());
        world_window::chooseFolder(window.get());
        asked = ContentViewSeam(*window_samples::contentOf(window.get())).guidanceSheet()->request();
    } catch (...) {
        appStore.setValue(AppStoreExternalInstallPreference::key, std::nullopt);
        throw;
    }
    appStore.setValue(AppStoreExternalInstallPreference::key, std::nullopt);
    if (!asked) throw std::runtime_error("the window asked nothing of the App Store's other disk");
    // Its buttons start nothing any more.
    for (auto& action : asked->actions) action.handler = [] {};
    asked->onCancel = [] {};
    return new WarningSheet(*asked, [] {});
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
    ScreenEntry guidance{"main-window-app-store-guidance", appStoreGuidance, true, {}};
    guidance.fromRealRun = true;
    guidance.madeAgainAlike = true;
    catalog.add(std::move(guidance));
    catalog.add({"main-window-permission-regrant", [] { return permissionRegrant(); }, true, {}});
}
