#pragma once
// A data folder that the system replaced by a symbolic link to a folder on
// external storage: the result of a completed link migration.
#include "records/DataPathIdentity.hpp"
#include "records/DataPathTopology.hpp"

#include <vector>

namespace moorwick {

struct ManagedDataLinkRecord {
    std::string operationID;  // UUID text, upper-case
    std::optional<std::string> sourceID;
    std::string originalPath;
    std::string destinationPath;
    DataPathIdentity destinationIdentity;
    std::string appName;
    std::optional<std::string> bundleIdentifier;
    std::string dataDirType;
    plist::Date createdAt{};

    const std::string& id() const { return originalPath; }
    bool operator==(const ManagedDataLinkRecord&) const = default;

    // Both ends of the link, reserved in the journal's overlap checks.
    std::vector<DataPathTopology::Entry> topologyEntries() const;

    plist::Value encoded() const;
    static ManagedDataLinkRecord decode(const plist::Value& value);
};

}  // namespace moorwick
