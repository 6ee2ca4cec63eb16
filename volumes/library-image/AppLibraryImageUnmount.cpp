// Taking the library image offline on the user's request: its automatic
// remounting is paused before anything is detached, and it is detached only
// while its devices are exactly the ones just listed.
#include "volumes/library-image/AppLibraryImageService.hpp"

#include "data/sizes/DirectorySizeTraversal.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/FaultHook.hpp"
#include "volumes/library-image/UnconfirmedEnd.hpp"

#include <cctype>

namespace moorwick {
namespace {

constexpr double unmountTimeout = 30;

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// "/dev/disk" and one or more digits, nothing else: a whole disk.
bool isWholeDisk(const std::string& device) {
    const std::string prefix = "/dev/disk";
    if (device.size() <= prefix.size() || device.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < device.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(device[i]))) return false;
    return true;
}

std::set<std::string> nodesOf(const std::vector<AppLibraryImageService::ImageDevice>& devices) {
    std::set<std::string> out;
    for (const auto& d : devices) out.insert(d.device);
    return out;
}

}  // namespace

std::set<std::string> AppLibraryImageService::volumeUUIDs(const Record& record) const {
    const auto devices = imageDevices(record.imagePath);
    if (!devices) throw identityFailure(220);
    std::set<std::string> out;
    for (const auto& device : *devices) {
        const plist::Value info =
            plist::Value::parse(command(diskutil, {"info", "-plist", device.device}, unmountTimeout, true));
        const plist::Dictionary* d = info.dictionaryValue();
        if (!d) throw identityFailure(224);
        const auto type = info.string("FilesystemType");
        const auto uuid = info.string("VolumeUUID");
        if (type == "apfs" && uuid) out.insert(upper(*uuid));
    }
    return out;
}

void AppLibraryImageService::detachOwnedImage(const std::string& image, const std::vector<ImageDevice>& devices) const {
    const auto current = imageDevices(image);
    if (!current) return;
    // Attached again in between (new device names) is another attachment:
    // not this caller's to detach.
    if (devices.empty() || nodesOf(*current) != nodesOf(devices)) throw identityFailure(264);
    const ImageDevice* whole = nullptr;
    for (const auto& d : devices)
        if (isWholeDisk(d.device)) {
            whole = &d;
            break;
        }
    if (!whole) throw identityFailure(264);
    command(hdiutil, {"detach", whole->device}, unmountTimeout, false);
}

void AppLibraryImageService::unmount(const Record& record, const DiskEjectionPauseStore& pauses) const {
    if (!record.volumeUUID || !uuid_text::isValid(*record.volumeUUID)) throw identityFailure(234);
    const std::string image = record.imagePath;
    const auto devices = imageDevices(image);
    if (!devices) {
        pauses.pauseImage(record, {}, {});
        return;
    }
    identifiedVolume(*devices, record.volumeUUID, record.libraryFolder());
    const std::set<std::string> uuids = volumeUUIDs(record);
    std::set<std::string> mounts;
    for (const auto& d : *devices)
        if (d.mount) mounts.insert(*d.mount);
    // From here on the pause stays, whatever happens to the detach.
    pauses.pauseImage(record, uuids, mounts);
    faultPoint("library-image.unmount.paused");
    try {
        // A screen's count of the library's files would hold the image busy.
        const DirectorySizeTraversal::GivingWay measurements(std::vector<std::string>(mounts.begin(), mounts.end()));
        detachOwnedImage(image, *devices);
    } catch (const ShellCommandUnconfirmedTermination& unconfirmed) {
        // The detach tool may still be working on the image: the caller,
        // which holds the operation lock, returns only once it has ended.
        // Either way the detach failed.
        unconfirmed_end::waitForEnd(unconfirmed.process());
        throw;
    }
    faultPoint("library-image.unmount.detached");
    if (imageDevices(image)) throw identityFailure(255);
}

}  // namespace moorwick
