#pragma once
// Which file-system object a path named at one moment: device, inode and the
// UUID of the volume that holds it. Journals record it for every object they
// will touch and compare it again before each destructive step.
//
// A volume that keeps no numbers of its files (FAT and exFAT here) shows an
// inode that names the object only while the system keeps it in memory: the
// same file has another number after the volume is mounted again, or once
// the system forgot it, and a number seen before may name another object
// since. Such an identity is marked transient and tells only what survives:
// the volume, the place it was captured at and the kind of object there. What
// the object holds is proven by its content (the copy's baseline, the
// program's own markers) before anything of it goes.
#include "platform/plist/PropertyList.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

struct DataPathIdentity {
    std::optional<uint64_t> device;
    std::optional<uint64_t> inode;
    std::optional<std::string> volumeUUID;
    // Only on a volume that keeps no numbers of its files: true, and the
    // file-type bits of the object's mode.
    std::optional<bool> transient;
    std::optional<uint32_t> fileType;

    // lstat of the path (a final symbolic link is not followed). Without a given
    // UUID the volume is looked up: for a link, the volume of its folder.
    // Throws the POSIX error of a failed lstat.
    static DataPathIdentity capture(const std::string& path,
                                    const std::optional<std::string>& volumeUUID = std::nullopt);

    // Whether two identities name the same object; volume UUIDs, when both
    // are known, decide over device numbers (a remount changes the device).
    // Where either is transient, the same known volume and the same kind of
    // object decide (both captured at the same place).
    bool matchesFilesystemObject(const DataPathIdentity& other) const;
    bool isVolumeOnly() const;

    bool operator==(const DataPathIdentity&) const = default;

    plist::Value encoded() const;
    // Throws moorwick::Error (cocoa fileReadCorruptFile) on a value of the wrong kind.
    static DataPathIdentity decode(const plist::Value& value);
};

}  // namespace moorwick
