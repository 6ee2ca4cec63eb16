#pragma once
// Two small settings of the data and application screens, kept in the user
// defaults and keyed by the standardized path of an application.
#include "platform/defaults/UserDefaults.hpp"

#include <set>
#include <string>

namespace moorwick {

class MigrationPreferences {
public:
    static bool isPartialWeChatMigrationEnabled(const std::string& applicationPath,
                                                UserDefaults& defaults = UserDefaults::standard());
    static void setPartialWeChatMigrationEnabled(bool enabled, const std::string& applicationPath,
                                                 UserDefaults& defaults = UserDefaults::standard());
    static std::set<std::string> dismissedSignatureRepairApps(UserDefaults& defaults = UserDefaults::standard());
    static void setDismissedSignatureRepairApps(const std::set<std::string>& paths,
                                                UserDefaults& defaults = UserDefaults::standard());
};

}  // namespace moorwick
