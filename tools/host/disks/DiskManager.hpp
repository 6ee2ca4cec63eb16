#pragma once
// The disks of one world: the part of the broker that plays the disk
// arbitration daemon. It creates disk images, binds them to loop devices,
// formats and mounts their volumes, and keeps the registry in step. All of
// its operations run one at a time, as the real daemon serializes them.
#include "tools/host/client/Registry.hpp"
#include "tools/host/disks/FileSystemMount.hpp"
#include "tools/host/disks/LoopDevice.hpp"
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
    std::optional<std::string> passphrase;   // a new encrypted disk's first volume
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
    // The orderly way: every volume is unmounted first; a busy one stops it.
    void eject(const std::string& disk);
    VolumeRecord addVolume(const std::string& container, const std::string& name,
                           const std::optional<std::string>& passphrase, bool mount);
    void deleteVolume(const std::string& volume);
    VolumeRecord mount(const MountRequest& request, uid_t caller);
    void unmount(const std::string& volumeOrMountPoint, bool force, uid_t caller);
    VolumeRecord updateMount(const std::string& mountPoint, const std::vector<std::string>& options, uid_t caller);
    // Unlocks (or, with verifyOnly, only checks the passphrase of) an encrypted volume.
    VolumeRecord unlock(const std::string& volume, const std::string& passphrase, bool verifyOnly);
    VolumeRecord lock(const std::string& volume);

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
    DiskRecord& requireDisk(const std::string& key);
    std::pair<DiskRecord*, VolumeRecord*> requireVolume(const std::string& key);
    void attachDisk(DiskRecord& disk, bool fresh, const std::optional<std::string>& passphrase);
    void attachApfsVolume(DiskRecord& disk, DiskRuntime& runtime, VolumeRecord& volume);
    void attachPartitionVolume(DiskRecord& disk, DiskRuntime& runtime, VolumeRecord& volume);
    VolumeRecord& createApfsVolume(DiskRecord& disk, const std::string& name,
                                   const std::optional<std::string>& passphrase);
    void mountVolume(DiskRecord& disk, VolumeRecord& volume, const std::optional<std::string>& mountPoint,
                     std::vector<std::string> options, uid_t caller);
    void unmountVolume(DiskRecord& disk, VolumeRecord& volume, bool force);
    void releaseDisk(DiskRecord& disk, bool pulled);
    std::string defaultMountPoint(const std::string& name);
    std::string allocateIdentifier();
    void removeNode(const std::string& identifier);

    WorldUser user_;
    std::string registryPath_;
    std::string devDir_;
    bool durable_;
    // One disk operation at a time; also guards registry_ and runtime_.
    std::mutex operations_;
    Registry registry_;
    std::map<std::string, std::unique_ptr<DiskRuntime>> runtime_;  // by disk UUID
};

}  // namespace moorwick::host
