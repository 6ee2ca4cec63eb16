#pragma once
// What a Mac's disk arbitration and I/O registry know about attached disks:
// whether a BSD disk is whole, internal, a disk image, and which registry
// entry stands for its media. Here the sandbox host keeps these facts in its
// disk registry (the JSON file named by MOORWICK_DISK_REGISTRY, array
// "disks"), rewriting the file whenever a disk is attached or detached.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moorwick::disk_registry {

struct DiskDescription {
    std::string deviceIdentifier;        // "disk4"
    std::optional<bool> whole;           // media is a whole disk
    std::optional<bool> internal;        // the device is internal
    std::optional<std::string> protocol; // "USB", "Disk Image", ...
    std::optional<uint64_t> registryEntryID;
};

// nullopt when the disk is unknown or the registry cannot be read.
std::optional<DiskDescription> describe(const std::string& deviceIdentifier);

// Whether a registry entry still exists and is a media object: true, false, or
// nullopt when the registry cannot be read.
std::optional<bool> mediaEntryPresent(uint64_t registryEntryID);

// The boot session's identifier (upper-case UUID text), nullopt when unreadable.
std::optional<std::string> bootSessionUUID();

// Calls `onChange` (on a thread of its own) each time the registry changes,
// until the watch is destroyed. Empty when the registry's folder cannot be watched.
class ChangeWatch {
public:
    virtual ~ChangeWatch() = default;
};
std::unique_ptr<ChangeWatch> watchChanges(std::function<void()> onChange);

}  // namespace moorwick::disk_registry
