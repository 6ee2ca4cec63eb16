#include "app/CommandLineRoles.hpp"

#include "privileged/PrivilegedAppTransfer.hpp"
#include "privileged/PrivilegedDataCleanup.hpp"
#include "updates/AppUpdateInstaller.hpp"

namespace moorwick {

std::optional<int> runCommandLineRole(const std::vector<std::string>& arguments) {
    // One request as root after the user authenticated: the request file and
    // the launching user's id follow the switch.
    if (PrivilegedAppTransfer::runIfRequested(arguments)) return 0;
    if (PrivilegedDataCleanup::runIfRequested(arguments)) return 0;
    // The self-update's script swaps the bundles through the old program.
    if (auto status = AppUpdateInstaller::runExchangeIfRequested(arguments)) return status;
    return std::nullopt;
}

}  // namespace moorwick
