#pragma once
// What the program asks of the volume that holds a path: its mount point,
// file-system type, UUID, name, mount flags and capacity. The mount table comes
// from /proc/self/mountinfo; the sandbox host's disk registry (see
// DiskRegistry.hpp for where it lives) adds what a Mac knows of its own
// volumes and Linux does not: the APFS volume UUID and name, and options such
// as nobrowse and noowners that only the stand-in commands understand.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::volume_facts {

// Mount flags as the program tests them. The values are the ones a Mac uses,
// so flag words logged or stored elsewhere read the same.
namespace mount_flag {
inline constexpr uint32_t readOnly = 0x00000001;
inline constexpr uint32_t synchronous = 0x00000002;
inline constexpr uint32_t noExec = 0x00000004;
inline constexpr uint32_t noSuid = 0x00000008;
inline constexpr uint32_t noDev = 0x00000010;
inline constexpr uint32_t local = 0x00001000;
inline constexpr uint32_t rootFileSystem = 0x00004000;
inline constexpr uint32_t dontBrowse = 0x00100000;        // mounted with nobrowse
inline constexpr uint32_t ignoreOwnership = 0x00200000;   // mounted with noowners
inline constexpr uint32_t journaled = 0x00800000;
}  // namespace mount_flag

struct MountEntry {
    int mountID = 0;
    uint64_t device = 0;           // st_dev of the mount's root
    std::string mountPoint;        // where it is mounted, as seen by this process
    std::string fileSystemType;    // the type a Mac would report: apfs, hfs, exfat, msdos, ...
    std::string kernelFileSystemType;  // the type as this kernel names it: ext4, btrfs, fuseblk, ...
    std::string source;            // device node or source text
    std::vector<std::string> options;
    uint32_t flags = 0;            // mount_flag bits
    std::optional<std::string> volumeUUID;
    std::optional<std::string> volumeName;
    // A network volume's address for mounting it again (smb://[user@]host/share).
    std::optional<std::string> remountURL;
};

// The smb address of a kernel SMB mount from its table entry: the source
// //host/share, the user name and port of its options; nullopt for every
// other file system or a source of another form.
std::optional<std::string> shareRemountURL(const std::string& kernelFileSystemType, const std::string& source,
                                           const std::vector<std::string>& options);

// What the system's resource values of a path say of the volume holding it
// (following links): nullopt when the path cannot be read. A fact the
// system cannot tell stays absent.
struct VolumeResources {
    std::string volumePath;                 // the volume's mount point
    std::optional<std::string> remountURL;  // network volumes only
    std::optional<std::string> uuid;
    std::optional<bool> isLocal;
    std::optional<bool> isInternal;
};
std::optional<VolumeResources> volumeResources(const std::string& path);

// Every mount visible to this process, in mount-table order.
std::vector<MountEntry> mounts();
// The same without the UUIDs and labels that only the block devices
// themselves hold, for callers that need mount points, types and flags.
std::vector<MountEntry> mountTable();
// The mount that holds `path` (following symbolic links, as statfs does).
std::optional<MountEntry> mountContaining(const std::string& path);
// The same for the object itself, without following a final symbolic link.
std::optional<MountEntry> mountContainingNoFollow(const std::string& path);
// Whether the volume holding the object at `path` (a final link not
// followed) keeps no modes: FAT and exFAT show every item of a kind with the
// one mode the mount gives it, whatever was set. None, with errno, when it
// cannot be read.
std::optional<bool> keepsNoModes(const std::string& path);
// Whether the volume holding the object at `path` (a final link not
// followed) keeps no numbers of its files: the inode a status read shows
// names the object only while the system keeps it in memory, and the same
// file shows another one after the volume is mounted again, or once the
// system forgot it (FAT and exFAT here). None, with errno, when it cannot be
// read.
std::optional<bool> keepsNoFileNumbers(const std::string& path);
// The same for the mounted volume whose device number is `device` (its low
// 32 bits, as a snapshot keeps it); none when no mounted volume has it.
std::optional<bool> deviceKeepsNoFileNumbers(uint64_t device);
// Where the mount that holds `path` is mounted (following symbolic links). The
// device is not read: mount-point tests run for every folder a scan measures.
std::optional<std::string> mountPointContaining(const std::string& path);

std::optional<std::string> volumeUUID(const std::string& path);

// What a block device (or a file-system image) says of itself, read from the
// device at the time of the call, never from a cache of earlier reads.
struct DeviceProbe {
    bool readable = false;  // false: the device could not be opened or read; nothing is known
    std::optional<std::string> uuid;   // as the file system writes it (letter case unchanged)
    std::optional<std::string> label;
};
DeviceProbe probeDevice(const std::string& devicePath);
// The bytes an unprivileged writer may still use on the volume that holds
// `path`, and the volume's whole size; none when the volume cannot be read or
// its figures do not fit a signed 64-bit count.
std::optional<int64_t> availableCapacity(const std::string& path);
std::optional<int64_t> totalCapacity(const std::string& path);
// The unit the volume that holds `path` allocates in, in bytes; none when the
// volume cannot be read.
std::optional<int64_t> allocationBlockSize(const std::string& path);
// A count of blocks in bytes; none when it does not fit a signed 64-bit
// count, so a huge or damaged figure never wraps into a small one.
std::optional<int64_t> blockBytes(uint64_t blocks, uint64_t blockSize);

// Lexical standardisation: removes "." and "..", doubled and trailing slashes.
std::string standardizedPath(const std::string& path);
// The same, under the short name callers bring in with a using-declaration.
inline std::string standardized(const std::string& path) { return standardizedPath(path); }

}  // namespace moorwick::volume_facts
