#include "apps/model/AppBodyMigrationPolicy.hpp"

namespace moorwick {

AppBodyMigrationPolicy appBodyMigrationPolicy(const std::string& bundleIdentifier) {
    if (bundleIdentifier == bundle_identifiers::moorwick) return AppBodyMigrationPolicy::localOnly;
    static const char* const confirmed[] = {bundle_identifiers::confirmedTauriApplication, "com.microsoft.VSCode",
                                            "com.microsoft.VSCodeInsiders", "com.apple.dt.Xcode",
                                            "com.anthropic.claudefordesktop"};
    for (const char* identifier : confirmed)
        if (bundleIdentifier == identifier) return AppBodyMigrationPolicy::requiresConfirmation;
    return AppBodyMigrationPolicy::standard;
}

}  // namespace moorwick
