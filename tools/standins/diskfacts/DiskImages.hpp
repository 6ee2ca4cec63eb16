#pragma once
// Sparse-bundle disk images as the disk image tools of the world make and
// attach them. A bundle is a folder on a volume of the world:
//
//   <name>.sparsebundle/Info.plist, Info.bckup   band-size, size, bundle type
//                        token                    (empty)
//                        bands/0                  the image's bytes: one band
//
// holding, as every APFS disk of the world does, its container's file system
// with one file system per volume. The stand-in opens the band itself, as
// the user it runs as, and hands the open file to the broker, which binds it
// to a loop device: the broker never opens the bundle by its path, and an
// image is nothing its user could not write anyway.
#include "platform/plist/PropertyList.hpp"
#include "tools/host/client/Registry.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace moorwick::standin::disk_images {

// A refusal of a disk image tool: its message and the exit status the real
// tool gives (1, 16 for a busy device).
struct Refusal : std::runtime_error {
    Refusal(const std::string& message, int status = 1) : std::runtime_error(message), status(status) {}
    int status;
};

// The bundle's path with the extension a bundle must have.
std::string bundlePath(const std::string& path);
// Makes the bundle (refused when anything is at its path) and has its
// container and first volume made; a failed creation leaves nothing behind.
std::string create(const std::string& path, std::uint64_t size, const std::string& volumeName);
// Attaches the bundle without mounting; an attached one answers as it is.
host::DiskRecord attach(const std::string& path);
// The entities of an attached image, as the tools list them: whole disk,
// APFS partition, container, volumes (with their mount points).
plist::Array systemEntities(const host::DiskRecord& image);
// `hdiutil info -plist`.
plist::Dictionary info(host::Registry& registry);
// The attached image a device node, identifier or mount point names.
const host::DiskRecord* imageNamed(host::Registry& registry, const std::string& key);
// Unmounts its volumes (busy: refused, status 16, unless forced) and detaches it.
void detach(const host::DiskRecord& image, bool force);

// Sizes as the tools take them: bytes, or a number with b (512-byte
// sectors), k, m, g, t (powers of 1024).
std::uint64_t parseSize(const std::string& text);

}  // namespace moorwick::standin::disk_images
