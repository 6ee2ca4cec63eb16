#pragma once
// What a Mac's disk arbitration and I/O registry know about attached disks:
// whether a BSD disk is whole, internal or a disk image, which registry entry
// stands for one attachment of its media, and which disk is mounted where.
// Here the sandbox host keeps these facts in its disk registry, a JSON file it
// replaces atomically whenever a disk or volume changes: $MOORWICK_HOST_REGISTRY,
// else $MOORWICK_DISK_REGISTRY, else the world's own
// /private/var/moorwick-host/registry.json.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace moorwick::disk_registry {

std::string registryPath();

struct DiskDescription {
    std::string deviceIdentifier;         // "disk4"
    bool whole = true;
    bool internal = false;
    std::optional<std::string> protocol;  // "Disk Image" for an attached image
    // One attachment of the media: a detach and re-attach gives another entry.
    uint64_t registryEntryID = 0;
};

// nullopt when the disk is not an attached whole disk or the registry cannot be read.
std::optional<DiskDescription> describe(const std::string& deviceIdentifier);

// The whole disk that holds the volume mounted at `mountPoint`; nullopt when
// the registry knows no volume mounted there or cannot be read.
std::optional<DiskDescription> describeDiskOfVolume(const std::string& mountPoint);

// Whether the media entry of one attachment is still present: true, false,
// or nullopt when the registry cannot be read.
std::optional<bool> mediaEntryPresent(uint64_t registryEntryID);

// The device identifier of each volume the registry knows mounted, by mount point.
std::map<std::string, std::string> deviceIdentifiersByMountPoint();

// Whether the disk holding the volume mounted at `mountPoint` is internal;
// nullopt when the registry knows no volume mounted there.
std::optional<bool> volumeIsInternal(const std::string& mountPoint);

// The boot session's identifier (upper-case UUID text), nullopt when unreadable.
std::optional<std::string> bootSessionUUID();

// Calls `onChange` (on a thread of its own) each time the registry file is
// replaced, until the watch is destroyed. Null when it cannot be watched.
class ChangeWatch {
public:
    virtual ~ChangeWatch() = default;
};
std::unique_ptr<ChangeWatch> watchChanges(std::function<void()> onChange);

}  // namespace moorwick::disk_registry
