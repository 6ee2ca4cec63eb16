#pragma once
// The data-cleanup mode of the program started as root: after a data folder
// was migrated by copy-and-link or onto a volume of its own, its old copy
// stays beside the original place until the user confirms (for a volume
// move, until the pass proves the volume); when removing it needs root, this
// mode proves that
// the object on disk is still exactly that retained copy, that the data's
// current location is intact, and removes the copy only as far as it matches
// its snapshot.
#include "records/DataTransferRecord.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::PrivilegedDataCleanup {

struct Request {
    // The link or volume migration whose retained copy is to be removed.
    DataTransferRecord transfer;
    // The completed record that says where the same data lives now.
    DataTransferRecord currentLocation;

    bool operator==(const Request&) const = default;
    plist::Value encoded() const;
    static Request decode(const plist::Value& value);
};

// Runs the mode when the second command-line entry is
// "--privileged-data-cleanup": true after success; a failure ends the process
// with status 1 and its text on standard error. False otherwise.
bool runIfRequested(const std::vector<std::string>& arguments);
bool runIfRequested();

// Removes the retained copy of a request of `requestingUser`; nothing is
// removed unless every check passed.
void perform(const Request& request, uid_t requestingUser);

}  // namespace moorwick::PrivilegedDataCleanup
