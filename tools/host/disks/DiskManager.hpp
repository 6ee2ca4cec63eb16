#pragma once
// The disks of one world: the part of the broker that plays the disk
// arbitration daemon. It creates disk images, binds them to loop devices,
// formats and mounts their volumes, and keeps the registry in step. All of
// its operations run one at a time on its serial queue; the registry as last
// saved can be read at any time without waiting for them.
#include "tools/host/client/Registry.hpp"
#include "tools/host/disks/FileSystemMount.hpp"
#include "tools/host/disks/LoopDevice.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "tools/host/world/WorldUser.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::host {

struct AttachRequest {
    std::string name;
    std::optional<unsigned long long> size;  // required for a new disk
    std::string format = "apfs";             // apfs, exfat or msdos
    std::optional<std::string> backing;      // APFS disks: ext4 (default) or btrfs
    std::optional<std::string> passphrase;   // a new encrypted disk's first volume
    // Described as a physical drive on an external bus (USB) rather than
    // a disk image; kept by the disk across later attaches.
    bool physical = false;
};

// An SMB share to mount through the kernel's client, as the platform's
// network file system mounts one for the user: the server, the share's
// name, and the user's name and password (none: as a guest). The password
// reaches the client on its standard input, never in an argument, the
// environment or a file.
struct ShareRequest {
    std::string server;
    std::optional<std::string> port;
    std::string share;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

struct MountRequest {
    std::string volume;                      // identifier, UUID, name
    std::optional<std::string> mountPoint;   // absent: /Volumes/<name>
    std::vector<std::string> options;
};

class DiskManager {
public:
    DiskManager(WorldUser user, std::string registryPath, std::string devDir = "/dev", bool durable = true);
    ~DiskManager();

    Registry snapshot();
    DiskRecord attach(const AttachRequest& request);
    // The pulled cable: every volume of the disk goes at once, open files die.
    void detach(const std::string& disk);
    // The power cut: every file system of the disk stops where it stands,
    // writing nothing it holds in memory, and the disk comes back as after a
    // restart. "Macintosh HD" is the world's home image (useHomeImage).
    void powerCut(const std::string& disk);
    // The orderly way: every volume is unmounted first; a busy one stops it.
    void eject(const std::string& disk);
    // The moment between a pulled cable and the system's unmount: every
    // volume of the disk stops answering its device but stays mounted, so it
    // still answers from its caches. A detach ends it. Disks whose volumes
    // can be shut down in place only (APFS on ext4).
    void failInPlace(const std::string& disk);
    VolumeRecord addVolume(const std::string& container, const std::string& name,
                           const std::optional<std::string>& passphrase, bool mount);
    void deleteVolume(const std::string& volume);
    VolumeRecord mount(const MountRequest& request, uid_t caller);
    void unmount(const std::string& volumeOrMountPoint, bool force, uid_t caller);
    VolumeRecord updateMount(const std::string& mountPoint, const std::vector<std::string>& options, uid_t caller);
    // Unlocks (or, with verifyOnly, only checks the passphrase of) an encrypted volume.
    VolumeRecord unlock(const std::string& volume, const std::string& passphrase, bool verifyOnly);
    VolumeRecord lock(const std::string& volume);

    // Disk images attached from sparse bundles of the world (hdiutil,
    // diskutil image). `band` is the bundle's band, opened read-write by the
    // caller, so the image is exactly a file the caller may write; the
    // broker never opens the bundle by its path. An image disk is a disk of
    // its own (whole disk, APFS partition, container, volumes, protocol
    // "Disk Image") that lives only while attached and goes with the volume
    // its band lies on: pulled with it, ejected with it, cut with it.
    //
    // Formats a new image: an empty APFS container holding one volume named
    // `volumeName`; nothing stays attached.
    void formatImage(int band, const std::string& bundle, const std::string& volumeName);
    // Attaches the image, its volumes unmounted; an image attached already
    // answers its disk as it is.
    DiskRecord attachImage(int band, const std::string& bundle);
    // Unmounts the image's volumes (a busy one stops it unless `force`) and
    // detaches it.
    void detachImage(const std::string& disk, bool force);

    // Mounts the share at /Volumes/<share> (" 1", " 2" on a clash); answers
    // the mount point. notSupported when the machine's kernel has no SMB
    // client, notPermitted when the server refuses the credentials.
    std::string mountShare(const ShareRequest& request);

    // Puts the user's home folder on a disk image of `size` bytes (kept with
    // the other images) instead of the world root, so that it can lose power
    // as an external disk can. Called before start().
    void useHomeImage(unsigned long long size);
    // The most bytes the world's disks (their sparse images may grow to
    // their size), its home image and the disk images it attaches may take
    // together; a new disk or image beyond it is refused. Called before start().
    void limitDiskSpace(unsigned long long bytes);

    // At world start: records the internal disk and re-attaches the disks
    // that were attached when a persistent world last stopped.
    void start();
    // At world end: every mount goes (lazily, nothing can be kept busy) and
    // every loop device is released; persistent worlds remember which disks
    // were attached.
    void stop();

private:
    struct VolumeRuntime;
    struct DiskRuntime;

    void save();
    // The bodies of the public operations, run on the queue.
    DiskRecord attachNow(const AttachRequest& request);
    void ejectNow(const std::string& disk);
    void powerCutNow(const std::string& disk);
    void failInPlaceNow(const std::string& disk);
    void attachHome();
    void releaseHome(bool cutPower);
    VolumeRecord& homeVolumeRecord();
    VolumeRecord addVolumeNow(const std::string& container, const std::string& name,
                              const std::optional<std::string>& passphrase, bool mount);
    void deleteVolumeNow(const std::string& volume);
    void unmountNow(const std::string& volumeOrMountPoint, bool force);
    VolumeRecord updateMountNow(const std::string& mountPoint, const std::vector<std::string>& options, uid_t caller);
    VolumeRecord unlockNow(const std::string& volume, const std::string& passphrase, bool verifyOnly);
    VolumeRecord lockNow(const std::string& volume);
    void startNow();
    void stopNow();
    DiskRecord& requireDisk(const std::string& key);
    std::pair<DiskRecord*, VolumeRecord*> requireVolume(const std::string& key);
    void attachDisk(DiskRecord& disk, bool fresh, const std::optional<std::string>& passphrase, int band = -1);
    // Refuses (not-supported) a disk, or `more` volumes, beyond what one
    // world may hold attached at once.
    void checkRoomForDisk(const DiskRecord& disk) const;
    void checkRoomForVolumes(size_t more) const;
    void checkDiskSpaceFor(const std::string& name, unsigned long long size) const;
    void attachApfsVolume(DiskRecord& disk, DiskRuntime& runtime, VolumeRecord& volume, bool mount = true);
    // An image's own description of its container and volumes, kept in its
    // container: read on attach (checked as the untrusted text it is, since
    // the caller wrote every byte of the image), rewritten when a volume is
    // added or deleted.
    void readImageManifest(DiskRecord& disk, DiskRuntime& runtime);
    void writeImageManifest(const DiskRecord& disk, DiskRuntime& runtime);
    enum class ImageRelease { orderly, pulled, powerCut };
    // The attached images whose band lies on a volume of `disk` (or of the
    // home image), released before that volume goes: orderly (a busy volume
    // stops it), as with a pulled cable, or as with a power cut.
    void releaseImagesOn(const std::vector<dev_t>& devices, ImageRelease how);
    std::vector<dev_t> volumeDevicesOf(const DiskRuntime& runtime) const;
    void releaseImage(DiskRecord& image, ImageRelease how);
    void attachPartitionVolume(DiskRecord& disk, DiskRuntime& runtime, VolumeRecord& volume);
    // The file system of an APFS volume on `node`, for the first time since
    // its loop device was bound: an image's is checked as the world's writing.
    FileSystemMount openVolumeFileSystem(const DiskRecord& disk, const DiskRuntime& runtime, const VolumeRuntime& volume,
                                         const std::string& node, const std::string& name) const;
    VolumeRecord& createApfsVolume(DiskRecord& disk, const std::string& name,
                                   const std::optional<std::string>& passphrase);
    void mountVolume(DiskRecord& disk, VolumeRecord& volume, const std::optional<std::string>& mountPoint,
                     std::vector<std::string> options, uid_t caller);
    void unmountVolume(DiskRecord& disk, VolumeRecord& volume, bool force);
    // Runs the FUSE driver on a staging folder of root's; the mount, for PlacedMount::place.
    int mountFuseStaged(const VolumeRecord& volume, const std::vector<std::string>& words);
    // The volume a request names: identifier, UUID, name, recorded mount
    // point, or a path that is the root of a recorded mount.
    using VolumeRef = std::pair<DiskRecord*, VolumeRecord*>;
    VolumeRef mountedVolume(const std::string& key);
    // Whether the mount with this id is the world root's or a volume's.
    bool worldsOwnMount(unsigned long long id) const;
    void releaseDisk(DiskRecord& disk, bool pulled, bool worldEnding = false);
    std::string defaultMountPoint(const std::string& name);
    std::string allocateIdentifier();
    void removeNode(const std::string& identifier);
    void cutOffBtrfs(VolumeRuntime& volume);
    // The disk's loop device of a btrfs instance that may outlive a pull.
    void rememberLingering(const DiskRecord& disk, const DiskRuntime& runtime);
    bool lingers(const std::string& diskUUID);

    WorldUser user_;
    std::string registryPath_;
    std::string devDir_;
    bool durable_;
    // registry_ and runtime_ belong to the queue's thread.
    Registry registry_;
    std::map<std::string, std::unique_ptr<DiskRuntime>> runtime_;  // by disk UUID
    unsigned long long homeImageSize_ = 0;  // 0: the home folder is on the world root
    unsigned long long diskSpace_ = ~0ull;  // what the world's disks may take together
    unsigned long long worldRootMount_ = 0; // the mount id of the world's root (0: not in a world)
    std::unique_ptr<DiskRuntime> home_;     // its image, container and volume while attached
    // btrfs cannot be shut down: a disk pulled while files on it were open
    // lives on until they close. Its loop device and image, by disk UUID.
    struct Lingering {
        int loopIndex;
        dev_t imageDevice;
        ino_t imageInode;
    };
    std::map<std::string, Lingering> lingering_;
    // The shares mounted, by mount point (the mount table names them).
    std::map<std::string, PlacedMount> shares_;
    std::mutex publishedMutex_;  // guards published_ only
    Registry published_;
    SerialQueue queue_{"host.disks"};  // last: it must stop before the state it works on goes
};

}  // namespace moorwick::host
