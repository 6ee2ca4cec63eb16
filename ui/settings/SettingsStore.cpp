/*
 * Reads and writes settings as flags, integers and text over a UserDefaults store. A read takes
 * the stored value and falls back to the key's built-in default when nothing is stored or the read
 * throws. A setter first compares with that same read, writes only a difference, then emits the
 * key so that listeners can read again.
 */
#include "ui/settings/SettingsStore.hpp"

#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/IgnoreFailure.hpp"

#include <cstring>

namespace moorwick {

SettingsStore::SettingsStore(UserDefaults& defaults, QObject* parent) : QObject(parent), defaults_(defaults) {}

bool SettingsStore::defaultFlag(const std::string& key) {
    using namespace settings_keys;
    for (const char* on : {clearCompletedTasksOnExit, migrationNotificationsEnabled, isLoggingEnabled,
                           diskMaintenanceEnabled, updateGuardianEnabled})
        if (key == on) return true;
    // A key missing from the list above, even a misspelt one, reads as off.
    return false;
}

int64_t SettingsStore::defaultInteger(const std::string& key) {
    if (key == settings_keys::maxLogSize) return 10485760;
    return 0;
}

bool SettingsStore::flag(const char* key) const {
    std::optional<bool> stored;
    // An unreadable settings file reads as the defaults; the program reports it at start-up.
    ignoreFailure<std::exception>([&] { stored = defaults_.boolean(key); });
    return stored.value_or(defaultFlag(key));
}

void SettingsStore::setFlag(const char* key, bool value) {
    // Compares the effective value: turning on isLoggingEnabled with nothing stored matches its
    // default, so nothing is written or emitted.
    if (flag(key) == value) return;
    // A write that fails leaves the stored value, which the page shows again.
    ignoreFailure<std::exception>([&] { defaults_.set(key, value); });
    announce(key);
}

int64_t SettingsStore::integer(const char* key) const {
    std::optional<int64_t> stored;
    ignoreFailure<std::exception>([&] { stored = defaults_.integer(key); });
    return stored.value_or(defaultInteger(key));
}

void SettingsStore::setInteger(const char* key, int64_t value) {
    if (integer(key) == value) return;
    ignoreFailure<std::exception>([&] { defaults_.set(key, value); });
    // Reached after a failed write too, so listeners cannot take the signal as proof of storage.
    announce(key);
}

std::string SettingsStore::text(const char* key) const {
    std::optional<std::string> stored;
    ignoreFailure<std::exception>([&] { stored = defaults_.string(key); });
    // Absent, unreadable and stored empty text look the same to the caller.
    return stored.value_or("");
}

void SettingsStore::announce(const char* key) { emit changed(QString::fromUtf8(key)); }

}  // namespace moorwick
