#pragma once
// The program is also its own helper: started with a role's switch as its
// second command-line entry, it plays that role and ends, before anything of
// the application (log, settings, windows) exists. Kept apart from the entry
// point so that the application's start-up and the roles grow separately.
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// The exit status of the role the command line names, once it has run; nullopt
// when no role is named and the application is to start. A role that fails
// writes its error on standard error and ends the process with status 1
// itself.
std::optional<int> runCommandLineRole(const std::vector<std::string>& arguments);

}  // namespace moorwick
