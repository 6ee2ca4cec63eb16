#pragma once
// Mount primitives of the sandbox's disks, on the kernel's descriptor-based
// mount interface. A file system is mounted detached (reachable only through
// the descriptor the broker holds, so containers and volume roots never show
// in the world's mount table), and what the user sees is a bind of one of its
// folders, placed on a mount point that was opened and checked beforehand.
#include <optional>
#include <string>
#include <vector>

namespace moorwick::host {

class FileSystemMount {
public:
    FileSystemMount() = default;
    // Mounts `source` (a device node path) of type `type`, detached,
    // nosuid and nodev; ext4 with errors=continue whatever its superblock says.
    static FileSystemMount open(const std::string& type, const std::string& source, const std::string& data = {});
    ~FileSystemMount();
    FileSystemMount(FileSystemMount&& other) noexcept;
    FileSystemMount& operator=(FileSystemMount&& other) noexcept;
    FileSystemMount(const FileSystemMount&) = delete;
    FileSystemMount& operator=(const FileSystemMount&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }  // the root folder of the file system
    // Total bytes of the file system as statfs reports them.
    unsigned long long capacity() const;
    // Makes a file system mounted "ro" writable, keeping its other options.
    void makeWritable() const;
    // The pulled cable: the file system stops at once; every open file of it
    // fails from now on. Data written so far is flushed first.
    void shutDown() const;
    // The power cut (ext4 only): the file system stops where it stands,
    // writing neither its journal nor any data it caches; mounted again it
    // is what a machine that lost power finds.
    void cutPower() const;
    void close();

private:
    int fd_ = -1;
};

// Mount attribute flags for the option words rdonly, nosuid, nodev and
// noexec; other words are ignored here (nobrowse and noowners are kept in
// the registry). Unknown words are refused by the caller.
unsigned mountAttributesFor(const std::vector<std::string>& options);

// The kernel's identity of the mount a path is on (the 64-bit id that is
// never reused, where the kernel has it), and whether the path is its root.
struct MountIdentity {
    unsigned long long id = 0;
    bool root = false;
};
std::optional<MountIdentity> mountAt(int dirFd, const std::string& path, int flags);

// Whether `path` itself (not followed when a link) is the root of a mount.
bool isMountPoint(const std::string& path);

// A folder about to be mounted on, opened without following any link: its
// parent folder, its name there and the folder itself (O_PATH descriptors).
struct MountTarget {
    int parentFd = -1;
    std::string leaf;
    int fd = -1;
    bool created = false;  // made for this mount (a /Volumes folder)

    MountTarget() = default;
    ~MountTarget();
    MountTarget(MountTarget&& other) noexcept;
    MountTarget& operator=(MountTarget&& other) noexcept;
    void close();
    // Removes the folder when it was made for the mount, then closes.
    void discard();
};

// Opens the mount point `path` (absolute and resolved: no "." or ".." and no
// link on the way, else refused); with `create`, makes its last folder first
// and refuses one that exists.
MountTarget openMountTarget(const std::string& path, bool create);

// A mount the broker placed, held by a descriptor of the mount itself:
// unmounting and changing its flags act on that mount, never on whatever a
// path leads to later.
class PlacedMount {
public:
    PlacedMount() = default;
    ~PlacedMount();
    PlacedMount(PlacedMount&& other) noexcept;
    PlacedMount& operator=(PlacedMount&& other) noexcept;
    PlacedMount(const PlacedMount&) = delete;
    PlacedMount& operator=(const PlacedMount&) = delete;

    // Moves the detached or staged mount `mountFd` onto the target, by
    // descriptor, and holds it; refused (and undone) when the mount point
    // was renamed in between.
    static PlacedMount place(int mountFd, MountTarget&& target);

    bool placed() const { return mountFd_ >= 0; }
    unsigned long long id() const { return id_; }
    // Unmounts the mount (lazily with `force`: open files keep working) and
    // removes a mount point made for it. Returns 0, or errno (EBUSY: in
    // use); a mount that is gone already counts as unmounted.
    int unmount(bool force);
    // Sets rdonly, nosuid, nodev and noexec as `attributes` says, clearing the rest.
    void setAttributes(unsigned attributes) const;

private:
    // The name the mount sits on in `folder`, found by its id.
    std::optional<std::string> nameIn(int folder) const;
    void release();

    int mountFd_ = -1;
    unsigned long long id_ = 0;
    bool created_ = false;
    // Where it was placed: for a mount that no longer answers.
    int placedIn_ = -1;
    std::string placedLeaf_;
};

// A detached copy of `folder` of the file system, with `attributes` set and
// the world's ids mapped, ready to be placed (PlacedMount::place); the
// caller closes it.
int takeFolder(const FileSystemMount& fs, const std::string& folder, unsigned attributes);

}  // namespace moorwick::host
