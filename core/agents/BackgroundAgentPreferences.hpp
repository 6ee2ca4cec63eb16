#pragma once
// The two switches of the program's optional background agents: the disk
// maintenance agent (remounting data volumes at login and when drives come
// back) and the application update guardian. Both are on unless the user
// turned them off; a value of another type than a boolean counts as never set.
#include <string>

namespace moorwick {

class UserDefaults;

class BackgroundAgentPreferences {
public:
    static constexpr const char* diskMaintenanceKey = "diskMaintenanceAgentEnabled";
    static constexpr const char* updateGuardianKey = "applicationUpdateGuardianEnabled";

    static bool diskMaintenanceEnabled(const UserDefaults& defaults);
    static bool updateGuardianEnabled(const UserDefaults& defaults);
};

}  // namespace moorwick
