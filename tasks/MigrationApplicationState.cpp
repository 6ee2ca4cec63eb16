#include "tasks/MigrationApplicationState.hpp"

#include "apps/running/AppRunningState.hpp"

namespace moorwick::MigrationApplicationState {

bool isRunning(const std::optional<std::string>& appURL, const std::optional<std::string>& bundleIdentifier) {
    if (!appURL && !bundleIdentifier) return false;
    const auto applications = AppRunningState::workspaceApplications();
    if (appURL && AppRunningState::isRunning(*appURL, AppRunningState::Snapshot(applications))) return true;
    if (bundleIdentifier)
        for (const auto& app : applications)
            if (app.bundleIdentifier == *bundleIdentifier) return true;
    return false;
}

}  // namespace moorwick::MigrationApplicationState
