#pragma once
// File systems whose bytes a world wrote: a disk image's container and its
// volumes. The image's band is a file of the world's user, who may write it
// at any moment, also while the broker looks at it, so a check of its bytes
// holds for the mount only if those bytes cannot change in between: the
// band is held still from the check until the kernel has read the file
// system (its superblock stays with the kernel from then on), and nothing
// the broker runs on those bytes runs with the machine's rights.
#include "tools/host/disks/FileSystemMount.hpp"

#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace moorwick::host {

struct WorldWrittenExt4 {
    std::string device;  // the node of the loop device carrying it, in the broker's /dev
    dev_t number = 0;    // that loop device
    int loop = -1;       // the broker's descriptor of it
    int band = -1;       // the image's band, as its user handed it over
    int container = -1;  // a volume's: a descriptor in the container's file system, kept from writing meanwhile
    std::string what;    // "the disk image", "volume <name>": what a refusal names
};

// Mounts it detached (nosuid, nodev, errors=continue, as FileSystemMount::open
// does) once it passed its checks:
// - a journal waiting to be replayed (or orphans waiting to be released) is
//   replayed first, by `e2fsck -p`;
// - then, the band held still (and a volume's container kept from
//   writing), the superblock the kernel is about to read is read and
//   refused for mount options of its own, a journal on another device (the
//   kernel would open a device of the machine by its number), multi-mount
//   protection, a journal or orphans still waiting; `e2fsck -fn` checks the
//   file system; and the kernel mounts it read-only from a read-only
//   device, writing nothing;
// - then the band is let go, and the file system made writable.
// e2fsck runs as the stranger (strangerId), for at most 60 seconds each
// time, on a node of the device that only the stranger may open. A band
// that cannot be held still (on a file system other than ext4 or btrfs) is
// refused too. Refusals are invalid-request, "<what> is not mounted: <why>".
FileSystemMount mountWorldWrittenExt4(const WorldWrittenExt4& fs);

// A band is held still on ext4 by its immutable flag. The flags of files
// change under this lock, the user's requests (set-file-flags) included,
// and while a band is held its flags are the broker's: isHeldStill, asked
// under the lock, says whether `file` is one.
std::unique_lock<std::mutex> lockFileFlags();
bool isHeldStill(const struct stat& file);

}  // namespace moorwick::host
