#pragma once
// Mount primitives of the sandbox's disks, on the kernel's descriptor-based
// mount interface. A file system is mounted detached (reachable only through
// the descriptor the broker holds, so containers and volume roots never show
// in the world's mount table), and what the user sees is a bind of one of its
// folders, placed on a mount point that was opened and checked beforehand.
#include <string>
#include <vector>

namespace moorwick::host {

class FileSystemMount {
public:
    FileSystemMount() = default;
    // Mounts `source` (a device node path) of type `type`, detached.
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

// Places a bind of `folder` (relative to the detached file system) on the
// open mount point `targetFd` (an O_PATH descriptor of a folder).
void bindOnto(const FileSystemMount& fs, const std::string& folder, int targetFd, unsigned attributes);

// Changes the attributes of the mount at `mountPoint` (already verified).
void setMountAttributes(const std::string& mountPoint, unsigned attributes);

// Opens a folder for use as a mount point without following any symbolic
// link on the way, so the folder checked is the folder mounted on.
int openMountPoint(const std::string& realPath);

// Whether `path` is a mount point in this mount namespace.
bool isMountPoint(const std::string& path);

}  // namespace moorwick::host
