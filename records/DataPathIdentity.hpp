#pragma once
// Which file-system object a path named at one moment: device, inode and the
// UUID of the volume that holds it. Journals record it for every object they
// will touch and compare it again before each destructive step.
#include "platform/plist/PropertyList.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

struct DataPathIdentity {
    std::optional<uint64_t> device;
    std::optional<uint64_t> inode;
    std::optional<std::string> volumeUUID;

    // lstat of the path (a final symbolic link is not followed). Without a given
    // UUID the volume is looked up: for a link, the volume of its folder.
    // Throws the POSIX error of a failed lstat.
    static DataPathIdentity capture(const std::string& path,
                                    const std::optional<std::string>& volumeUUID = std::nullopt);

    // Whether two identities name the same object; volume UUIDs, when both
    // are known, decide over device numbers (a remount changes the device).
    bool matchesFilesystemObject(const DataPathIdentity& other) const;
    bool isVolumeOnly() const;

    bool operator==(const DataPathIdentity&) const = default;

    plist::Value encoded() const;
    // Throws moorwick::Error (cocoa fileReadCorruptFile) on a value of the wrong kind.
    static DataPathIdentity decode(const plist::Value& value);
};

}  // namespace moorwick
