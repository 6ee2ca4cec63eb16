// Stand-in for the disk utility. Queries (info, list, apfs list) are answered
// from the world's disk registry and the kernel; every change (adding,
// deleting, unlocking, mounting, unmounting, ejecting) is a request to the
// world's root broker, which decides whether this caller may make it. Output
// follows the disk utility's: property lists with -plist (errors too, as a
// dictionary with ErrorMessage), progress lines otherwise, exit status 1 on
// failure. Passphrases are read from standard input only.
#include "platform/plist/PropertyList.hpp"
#include "tools/host/client/BrokerClient.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/standins/diskfacts/DiskFacts.hpp"
#include "tools/standins/diskfacts/DiskImages.hpp"

#include <fstream>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using moorwick::host::BrokerClient;
using moorwick::host::DiskRecord;
using moorwick::host::HostError;
using moorwick::host::HostErrorCode;
using moorwick::host::Registry;
using moorwick::host::VolumeRecord;
using moorwick::plist::Array;
using moorwick::plist::Dictionary;
using moorwick::plist::Value;
using namespace moorwick::standin;

namespace {

// Content value reported for a synthesized APFS container. Both containerInfo and list use it, so
// the info and list answers for the same container agree.
constexpr const char* apfsContainerContent = "EF57347C-0000-11AA-AA11-00306543ECAC";
constexpr const char* notPrivileged = "Not privileged (kDAReturnNotPrivileged)";
constexpr int notFoundCode = -69877;
// Sent in the property-list form when the broker answers notPermitted, and by eject, which turns
// down an internal disk without asking the broker.
constexpr int notPrivilegedCode = -69888;
constexpr int busyCode = -69888;
// The general code: the default of Refusal, the code of usage errors, and what refusalFor gives
// for host errors it has no case for.
constexpr int failedCode = -69845;

// A refusal of the disk utility: its message, its error code for the
// property-list form, and the exit status (always 1, as the real tool).
struct Refusal {
    std::string message;
    // Appears only in the property-list form. The text form prints the message alone, which is why
    // several messages carry a number of their own.
    int code = failedCode;
};

// Set while a verb parses its arguments, so a refusal takes the property-list form only once the
// flag has been read. Of the verbs here, info, list, apfs list and the two image verbs can set it;
// the others report in text.
bool plistOutput = false;

// Callers depend on this never returning: they test an optional such as device, call refuse, and
// dereference the optional on the next line without an else.
[[noreturn]] void refuse(const Refusal& refusal) {
    if (plistOutput) {
        // The dictionary goes to standard output, where a caller asking for a property list is
        // already reading; the text form goes to standard error instead.
        Dictionary d{{"Error", Value(true)}, {"ErrorCode", Value(refusal.code)},
                     {"ErrorMessage", Value(refusal.message)}};
        std::fputs(Value(d).serialize(moorwick::plist::Format::xml).c_str(), stdout);
    } else {
        std::fprintf(stderr, "%s\n", refusal.message.c_str());
    }
    std::fflush(stdout);
    // std::exit does not unwind the stack, so destructors of the caller's locals do not run.
    // Anything that must be cleaned up, such as a passphrase, has to be dealt with before refuse
    // is called.
    std::exit(1);
}

// Bad arguments end the same way as a failed operation: exit status 1, and a dictionary if the
// property-list flag was already read.
[[noreturn]] void usage(const std::string& text) { refuse({text, failedCode}); }

void printPlist(const Value& value) {
    std::fputs(value.serialize(moorwick::plist::Format::xml).c_str(), stdout);
}

// Sizes are unsigned in the registry but signed in a property list integer. Values up to 2^63 - 1
// pass through unchanged, which is the range a size must stay within.
int64_t bytes(std::uint64_t n) { return static_cast<int64_t>(n); }

std::string busName(const DiskRecord& disk) {
    // The bundle test comes first, so a disk image is reported as one whatever its internal flag
    // says.
    if (disk.bundle) return "Disk Image";
    return disk.internal ? "Apple Fabric" : "USB";
}

struct FileSystemNames {
    const char* type;
    const char* name;
    const char* personality;
    const char* content;
};

// Gives the reported names for a volume's file system. Both info and list take the Content value
// from here, so a volume shows the same one in both.
FileSystemNames fileSystemNames(const std::string& fsType) {
    if (fsType == "exfat") return {"exfat", "ExFAT", "ExFAT", "Microsoft Basic Data"};
    if (fsType == "msdos") return {"msdos", "MS-DOS (FAT32)", "MS-DOS FAT32", "Microsoft Basic Data"};
    // Also the fallback: any type other than exfat and msdos gets the APFS names, so a new file
    // system needs its own line above this one.
    return {"apfs", "APFS", "APFS", "41504653-0000-11AA-AA11-00306543ECAC"};
}

// ---- diskutil info ---------------------------------------------------------

Dictionary volumeInfo(const DiskRecord& disk, const VolumeRecord& volume) {
    const FileSystemNames names = fileSystemNames(volume.fsType);
    // Empty when no mounted figures can be had for the volume. The size then falls back to the
    // recorded capacity, and the free space of a volume that is not APFS to 0.
    auto space = mountedSpace(volume);
    const bool apfs = volume.fsType == "apfs";
    // Looks for "rdonly", the same word that mount puts in its request for readOnly, so the two
    // spellings have to stay in step.
    const bool readOnly = std::find(volume.mountOptions.begin(), volume.mountOptions.end(), "rdonly") !=
                          volume.mountOptions.end();
    const std::uint64_t size = space ? space->total : volume.capacity;
    // Writable and WritableVolume differ on purpose of meaning: the first asks only whether the
    // read-only option is absent, the second also needs a mount point. An unmounted volume without
    // "rdonly" therefore gives Writable true and WritableVolume false.
    Dictionary d{
        {"Bootable", Value(false)},
        {"BusProtocol", Value(busName(disk))},
        {"CanBeMadeBootable", Value(false)},
        {"CanBeMadeBootableRequiresDestroy", Value(false)},
        {"Content", Value(names.content)},
        {"DeviceBlockSize", Value(4096)},
        {"DeviceIdentifier", Value(volume.identifier)},
        {"DeviceNode", Value("/dev/" + volume.identifier)},
        {"Ejectable", Value(!disk.internal)},
        {"EjectableOnly", Value(!disk.internal)},
        {"Encryption", Value(volume.encrypted)},
        {"FileVault", Value(volume.encrypted)},
        {"FilesystemName", Value(names.name)},
        {"FilesystemType", Value(names.type)},
        {"FilesystemUserVisibleName", Value(names.name)},
        // An APFS volume's free space is its container's: the volumes share it.
        {"FreeSpace", Value(bytes(apfs ? containerFree(disk) : (space ? space->free : 0)))},
        {"GlobalPermissionsEnabled", Value(!volume.ignoreOwnership)},
        {"Internal", Value(disk.internal)},
        {"MediaName", Value("")},
        {"MediaType", Value("Generic")},
        {"MountPoint", Value(volume.mountPoint.value_or(""))},
        {"OSInternalMedia", Value(disk.internal)},
        {"ParentWholeDisk", Value(apfs && disk.container ? disk.container->identifier : disk.identifier.value_or(""))},
        {"RemovableMedia", Value(false)},
        {"RemovableMediaOrExternalDevice", Value(!disk.internal)},
        {"Size", Value(bytes(size))},
        {"SolidState", Value(disk.internal)},
        {"TotalSize", Value(bytes(size))},
        {"VirtualOrPhysical", Value(apfs ? "Virtual" : "Physical")},
        {"VolumeAllocationBlockSize", Value(4096)},
        {"VolumeName", Value(volume.name)},
        {"VolumeUUID", Value(volume.uuid)},
        {"WholeDisk", Value(false)},
        {"Writable", Value(!readOnly)},
        {"WritableMedia", Value(true)},
        {"WritableVolume", Value(!readOnly && volume.mountPoint.has_value())},
    };
    // These keys exist only for an APFS volume on a disk with a container. The test also guards
    // the dereferences of disk.container below, which is empty for a disk whose volumes are plain
    // partitions.
    if (apfs && disk.container) {
        d["APFSContainerReference"] = Value(disk.container->identifier);
        d["APFSContainerFree"] = Value(bytes(containerFree(disk)));
        d["APFSContainerSize"] = Value(bytes(disk.container->capacity));
        d["APFSPhysicalStores"] =
            Value(Array{Value(Dictionary{{"APFSPhysicalStore", Value(disk.container->physicalStore)}})});
        d["Locked"] = Value(volume.locked);
    }
    return d;
}

// Describes the disk itself, not what is on it. Size is the size of the whole disk, while
// partitionInfo and containerInfo report the container's capacity.
Dictionary wholeDiskInfo(const DiskRecord& disk) {
    // The identifier is optional in the record. Without one, the DeviceNode below is just "/dev/"
    // and the identifier keys are empty strings.
    const std::string id = disk.identifier.value_or("");
    return Dictionary{
        {"Bootable", Value(false)},
        {"BusProtocol", Value(busName(disk))},
        {"Content", Value("GUID_partition_scheme")},
        {"DeviceBlockSize", Value(512)},
        {"DeviceIdentifier", Value(id)},
        {"DeviceNode", Value("/dev/" + id)},
        {"Ejectable", Value(!disk.internal)},
        {"EjectableOnly", Value(!disk.internal)},
        {"Internal", Value(disk.internal)},
        {"IORegistryEntryName", Value(disk.name + " Media")},
        {"MediaName", Value(disk.name)},
        {"MediaType", Value("Generic")},
        {"MountPoint", Value("")},
        {"OSInternalMedia", Value(disk.internal)},
        {"ParentWholeDisk", Value(id)},
        {"RemovableMedia", Value(false)},
        {"RemovableMediaOrExternalDevice", Value(!disk.internal)},
        {"Size", Value(bytes(disk.size))},
        {"SolidState", Value(disk.internal)},
        {"TotalSize", Value(bytes(disk.size))},
        {"VirtualOrPhysical", Value(disk.bundle ? "Virtual" : "Physical")},
        {"WholeDisk", Value(true)},
        {"Writable", Value(true)},
        {"WritableMedia", Value(true)},
    };
}

Dictionary partitionInfo(const DiskRecord& disk) {
    // The disk must have a container, because it is dereferenced here untested. deviceInfo comes
    // here only for a device of kind partition, which stands for the container's physical store.
    const std::string id = disk.container->physicalStore;
    return Dictionary{
        {"APFSContainerReference", Value(disk.container->identifier)},
        {"BusProtocol", Value(busName(disk))},
        {"Content", Value("Apple_APFS")},
        {"DeviceIdentifier", Value(id)},
        {"DeviceNode", Value("/dev/" + id)},
        {"Internal", Value(disk.internal)},
        {"MountPoint", Value("")},
        {"ParentWholeDisk", Value(disk.identifier.value_or(""))},
        {"Size", Value(bytes(disk.container->capacity))},
        {"TotalSize", Value(bytes(disk.container->capacity))},
        {"VirtualOrPhysical", Value("Physical")},
        {"WholeDisk", Value(false)},
    };
}

Dictionary containerInfo(const DiskRecord& disk) {
    // As with partitionInfo, the container must be present. The container counts as a whole disk
    // of its own: WholeDisk is true and ParentWholeDisk names the container itself, not the
    // physical disk below it.
    const std::string id = disk.container->identifier;
    return Dictionary{
        {"APFSContainerFree", Value(bytes(containerFree(disk)))},
        {"APFSContainerSize", Value(bytes(disk.container->capacity))},
        {"APFSPhysicalStores",
         Value(Array{Value(Dictionary{{"APFSPhysicalStore", Value(disk.container->physicalStore)}})})},
        {"BusProtocol", Value(busName(disk))},
        {"Content", Value(apfsContainerContent)},
        {"DeviceIdentifier", Value(id)},
        {"DeviceNode", Value("/dev/" + id)},
        {"Internal", Value(disk.internal)},
        {"MountPoint", Value("")},
        {"ParentWholeDisk", Value(id)},
        {"Size", Value(bytes(disk.container->capacity))},
        {"TotalSize", Value(bytes(disk.container->capacity))},
        {"VirtualOrPhysical", Value("Virtual")},
        {"WholeDisk", Value(true)},
    };
}

// Picks the description that fits what the user's key resolved to. device.volume is dereferenced
// only for kind volume, so the other kinds need not have one.
Dictionary deviceInfo(const Device& device) {
    switch (device.kind) {
    case DeviceKind::wholeDisk: return wholeDiskInfo(*device.disk);
    case DeviceKind::partition: return partitionInfo(*device.disk);
    case DeviceKind::container: return containerInfo(*device.disk);
    case DeviceKind::volume: return volumeInfo(*device.disk, *device.volume);
    }
    // Reached only if kind holds a value outside the four cases. The cases have no default, so a
    // compiler can warn when a new kind is added but not handled.
    return {};
}

// Turns one value into its text form, trying boolean, then integer, then string. Arrays and
// dictionaries give an empty string, which info uses to leave them out.
std::string describeValue(const Value& v) {
    if (auto b = v.boolValue()) return *b ? "Yes" : "No";
    // Every integer is shown as a byte count, so this suits only keys that hold sizes: a
    // DeviceBlockSize of 4096 prints as "4096 Bytes". A key holding a plain count would need a
    // case of its own.
    if (auto i = v.integerValue()) return std::to_string(*i) + " Bytes";
    if (auto s = v.stringValue()) return *s;
    return "";
}

int info(const std::vector<std::string>& args) {
    std::vector<std::string> rest;
    for (const auto& a : args) {
        if (a == "-plist") plistOutput = true;
        else rest.push_back(a);
    }
    // Checked after the loop, so the flag may stand before or after the device, and this refusal
    // already uses the right output form.
    if (rest.size() != 1) usage("Usage:  diskutil info[rmation] [-plist] MountPoint|DiskIdentifier|DeviceNode|UUID");
    Registry registry = loadRegistry();
    auto device = resolve(registry, rest[0]);
    if (!device) refuse({"Could not find disk: " + rest[0], notFoundCode});
    Dictionary d = deviceInfo(*device);
    if (plistOutput) {
        printPlist(Value(d));
    } else {
        for (const auto& [key, value] : d) {
            std::string text = describeValue(value);
            // An empty text is printed only when the value really is a string. An unmounted volume
            // thus still shows a "MountPoint:" line, while the APFSPhysicalStores array shows no
            // line at all. The key and its colon are padded to 32 columns: "Locked:" is 7
            // characters, so 25 spaces follow.
            if (!text.empty() || value.isString()) std::printf("   %-32s %s\n", (key + ":").c_str(), text.c_str());
        }
    }
    return 0;
}

// ---- diskutil list ---------------------------------------------------------

bool matchesFilter(const DiskRecord& disk, bool container, const std::vector<std::string>& filters) {
    // Each filter that fits moves on to the next, and the first that does not fit ends in false.
    // For "external physical" and an external disk, the physical half passes both tests, but its
    // container passes "external" and then fails "physical". Giving both "internal" and "external"
    // matches nothing.
    for (const auto& f : filters) {
        if (f == "internal" && disk.internal) continue;
        if (f == "external" && !disk.internal) continue;
        if (f == "physical" && !container) continue;
        if (f == "virtual" && container) continue;
        return false;
    }
    return true;
}

// Builds the property list and the text table side by side in one pass and prints one of them at
// the end, so a change to what is listed has to be made in both.
int list(const std::vector<std::string>& args) {
    std::vector<std::string> filters;
    std::optional<std::string> only;
    for (const auto& a : args) {
        if (a == "-plist") plistOutput = true;
        else if (a == "internal" || a == "external" || a == "physical" || a == "virtual") filters.push_back(a);
        else if (!only) only = a;
        else usage("Usage:  diskutil list [-plist] [internal | external] [physical | virtual] [DeviceIdentifier]");
    }
    Registry registry = loadRegistry();
    std::string onlyDisk;
    if (only) {
        auto device = resolve(registry, *only);
        // Only a whole disk or a container can be listed alone. A volume or partition identifier
        // resolves but is still refused as not found.
        if (!device || (device->kind != DeviceKind::wholeDisk && device->kind != DeviceKind::container))
            refuse({"Could not find disk: " + *only, notFoundCode});
        // The key may have been written in another form, so the loop compares with the resolved
        // identifier. An empty onlyDisk means no restriction.
        onlyDisk = device->identifier();
    }
    Array allDisks, everything, wholeDisks, volumeNames;
    std::string text;
    for (DiskRecord* disk : attachedDisks(registry)) {
        // Dereferenced without a test, so this counts on attachedDisks returning only disks that
        // have an identifier.
        const std::string id = *disk->identifier;
        // The physical disk and its partitions.
        if (matchesFilter(*disk, false, filters) && (onlyDisk.empty() || onlyDisk == id)) {
            Dictionary entry{{"Content", Value("GUID_partition_scheme")}, {"DeviceIdentifier", Value(id)},
                             {"OSInternal", Value(false)}, {"Size", Value(bytes(disk->size))}};
            Array partitions;
            allDisks.push_back(Value(id));
            wholeDisks.push_back(Value(id));
            text += "/dev/" + id + " (" + (disk->bundle ? "disk image" : disk->internal ? "internal, physical" : "external, physical") + "):\n";
            text += "   #:                       TYPE NAME                    SIZE       IDENTIFIER\n";
            char line[256];
            // The empty name is padded to 22 columns so that the size lines up with the rows
            // below. snprintf keeps each row inside the buffer by cutting it, while the property
            // list always gets the names whole.
            std::snprintf(line, sizeof line, "   0:      GUID_partition_scheme %-22s *%-10s %s\n", "",
                          humanSize(disk->size).c_str(), id.c_str());
            text += line;
            // With a container the disk has one partition, the physical store, and its volumes are
            // listed under the container instead. Without one, the volumes are the partitions.
            if (disk->container) {
                const std::string store = disk->container->physicalStore;
                partitions.push_back(Value(Dictionary{{"Content", Value("Apple_APFS")},
                                                      {"DeviceIdentifier", Value(store)},
                                                      {"Size", Value(bytes(disk->container->capacity))}}));
                allDisks.push_back(Value(store));
                // "Container " takes 10 columns and the identifier 12, together the 22 that a
                // volume name gets in the other rows. The size gets 11 because this row has no
                // asterisk before it.
                std::snprintf(line, sizeof line, "   1:                 Apple_APFS Container %-12s %-11s %s\n",
                              disk->container->identifier.c_str(), humanSize(disk->container->capacity).c_str(),
                              store.c_str());
                text += line;
            } else {
                int n = 1;
                for (const auto& volume : disk->volumes) {
                    const FileSystemNames names = fileSystemNames(volume.fsType);
                    Dictionary part{{"Content", Value(names.content)},
                                    {"DeviceIdentifier", Value(volume.identifier)},
                                    {"Size", Value(bytes(volume.capacity))},
                                    {"VolumeName", Value(volume.name)},
                                    {"VolumeUUID", Value(volume.uuid)}};
                    // VolumesFromDisks collects the names of mounted volumes only. A disk's
                    // volumes pass either through here or through the container half below,
                    // depending on whether it has a container, so no volume is added twice.
                    if (volume.mountPoint) {
                        part["MountPoint"] = Value(*volume.mountPoint);
                        volumeNames.push_back(Value(volume.name));
                    }
                    partitions.push_back(Value(part));
                    allDisks.push_back(Value(volume.identifier));
                    // The type is right-aligned in 26 columns. "Microsoft Basic Data" has 20
                    // characters and gets 6 spaces in front, which ends it at the same column as
                    // GUID_partition_scheme in row 0.
                    std::snprintf(line, sizeof line, "   %d: %26s %-22s  %-10s %s\n", n++, names.content,
                                  volume.name.c_str(), humanSize(volume.capacity).c_str(),
                                  volume.identifier.c_str());
                    text += line;
                }
            }
            // Assigned after the loop because Value is built from the finished array; entry must
            // be complete before it is added to everything.
            entry["Partitions"] = Value(partitions);
            everything.push_back(Value(entry));
            text += "\n";
        }
        // The synthesized APFS container and its volumes.
        if (disk->container && matchesFilter(*disk, true, filters) &&
            (onlyDisk.empty() || onlyDisk == disk->container->identifier)) {
            const auto& c = *disk->container;
            Array volumes;
            allDisks.push_back(Value(c.identifier));
            // The container's identifier is listed as a whole disk next to the physical one, in
            // line with the WholeDisk value that containerInfo reports.
            wholeDisks.push_back(Value(c.identifier));
            text += "/dev/" + c.identifier + " (synthesized):\n";
            text += "   #:                       TYPE NAME                    SIZE       IDENTIFIER\n";
            char line[256];
            std::snprintf(line, sizeof line, "   0:      APFS Container Scheme -                      +%-10s %s\n",
                          humanSize(c.capacity).c_str(), c.identifier.c_str());
            text += line;
            text += "                                 Physical Store " + c.physicalStore + "\n";
            int n = 1;
            for (const auto& volume : disk->volumes) {
                // Size is the space the volume uses, not a capacity as for the plain partitions
                // above, because APFS volumes draw on the container's space together.
                Dictionary v{{"DeviceIdentifier", Value(volume.identifier)},
                             {"OSInternal", Value(false)},
                             {"Size", Value(bytes(volumeInUse(volume)))},
                             {"VolumeName", Value(volume.name)},
                             {"VolumeUUID", Value(volume.uuid)}};
                if (volume.mountPoint) {
                    v["MountPoint"] = Value(*volume.mountPoint);
                    volumeNames.push_back(Value(volume.name));
                }
                volumes.push_back(Value(v));
                allDisks.push_back(Value(volume.identifier));
                std::snprintf(line, sizeof line, "   %d:                APFS Volume %-22s  %-10s %s\n", n++,
                              volume.name.c_str(), humanSize(volumeInUse(volume)).c_str(), volume.identifier.c_str());
                text += line;
            }
            // The volumes go under APFSVolumes and Partitions stays an empty array. The physical
            // store is keyed DeviceIdentifier here, whereas containerInfo keys it
            // APFSPhysicalStore; readers of one form cannot use the key of the other.
            everything.push_back(Value(Dictionary{{"APFSPhysicalStores",
                                                   Value(Array{Value(Dictionary{
                                                       {"DeviceIdentifier", Value(c.physicalStore)}})})},
                                                  {"APFSVolumes", Value(volumes)},
                                                  {"Content", Value(apfsContainerContent)},
                                                  {"DeviceIdentifier", Value(c.identifier)},
                                                  {"OSInternal", Value(false)},
                                                  {"Partitions", Value(Array{})},
                                                  {"Size", Value(bytes(c.capacity))}}));
            text += "\n";
        }
    }
    if (plistOutput) {
        printPlist(Value(Dictionary{{"AllDisks", Value(allDisks)},
                                    {"AllDisksAndPartitions", Value(everything)},
                                    {"VolumesFromDisks", Value(volumeNames)},
                                    {"WholeDisks", Value(wholeDisks)}}));
    } else {
        std::fputs(text.c_str(), stdout);
    }
    return 0;
}

// ---- diskutil apfs list ----------------------------------------------------

Dictionary containerListing(const DiskRecord& disk) {
    const auto& c = *disk.container;
    Array volumes;
    for (const auto& volume : disk.volumes) {
        volumes.push_back(Value(Dictionary{
            {"APFSVolumeUUID", Value(volume.uuid)},
            {"CapacityInUse", Value(bytes(volumeInUse(volume)))},
            {"CapacityQuota", Value(0)},
            {"CapacityReserve", Value(0)},
            {"CryptoMigrationOn", Value(false)},
            {"DeviceIdentifier", Value(volume.identifier)},
            {"Encryption", Value(volume.encrypted)},
            {"FileVault", Value(volume.encrypted)},
            {"Locked", Value(volume.locked)},
            {"Name", Value(volume.name)},
            {"Roles", Value(Array{})},
        }));
    }
    return Dictionary{
        {"APFSContainerUUID", Value(c.uuid)},
        {"CapacityCeiling", Value(bytes(c.capacity))},
        {"CapacityFree", Value(bytes(containerFree(disk)))},
        {"ContainerReference", Value(c.identifier)},
        {"DesignatedPhysicalStore", Value(c.physicalStore)},
        {"Fusion", Value(false)},
        {"PhysicalStores", Value(Array{Value(Dictionary{{"DeviceIdentifier", Value(c.physicalStore)},
                                                        {"DiskUUID", Value(disk.uuid)},
                                                        {"Size", Value(bytes(c.capacity))}})})},
        {"Volumes", Value(volumes)},
    };
}

int apfsList(const std::vector<std::string>& args) {
    std::optional<std::string> only;
    for (const auto& a : args) {
        if (a == "-plist") plistOutput = true;
        else if (!only) only = a;
        else usage("Usage:  diskutil apfs list [-plist] [ContainerReference | PhysicalStoreDevice]");
    }
    Registry registry = loadRegistry();
    const DiskRecord* onlyDisk = nullptr;
    if (only) {
        auto device = resolve(registry, *only);
        // The container is tested before the kind, so a disk without one is refused whatever the
        // key named. Both the container and its physical store are accepted and select the same
        // disk.
        if (!device || !device->disk->container ||
            (device->kind != DeviceKind::container && device->kind != DeviceKind::partition))
            refuse({"Error: " + *only + " is not an APFS Container or APFS Physical Store", failedCode});
        // Points into the registry loaded above. The loop compares it by address with the pointers
        // from attachedDisks, so both must come from this one registry; loading it again in
        // between would make the comparison fail for the same disk.
        onlyDisk = device->disk;
    }
    Array containers;
    std::string text;
    for (DiskRecord* disk : attachedDisks(registry)) {
        // Disks without a container are passed over silently, since they have nothing to show in
        // an APFS listing.
        if (!disk->container || (onlyDisk && onlyDisk != disk)) continue;
        containers.push_back(Value(containerListing(*disk)));
        const auto& c = *disk->container;
        text += "+-- Container " + c.identifier + " " + c.uuid + "\n";
        text += "    APFS Container Reference:     " + c.identifier + "\n";
        text += "    Size (Capacity Ceiling):      " + std::to_string(c.capacity) + " B (" + humanSize(c.capacity) + ")\n";
        text += "    Physical Store " + c.physicalStore + "\n";
        for (const auto& v : disk->volumes) {
            text += "    +-> Volume " + v.identifier + " " + v.uuid + "\n";
            text += "        APFS Volume Disk (Role):   " + v.identifier + " (No specific role)\n";
            text += "        Name:                      " + v.name + "\n";
            text += "        Mount Point:               " + v.mountPoint.value_or("Not Mounted") + "\n";
            // The locked state is looked at only for an encrypted volume; any other shows "No"
            // whatever its locked flag holds.
            text += std::string("        FileVault:                 ") + (v.encrypted ? (v.locked ? "Yes (Locked)" : "Yes (Unlocked)") : "No") + "\n";
        }
    }
    // With no containers the property-list form is still a full answer, a dictionary with an empty
    // Containers array; only the text form says that none were found.
    if (plistOutput) printPlist(Value(Dictionary{{"Containers", Value(containers)}}));
    else std::fputs(text.empty() ? "No APFS Containers found\n" : text.c_str(), stdout);
    return 0;
}

// ---- changes through the broker --------------------------------------------

nlohmann::json brokerCall(const nlohmann::json& request) { return BrokerClient().call(request); }

// The text a refused request gets, phrased as the disk utility phrases it.
Refusal refusalFor(const HostError& e, const std::string& context) {
    switch (e.hostCode()) {
    case HostErrorCode::notPermitted: return {context + ": " + notPrivileged, notPrivilegedCode};
    case HostErrorCode::notFound: return {context + ": " + e.message(), notFoundCode};
    case HostErrorCode::busy: return {context + ": " + e.message(), busyCode};
    default: return {context + ": " + e.message(), failedCode};
    }
}

// Reads one line and leaves out its line feed. It is nullopt when the input ends before any
// character, but an empty string for a blank line, so callers test for both. A last line without a
// line feed is still accepted.
std::optional<std::string> readStandardInputPassphrase() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
}

// Reads the passphrase options shared by addVolume and unlockVolume. The
// passphrase is only ever taken from standard input: a value on the command
// line would be visible to every process of the machine.
struct PassphraseOptions {
    // Only records that the option was given. The reading itself waits until the volume or
    // container has been checked, so a mistaken command ends without a passphrase being read.
    bool fromStandardInput = false;
};

// Returns true when it has dealt with the argument, so the caller's loop moves on, and false when
// the caller should try its own options. For the two spellings it turns down it does not return.
bool takePassphraseOption(const std::string& a, PassphraseOptions& options) {
    if (a == "-stdinpassphrase") {
        options.fromStandardInput = true;
        return true;
    }
    if (a == "-passphrase" || a == "-passprompt")
        usage("diskutil: this system reads passphrases from standard input only; use -stdinpassphrase");
    return false;
}

void wipe(std::string& secret) {
    // The fill has to come before clear(): clearing sets the length to zero, after which begin()
    // equals end() and there would be nothing left to overwrite.
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

int apfsAddVolume(const std::vector<std::string>& args) {
    if (args.size() < 3)
        usage("Usage:  diskutil apfs addVolume ContainerReference FileSystemPersonality VolumeName\n"
              "        [-stdinpassphrase] [-nomount | -mountpoint MountPoint] [-role Role]");
    // The three positional arguments come first and in fixed order; the check above guarantees
    // that they exist. Options are read from index 3 on.
    const std::string containerKey = args[0], personality = args[1], name = args[2];
    PassphraseOptions pass;
    bool mount = true;
    std::optional<std::string> mountPoint;
    for (size_t i = 3; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (takePassphraseOption(a, pass)) continue;
        if (a == "-nomount") mount = false;
        else if (a == "-mountpoint" && i + 1 < args.size()) mountPoint = args[++i];
        else if ((a == "-role" || a == "-reserve" || a == "-quota" || a == "-groupWith" || a == "-sibling") &&
                 i + 1 < args.size())
            ++i;
        else usage("diskutil apfs addVolume: unknown option " + a);
    }
    std::string lowered = personality;
    // Makes the comparison independent of case, so "APFS", "apfs" and "Case-sensitive APFS" are
    // all accepted. The message below still quotes the personality as it was typed.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
    if (lowered != "apfs" && lowered != "apfsx" && lowered != "case-sensitive apfs")
        refuse({"Error: -69883: " + personality + " is not a valid file system personality for an APFS Volume",
                failedCode});
    Registry registry = loadRegistry();
    auto device = resolve(registry, containerKey);
    if (!device || !device->disk->container ||
        (device->kind != DeviceKind::container && device->kind != DeviceKind::partition))
        refuse({"Error: -69808: " + containerKey + " is not an APFS Container", notFoundCode});
    const std::string container = device->disk->container->identifier;
    // The broker is told not to mount. Mounting is a second request further down, so that a volume
    // which was created but could not be mounted gets its own message.
    nlohmann::json request{{"verb", "add-volume"}, {"container", container}, {"name", name}, {"mount", false}};
    std::string passphrase;
    if (pass.fromStandardInput) {
        auto line = readStandardInputPassphrase();
        // Missing input and a blank line are refused alike, so a volume meant to be encrypted is
        // never requested with an empty passphrase.
        if (!line || line->empty()) refuse({"Error: -69749: A passphrase is required on standard input", failedCode});
        passphrase = std::move(*line);
        request["passphrase"] = passphrase;
    }
    // Any accepted personality other than plain "apfs" is announced as case-sensitive: "APFSX"
    // lowers to "apfsx" and takes the second wording.
    std::printf("Will export new APFS (%s) Volume \"%s\" from APFS Container Reference %s\n",
                lowered == "apfs" ? "Case-insensitive" : "Case-sensitive", name.c_str(), container.c_str());
    std::printf("Started APFS operation on %s\n", container.c_str());
    std::printf("Preparing to add APFS Volume to APFS Container %s\n", container.c_str());
    std::printf("Creating APFS Volume\n");
    // Pushes the progress lines out before the request, so they are seen while the broker works
    // and stand ahead of an error text, which goes to standard error.
    std::fflush(stdout);
    nlohmann::json created;
    try {
        created = brokerCall(request);
    } catch (const HostError& e) {
        // Done here as well as after the try block, because refuse exits the process and the lines
        // below would not run. The request holds its own copy of the passphrase, so it is removed
        // there too.
        request.erase("passphrase");
        wipe(passphrase);
        refuse(refusalFor(e, "Error: -69888: Unable to add APFS Volume to " + container));
    }
    request.erase("passphrase");
    wipe(passphrase);
    // The new volume is not in the registry loaded earlier, so its identifier comes from the
    // broker's reply. The mount request below uses it, where the other verbs send the UUID from
    // their registry record.
    const std::string identifier = created.value("identifier", "");
    std::printf("Created new APFS Volume %s\n", identifier.c_str());
    if (mount) {
        nlohmann::json m{{"verb", "mount"}, {"volume", identifier}};
        if (mountPoint) m["mountPoint"] = *mountPoint;
        std::printf("Mounting APFS Volume\n");
        try {
            brokerCall(m);
        } catch (const HostError& e) {
            // By now the volume exists. A failed mount ends with status 1, but nothing here takes
            // the volume away again.
            refuse(refusalFor(e, "Volume on " + identifier + " failed to mount"));
        }
    }
    std::printf("Disk from APFS operation: %s\n", identifier.c_str());
    std::printf("Finished APFS operation on %s\n", container.c_str());
    return 0;
}

// Resolves the key to an APFS volume or refuses; the last parameter finishes the message for a
// volume of another file system. The reference returned points into the caller's registry, which
// must stay alive and unchanged while it is used.
const VolumeRecord& requireApfsVolume(Registry& registry, const std::string& key, const char* what) {
    auto device = resolve(registry, key);
    if (!device || device->kind != DeviceKind::volume)
        refuse({"Could not find disk: " + key, notFoundCode});
    if (device->volume->fsType != "apfs")
        refuse({std::string("Error: -69808: ") + key + " is not an APFS Volume; " + what, failedCode});
    return *device->volume;
}

int apfsDeleteVolume(const std::vector<std::string>& args) {
    if (args.size() != 1) usage("Usage:  diskutil apfs deleteVolume VolumeDevice");
    Registry registry = loadRegistry();
    // The record is a snapshot from before the deletion. It is still read for the messages
    // afterwards, which works because the registry is not loaded again.
    const VolumeRecord& volume = requireApfsVolume(registry, args[0], "only APFS Volumes can be deleted");
    std::printf("Started APFS operation\n");
    std::printf("Deleting APFS Volume from its APFS Container\n");
    if (volume.mountPoint) std::printf("Unmounting %s\n", volume.identifier.c_str());
    std::fflush(stdout);
    try {
        // The braces become a JSON object because each inner pair starts with a string;
        // nlohmann::json would otherwise build an array. The UUID is sent rather than the user's
        // key, which may have been a mount point or a device name.
        brokerCall({{"verb", "delete-volume"}, {"volume", volume.uuid}});
    } catch (const HostError& e) {
        // Busy gets a fixed text of its own, since it is the unmount that comes with the deletion
        // that was held up. Other failures take the common wording.
        if (e.hostCode() == HostErrorCode::busy) refuse({"Error: -69888: Couldn't unmount disk", busyCode});
        refuse(refusalFor(e, "Error: -69888: Unable to delete APFS Volume " + volume.identifier));
    }
    std::printf("Erasing any xid-tagged content\n");
    std::printf("Deleting any APFS Volume Groups\n");
    std::printf("Removing APFS Volume %s from its APFS Container\n", volume.identifier.c_str());
    std::printf("Finished APFS operation\n");
    return 0;
}

int apfsUnlockVolume(const std::vector<std::string>& args) {
    if (args.empty())
        usage("Usage:  diskutil apfs unlockVolume VolumeDevice [-user disk] [-stdinpassphrase] [-verify] "
              "[-nomount | -mountpoint MountPoint]");
    // The first argument is always taken as the volume, so options may only follow it.
    const std::string key = args[0];
    PassphraseOptions pass;
    bool verify = false, mount = true;
    std::optional<std::string> mountPoint;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (takePassphraseOption(a, pass)) continue;
        if (a == "-verify") verify = true;
        else if (a == "-nomount") mount = false;
        else if (a == "-mountpoint" && i + 1 < args.size()) mountPoint = args[++i];
        else if (a == "-user" && i + 1 < args.size()) {
            // The one cryptographic user the volumes here have is the disk user.
            if (args[++i] != "disk") refuse({"Error: -69594: The given cryptographic user was not found", failedCode});
        } else usage("diskutil apfs unlockVolume: unknown option " + a);
    }
    Registry registry = loadRegistry();
    const VolumeRecord& volume = requireApfsVolume(registry, key, "only APFS Volumes can be unlocked");
    // Checked before any input is read: a volume without encryption has no passphrase to try.
    if (!volume.encrypted) refuse({"Error: -69594: " + volume.identifier + " is not an encrypted APFS Volume", failedCode});
    // The flag is required even though there is no other source, so the command does not sit
    // waiting for input that the user did not expect to give.
    if (!pass.fromStandardInput)
        usage("diskutil: this system reads passphrases from standard input only; use -stdinpassphrase");
    auto line = readStandardInputPassphrase();
    if (!line || line->empty()) refuse({"Error: -69749: A passphrase is required on standard input", failedCode});
    std::string passphrase = std::move(*line);
    std::printf("%s any cryptographic user on APFS Volume %s\n", verify ? "Verifying" : "Unlocking",
                volume.identifier.c_str());
    std::fflush(stdout);
    // Verifying and unlocking are the same request and differ only in the verify flag, so a wrong
    // passphrase is reported the same way for both.
    nlohmann::json request{{"verb", "unlock"}, {"volume", volume.uuid}, {"passphrase", passphrase}, {"verify", verify}};
    try {
        brokerCall(request);
    } catch (const HostError& e) {
        // The passphrase is removed from the request and wiped before either refusal below, as
        // neither of them returns.
        request.erase("passphrase");
        wipe(passphrase);
        if (e.hostCode() == HostErrorCode::wrongPassphrase)
            refuse({"Error: -69749: Unable to unlock APFS Volume " + volume.identifier + ": the passphrase is incorrect",
                    failedCode});
        refuse(refusalFor(e, "Error unlocking APFS Volume " + volume.identifier));
    }
    request.erase("passphrase");
    wipe(passphrase);
    // A verification ends here, before the mounting part, so -mountpoint has no effect together
    // with -verify.
    if (verify) {
        std::printf("Passphrase verified for APFS Volume %s\n", volume.identifier.c_str());
        return 0;
    }
    // volume.mountPoint is the state read before the unlock. A volume that was already mounted
    // then is not mounted again and gets the same message as -nomount.
    if (!mount || volume.mountPoint) {
        std::printf("Unlocked but did not mount APFS Volume\n");
        return 0;
    }
    nlohmann::json m{{"verb", "mount"}, {"volume", volume.uuid}};
    if (mountPoint) m["mountPoint"] = *mountPoint;
    try {
        brokerCall(m);
    } catch (const HostError& e) {
        // The unlock is not undone when the mount fails; the message says so and the status is 1.
        refuse(refusalFor(e, "Unlocked but failed to mount APFS Volume " + volume.identifier));
    }
    std::printf("Unlocked and mounted APFS Volume\n");
    return 0;
}

int apfsLockVolume(const std::vector<std::string>& args) {
    if (args.size() != 1) usage("Usage:  diskutil apfs lockVolume VolumeDevice");
    Registry registry = loadRegistry();
    const VolumeRecord& volume = requireApfsVolume(registry, args[0], "only APFS Volumes can be locked");
    // Only encryption is checked here. Whether the volume is mounted or already locked is left to
    // the broker, whose busy answer is reworded below.
    if (!volume.encrypted) refuse({"Error: -69594: " + volume.identifier + " is not an encrypted APFS Volume", failedCode});
    try {
        brokerCall({{"verb", "lock"}, {"volume", volume.uuid}});
    } catch (const HostError& e) {
        if (e.hostCode() == HostErrorCode::busy) refuse({"Error: -69888: Couldn't unmount disk", busyCode});
        refuse(refusalFor(e, "Error locking APFS Volume " + volume.identifier));
    }
    std::printf("Volume %s on %s locked\n", volume.name.c_str(), volume.identifier.c_str());
    return 0;
}

int apfs(const std::vector<std::string>& args) {
    if (args.empty()) usage("Usage:  diskutil apfs list | addVolume | deleteVolume | unlockVolume | lockVolume");
    const std::string verb = args[0];
    // The verb is dropped, so each function sees its own arguments from index 0. The emptiness
    // check above makes args.begin() + 1 valid.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (verb == "list") return apfsList(rest);
    if (verb == "addVolume") return apfsAddVolume(rest);
    if (verb == "deleteVolume") return apfsDeleteVolume(rest);
    if (verb == "unlockVolume" || verb == "unlock") return apfsUnlockVolume(rest);
    if (verb == "lockVolume" || verb == "lock") return apfsLockVolume(rest);
    // usage never returns, so the function needs no return statement after it.
    usage("diskutil apfs: unknown verb " + verb);
}

// ---- mount, unmount, eject ---------------------------------------------------

int mount(const std::vector<std::string>& args) {
    std::vector<std::string> options;
    std::optional<std::string> mountPoint, key;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The readOnly word is translated to the option name the broker and volumeInfo use; both
        // it and nobrowse may stand before or after the device.
        if (a == "readOnly") options.push_back("rdonly");
        else if (a == "nobrowse") options.push_back("nobrowse");
        else if (a == "-mountPoint" && i + 1 < args.size()) mountPoint = args[++i];
        else if (a == "-mountOptions" && i + 1 < args.size()) {
            std::string list = args[++i];
            // Splits at commas and drops empty parts. For "rdonly,,nobrowse" (16 characters) start
            // goes 0, 7, 8, 17: the first part is added, the second is empty because end equals
            // start, the third runs to the end, and 17 is past the size and stops the loop.
            for (size_t start = 0; start <= list.size();) {
                size_t end = list.find(',', start);
                if (end == std::string::npos) end = list.size();
                if (end > start) options.push_back(list.substr(start, end - start));
                start = end + 1;
            }
        } else if (!key) key = a;
        else usage("Usage:  diskutil mount [readOnly | nobrowse] [-mountOptions Options] [-mountPoint Path] Device");
    }
    if (!key) usage("Usage:  diskutil mount [readOnly | nobrowse] [-mountOptions Options] [-mountPoint Path] Device");
    Registry registry = loadRegistry();
    auto device = resolve(registry, *key);
    if (!device || device->kind != DeviceKind::volume) refuse({"Unable to find disk for " + *key, notFoundCode});
    const VolumeRecord& volume = *device->volume;
    // Mounting a mounted volume counts as success and sends no request, so options or a mount
    // point given this time are not applied to it.
    if (volume.mountPoint) {
        std::printf("Volume %s on %s is already mounted at %s\n", volume.name.c_str(), volume.identifier.c_str(),
                    volume.mountPoint->c_str());
        return 0;
    }
    nlohmann::json request{{"verb", "mount"}, {"volume", volume.uuid}, {"options", options}};
    if (mountPoint) request["mountPoint"] = *mountPoint;
    nlohmann::json mounted;
    try {
        mounted = brokerCall(request);
    } catch (const HostError& e) {
        // A locked volume is picked out to point the user to unlockVolume; through refusalFor it
        // would get only the general wording.
        if (e.hostCode() == HostErrorCode::locked)
            refuse({"Volume on " + volume.identifier +
                        " failed to mount\nThis is an encrypted and locked APFS volume; use \"diskutil apfs "
                        "unlockVolume\"",
                    failedCode});
        refuse(refusalFor(e, "Volume on " + volume.identifier + " failed to mount"));
    }
    std::printf("Volume %s on %s mounted\n", volume.name.c_str(), volume.identifier.c_str());
    return 0;
}

// Asks for one volume to be unmounted and returns only on success; on failure it ends the program,
// so the caller can print its success line straight after.
void unmountOne(const VolumeRecord& volume, bool force) {
    try {
        brokerCall({{"verb", "unmount"}, {"target", volume.uuid}, {"force", force}});
    } catch (const HostError& e) {
        const std::string context = "Volume " + volume.name + " on " + volume.identifier + " failed to unmount";
        if (e.hostCode() == HostErrorCode::busy) {
            std::string reason = "Resource busy";
            // Names the process that holds the volume when one can be found. Without a recorded
            // mount point or a matching process, the reason stays "Resource busy".
            if (volume.mountPoint)
                if (auto user = processUsing(*volume.mountPoint))
                    reason = "dissented by PID " + std::to_string(user->first) + " (" + user->second + ")";
            refuse({context + ": " + reason, busyCode});
        }
        refuse(refusalFor(e, context));
    }
}

int unmount(const std::vector<std::string>& args) {
    bool force = false;
    std::optional<std::string> key;
    for (const auto& a : args) {
        // The word counts as the flag only once and only before the device. In "unmount force
        // force" the first sets the flag and the second is taken as the device, so a volume with
        // that name can still be reached.
        if (a == "force" && !key && !force) force = true;
        else if (!key) key = a;
        else usage("Usage:  diskutil unmount [force] MountPoint|DiskIdentifier|DeviceNode");
    }
    if (!key) usage("Usage:  diskutil unmount [force] MountPoint|DiskIdentifier|DeviceNode");
    Registry registry = loadRegistry();
    auto device = resolve(registry, *key);
    if (!device || device->kind != DeviceKind::volume) refuse({"Unable to find disk for " + *key, notFoundCode});
    const VolumeRecord& volume = *device->volume;
    // Unlike mount, which treats an already mounted volume as success, this refuses when there is
    // nothing to unmount.
    if (!volume.mountPoint)
        refuse({"Volume " + volume.name + " on " + volume.identifier + " failed to unmount: volume is not mounted",
                failedCode});
    unmountOne(volume, force);
    std::printf("Volume %s on %s %s\n", volume.name.c_str(), volume.identifier.c_str(),
                force ? "force-unmounted" : "unmounted");
    return 0;
}

// Lists all volumes of the disk behind the device, whether the physical disk or its container was
// named. The pointers lead into the registry's own records, so they are valid only while that
// registry is alive and unchanged.
std::vector<const VolumeRecord*> volumesOfDisk(const Device& device) {
    std::vector<const VolumeRecord*> out;
    for (const auto& v : device.disk->volumes) out.push_back(&v);
    return out;
}

int unmountDisk(const std::vector<std::string>& args) {
    bool force = false;
    std::optional<std::string> key;
    for (const auto& a : args) {
        if (a == "force" && !key && !force) force = true;
        else if (!key) key = a;
        else usage("Usage:  diskutil unmountDisk [force] DiskIdentifier|DeviceNode");
    }
    if (!key) usage("Usage:  diskutil unmountDisk [force] DiskIdentifier|DeviceNode");
    Registry registry = loadRegistry();
    auto device = resolve(registry, *key);
    if (!device || (device->kind != DeviceKind::wholeDisk && device->kind != DeviceKind::container))
        refuse({"Unable to find disk for " + *key, notFoundCode});
    const std::string id = device->identifier();
    for (const VolumeRecord* volume : volumesOfDisk(*device)) {
        // Volumes that are not mounted are skipped, so a disk with nothing mounted reports success
        // without a request.
        if (!volume->mountPoint) continue;
        try {
            brokerCall({{"verb", "unmount"}, {"target", volume->uuid}, {"force", force}});
        } catch (const HostError& e) {
            // Stops at the first volume that fails. Those before it in the list stay unmounted,
            // and those after it are not tried. The message names the disk, which is why
            // unmountOne is not used here.
            refuse(refusalFor(e, "Unmount of " + id + " failed: at least one volume could not be unmounted"));
        }
    }
    std::printf("%s of all volumes on %s was successful\n", force ? "Forced unmount" : "Unmount", id.c_str());
    return 0;
}

int mountDisk(const std::vector<std::string>& args) {
    if (args.size() != 1) usage("Usage:  diskutil mountDisk DiskIdentifier|DeviceNode");
    Registry registry = loadRegistry();
    auto device = resolve(registry, args[0]);
    if (!device || (device->kind != DeviceKind::wholeDisk && device->kind != DeviceKind::container))
        refuse({"Unable to find disk for " + args[0], notFoundCode});
    const std::string id = device->identifier();
    for (const VolumeRecord* volume : volumesOfDisk(*device)) {
        // Locked volumes are passed over because a mount request cannot unlock them; otherwise one
        // locked volume would stop the rest from being mounted. The success line is printed even
        // if all were skipped.
        if (volume->mountPoint || volume->locked) continue;
        try {
            brokerCall({{"verb", "mount"}, {"volume", volume->uuid}});
        } catch (const HostError& e) {
            refuse(refusalFor(e, "Volume(s) mounted on " + id + " failed"));
        }
    }
    std::printf("Volume(s) mounted successfully\n");
    return 0;
}

int eject(const std::vector<std::string>& args) {
    if (args.size() != 1) usage("Usage:  diskutil eject MountPoint|DiskIdentifier|DeviceNode");
    Registry registry = loadRegistry();
    auto device = resolve(registry, args[0]);
    if (!device) refuse({"Unable to find disk for " + args[0], notFoundCode});
    // Any kind of device is accepted, since each leads to its disk: naming one volume ejects the
    // whole disk it is on.
    const DiskRecord& disk = *device->disk;
    const std::string id = disk.identifier.value_or(args[0]);
    // An internal disk is turned down here with the wording refusalFor uses for notPermitted, and
    // no request is sent.
    if (disk.internal) refuse({"Disk " + id + " failed to eject: " + std::string(notPrivileged), notPrivilegedCode});
    try {
        brokerCall({{"verb", "eject"}, {"disk", disk.uuid}});
    } catch (const HostError& e) {
        if (e.hostCode() == HostErrorCode::busy)
            refuse({"Unmount of " + id + " failed: at least one volume could not be unmounted", busyCode});
        refuse(refusalFor(e, "Disk " + id + " failed to eject"));
    }
    std::printf("Disk %s ejected\n", id.c_str());
    return 0;
}

// ---- image (the disk image verbs of newer systems) --------------------------

namespace images = moorwick::standin::disk_images;

// Whether this system's disk utility has its image verbs: the world's policy
// says which tool the system has (the disk image tool alone on older ones).
bool hasImageVerbs() {
    std::ifstream policy(moorwick::host::world_paths::diskImageToolPolicy);
    std::string word;
    // If the file is missing or empty, word stays empty and differs from "hdiutil", so the image
    // verbs are available unless the policy names that tool. When they are not, main falls through
    // to its unrecognized verb message.
    policy >> word;
    return word != "hdiutil";
}

int imageCreateBlank(const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        std::fputs("Usage:  diskutil image create blank [options] <imagePath>\n"
                   "        Create a blank disk image.\n"
                   "Options:\n"
                   "  --format <UDSB | UDSP | UDRW | ASIF>   image format (UDSB: sparse bundle)\n"
                   "  --size <bytes>                        maximum size\n"
                   "  --fs <APFS | HFS+ | ExFAT | None>     file system of the volume\n"
                   "  --volumeName <name>                   name of the volume\n"
                   "  --plist                               output as a property list\n",
                   stdout);
        return 0;
    }
    std::string format, size, fs, name, path;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Fetches the value of the current option and moves the loop index past it, which is why
        // it captures by reference. The name a still refers to the option after the step, and the
        // last argument has no value and is refused.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) usage("diskutil image create blank: " + a + " needs a value");
            return args[++i];
        };
        if (a == "--plist") plistOutput = true;
        else if (a == "--format") format = value();
        else if (a == "--size") size = value();
        else if (a == "--fs") fs = value();
        else if (a == "--volumeName") name = value();
        else if (!a.empty() && a[0] == '-') usage("diskutil image create blank: unknown option " + a);
        else path = a;
    }
    if (path.empty() || size.empty()) usage("Usage:  diskutil image create blank [options] <imagePath>");
    // Format and file system have to be given explicitly and spelled exactly like this: left out
    // they are empty strings, which fail the comparison too.
    if (format != "UDSB" || fs != "APFS") refuse({"Error: this system makes APFS sparse bundles (UDSB) only", failedCode});
    std::string made;
    try {
        // Parsing the size is inside the try as well, so a Refusal thrown for the size is reported
        // like one from creating the image. This is the Refusal of disk_images, an exception, not
        // the struct at the top.
        made = images::create(path, images::parseSize(size), name.empty() ? "untitled" : name);
    } catch (const images::Refusal& r) {
        refuse({std::string("Error: ") + r.what(), failedCode});
    }
    if (plistOutput) printPlist(Value(Dictionary{{"ImagePath", Value(made)}}));
    else std::printf("Created disk image %s\n", made.c_str());
    return 0;
}

int imageAttach(const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        std::fputs("Usage:  diskutil image attach [options] <imagePath>\n"
                   "        Attach a disk image.\n"
                   "Options:\n"
                   "  --noMount        attach without mounting its volumes\n"
                   "  --readOnly       attach read-only\n"
                   "  --mountPoint <path>\n"
                   "  --plist          output as a property list\n",
                   stdout);
        return 0;
    }
    bool mount = true;
    std::string path;
    for (const auto& a : args) {
        if (a == "--plist") plistOutput = true;
        else if (a == "--noMount") mount = false;
        else if (a == "--readOnly") refuse({"Error: a sparse bundle attaches read-write here", failedCode});
        else if (!a.empty() && a[0] == '-') usage("diskutil image attach: unknown option " + a);
        else path = a;
    }
    if (path.empty()) usage("Usage:  diskutil image attach [options] <imagePath>");
    DiskRecord image;
    try {
        image = images::attach(path);
    } catch (const images::Refusal& r) {
        refuse({std::string("Error: ") + r.what(), failedCode});
    }
    // Volumes that came mounted out of attach are left alone. A HostError from a mount is not
    // caught here but in main, where it gets the context "Error"; the image has been attached by
    // then.
    if (mount)
        for (const auto& volume : image.volumes)
            if (!volume.mountPoint) brokerCall({{"verb", "mount"}, {"volume", volume.uuid}});
    Registry registry = loadRegistry();
    // The record returned by attach was made before the mounts, so it is replaced by the fresh one
    // to report the mount points. If the image is not found under its device name, the first
    // record is kept.
    if (const auto* attached = images::imageNamed(registry, "/dev/" + image.identifier.value_or(""))) image = *attached;
    if (plistOutput) printPlist(Value(Dictionary{{"system-entities", Value(images::systemEntities(image))}}));
    else std::printf("Attached %s as /dev/%s\n", path.c_str(), image.identifier.value_or("").c_str());
    return 0;
}

int image(const std::vector<std::string>& args) {
    // The size is tested before args[1] is read, and it also makes begin() + 2 valid when nothing
    // follows "create blank".
    if (args.size() >= 2 && args[0] == "create" && args[1] == "blank")
        return imageCreateBlank(std::vector<std::string>(args.begin() + 2, args.end()));
    if (!args.empty() && args[0] == "attach") return imageAttach(std::vector<std::string>(args.begin() + 1, args.end()));
    usage("Usage:  diskutil image create blank | attach");
}

const char* usageText =
    "Disk Utility Tool\n"
    "Utility to manage local disks and volumes\n"
    "Usage:  diskutil <verb> <options>\n"
    "  list, info, mount, mountDisk, unmount, unmountDisk, eject,\n"
    "  apfs list | addVolume | deleteVolume | unlockVolume | lockVolume\n";

}  // namespace

int main(int argc, char** argv) {
    // Leaves out the program name. Called with no arguments at all, the tool prints its usage and
    // succeeds, unlike a wrong verb, which gives status 1.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(usageText, stdout);
        return 0;
    }
    const std::string verb = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        if (verb == "info" || verb == "information") return info(rest);
        if (verb == "list") return list(rest);
        if (verb == "apfs") return apfs(rest);
        if (verb == "mount") return mount(rest);
        if (verb == "mountDisk") return mountDisk(rest);
        if (verb == "unmount" || verb == "umount") return unmount(rest);
        if (verb == "unmountDisk" || verb == "umountDisk") return unmountDisk(rest);
        if (verb == "eject") return eject(rest);
        // When the policy rules the image verbs out, the condition is false and "image" ends in
        // the same message as any unknown word.
        if (verb == "image" && hasImageVerbs()) return image(rest);
    } catch (const HostError& e) {
        // Catches host errors that no verb handled, for example from loading the registry or from
        // the mounts in imageAttach, and still gives them their matching code.
        refuse(refusalFor(e, "Error"));
    } catch (const std::exception& e) {
        // Other exceptions, such as those nlohmann::json throws on a reply of the wrong type, also
        // end in a normal refusal with status 1 instead of terminating the program.
        refuse({std::string("Error: ") + e.what(), failedCode});
    }
    std::fprintf(stderr, "diskutil: did not recognize verb \"%s\"; type \"diskutil\" for a list\n", verb.c_str());
    return 1;
}
