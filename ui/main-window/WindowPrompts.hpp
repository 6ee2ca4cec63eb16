#pragma once
// What the main window asks or offers without being asked, apart from any
// widget: the permissions to grant again after the program's signing
// identity changed (looked for once per window), the guidance that lets the
// App Store install onto the chosen drive (shown when due and the window is
// free, closed when no longer due), and the newer version looked for on
// each appearance. The window shows what this model hands it; the looks run
// off the interface thread and answer through `Host::post`.
#include "core/shared/WarningSheetRequest.hpp"
#include "privileged/LegacyPermissionResetter.hpp"
#include "updates/UpdateChecker.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class AppStoreExternalInstallSettings;
class PermissionReadiness;

class WindowPrompts {
public:
    struct Host {
        // Whether the App Store installs onto the chosen drive; none: no guidance.
        AppStoreExternalInstallSettings* appStoreInstall = nullptr;
        PermissionReadiness* permissionReadiness = nullptr;
        // Looks (off the interface thread) for permissions to grant again; none: not asked.
        std::function<std::optional<LegacyPermissionResetter::ResetPrompt>()> legacyPermissionCheck;
        // Asks (off the interface thread) whether a newer version was published; none: no look.
        std::function<UpdateCheckResult()> checkForUpdates;
        std::function<std::optional<std::string>()> externalFolder;
        // Runs work later on the interface thread; callable from any thread.
        std::function<void(std::function<void()>)> post;
        // Runs work off the interface thread, waited for where it runs.
        std::function<void(std::function<void()>)> runInBackground;
        // Whether the guidance may come now: not over the settings page (it
        // shows the same setting), not while work blocks the window.
        std::function<bool()> guidanceMayShow;
        // Whether the window has a settings page the guidance's note may point to.
        std::function<bool()> offersSettings;
        std::function<void()> openAppStoreSettings;
        // The App Store installs onto the drive now: its list is read again.
        std::function<void()> externalInstallReady;
        // The sheets: whether each shows a request, and showing (none: closing) the guidance.
        std::function<bool()> guidanceShown;
        std::function<bool()> promptShown;
        std::function<void(std::optional<WarningSheetRequest>)> showGuidance;
        std::function<void(const LegacyPermissionResetter::ResetPrompt&)> showPermissionPrompt;
        std::function<void(const AppUpdateInfo&)> showUpdate;
    };

    explicit WindowPrompts(Host host);
    ~WindowPrompts();
    WindowPrompts(const WindowPrompts&) = delete;
    WindowPrompts& operator=(const WindowPrompts&) = delete;

    // The permission probes read the privacy databases: off the interface thread.
    void refreshReadiness();
    // The first call looks for permissions to grant again; later ones (and a
    // window that inherits an earlier one's look) do nothing.
    void checkLegacyPermissionsOnce();
    bool legacyPermissionsChecked() const { return legacyPermissionsChecked_; }
    void setLegacyPermissionsChecked(bool checked) { legacyPermissionsChecked_ = checked; }
    void refreshGuidance();
    // Only the latest look may show its answer.
    void checkForUpdate();

private:
    WarningSheetRequest guidanceRequest();

    Host host_;
    bool legacyPermissionsChecked_ = false;
    uint64_t updateCheckGeneration_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
