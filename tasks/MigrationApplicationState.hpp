#pragma once
// Whether an application runs, asked before a job touches it: the
// application at a place (also the relocated one behind a portal there), or
// any application with a bundle identifier.
#include <optional>
#include <string>

namespace moorwick::MigrationApplicationState {

// False when neither is given.
bool isRunning(const std::optional<std::string>& appBundlePath, const std::optional<std::string>& bundleIdentifier);

}  // namespace moorwick::MigrationApplicationState
