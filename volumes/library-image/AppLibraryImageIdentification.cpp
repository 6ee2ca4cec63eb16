// Which devices belong to the very image of a record, which of them is its
// APFS volume, and whether the volume mounted in /Volumes is the recorded
// one: every answer is read afresh from the disk tools.
#include "volumes/library-image/AppLibraryImageService.hpp"

#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/NaturalOrder.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <algorithm>

namespace moorwick {
namespace {

// This limits a single tool call, not a whole lookup: verifying three volumes runs diskutil three
// times and may take 90 seconds there alone.
constexpr double queryTimeout = 30;
// The content hint of an APFS partition may be this type UUID instead of the name "Apple_APFS";
// imageDevices() accepts both.
constexpr const char* apfsPartitionType = "7C3457EF-0000-11AA-AA11-00306543ECAC";

// For hdiutil output that is malformed or ambiguous. An image that is merely not attached is no
// failure; attachedDevices() answers nullopt for it.
AppLibraryImageService::Failure deviceFailure() {
    return AppLibraryImageService::Failure("无法核对映像对应的磁盘，请在 Finder 中检查后重试。");
}

using ascii_case::lowercased;

bool equalIgnoringCase(const std::string& a, const std::string& b) { return lowercased(a) == lowercased(b); }

// The result points into the dictionary, so the parsed plist must be kept in a variable for as
// long as the text is used.
const std::string* textOf(const plist::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.stringValue();
}

// A missing or mistyped flag is nullopt. Callers compare with "!= true", so an unstated property
// counts against the volume.
std::optional<bool> flagOf(const plist::Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isBool()) return std::nullopt;
    return it->second.boolValue();
}

const plist::Array* listOf(const plist::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.arrayValue();
}

// A list whose every member is a dictionary.
bool allDictionaries(const plist::Array& list) {
    return std::all_of(list.begin(), list.end(), [](const plist::Value& v) { return v.isDictionary(); });
}

}  // namespace

// The check number goes into the identity failure and tells which caller got output that is not a
// dictionary. The dictionary is returned as a copy because the parsed value ends with this method.
plist::Dictionary AppLibraryImageService::deviceInfo(const std::string& device, unsigned check) const {
    const std::string output = command(diskutil, {"info", "-plist", device}, queryTimeout, true);
    const plist::Value info = plist::Value::parse(output);
    if (!info.isDictionary()) throw identityFailure(check);
    return *info.dictionaryValue();
}

std::optional<std::vector<AppLibraryImageService::ImageDevice>> AppLibraryImageService::attachedDevices(
    const std::string& data, const std::string& image) {
    const plist::Value parsed = plist::Value::parse(data);
    const plist::Dictionary* top = parsed.dictionaryValue();
    const plist::Array* images = top ? listOf(*top, "images") : nullptr;
    if (!images || !allDictionaries(*images)) throw deviceFailure();
    // Both sides are standardized before comparing, so another spelling of the same path still
    // matches.
    const std::string wanted = volume_facts::standardizedPath(image);
    const plist::Dictionary* match = nullptr;
    for (const auto& entry : *images) {
        const std::string* path = textOf(*entry.dictionaryValue(), "image-path");
        if (!path || volume_facts::standardizedPath(*path) != wanted) continue;
        // The loop goes on after a match for this reason: with two entries for one image it would
        // be open whose devices are meant.
        if (match) throw deviceFailure();
        match = entry.dictionaryValue();
    }
    // nullopt means not attached, while an empty list means attached without a usable device. The
    // launch restore relies on this and treats even an empty list as attached.
    if (!match) return std::nullopt;
    const plist::Array* entities = listOf(*match, "system-entities");
    if (!entities || !allDictionaries(*entities)) throw deviceFailure();
    std::vector<ImageDevice> devices;
    for (const auto& entity : *entities) {
        const plist::Dictionary& e = *entity.dictionaryValue();
        const std::string* device = textOf(e, "dev-entry");
        if (!device) continue;
        ImageDevice d{*device, std::nullopt, std::nullopt};
        // An empty mount point counts as not mounted, so that later steps ask diskutil for it
        // instead of using "".
        if (const std::string* mount = textOf(e, "mount-point"); mount && !mount->empty()) d.mount = *mount;
        if (const std::string* hint = textOf(e, "content-hint")) d.contentHint = *hint;
        devices.push_back(std::move(d));
    }
    return devices;
}

// Works on hdiutil output the caller already has and runs no tool. It sees only the mounts listed
// there; the overload that takes just the image path also looks into the APFS container.
std::optional<std::vector<AppLibraryImageService::VolumeEntry>> AppLibraryImageService::attachedVolumes(
    const std::string& data, const std::string& image) {
    auto devices = attachedDevices(data, image);
    if (!devices) return std::nullopt;
    std::vector<VolumeEntry> out;
    for (const auto& d : *devices)
        if (d.mount) out.push_back({{"device", d.device}, {"mount", *d.mount}});
    return out;
}

std::optional<std::vector<AppLibraryImageService::ImageDevice>> AppLibraryImageService::imageDevices(
    const std::string& image) const {
    auto devices = attachedDevices(command(hdiutil, {"info", "-plist"}, queryTimeout, true), image);
    if (!devices) return std::nullopt;
    // New volumes go into a copy, because appending to the list being iterated would invalidate
    // the loop.
    std::vector<ImageDevice> out = *devices;
    for (const auto& device : *devices) {
        // Only an APFS partition leads to further volumes. Say the image has /dev/disk4s1 with
        // this hint: the container whose physical store is disk4s1 is looked up, and its volume
        // disk5s1 is added as /dev/disk5s1.
        if (!device.contentHint ||
            (*device.contentHint != "Apple_APFS" && !equalIgnoringCase(*device.contentHint, apfsPartitionType)))
            continue;
        const plist::Value listing = plist::Value::parse(command(diskutil, {"apfs", "list", "-plist"}, queryTimeout, true));
        const plist::Dictionary* top = listing.dictionaryValue();
        const plist::Array* containers = top ? listOf(*top, "Containers") : nullptr;
        if (!containers || !allDictionaries(*containers)) throw identityFailure(165);
        // diskutil names the store "disk4s1" and hdiutil the device "/dev/disk4s1", hence the
        // prefix.
        auto storeIsDevice = [&](const plist::Value& store) {
            const std::string* id = store.isDictionary() ? textOf(*store.dictionaryValue(), "DeviceIdentifier") : nullptr;
            return id && "/dev/" + *id == device.device;
        };
        const plist::Dictionary* container = nullptr;
        int found = 0;
        for (const auto& c : *containers) {
            const plist::Array* stores = listOf(*c.dictionaryValue(), "PhysicalStores");
            // The listing covers containers of other disks as well, so an unreadable one is passed
            // over. If it was the wanted one, the count below stays 0 and the lookup fails there.
            if (!stores || !allDictionaries(*stores)) continue;
            if (std::any_of(stores->begin(), stores->end(), storeIsDevice)) {
                container = c.dictionaryValue();
                ++found;
            }
        }
        // Exactly one container may claim the partition; none or several would leave its volumes
        // unassigned.
        if (found != 1) throw identityFailure(171);
        const plist::Array* stores = listOf(*container, "PhysicalStores");
        const plist::Array* volumes = listOf(*container, "Volumes");
        // With a second physical store the container would reach beyond this image, and its
        // volumes could not be ascribed to the image alone.
        if (stores->size() != 1 || !storeIsDevice(stores->front()) || !volumes || !allDictionaries(*volumes))
            throw identityFailure(177);
        for (const auto& v : *volumes) {
            const plist::Dictionary& volume = *v.dictionaryValue();
            const std::string* id = textOf(volume, "DeviceIdentifier");
            // The name is put after "/dev/" and later passed to diskutil, so it must be a bare
            // one: "disk5s1" passes, "/dev/disk5s1" and "../disk5" do not.
            if (!id || id->find('/') != std::string::npos || id->rfind("disk", 0) != 0) throw identityFailure(180);
            const std::string node = "/dev/" + *id;
            // hdiutil may have listed the volume already; its entry is kept, so each device
            // appears once.
            if (std::any_of(out.begin(), out.end(), [&](const ImageDevice& d) { return d.device == node; })) continue;
            ImageDevice added{node, std::nullopt, std::nullopt};
            if (const std::string* mount = textOf(volume, "MountPoint"); mount && !mount->empty()) added.mount = *mount;
            out.push_back(std::move(added));
        }
    }
    return out;
}

std::optional<std::vector<AppLibraryImageService::VolumeEntry>> AppLibraryImageService::attachedVolumes(
    const std::string& image) const {
    auto devices = imageDevices(image);
    if (!devices) return std::nullopt;
    std::vector<VolumeEntry> out;
    for (const auto& device : *devices) {
        std::optional<std::string> mount = device.mount;
        // Devices without a known mount are looked up one by one, and those still without one are
        // left out. An empty result therefore means attached but not mounted.
        if (!mount) {
            const plist::Dictionary info = deviceInfo(device.device, 277);
            if (const std::string* m = textOf(info, "MountPoint")) mount = *m;
        }
        if (mount && !mount->empty()) out.push_back({{"device", device.device}, {"mount", *mount}});
    }
    return out;
}

void AppLibraryImageService::requireVacantMount(const std::string& path) const {
    const auto reply = files.inspect(AppLibraryImageFileAccess::Request::occupied(path));
    // Only a definite false counts as vacant; a reply without a value is treated as occupied.
    if (reply.value != false) throw Failure("映像挂载位置已被占用，请在 Finder 中检查后重试。\n\n%@", {path});
}

AppLibraryImageService::IdentifiedVolume AppLibraryImageService::identifiedVolume(
    const std::vector<ImageDevice>& devices, const std::optional<std::string>& expectedUUID,
    const std::string& preferredMount) const {
    std::vector<IdentifiedVolume> candidates;
    for (const auto& device : devices) {
        // The devices may include whole disks and partitions that hold no file system of interest.
        // Those are skipped by type below, but a name outside /dev/disk stops the search.
        if (device.device.rfind("/dev/disk", 0) != 0) throw identityFailure(195);
        const plist::Dictionary info = deviceInfo(device.device, 197);
        const std::string* type = textOf(info, "FilesystemType");
        if (!type || *type != "apfs") continue;
        const std::string* uuid = textOf(info, "VolumeUUID");
        // An APFS volume without a valid UUID is a failure and not skipped, since it could be the
        // wanted one.
        if (!uuid || !uuid_text::isValid(*uuid)) throw identityFailure(199);
        // Without an expected UUID, each writable APFS volume of the image stays a candidate, and
        // the choice falls to the order and preferred mount below.
        if (expectedUUID && !equalIgnoringCase(*expectedUUID, *uuid)) continue;
        const std::string* mount = textOf(info, "MountPoint");
        if (mount && !mount->empty()) {
            // A mounted volume that is read-only or outside /Volumes is just no candidate here,
            // whereas verifiedVolume() throws for it.
            if (flagOf(info, "WritableVolume") != true || mount->rfind("/Volumes/", 0) != 0) continue;
            candidates.push_back({device.device, *uuid, *mount});
        } else {
            // With no mount to judge, whether the medium is writable decides. The candidate
            // carries no mount point, which tells the caller that it is not mounted.
            if (flagOf(info, "WritableMedia") != true) continue;
            candidates.push_back({device.device, *uuid, std::nullopt});
        }
    }
    if (candidates.empty()) throw identityFailure(214);
    // Natural order puts disk4s2 before disk4s10, which plain text order would not. It makes the
    // fallback to the first candidate independent of the order in which the tools listed the
    // devices.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const IdentifiedVolume& a, const IdentifiedVolume& b) { return natural_order::less(a.device, b.device, natural_order::Letters::ignoringCase); });
    // The preferred mount wins over the order: with disk5s1 at /Volumes/A and disk5s2 at
    // /Volumes/B, preferring /Volumes/B returns disk5s2.
    for (const auto& c : candidates)
        if (c.mount && *c.mount == preferredMount) return c;
    return candidates.front();
}

std::optional<std::string> AppLibraryImageService::volumeUUIDMountedAt(const std::string& folder) const {
    // When set, this function replaces the inspection child. The launch restore makes the same
    // choice, so both must keep to the same rule.
    if (mountedUUID) return mountedUUID(folder);
    return files.inspect(AppLibraryImageFileAccess::Request::mountedUUID(folder)).uuid;
}

AppLibraryImageService::VerifiedVolume AppLibraryImageService::verifiedVolume(
    const std::vector<VolumeEntry>& volumes, const std::optional<std::string>& expectedUUID) const {
    std::optional<VerifiedVolume> first;
    for (const auto& entry : volumes) {
        auto device = entry.find("device"), mount = entry.find("mount");
        // Both keys must be present, as attachedVolumes() writes them; an incomplete entry stops
        // the check.
        if (device == entry.end() || mount == entry.end() || device->second.rfind("/dev/disk", 0) != 0)
            throw identityFailure(319);
        const plist::Dictionary info = deviceInfo(device->second, 322);
        const std::string* type = textOf(info, "FilesystemType");
        if (!type || *type != "apfs") continue;
        const std::string* uuid = textOf(info, "VolumeUUID");
        if (!uuid || !uuid_text::isValid(*uuid)) throw identityFailure(324);
        // Other volumes of the image are passed over up to this point. From here on the entry is
        // the wanted volume, and each mismatch is a failure.
        if (expectedUUID && !equalIgnoringCase(*expectedUUID, *uuid)) continue;
        const std::string* toolMount = textOf(info, "MountPoint");
        // diskutil must name exactly the mount point of the entry, so a volume that moved between
        // the two queries is noticed instead of being returned with an outdated path.
        if (mount->second.rfind("/Volumes/", 0) != 0 || !toolMount || *toolMount != mount->second ||
            flagOf(info, "WritableVolume") != true)
            throw identityFailure(327);
        // A second check from the other direction: the device has named its mount point, now the
        // folder has to name the same volume. Another volume mounted over it would differ here.
        const auto mountedHere = volumeUUIDMountedAt(mount->second);
        if (!mountedHere || !equalIgnoringCase(*mountedHere, *uuid)) throw identityFailure(329);
        // The first match is the result, but the loop goes on, so a later matching entry that
        // fails its checks still fails the whole call.
        if (!first) first = VerifiedVolume{mount->second, *uuid};
    }
    if (!first) throw identityFailure(332);
    return *first;
}

}  // namespace moorwick
