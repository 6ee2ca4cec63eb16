#pragma once
// The registry of a world's disks, APFS containers and volumes: what the
// sandbox's stand-ins for diskutil and mount report. The broker alone writes
// it (atomically, as root); everyone in the world may read it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::host {

struct VolumeRecord {
    std::string identifier;             // disk5s1 (diskNs1 for a non-APFS partition)
    std::string name;                   // volume name, also the /Volumes folder name
    std::string uuid;                   // upper-case, stable across detach and attach
    std::string fsType;                 // "apfs", "exfat" or "msdos"
    bool encrypted = false;
    bool locked = false;
    std::optional<std::string> mountPoint;
    std::vector<std::string> mountOptions;  // as mounted: nobrowse, rdonly, nodev, nosuid, noexec
    bool ignoreOwnership = false;       // the noowners state (kept here; the kernel has no such mode)
    std::uint64_t capacity = 0;         // bytes, as statfs reports for the mounted file system
    std::uint64_t used = 0;             // bytes in use, as the broker last saw them (APFS volumes)
    std::string image;                  // world path of the volume's image, or the disk's for a partition
    std::optional<std::string> loopDevice;  // /dev/loopN of the host kernel while attached
    std::string keyIdentifier;          // fscrypt key identifier (hex) of an encrypted volume
};

struct ContainerRecord {
    std::string identifier;             // disk5: the synthesized APFS container disk
    std::string uuid;                   // APFSContainerUUID
    std::string physicalStore;          // disk4s1
    std::uint64_t capacity = 0;         // bytes of the container's file system
};

struct DiskRecord {
    std::string name;
    std::string uuid;                   // the disk's own stable identity (media UUID)
    std::optional<std::string> identifier;  // disk4 while attached
    bool internal = false;
    // The bus the disk arbitration describes it on ("USB" for a drive
    // attached as physical); absent for the world's plain images.
    std::optional<std::string> protocol;
    bool attached = false;
    std::uint64_t size = 0;             // bytes of the image (the media size)
    std::string format;                 // "apfs", "exfat" or "msdos"
    // The Linux file system carrying an external APFS disk's container and
    // volumes: "ext4" (the default) or "btrfs" (clones files as APFS does,
    // no encryption). Empty for other disks; they report "apfs" all the same.
    std::string backing;
    std::string image;                  // world path of the disk image
    // A disk image attached from a sparse bundle of the world (hdiutil
    // attach): the bundle's path. Such a disk lives only while attached.
    std::optional<std::string> bundle;
    std::optional<std::string> loopDevice;
    std::optional<ContainerRecord> container;  // APFS disks only, while attached
    std::vector<VolumeRecord> volumes;
};

struct Registry {
    static constexpr int currentVersion = 1;
    int version = currentVersion;
    std::string user;
    unsigned uid = 501;
    unsigned gid = 20;
    std::string home;
    int nextDiskNumber = 4;
    std::vector<DiskRecord> disks;

    // Reads the registry; a missing file gives an empty registry.
    static Registry load(const std::string& path);
    // Writes through a temporary file in the same folder and renames it into
    // place, so a reader never sees half a registry; `durable` also forces
    // it to the disk before the rename.
    void save(const std::string& path, bool durable = true) const;

    DiskRecord* findDisk(const std::string& nameOrIdentifier);
    // The volume with this device identifier (disk5s1 or /dev/disk5s1), UUID,
    // name or mount point, and its disk.
    std::pair<DiskRecord*, VolumeRecord*> findVolume(const std::string& key);
    // The disk whose container has this identifier (disk5) or UUID.
    DiskRecord* findContainer(const std::string& key);
};

void to_json(nlohmann::json& j, const VolumeRecord& v);
void from_json(const nlohmann::json& j, VolumeRecord& v);
void to_json(nlohmann::json& j, const ContainerRecord& c);
void from_json(const nlohmann::json& j, ContainerRecord& c);
void to_json(nlohmann::json& j, const DiskRecord& d);
void from_json(const nlohmann::json& j, DiskRecord& d);
void to_json(nlohmann::json& j, const Registry& r);
void from_json(const nlohmann::json& j, Registry& r);

}  // namespace moorwick::host
