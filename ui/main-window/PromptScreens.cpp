// Screens of the questions the window asks on its own, as the program's
// window over the sandbox world asks them: the App Store guidance while the
// store installs onto another disk, and the permissions to grant again after
// the program's signing identity changed.
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "platform/defaults/ApplicationPreferences.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "privileged/LegacyPermissionResetter.hpp"
#include "ui/kit/ScreenBench.hpp"
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"
#include "ui/main-window/WindowSamples.hpp"
#include "ui/main-window/WorldWindow.hpp"

#include <memory>
#include <stdexcept>

namespace moorwick {
namespace {


// The App Store set, some time ago, to install large apps onto "Old Disk";
// the program's window then chooses its folder on another drive, and asks
// to point the App Store there. The App Store's setting goes again once the
// question is drawn, so that the other screens meet the world as it was.
QWidget* appStoreGuidance() {
    static const std::string oldDisk = screen_bench::required("the window's questions").attach("Old Disk", "128M");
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
        asked = window_samples::contentOf(window.get())->parts().guidanceSheet->request();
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

// The program started again after a build signed anew cleared its stale
// privacy grants: on a Mac that reset ends the program, so the settings it
// starts again with still hold the guidance it owes (the world's reset
// leaves the program running, which clears the guidance at once). Full Disk
// Access is withheld as the system settings withhold it, the privacy
// database taken away; App Management is never granted in the world. The
// database goes back once the question is asked.
QWidget* permissionRegrant() {
    const std::string database = user_paths::home() + "/Library/Application Support/com.apple.TCC/TCC.db";
    const std::string aside = database + ".moorwick-screens";
    std::unique_ptr<QWidget> window(world_window::programWindow(
        "/Applications", world_window::usedDrive(), [](ContentViewServices& s) {
            s.legacyPermissionCheck = [] { return LegacyPermissionResetter::shared().evaluateAndResetOnLaunchIfNeeded(); };
        }));
    using Kind = LegacyPermissionResetter::PermissionKind;
    const std::vector<Kind> both{Kind::appManagement, Kind::fullDiskAccess};
    // The new build's identity is only logged.
    LegacyPermissionResetter::Store::standard().writePendingPrompt(
        LegacyPermissionResetter::ResetPrompt{both, both, "cert:" + std::string(64, 'a')});
    screen_bench::required("the window's questions").move(database, aside);
    std::optional<WarningSheetRequest> asked;
    try {
        window->show();
        world_window::appearAndSettle(window.get());
        const auto& sheets = *window_samples::contentOf(window.get())->parts().promptSheet;
        world_window::pumpUntil([&] { return sheets.request().has_value(); }, 30);
        asked = sheets.request();
    } catch (...) {
        screen_bench::required("the window's questions").move(aside, database);
        throw;
    }
    screen_bench::required("the window's questions").move(aside, database);
    if (!asked) throw std::runtime_error("the window asked for no permission again");
    for (auto& action : asked->actions) action.handler = [] {};
    asked->onCancel = [] {};
    return new WarningSheet(*asked, [] {});
}

}  // namespace
}  // namespace moorwick

using namespace moorwick;

MOORWICK_SCREENS(PromptScreens) {
    ScreenEntry guidance{"main-window-app-store-guidance", appStoreGuidance, true, {}};
    guidance.fromRealRun = true;
    guidance.madeAgainAlike = true;
    catalog.add(std::move(guidance));
    ScreenEntry regrant{"main-window-permission-regrant", permissionRegrant, true, {}};
    regrant.fromRealRun = true;
    regrant.madeAgainAlike = true;
    catalog.add(std::move(regrant));
}
