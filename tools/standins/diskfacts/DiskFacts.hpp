#pragma once
// What the disk stand-ins (diskutil, mount) know of the world's disks: the
// registry the broker keeps, read without asking the broker, and the kernel's
// own answers (statvfs) for what the registry cannot know, such as free space.
#include "tools/host/client/Registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::standin {

enum class DeviceKind { wholeDisk, partition, container, volume };

// One BSD device of the world: a whole disk, the APFS partition of a disk
// (the container's physical store), a synthesized container disk, or a
// volume (an APFS volume, or the single partition of an exFAT/FAT disk).
struct Device {
    DeviceKind kind = DeviceKind::volume;
    host::DiskRecord* disk = nullptr;
    host::VolumeRecord* volume = nullptr;  // kind volume only

    std::string identifier() const;
};

// Loads the registry; a registry that cannot be read is an empty one.
host::Registry loadRegistry();

// A device identifier (disk5s1, /dev/disk5s1), a UUID (volume, container or
// disk media, any letter case) or a mount point. Only attached disks count:
// a detached disk's identifiers name nothing.
std::optional<Device> resolve(host::Registry& registry, const std::string& key);

// The attached disks, ordered by their disk number.
std::vector<host::DiskRecord*> attachedDisks(host::Registry& registry);

int diskNumber(const std::string& identifier);

struct SpaceFacts {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    bool writable = true;
};
// statvfs of a mounted volume; nullopt when it is not mounted or not answering.
std::optional<SpaceFacts> mountedSpace(const host::VolumeRecord& volume);

// The container's free bytes: its capacity less what all its volumes use
// (the volumes share the container's space, as APFS volumes do).
std::uint64_t containerFree(const host::DiskRecord& disk);
// Bytes in use on a volume: the kernel's figure while it is mounted, else
// what the broker last recorded.
std::uint64_t volumeInUse(const host::VolumeRecord& volume);

// "8.6 GB": sizes as the disk utility shows them, in powers of 1000.
std::string humanSize(std::uint64_t bytes);

// The first process that holds something open below the path (its pid and
// executable), as the disk arbitration names a dissenter; only processes this
// caller may inspect are seen.
std::optional<std::pair<int, std::string>> processUsing(const std::string& mountPoint);

}  // namespace moorwick::standin
