#pragma once
// One dedicated APFS volume that holds the data of one data folder and is
// mounted at the folder's original path.
#include "platform/plist/PropertyList.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

struct ContainerMountRecord {
    enum class OwnershipPolicy { owners };

    int64_t schemaVersion = 1;
    std::string appName;
    std::optional<std::string> bundleIdentifier;
    std::string dataDirType;
    std::string mountPointPath;
    std::string volumeUUID;
    std::string volumeName;
    std::string externalRootPath;
    plist::Date createdAt{};
    std::optional<OwnershipPolicy> ownershipPolicy;
    std::optional<bool> isEncrypted;

    const std::string& id() const { return mountPointPath; }
    bool operator==(const ContainerMountRecord&) const = default;

    plist::Value encoded() const;
    // Throws moorwick::Error (cocoa fileReadCorruptFile) naming the failing key.
    static ContainerMountRecord decode(const plist::Value& value);
};

}  // namespace moorwick
