#include "app/CommandLineRoles.hpp"

#include "privileged/PrivilegedAppTransfer.hpp"
#include "privileged/PrivilegedDataCleanup.hpp"

namespace moorwick {

std::optional<int> runCommandLineRole(const std::vector<std::string>& arguments) {
    // One request as root after the user authenticated: the request file and
    // the launching user's id follow the switch.
    if (PrivilegedAppTransfer::runIfRequested(arguments)) return 0;
    if (PrivilegedDataCleanup::runIfRequested(arguments)) return 0;
    return std::nullopt;
}

}  // namespace moorwick
