#pragma once
// The operations the takeover reaches the system through, as the service
// receives them when it is built without others: the signature checks, the
// probe whether ShipIt or the application runs, the portal refresh, opening
// and quitting the application, clearing ShipIt's preference values and
// removing ShipIt's idle launchd job.
#include "updates/shipit/ShipItUpdateRecovery.hpp"

#include <optional>
#include <string>

namespace moorwick {

namespace shipit_actions {

void validateApplication(const std::string& application, const std::string& identifier);
ShipItUpdateRecovery::Activity activity(const std::string& identifier, const std::string& target);
void refreshPortal(const AppSearchRecord& record);
void launchApplication(const std::string& application);
void requireSameDeveloper(const std::string& oldApplication, const std::string& newApplication);
void requestQuit(const std::string& identifier, const std::string& target);
void stopInstallerJob(const ShipItUpdateRecovery::Candidate& candidate);
// What `launchctl print` of ShipIt's job says against booting it out: nothing
// for the idle job of the request whose state file is `statePath`, `changed`
// for a job of another request, `busy` for a running one.
std::optional<ShipItUpdateRecovery::RollbackError::Case> installerJobObstacle(const std::string& printed,
                                                                              const std::string& statePath);

}  // namespace shipit_actions

namespace ShipItInstallerState {

inline constexpr const char* ownedBundleKey = "SQRLInstallerOwnedBundle";
inline constexpr const char* installationAttemptsKey = "SQRLShipItInstallationAttempts";

// Removes ShipIt's two preference values for this candidate, in its domain
// "<bundle identifier>.ShipIt" (or the given one), for this user and host.
void clear(const ShipItUpdateRecovery::Candidate& candidate, const std::optional<std::string>& domain = std::nullopt);

}  // namespace ShipItInstallerState

}  // namespace moorwick
