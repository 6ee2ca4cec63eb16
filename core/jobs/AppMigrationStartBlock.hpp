#pragma once
// What the task center expects to find when an application job starts: the
// paths and identities it confirmed and the applications concerned. The job's
// control keeps it for the job's lifetime.
#include "records/DataPathIdentity.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct AppMigrationStartBlock {
    std::string source;
    std::string destination;
    std::optional<DataPathIdentity> sourceIdentity;
    std::optional<DataPathIdentity> destinationParentIdentity;
    std::optional<DataPathIdentity> destinationIdentity;
    std::vector<std::string> applicationPaths;
    std::vector<std::string> identifiers;

    bool operator==(const AppMigrationStartBlock&) const = default;
};

}  // namespace moorwick
