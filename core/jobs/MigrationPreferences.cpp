/*
 * Reads and writes two settings in the user defaults: a dictionary from application path to
 * boolean, and an array of paths whose repair prompt was dismissed. Stored values are type-checked
 * on each read, and anything of the wrong shape counts as absent rather than as an error. Each
 * setter writes its whole container back.
 */
#include "core/jobs/MigrationPreferences.hpp"

#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {
namespace {

constexpr const char* kPartialWeChat = "partialWeChatMigrationApps";
constexpr const char* kDismissedRepair = "signatureRepairDismissedApps";

// The stored dictionary, or an empty one when it is absent or holds anything but booleans.
plist::Dictionary partialWeChatApps(UserDefaults& defaults) {
    auto stored = defaults.object(kPartialWeChat);
    if (!stored || !stored->isDictionary()) return {};
    const auto& d = *stored->dictionaryValue();
    // A single non-boolean entry discards the whole dictionary, so every application then reads as
    // disabled.
    for (const auto& [key, value] : d)
        if (!value.isBool()) return {};
    return d;
}

}  // namespace

bool MigrationPreferences::isPartialWeChatMigrationEnabled(const std::string& applicationPath, UserDefaults& defaults) {
    auto apps = partialWeChatApps(defaults);
    // The setter standardizes the path the same way; without that, two spellings of one path would
    // miss each other.
    auto it = apps.find(volume_facts::standardizedPath(applicationPath));
    return it != apps.end() && it->second.boolValue().value_or(false);
}

void MigrationPreferences::setPartialWeChatMigrationEnabled(bool enabled, const std::string& applicationPath,
                                                            UserDefaults& defaults) {
    auto apps = partialWeChatApps(defaults);
    // Disabling stores false instead of erasing the key; the getter answers false for both.
    apps[volume_facts::standardizedPath(applicationPath)] = plist::Value(enabled);
    defaults.set(kPartialWeChat, plist::Value(std::move(apps)));
}

std::set<std::string> MigrationPreferences::dismissedSignatureRepairApps(UserDefaults& defaults) {
    std::set<std::string> out;
    auto stored = defaults.object(kDismissedRepair);
    if (!stored || !stored->isArray()) return out;
    // Here a wrong element is skipped and the remaining strings are kept, unlike in the dictionary
    // above.
    for (const auto& v : *stored->arrayValue())
        if (auto s = v.stringValue()) out.insert(*s);
    return out;
}

void MigrationPreferences::setDismissedSignatureRepairApps(const std::set<std::string>& paths, UserDefaults& defaults) {
    plist::Array array;
    for (const auto& p : paths) array.emplace_back(p);  // a std::set is already in ascending order
    defaults.set(kDismissedRepair, plist::Value(std::move(array)));
}

}  // namespace moorwick
