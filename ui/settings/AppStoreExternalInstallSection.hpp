#pragma once
// The App Store's install-to-another-disk setting as the program's settings
// show it. Only the way to the App Store's own settings exists so far; the
// main window's guidance uses it.
namespace moorwick {

class AppStoreExternalInstallSection {
public:
    static constexpr const char* settingsAddress = "macappstores://settings";
    // Asks the workspace to open the App Store's settings; whether it did is not reported.
    static void openAppStoreSettings();
};

}  // namespace moorwick
