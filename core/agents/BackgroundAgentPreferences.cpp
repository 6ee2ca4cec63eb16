#include "core/agents/BackgroundAgentPreferences.hpp"

#include "platform/defaults/UserDefaults.hpp"

namespace moorwick {

namespace {

// Only a stored boolean turns a switch off: the defaults' own reading would
// take the text "false" for one, which the settings never write.
bool switchValue(const UserDefaults& defaults, const char* key) {
    const auto value = defaults.object(key);
    if (!value || !value->isBool()) return true;
    return *value->boolValue();
}

}  // namespace

bool BackgroundAgentPreferences::diskMaintenanceEnabled(const UserDefaults& defaults) {
    return switchValue(defaults, diskMaintenanceKey);
}

bool BackgroundAgentPreferences::updateGuardianEnabled(const UserDefaults& defaults) {
    return switchValue(defaults, updateGuardianKey);
}

}  // namespace moorwick
