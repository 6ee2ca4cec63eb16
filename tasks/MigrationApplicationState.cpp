/*
 * Answers from one listing of the workspace's applications, which both tests share. The path is
 * tried first; when it does not match, the bundle identifier can still give true, so either match
 * suffices.
 */
#include "tasks/MigrationApplicationState.hpp"

#include "apps/running/AppRunningState.hpp"

namespace moorwick::MigrationApplicationState {

bool isRunning(const std::optional<std::string>& appBundlePath, const std::optional<std::string>& bundleIdentifier) {
    if (!appBundlePath && !bundleIdentifier) return false;
    const auto applications = AppRunningState::workspaceApplications();
    if (appBundlePath && AppRunningState::isRunning(*appBundlePath, AppRunningState::Snapshot(applications))) return true;
    if (bundleIdentifier)
        for (const auto& app : applications)
            if (app.bundleIdentifier == *bundleIdentifier) return true;
    return false;
}

}  // namespace moorwick::MigrationApplicationState
