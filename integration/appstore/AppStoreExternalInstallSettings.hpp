#pragma once
// Whether the App Store installs large applications onto the drive the user
// selected for relocated applications (a setting of the App Store from
// system 15.1 on), and the guidance that helps the user point it there. The
// App Store's preferences are only read, never written.
#include "core/shared/WarningSheetRequest.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace moorwick {

class UserDefaults;

struct AppStoreExternalInstallPreference {
    enum class Case { enabled, disabled, unknown };
    Case kind = Case::unknown;
    std::string volumeID;  // canonical UUID text (enabled)
    std::string name;      // the volume's name as the App Store stored it (enabled)
    bool operator==(const AppStoreExternalInstallPreference&) const = default;

    static constexpr const char* domain = "com.apple.appstored";
    static constexpr const char* key = "PreferredVolume";
    // Never fails: an unreadable or odd value is `unknown`, none is `disabled`.
    static AppStoreExternalInstallPreference read(const std::string& domain = AppStoreExternalInstallPreference::domain);
};

class AppStoreExternalInstallSettings {
public:
    static constexpr const char* dismissedKey = "AppStoreExternalInstallGuidanceDismissed";

    struct State {
        enum class Case { differentVolume, ready, notConfigured, unavailable, unknown, notSelected, unsupported };
        Case kind = Case::notSelected;
        std::string name;  // differentVolume: the App Store's volume name
        bool operator==(const State&) const = default;
    };
    struct Probe {
        std::function<AppStoreExternalInstallPreference()> preference;
        // The volume UUID (canonical text) of a path, or none.
        std::function<std::optional<std::string>(const std::string&)> volumeUUID;
        static Probe live();
    };

    AppStoreExternalInstallSettings(UserDefaults& defaults, Probe probe, bool isSupported);
    // The standard defaults and the live probe; supported from system 15.1 on.
    static AppStoreExternalInstallSettings& shared();

    void refresh(const std::optional<std::string>& selectedFolder);
    State state() const;
    std::optional<std::string> destinationPath() const;
    bool shouldPresentGuidance() const;
    WarningSheetRequest makeGuidanceRequest(std::function<void()> onOpenAppStore, std::function<void()> onCheck);
    // Called after `refresh` set the published values.
    void setOnChange(std::function<void()> onChange);

private:
    UserDefaults& defaults_;
    Probe probe_;
    bool isSupported_;
    mutable std::mutex mutex_;
    State state_;
    std::optional<std::string> destinationPath_;
    std::function<void()> onChange_;
};

}  // namespace moorwick
