/*
 * Works out how the App Store's preferred volume relates to the folder chosen for relocated
 * applications. `refresh` gets the preference and the folder's volume UUID through the injected
 * probe, reduces them to one state, and publishes state and destination path together under the
 * mutex before it calls the change callback. The guidance methods build on those published values,
 * so they reflect the last `refresh` and probe nothing themselves. A dismissal is remembered in
 * the injected defaults.
 */
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"

#include "core/jobs/Probe.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/defaults/ApplicationPreferences.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/SystemFacts.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {

// The order of the checks separates two answers. No entry, or an empty dictionary, means
// `disabled`; a failed read, a value of another type, or a missing or invalid UUID returns the
// default-constructed value, whose kind is `unknown`.
AppStoreExternalInstallPreference AppStoreExternalInstallPreference::read(const std::string& domainName) {
    using P = AppStoreExternalInstallPreference;
    ApplicationPreferences preferences(domainName);
    // The file belongs to the App Store and is read on every refresh of the
    // views: it is read as it stands, never set aside or rewritten, and one
    // that cannot be read is shown as `unknown` and left out of the log,
    // which it would otherwise fill with the same entry.
    auto values = probe([&] { return preferences.readOnlyUserValues(); });
    if (!values) return {};
    const auto found = values->find(key);
    if (found == values->end()) return {P::Case::disabled};
    const std::optional<plist::Value> value = found->second;
    const plist::Dictionary* entries = value->dictionaryValue();
    if (!entries) return {};
    // One value that is not a string makes the whole entry `unknown`, even when the volume ID
    // itself is well formed.
    for (const auto& [k, v] : *entries)
        if (!v.isString()) return {};
    if (entries->empty()) return {P::Case::disabled};
    auto id = value->string("volumeID");
    if (!id || !uuid_text::isValid(*id)) return {};
    // The canonical form lets `refresh` compare IDs as plain text. Without a stored name the ID
    // takes its place, so the guidance still has something to show.
    return {P::Case::enabled, uuid_text::canonical(*id), value->string("name").value_or(*id)};
}

AppStoreExternalInstallSettings::Probe AppStoreExternalInstallSettings::Probe::live() {
    return {[] { return AppStoreExternalInstallPreference::read(); },
            [](const std::string& path) -> std::optional<std::string> {
                // An ID that is no valid UUID counts as none, which `refresh` reports as
                // `unavailable` and not as a different volume.
                auto uuid = volume_facts::volumeUUID(path);
                if (!uuid || !uuid_text::isValid(*uuid)) return std::nullopt;
                return uuid_text::canonical(*uuid);
            }};
}

AppStoreExternalInstallSettings::AppStoreExternalInstallSettings(UserDefaults& defaults, Probe probe, bool isSupported)
    : defaults_(defaults), probe_(std::move(probe)), isSupported_(isSupported) {}

AppStoreExternalInstallSettings& AppStoreExternalInstallSettings::shared() {
    // Allocated once and never deleted, so references to it stay valid until the process ends.
    static auto* settings = [] {
        const auto version = system_facts::operatingSystemVersion();
        // 15.0 gives false, 15.1 is true through the second half, and 16.0 is true through the
        // first whatever its minor number.
        const bool supported = version.major > 15 || (version.major == 15 && version.minor > 0);
        return new AppStoreExternalInstallSettings(UserDefaults::standard(), Probe::live(), supported);
    }();
    return *settings;
}

void AppStoreExternalInstallSettings::refresh(const std::optional<std::string>& folder) {
    using C = State::Case;
    std::optional<std::string> destination;
    // The path hangs on the volume's root, not on the chosen folder: with a root of /Volumes/SSD
    // it is /Volumes/SSD/Applications however deep the folder lies. It is published even when the
    // state is `unsupported`.
    if (folder) destination = path_components::appending(AppMigrationService::volumeRoot(*folder), "Applications");
    State state;
    // These two cases are settled before the probe is used, so neither of them reads the App
    // Store's preferences.
    if (!isSupported_) {
        state.kind = C::unsupported;
    } else if (!folder) {
        state.kind = C::notSelected;
    } else {
        const auto preference = probe_.preference();
        switch (preference.kind) {
        case AppStoreExternalInstallPreference::Case::disabled:
            state.kind = C::notConfigured;
            break;
        case AppStoreExternalInstallPreference::Case::unknown:
            state.kind = C::unknown;
            break;
        case AppStoreExternalInstallPreference::Case::enabled: {
            // The volume is looked up only when the App Store names one to compare it with. No
            // UUID, as for a drive that cannot be read, must stay apart from a mismatch, because
            // only a mismatch brings up the guidance.
            const auto uuid = probe_.volumeUUID(AppMigrationService::volumeRoot(*folder));
            if (!uuid) state.kind = C::unavailable;
            else if (*uuid == preference.volumeID) state.kind = C::ready;
            else state = {C::differentVolume, preference.name};
            break;
        }
        }
    }
    // The callback is copied under the lock but called after its release. `mutex_` is not
    // recursive, so a callback that asks for `state()` or `destinationPath()` could not run inside
    // the block.
    std::function<void()> notify;
    {
        std::lock_guard guard(mutex_);
        destinationPath_ = destination;
        state_ = state;
        notify = onChange_;
    }
    if (notify) notify();
}

AppStoreExternalInstallSettings::State AppStoreExternalInstallSettings::state() const {
    std::lock_guard guard(mutex_);
    return state_;
}

std::optional<std::string> AppStoreExternalInstallSettings::destinationPath() const {
    std::lock_guard guard(mutex_);
    return destinationPath_;
}

// Does not call the new callback for values already published; a later `refresh` does that.
void AppStoreExternalInstallSettings::setOnChange(std::function<void()> onChange) {
    std::lock_guard guard(mutex_);
    onChange_ = std::move(onChange);
}

bool AppStoreExternalInstallSettings::shouldPresentGuidance() const {
    bool dismissed = false;
    // A choice that cannot be read is no choice made: the guidance shows.
    ignoreFailure<std::exception>([&] { dismissed = defaults_.boolean(dismissedKey).value_or(false); });
    if (dismissed) return false;
    // Only the two states the user can mend in the App Store's settings count. An unreadable
    // preference or a missing drive shows no guidance.
    const auto kind = state().kind;
    return kind == State::Case::differentVolume || kind == State::Case::notConfigured;
}

// Expects a `refresh` with a folder to have run before. Without a destination the volume name is
// empty, and the texts are built around that empty name.
WarningSheetRequest AppStoreExternalInstallSettings::makeGuidanceRequest(std::function<void()> onOpenAppStore,
                                                                         std::function<void()> onCheck) {
    const auto destination = destinationPath();
    const auto current = state();
    // The volume's name is the folder that holds "Applications": /Volumes/SSD/Applications has the
    // parent /Volumes/SSD, which gives "SSD".
    const std::string volume =
        destination ? path_components::lastComponent(path_components::parent(*destination)) : std::string();
    WarningSheetRequest request;
    request.title = localized("App Store 应用外部安装");
    request.icon = "info.circle.fill";
    request.tint = "blue";
    request.intro = localizedFormat(
        "In App Store Settings, enable “Download and install large apps to a separate disk”, then select “%@”. "
        "This applies to newly downloaded apps larger than 1 GB.",
        {volume});
    request.bullets.push_back(WarningBullet{
        uuid_text::random(), "gearshape",
        localized("Settings: You can complete this later in Moorwick Settings, even after choosing “Don’t remind me again”.")});
    if (current.kind == State::Case::differentVolume)
        request.detail = localizedFormat("App Store currently uses “%@”. Select “%@” to match Moorwick.", {current.name, volume});
    request.cancelTitle = localized("Don’t remind me again");
    // The closure holds the defaults and not this object, so the request depends only on the
    // defaults living long enough. Cancelling is the lasting choice here: it sets the key that
    // `shouldPresentGuidance` checks first.
    UserDefaults* defaults = &defaults_;
    request.onCancel = [defaults] {
        // Not remembered: the guidance simply comes again next time.
        ignoreFailure<std::exception>([&] { defaults->set(dismissedKey, true); });
    };
    request.actions.push_back({localized("打开 App Store 设置"), WarningActionStyle::normal, false, false, false,
                               std::move(onOpenAppStore)});
    request.actions.push_back({localized("我已设置"), WarningActionStyle::preferred, false, false, false, std::move(onCheck)});
    return request;
}

}  // namespace moorwick
