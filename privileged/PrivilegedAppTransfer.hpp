#pragma once
// The application-transfer mode of the program started as root: it proves
// again, on disk, everything the request says (an application moved out to
// external storage, every path still the recorded object, contents unchanged
// since they were fingerprinted, signatures valid, nothing running) and only
// then performs one change: the atomic swap of the staged portal with the
// application, or the verified removal of the old copy.
#include "apps/transfer/PrivilegedAppTransferRequest.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::PrivilegedAppTransfer {

// Runs the mode when the command line asks for it (second entry
// "--privileged-app-transfer"): true after success; a failure ends the
// process with status 1 and its text on standard error. False otherwise.
bool runIfRequested(const std::vector<std::string>& arguments);
// The same for the process's own command line.
bool runIfRequested();

// Where root may act for a request: the Applications folder and the
// external volume of the record's destination.
std::vector<std::string> defaultAllowedRoots(const AppTransferRecord& record);

// The mode's work for one validated request of `requestingUser`, acting only
// inside `allowedRoots`; nothing changes on disk unless every check passed.
// The applications of that user and of root count as running.
void perform(const Request& request, uid_t requestingUser, const std::vector<std::string>& allowedRoots);

}  // namespace moorwick::PrivilegedAppTransfer
