/*
 * Joins a partition listing and an APFS listing into one record per external disk, keyed by device
 * identifier. Physical disks are collected first, because containers are attributed through the
 * partition-to-disk map that pass fills; mount points from the remaining entries are then matched
 * by volume UUID. Structural gaps in the listings throw, while a missing device or container
 * reference merely marks the disk's mount mapping incomplete. UUIDs are upper-cased on insertion
 * and on lookup, so comparisons ignore case.
 */
#include "core/volumes/ExternalDiskInventory.hpp"

#include "platform/portable/AsciiCase.hpp"
#include "platform/volumes/DiskRegistry.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace moorwick {
namespace {

// The pointer refers into the dictionary and is valid only while that dictionary lives unchanged.
const plist::Value* member(const plist::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

// A missing key and a value of another type both give nullopt; an empty string is still returned.
std::optional<std::string> textAt(const plist::Dictionary& d, const char* key) {
    const plist::Value* v = member(d, key);
    if (!v || !v->isString()) return std::nullopt;
    return *v->stringValue();
}

std::optional<std::string> nonEmptyText(const plist::Dictionary& d, const char* key) {
    auto t = textAt(d, key);
    if (!t || t->empty()) return std::nullopt;
    return t;
}

// Every element must be a dictionary; nullopt for a missing or mistyped array.
std::optional<std::vector<const plist::Dictionary*>> dictionaries(const plist::Dictionary& d, const char* key) {
    const plist::Value* v = member(d, key);
    if (!v || !v->isArray()) return std::nullopt;
    std::vector<const plist::Dictionary*> out;
    for (const auto& item : *v->arrayValue()) {
        // One bad element rejects the whole array, so callers never work from a partial list.
        if (!item.isDictionary()) return std::nullopt;
        out.push_back(item.dictionaryValue());
    }
    return out;
}

// Lenient variant for optional arrays: elements that are not dictionaries are skipped.
std::vector<const plist::Dictionary*> dictionariesOrEmpty(const plist::Dictionary& d, const char* key) {
    std::vector<const plist::Dictionary*> out;
    const plist::Value* v = member(d, key);
    if (!v || !v->isArray()) return out;
    for (const auto& item : *v->arrayValue())
        if (item.isDictionary()) out.push_back(item.dictionaryValue());
    return out;
}

// Scratch state of one parse: the first pass fills disks, wholeDiskOfPartition and apfsPartitions,
// the second adds claimedStores and excluded, and parse settles the result from all of them.
struct Working {
    std::map<std::string, ExternalDiskInventory::Disk> disks;
    // Also maps each whole disk to itself, so a container stored directly on an unpartitioned disk
    // resolves too.
    std::map<std::string, std::string> wholeDiskOfPartition;
    std::map<std::string, std::set<std::string>> apfsPartitions;
    std::set<std::string> claimedStores;
    // Disks touched by a container that could not be attributed; they are left out of the result
    // even if they hold other volumes.
    std::set<std::string> excluded;
};

// The physical disks and their partitions.
void collectPhysicalDisks(const std::vector<const plist::Dictionary*>& entries,
                          const std::function<std::optional<std::string>(const std::string&)>& connection,
                          Working& w) {
    for (const plist::Dictionary* entry : entries) {
        auto device = textAt(*entry, "DeviceIdentifier");
        // Entries with APFSPhysicalStores are containers rather than hardware; parse reads their
        // volumes later.
        if (!device || member(*entry, "APFSPhysicalStores")) continue;
        auto connectionID = connection(*device);
        // A disk refused here leaves its partitions unmapped, which later keeps any container
        // using them from being attributed.
        if (!connectionID) continue;
        ExternalDiskInventory::Disk disk;
        disk.deviceIdentifier = *device;
        disk.connectionID = *connectionID;
        disk.displayName = *device;
        // The entry itself goes first, so a volume or name given on the whole disk is read like
        // one on a partition.
        std::vector<const plist::Dictionary*> members{entry};
        for (auto* p : dictionariesOrEmpty(*entry, "Partitions")) members.push_back(p);
        w.apfsPartitions[*device].clear();
        for (const plist::Dictionary* m : members) {
            auto content = textAt(*m, "Content");
            if (auto id = textAt(*m, "DeviceIdentifier")) {
                w.wholeDiskOfPartition[*id] = *device;
                disk.deviceIdentifiers.insert(*id);
                // A prefix test: any content type beginning with Apple_APFS counts as a store that
                // a container must claim.
                if (content && content->rfind("Apple_APFS", 0) == 0) w.apfsPartitions[*device].insert(*id);
            }
            // Placed after the identifier is recorded: the EFI partition still belongs to the
            // disk, but its UUID, mount point and name are ignored.
            if (content && *content == "EFI") continue;
            if (auto uuid = textAt(*m, "VolumeUUID")) disk.volumeUUIDs.insert(ascii_case::uppercased(*uuid));
            if (auto mount = nonEmptyText(*m, "MountPoint")) disk.mountPaths.insert(*mount);
            // The last suitable name wins, and container volumes may replace it later; the device
            // identifier remains if none is found.
            if (auto name = nonEmptyText(*m, "VolumeName"); name && *name != "EFI") disk.displayName = *name;
        }
        w.disks[*device] = std::move(disk);
    }
}

// APFS containers attributed to exactly one collected disk.
void attributeContainers(const std::vector<const plist::Dictionary*>& containers, Working& w) {
    for (const plist::Dictionary* container : containers) {
        auto stores = dictionaries(*container, "PhysicalStores");
        auto uuid = textAt(*container, "APFSContainerUUID");
        auto volumes = dictionaries(*container, "Volumes");
        // Aborts the whole parse, even when the container lies on a disk that was not collected.
        if (!stores || !uuid || !volumes) throw DiskEjectionUnavailable();
        std::set<std::string> wholeDisks;
        bool everyStoreMapped = true;
        for (const plist::Dictionary* store : *stores) {
            auto id = textAt(*store, "DeviceIdentifier");
            auto mapped = id ? w.wholeDiskOfPartition.find(*id) : w.wholeDiskOfPartition.end();
            if (mapped == w.wholeDiskOfPartition.end()) {
                everyStoreMapped = false;
                continue;
            }
            wholeDisks.insert(mapped->second);
        }
        // Stores disk4s2 and disk5s2 give two whole disks, so both are excluded. Stores disk4s2
        // and an unmapped disk0s2 give one whole disk but everyStoreMapped is false, so disk4 is
        // excluded. With no mapped store at all, nothing is excluded.
        bool attributed = wholeDisks.size() == 1 && everyStoreMapped && w.disks.count(*wholeDisks.begin());
        if (!attributed) {
            w.excluded.insert(wholeDisks.begin(), wholeDisks.end());
            continue;
        }
        ExternalDiskInventory::Disk& disk = w.disks[*wholeDisks.begin()];
        disk.containerUUIDs.insert(ascii_case::uppercased(*uuid));
        // The dereference relies on everyStoreMapped, which is true only if every store had an
        // identifier.
        for (const plist::Dictionary* store : *stores) w.claimedStores.insert(*textAt(*store, "DeviceIdentifier"));
        if (auto reference = nonEmptyText(*container, "ContainerReference")) disk.deviceIdentifiers.insert(*reference);
        else disk.mountMappingComplete = false;
        for (const plist::Dictionary* volume : *volumes) {
            auto volumeUUID = textAt(*volume, "APFSVolumeUUID");
            if (volume->empty() || !volumeUUID) throw DiskEjectionUnavailable();
            disk.volumeUUIDs.insert(ascii_case::uppercased(*volumeUUID));
            if (auto id = nonEmptyText(*volume, "DeviceIdentifier")) disk.deviceIdentifiers.insert(*id);
            else disk.mountMappingComplete = false;
            if (auto mount = nonEmptyText(*volume, "MountPoint")) disk.mountPaths.insert(*mount);
            // Volumes whose name starts with Moorwick- never supply the display name.
            if (auto name = nonEmptyText(*volume, "Name"); name && name->rfind("Moorwick-", 0) != 0)
                disk.displayName = *name;
        }
    }
}

}  // namespace

DiskEjectionUnavailable::DiskEjectionUnavailable()
    : Error(domain, 1, "无法确认外置物理磁盘，请连接磁盘后重试。") {}

ExternalDiskInventory ExternalDiskInventory::parse(
    const plist::Dictionary& list, const plist::Dictionary& apfs,
    const std::function<std::optional<std::string>(const std::string&)>& connection) {
    auto entries = dictionaries(list, "AllDisksAndPartitions");
    auto containers = dictionaries(apfs, "Containers");
    if (!entries || !containers) throw DiskEjectionUnavailable();
    Working w;
    collectPhysicalDisks(*entries, connection, w);
    attributeContainers(*containers, w);
    // Mount points listed with the synthesized container disks.
    for (const plist::Dictionary* entry : *entries)
        for (const plist::Dictionary* volume : dictionariesOrEmpty(*entry, "APFSVolumes")) {
            // Matching by UUID needs the volume UUIDs that attributeContainers added, so this loop
            // must follow it.
            auto uuid = textAt(*volume, "VolumeUUID");
            auto mount = nonEmptyText(*volume, "MountPoint");
            if (!uuid || !mount) continue;
            for (auto& [id, disk] : w.disks)
                if (disk.volumeUUIDs.count(ascii_case::uppercased(*uuid))) disk.mountPaths.insert(*mount);
        }
    // Completeness and the result.
    ExternalDiskInventory out;
    for (auto& [id, disk] : w.disks) {
        // An APFS partition no attributed container claimed may hold volumes whose mounts are
        // unknown, so the mapping is not complete.
        for (const auto& partition : w.apfsPartitions[id])
            if (!w.claimedStores.count(partition)) disk.mountMappingComplete = false;
        if (!disk.volumeUUIDs.empty() && !w.excluded.count(id)) out.disks.push_back(disk);
    }
    return out;  // the map keeps the identifiers in ascending string order
}

// The returned reference points into disks, so it must not outlive this inventory or a change to
// that vector.
const ExternalDiskInventory::Disk& ExternalDiskInventory::disk(const std::string& volumeUUID) const {
    const Disk* found = nullptr;
    for (const auto& d : disks)
        if (d.volumeUUIDs.count(ascii_case::uppercased(volumeUUID))) {
            // A UUID present on two disks is ambiguous, so neither is chosen.
            if (found) throw DiskEjectionUnavailable();
            found = &d;
        }
    if (!found) throw DiskEjectionUnavailable();
    return *found;
}

std::optional<std::string> ExternalDiskInventory::currentBootSessionUUID() { return disk_registry::bootSessionUUID(); }

std::optional<std::string> ExternalDiskInventory::connectionID(const std::string& device) {
    auto description = disk_registry::describe(device);
    if (!description || !description->whole || description->internal) return std::nullopt;
    if (description->protocol && *description->protocol == "Disk Image") return std::nullopt;
    auto boot = currentBootSessionUUID();
    if (!boot) return std::nullopt;
    // Boot session B with registry entry 4711 gives "B:4711"; the prefix keeps equal entry numbers
    // from different boots distinct.
    return *boot + ":" + std::to_string(description->registryEntryID);
}

}  // namespace moorwick
