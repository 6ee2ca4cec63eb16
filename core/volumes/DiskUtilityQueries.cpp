// The read-only questions about disks, APFS volumes and mounts.
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/volumes/DiskRegistry.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace moorwick {
namespace {

// Compares UUIDs by folding both sides to upper case, because the same UUID may arrive in either
// case. Volume names are compared exactly instead.
bool equalIgnoringCase(const std::string& a, const std::string& b) { return ascii_case::uppercased(a) == ascii_case::uppercased(b); }

// A missing key and a value of another type both give null, so callers test one condition. An
// empty string is returned as found, which is why callers that need an identity also test for
// empty.
std::optional<std::string> stringAt(const plist::Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isString()) return std::nullopt;
    return *it->second.stringValue();
}

// Missing and non-boolean values both read as false. Use isBoolAt where absence must be told apart
// from a stored false.
bool boolAt(const plist::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second.isBool() && *it->second.boolValue();
}

bool isBoolAt(const plist::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second.isBool();
}

// An array whose every element is a dictionary; null otherwise.
std::optional<std::vector<const plist::Dictionary*>> dictionaryArray(const plist::Dictionary& d, const char* key) {
    // One element of the wrong type rejects the whole array rather than being skipped, so a caller
    // never counts a partial list. An empty array is valid and gives an empty vector. The pointers
    // refer into the given dictionary, which must outlive the result.
    auto it = d.find(key);
    if (it == d.end() || !it->second.isArray()) return std::nullopt;
    std::vector<const plist::Dictionary*> out;
    for (const auto& item : *it->second.arrayValue()) {
        if (!item.isDictionary()) return std::nullopt;
        out.push_back(item.dictionaryValue());
    }
    return out;
}

}  // namespace

// Only the device identifier is mandatory; the other fields stay null or false when absent. The
// identifier argument serves the error text alone and is not compared with the device that was
// reported.
DiskUtility::VolumeInfo DiskUtility::parseVolumeInfo(const plist::Dictionary& info, const std::string& identifier) {
    auto device = stringAt(info, "DeviceIdentifier");
    if (!device) throw DiskUtilityFailure::unexpectedOutput("diskutil info", identifier);
    VolumeInfo v;
    v.deviceIdentifier = *device;
    v.volumeUUID = stringAt(info, "VolumeUUID");
    v.volumeName = stringAt(info, "VolumeName");
    v.filesystemType = stringAt(info, "FilesystemType");
    v.apfsContainerReference = stringAt(info, "APFSContainerReference");
    v.mountPoint = stringAt(info, "MountPoint");
    if (isBoolAt(info, "Encryption")) v.isEncrypted = boolAt(info, "Encryption");
    if (!v.isEncrypted && boolAt(info, "Encrypted")) v.isEncrypted = true;
    if (!v.isEncrypted && boolAt(info, "FileVault")) v.isEncrypted = true;
    // "Encryption" false does not hide a true "Encrypted" or "FileVault".
    v.isLocked = boolAt(info, "Locked");
    return v;
}

DiskUtility::VolumeInfo DiskUtility::volumeInfo(const std::string& identifier) const {
    return parseVolumeInfo(runPlist({"info", "-plist", identifier}), identifier);
}

ExternalDiskInventory DiskUtility::ejectionInventory() const {
    // An injected source replaces both commands, so nothing is run when one was given.
    if (ejectionInventoryOverride_) return ejectionInventoryOverride_();
    auto list = runPlist({"list", "-plist"});
    auto apfs = runPlist({"apfs", "list", "-plist"});
    return ExternalDiskInventory::parse(list, apfs, &ExternalDiskInventory::connectionID);
}

VolumeStateClassifier::Snapshot DiskUtility::volumeStateSnapshot() const {
    // Calls the runner directly instead of run, so a refusal never leads to a retry with
    // administrator rights. The wait is capped at 5 seconds: a command timeout of 180 gives 5, one
    // of 2 stays 2.
    ShellCommandResult result = runner_->run(diskutilPath, {"apfs", "list", "-plist"}, std::min(commandTimeout_, 5.0));
    auto unavailable = [] {
        return DiskUtilityFailure::unexpectedOutput("diskutil apfs list", "Diagnostic inventory unavailable");
    };
    // Truncated output is refused even with status 0, since a shortened listing could make
    // existing volumes look absent.
    if (result.status != 0 || result.timedOut || result.outputWasTruncated) throw unavailable();
    plist::Dictionary listing;
    try {
        plist::Value value = plist::Value::parse(result.standardOutput);
        if (!value.isDictionary()) throw unavailable();
        listing = *value.dictionaryValue();
    } catch (const DiskUtilityFailure&) {
        throw;
    } catch (const Error&) {
        throw unavailable();
    }
    // Stands outside the try block, so a failed mount table or a malformed listing keeps its own
    // message instead of becoming the general one.
    return parseVolumeStateSnapshot(listing, kernelMountTable());
}

// Joins the APFS listing with a mount table keyed by device path. One malformed container or
// volume rejects the whole listing, while an empty container array is a valid snapshot without
// volumes.
VolumeStateClassifier::Snapshot DiskUtility::parseVolumeStateSnapshot(const plist::Dictionary& listing,
                                                                      const std::map<std::string, std::string>& mounts) {
    auto invalid = [] { return DiskUtilityFailure::unexpectedOutput("diskutil apfs list", "Invalid diagnostic inventory"); };
    if (listing.empty()) throw invalid();
    auto containers = dictionaryArray(listing, "Containers");
    if (!containers) throw invalid();
    VolumeStateClassifier::Snapshot snapshot;
    // Can be set this early because every later problem throws, so no partly filled snapshot is
    // ever returned.
    snapshot.complete = true;
    for (const plist::Dictionary* container : *containers) {
        if (container->empty()) throw invalid();
        auto volumes = dictionaryArray(*container, "Volumes");
        if (!volumes) throw invalid();
        for (const plist::Dictionary* entry : *volumes) {
            auto uuid = stringAt(*entry, "APFSVolumeUUID");
            auto device = stringAt(*entry, "DeviceIdentifier");
            auto name = stringAt(*entry, "Name");
            // The name must be present but may be empty; the UUID and the device must not be,
            // since one is the key and the other finds the mount.
            if (entry->empty() || !uuid || uuid->empty() || !device || device->empty() || !name) throw invalid();
            VolumeStateClassifier::Volume volume;
            volume.uuid = ascii_case::uppercased(*uuid);
            volume.name = *name;
            // The listing gives bare names such as disk5s1 while the mount table uses
            // /dev/disk5s1, hence the prefix. A volume without an entry keeps its mount point
            // unset.
            auto mounted = mounts.find("/dev/" + *device);
            if (mounted != mounts.end()) volume.mountPoint = mounted->second;
            volume.locked = boolAt(*entry, "Locked");
            // A UUID lives in exactly one of the two maps. The first sighting goes into
            // volumesByUUID, the second moves both volumes to ambiguousVolumesByUUID, and a third
            // is appended there. Without the group lookup a third sighting would look unique
            // again.
            auto single = snapshot.volumesByUUID.find(volume.uuid);
            if (single != snapshot.volumesByUUID.end()) {
                // The earlier volume must be copied into the group before the erase, which
                // invalidates the iterator.
                snapshot.ambiguousVolumesByUUID[volume.uuid] = {single->second, volume};
                snapshot.volumesByUUID.erase(single);
            } else if (auto group = snapshot.ambiguousVolumesByUUID.find(volume.uuid);
                       group != snapshot.ambiguousVolumesByUUID.end()) {
                group->second.push_back(volume);
            } else {
                snapshot.volumesByUUID.emplace(volume.uuid, volume);
            }
        }
    }
    return snapshot;
}

// Maps each mounted device to its mount point. No entries at all is treated as a failed read
// rather than as nothing mounted, because a running system has at least its root mounted.
std::map<std::string, std::string> DiskUtility::kernelMountTable() {
    auto entries = volume_facts::mounts();
    if (entries.empty()) throw DiskUtilityFailure::unexpectedOutput("getmntinfo", "Mount inventory unavailable");
    // The kernel here names loop devices; the disk a Mac would name as mounted-from
    // ("/dev/disk5s1") comes from the host's disk registry.
    auto devices = disk_registry::deviceIdentifiersByMountPoint();
    std::map<std::string, std::string> table;
    for (const auto& m : entries) {
        auto device = devices.find(m.mountPoint);
        // The registry's name wins over the kernel's source, so the keys match the lookup in
        // parseVolumeStateSnapshot. If two mounts yield the same key, the later one replaces the
        // earlier.
        table[device == devices.end() ? m.source : "/dev/" + device->second] = m.mountPoint;
    }
    return table;
}

// Counts how often the volume occurs in each container and keeps containers with a count of 0, so
// callers can tell an absent volume from an absent container. Repeated container UUIDs stay
// separate entries, which lets callers detect them.
std::vector<DiskUtility::ContainerVolumeCount> DiskUtility::apfsCleanupInventory(const std::string& volumeUUID) const {
    auto listing = runPlist({"apfs", "list", "-plist"});
    auto containers = dictionaryArray(listing, "Containers");
    if (!containers) throw DiskUtilityFailure::unexpectedOutput("diskutil apfs list", "Missing container inventory");
    std::string target = ascii_case::uppercased(volumeUUID);
    std::vector<ContainerVolumeCount> out;
    for (const plist::Dictionary* container : *containers) {
        auto uuid = stringAt(*container, "APFSContainerUUID");
        auto volumes = dictionaryArray(*container, "Volumes");
        if (!uuid || uuid->empty() || !volumes)
            throw DiskUtilityFailure::unexpectedOutput("diskutil apfs list", "Invalid container inventory");
        int count = 0;
        for (const plist::Dictionary* volume : *volumes) {
            auto volumeID = stringAt(*volume, "APFSVolumeUUID");
            // An unreadable entry might be the volume being sought, so it fails the whole query
            // instead of being counted as a different one.
            if (!volumeID || volumeID->empty())
                throw DiskUtilityFailure::unexpectedOutput("diskutil apfs list", "Invalid volume inventory");
            if (ascii_case::uppercased(*volumeID) == target) ++count;
        }
        out.push_back({ascii_case::uppercased(*uuid), count});
    }
    return out;
}

// False means the container was listed exactly once and the volume was found in no container;
// doubt throws instead. With container A expected, counts A 1 and B 0 give true, A 0 and B 0 give
// false, and A 0 and B 1 throw.
bool DiskUtility::apfsVolumeIsPresent(const std::string& volumeUUID, const std::string& containerUUID) const {
    auto counts = apfsCleanupInventory(volumeUUID);
    std::string container = ascii_case::uppercased(containerUUID);
    auto fail = [](const char* output) { return DiskUtilityFailure::unexpectedOutput("diskutil apfs list", output); };
    std::vector<ContainerVolumeCount> selected;
    for (const auto& c : counts)
        if (c.uuid == container) selected.push_back(c);
    // An offline container says nothing about its volumes, so this must not be reported as
    // absence.
    if (selected.empty()) throw fail("Retained volume's APFS container is offline");
    if (selected.size() > 1 || selected.front().targetVolumeCount >= 2)
        throw fail("Retained volume is unavailable or ambiguous");
    for (const auto& c : counts)
        if (c.uuid != container && c.targetVolumeCount >= 1) throw fail("Retained volume container changed");
    return selected.front().targetVolumeCount == 1;
}

std::string DiskUtility::apfsContainerUUID(const std::string& volumeUUID) const {
    auto counts = apfsCleanupInventory(volumeUUID);
    std::vector<ContainerVolumeCount> positive;
    for (const auto& c : counts)
        if (c.targetVolumeCount > 0) positive.push_back(c);
    // The size test comes first because front on an empty vector is undefined. The final count
    // also rejects a container listed twice: entries A 1 and A 0 have one positive count, yet A is
    // not unique.
    bool unique = positive.size() == 1 && positive.front().targetVolumeCount == 1 &&
                  std::count_if(counts.begin(), counts.end(),
                                [&](const ContainerVolumeCount& c) { return c.uuid == positive.front().uuid; }) == 1;
    if (!unique)
        throw DiskUtilityFailure::unexpectedOutput("diskutil apfs list", "Retained volume is unavailable or ambiguous");
    return positive.front().uuid;
}

// An unreadable or offline container throws, so false means the container was read and holds no
// volume of that name.
bool DiskUtility::hasAPFSVolume(const std::string& name, const std::string& containerUUID) const {
    return !apfsVolumesNamed(name, containerUUID).empty();
}

std::vector<std::string> DiskUtility::apfsVolumesNamed(const std::string& name, const std::string& containerUUID) const {
    auto listing = runPlist({"apfs", "list", "-plist"});
    auto fail = [](const char* output) { return DiskUtilityFailure::unexpectedOutput("diskutil apfs list", output); };
    auto containers = dictionaryArray(listing, "Containers");
    if (!containers) throw fail("Missing APFS containers");
    std::vector<const plist::Dictionary*> matching;
    for (const plist::Dictionary* c : *containers) {
        auto uuid = stringAt(*c, "APFSContainerUUID");
        // A container without a UUID is passed over here, whereas apfsCleanupInventory throws on
        // it. What counts is that exactly one container matches.
        if (uuid && equalIgnoringCase(*uuid, containerUUID)) matching.push_back(c);
    }
    if (matching.size() != 1) throw fail("Creation container is offline or unreadable");
    auto volumes = dictionaryArray(*matching.front(), "Volumes");
    if (!volumes) throw fail("Creation container is offline or unreadable");
    std::vector<std::string> found;
    for (const plist::Dictionary* v : *volumes) {
        auto volumeName = stringAt(*v, "Name");
        auto volumeUUID = stringAt(*v, "APFSVolumeUUID");
        // Checked before the name comparison, so a malformed entry fails the query even when its
        // name differs from the one sought.
        if (v->empty() || !volumeName || !volumeUUID || volumeUUID->empty())
            throw fail("Creation container is offline or unreadable");
        if (*volumeName == name) found.push_back(ascii_case::uppercased(*volumeUUID));
    }
    return found;
}

// Never throws for a failed query: a launch error, a timeout and a non-zero status all read as
// offline and unlocked. Callers cannot tell these cases apart from the result.
DiskUtility::VolumePresenceAndLockState DiskUtility::volumePresenceAndLockState(const std::string& identifier,
                                                                                double timeout) {
    ShellCommandResult result;
    try {
        ProcessCommandRunner::CancellationState cancellation;
        result = ProcessCommandRunner::execute(diskutilPath, {"info", "-plist", identifier}, std::nullopt,
                                               systemUptime() + timeout, cancellation, 65536);
    } catch (const Error&) {
        return {false, false};
    }
    if (result.timedOut) {
        AppLogger::shared().logContext(
            "diskutil info 查询超时，已终止",
            {{"volume", identifier}, {"timeout_sec", std::to_string(static_cast<long long>(std::trunc(timeout)))}},
            LogLevel::warn);
        return {false, false};
    }
    if (result.status != 0) return {false, false};
    auto value = plist::Value::tryParse(result.standardOutput);
    // Status 0 alone makes the volume online. Output that does not parse, or lacks the key, leaves
    // the lock state false.
    return {true, value && value->boolean("Locked").value_or(false)};
}

}  // namespace moorwick
