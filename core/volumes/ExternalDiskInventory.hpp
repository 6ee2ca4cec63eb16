#pragma once
// The physical external disks that can be offered for safe ejection, each with
// every volume UUID, APFS container UUID, mount path and device identifier that
// belongs to it, built from the disk utility's two property-list listings.
#include "platform/portable/Error.hpp"
#include "platform/plist/PropertyList.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

// The drive-ejection error raised when the external physical disk cannot be
// established.
class DiskEjectionUnavailable : public Error {
public:
    DiskEjectionUnavailable();
    static constexpr const char* domain = "DiskEjectionError";
};

struct ExternalDiskInventory {
    struct Disk {
        std::string deviceIdentifier;
        std::string connectionID;
        std::string displayName;
        std::set<std::string> volumeUUIDs;
        std::set<std::string> containerUUIDs;
        std::set<std::string> mountPaths;
        std::set<std::string> deviceIdentifiers;
        bool mountMappingComplete = true;
        bool operator==(const Disk&) const = default;
    };

    std::vector<Disk> disks;  // sorted by deviceIdentifier as strings

    // Throws DiskEjectionUnavailable when a required key is missing or mistyped.
    static ExternalDiskInventory parse(const plist::Dictionary& list, const plist::Dictionary& apfs,
                                       const std::function<std::optional<std::string>(const std::string&)>& connection);
    // The one disk holding the volume; throws DiskEjectionUnavailable for none or several.
    const Disk& disk(const std::string& volumeUUID) const;

    // Boot session, ":" and the registry entry of a whole, external, non-image
    // disk; nullopt otherwise.
    static std::optional<std::string> connectionID(const std::string& device);
    static std::optional<std::string> currentBootSessionUUID();
};

}  // namespace moorwick
