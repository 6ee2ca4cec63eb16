#include "tools/host/disks/DiskManager.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/disks/FuseConnection.hpp"
#include "tools/host/disks/VolumeEncryption.hpp"
#include "tools/host/disks/WorldWrittenFileSystem.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tools/host/world/Subprocess.hpp"
#include "tools/host/world/WorldLayout.hpp"
#include "tools/host/world/WorldNamespace.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace moorwick::host {

struct DiskManager::VolumeRuntime {
    LoopDevice loop;
    int imageFd = -1;
    FileSystemMount fs;               // APFS stand-in volumes: the detached ext4
    PlacedMount mount;                // where the world sees it, while mounted
    dev_t fuseConnection = 0;         // exFAT volumes: the device their FUSE connection serves, while mounted
    ~VolumeRuntime() {
        fs.close();
        loop.release();
        if (imageFd >= 0) ::close(imageFd);
    }
};

struct DiskManager::DiskRuntime {
    LoopDevice loop;
    int imageFd = -1;
    dev_t backingDevice = 0;  // a disk image: the file system its band lies on
    FileSystemMount container;
    std::map<std::string, std::unique_ptr<VolumeRuntime>> volumes;  // by volume UUID
    ~DiskRuntime() {
        volumes.clear();
        container.close();
        loop.release();
        if (imageFd >= 0) ::close(imageFd);
    }
};

namespace {

constexpr unsigned long long minimumDiskSize = 32ull << 20;
const char* const mkfsExt4 = "/usr/sbin/mkfs.ext4";
const char* const mkfsBtrfs = "/usr/sbin/mkfs.btrfs";
const char* const mkfsExfat = "/usr/sbin/mkfs.exfat";
const char* const exfatDriver = "/usr/sbin/mount.exfat-fuse";
const std::vector<std::string> knownOptions{"nobrowse", "noowners", "owners", "rdonly", "ro", "rw",
                                            "nosuid", "nodev", "noexec", "suid", "dev", "exec"};

// Opens `name` below `dir` without leaving it, following no link on the way.
// Without O_CREAT only a regular file is opened: the name is reached as a
// path alone first, and a pipe, a device or a folder found there is refused
// (EINVAL) without ever being opened, since opening one may block or act.
int openBeneath(int dir, const std::string& name, int flags, mode_t mode = 0) {
    open_how how{};
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    if (flags & O_CREAT) {
        how.flags = static_cast<unsigned long long>(flags | O_NOFOLLOW);
        how.mode = mode;
        return static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof(how)));
    }
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    const int found = static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof(how)));
    if (found < 0) return -1;
    struct stat st{};
    if (::fstat(found, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(found);
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(("/proc/self/fd/" + std::to_string(found)).c_str(), (flags & ~O_NOFOLLOW) | O_NOCTTY);
    const int err = errno;
    ::close(found);
    errno = err;
    return fd;
}

// Removes the file `relative` ("folder/name") below `dir` the same way: its
// folder is reached through no link, and the name is removed in it.
void removeBeneath(int dir, const std::string& relative) {
    const auto slash = relative.rfind('/');
    if (slash == std::string::npos) {
        ::unlinkat(dir, relative.c_str(), 0);
        return;
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const int folder =
        static_cast<int>(::syscall(SYS_openat2, dir, relative.substr(0, slash).c_str(), &how, sizeof(how)));
    if (folder < 0) return;
    ::unlinkat(folder, relative.c_str() + slash + 1, 0);
    ::close(folder);
}

// Where a disk image keeps the names of its container and volumes, in the
// container's root; at most this large, and this many volumes.
const char* const imageManifestName = "image.json";
constexpr size_t imageManifestLimit = 65536;
constexpr size_t imageVolumeLimit = 64;

// What one world may hold attached at once: every disk, image and volume
// takes a loop device of the machine, a mount and descriptors of the broker,
// and the machine has only so many of each for all its worlds.
constexpr size_t mostAttachedDisks = 32;  // drives and disk images together
constexpr size_t mostAttachedImages = 8;
constexpr size_t mostAttachedVolumes = 64;

// Disk and volume names become folder names, labels and registry text: the
// kernel's rules for a file name, and what a Mac's disk utility accepts.
void checkName(const std::string& name, const char* what) {
    auto refuse = [&](const std::string& why) {
        throw HostError(HostErrorCode::invalidRequest, std::string("a ") + what + " name " + why);
    };
    if (name.empty()) refuse("cannot be empty");
    if (name.size() > 255) refuse("may hold at most 255 bytes");
    if (name == "." || name == "..") refuse("cannot be . or ..");
    for (unsigned char c : name) {
        if (c == '/') refuse("cannot hold '/'");
        if (c < 0x20 || c == 0x7f) refuse("cannot hold control characters");
    }
    try {
        (void)nlohmann::json(name).dump();
    } catch (const nlohmann::json::exception&) {
        refuse("must be UTF-8 text");
    }
}

std::string shortLabel(const std::string& name, size_t limit) {
    std::string label;
    for (char c : name) {
        if (label.size() >= limit) break;
        label.push_back(static_cast<unsigned char>(c) < 0x80 && c != '/' ? c : '_');
    }
    return label.empty() ? "Untitled" : label;
}

// The Linux file system under an APFS disk's container and volumes.
std::string backingOf(const DiskRecord& disk) { return disk.backing == "btrfs" ? "btrfs" : "ext4"; }

size_t labelLimit(const std::string& backing) { return backing == "btrfs" ? 255 : 16; }

// The command that makes a container or volume file system of `size` bytes on `node`.
std::vector<std::string> formatCommand(const std::string& backing, const std::string& label, const std::string& uuid,
                                       unsigned long long size, bool encrypted, const std::string& node) {
    if (backing == "btrfs") {
        std::vector<std::string> argv{mkfsBtrfs, "-q", "-f", "-K", "-L", label, "-U", uuid};
        // Separate data and metadata block groups need about 110 MiB; small
        // disks share them, as btrfs advises below 1 GiB.
        if (size < (1ull << 30)) argv.push_back("--mixed");
        argv.push_back(node);
        return argv;
    }
    std::vector<std::string> argv{mkfsExt4, "-q", "-F", "-m", "0", "-b", "4096", "-L", label, "-U", uuid,
                                  "-E", "lazy_itable_init=1,lazy_journal_init=1,nodiscard"};
    if (encrypted) argv.insert(argv.end(), {"-O", "encrypt"});
    argv.push_back(node);
    return argv;
}

// Volume images are rewritten in place by the file systems inside them;
// copy-on-write in a btrfs container would only fragment them. Files made
// in the folder afterwards inherit the flag; failing to set it costs speed only.
void disableCopyOnWrite(int folder) {
    int flags = 0;
    if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_NOCOW_FL;
    ::ioctl(folder, FS_IOC_SETFLAGS, &flags);
}

// `forceSafe`: whether nosuid and nodev are added whatever was asked for.
std::vector<std::string> normalizedOptions(const std::vector<std::string>& options, bool forceSafe = true) {
    std::vector<std::string> out;
    for (auto option : options) {
        if (std::find(knownOptions.begin(), knownOptions.end(), option) == knownOptions.end())
            throw HostError(HostErrorCode::invalidRequest, "unknown mount option " + option);
        if (option == "ro") option = "rdonly";
        if (option == "rw" || option == "suid" || option == "dev" || option == "exec" ||
            option == "owners" || option == "noowners")
            continue;
        if (std::find(out.begin(), out.end(), option) == out.end()) out.push_back(option);
    }
    // As external volumes on a Mac: nothing on a volume is set-user-ID or a
    // device, whatever was asked for.
    if (forceSafe)
        for (const char* always : {"nosuid", "nodev"})
            if (std::find(out.begin(), out.end(), always) == out.end()) out.push_back(always);
    return out;
}

std::optional<bool> ownershipChoice(const std::vector<std::string>& options) {
    std::optional<bool> ignore;
    for (const auto& option : options) {
        if (option == "noowners") ignore = true;
        if (option == "owners") ignore = false;
    }
    return ignore;
}

std::string realPathOf(const std::string& path) {
    if (path.empty() || path[0] != '/')
        throw HostError(HostErrorCode::invalidRequest, "mount point " + path + " is not an absolute path");
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            throw HostError(HostErrorCode::notFound, "mount point " + path + " does not exist");
        throw systemFailure("cannot resolve " + path, err);
    }
    return buffer;
}

// Where the FUSE driver mounts a volume before it is moved to its mount
// point. The driver, the machine's root, resolves that path itself, so every
// folder on the way is the machine's: the world's /dev is the sandbox's own
// file system, on a mount point of `/` that root of the world cannot move.
const char* const stagingFolder = "/dev/.moorwick-staging";

// Tools that mount by path are given a folder below this one: it must be a
// real folder that only the machine's root can reach.
void requireRootStagingFolder() {
    ::mkdir(stagingFolder, 0700);
    struct stat st{};
    if (::lstat(stagingFolder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077))
        throw HostError(HostErrorCode::systemFailure,
                        std::string("the staging folder ") + stagingFolder + " is not root's alone");
}

std::string stagingPoint(const VolumeRecord& volume) { return std::string(stagingFolder) + "/" + volume.uuid; }

bool underVolumes(const std::string& realPath) {
    return realPath.rfind(std::string(world_paths::volumes) + "/", 0) == 0 &&
           realPath.size() > std::string(world_paths::volumes).size() + 1;
}

// Ends the FUSE driver serving a device node: what a pulled cable does to an
// exFAT or FAT drive. The kernel aborts the connection, and every open file
// of the volume fails from then on.
void killFuseDriver(const std::string& node) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 1) continue;
        // Read through the stream: a process ending mid-read fails the read,
        // which an iterator over the buffer would throw out of the broker.
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        const std::string cmdline = read.str();
        std::vector<std::string> words;
        for (size_t start = 0; start < cmdline.size();) {
            size_t end = cmdline.find('\0', start);
            if (end == std::string::npos) end = cmdline.size();
            words.push_back(cmdline.substr(start, end - start));
            start = end + 1;
        }
        if (words.empty()) continue;
        const std::string program = words.front().substr(words.front().rfind('/') + 1);
        if (program != "mount.exfat-fuse") continue;
        if (std::find(words.begin(), words.end(), node) != words.end()) ::kill(pid, SIGKILL);
    }
    ::closedir(proc);
}

}  // namespace

DiskManager::DiskManager(WorldUser user, std::string registryPath, std::string devDir, bool durable)
    : user_(std::move(user)), registryPath_(std::move(registryPath)), devDir_(std::move(devDir)), durable_(durable) {
    registry_ = Registry::load(registryPath_);
    published_ = registry_;
}

DiskManager::~DiskManager() = default;

void DiskManager::save() {
    // A disk image is known only while it is attached: a released one is
    // forgotten here, at the end of the operation that released it, so that
    // no reference into the list goes stale in the middle of one.
    registry_.disks.erase(std::remove_if(registry_.disks.begin(), registry_.disks.end(),
                                         [](const DiskRecord& d) { return d.bundle && !d.attached; }),
                          registry_.disks.end());
    // What each attached volume uses, for the container's shared free space
    // that the stand-ins report (they cannot see a volume that is not mounted).
    for (auto& disk : registry_.disks) {
        auto rt = runtime_.find(disk.uuid);
        if (rt == runtime_.end()) continue;
        for (auto& volume : disk.volumes) {
            auto vr = rt->second->volumes.find(volume.uuid);
            struct statfs st{};
            if (vr != rt->second->volumes.end() && vr->second->fs.valid() && ::fstatfs(vr->second->fs.fd(), &st) == 0)
                volume.used = static_cast<std::uint64_t>(st.f_blocks - st.f_bavail) * st.f_frsize;
        }
    }
    registry_.save(registryPath_, durable_);
    std::lock_guard lock(publishedMutex_);
    published_ = registry_;
}

Registry DiskManager::snapshot() {
    std::lock_guard lock(publishedMutex_);
    return published_;
}

DiskRecord DiskManager::attach(const AttachRequest& request) {
    return queue_.run([&] { return attachNow(request); });
}

void DiskManager::detach(const std::string& key) {
    queue_.run([&] {
        DiskRecord* disk = &requireDisk(key);
        if (!disk->attached) throw HostError(HostErrorCode::notFound, "disk " + disk->name + " is not attached");
        if (auto rt = runtime_.find(disk->uuid); rt != runtime_.end() && !disk->bundle) {
            const std::string uuid = disk->uuid;
            releaseImagesOn(volumeDevicesOf(*rt->second), ImageRelease::pulled);
            disk = registry_.findDisk(uuid);
        }
        if (disk->bundle) {
            releaseImage(*disk, ImageRelease::pulled);
        } else {
            releaseDisk(*disk, true);
        }
        save();
    });
}

void DiskManager::eject(const std::string& key) { queue_.run([&] { ejectNow(key); }); }

void DiskManager::powerCut(const std::string& key) { queue_.run([&] { powerCutNow(key); }); }

void DiskManager::failInPlace(const std::string& key) { queue_.run([&] { failInPlaceNow(key); }); }

void DiskManager::failInPlaceNow(const std::string& key) {
    DiskRecord& disk = requireDisk(key);
    if (!disk.attached) throw HostError(HostErrorCode::notFound, "disk " + disk.name + " is not attached");
    auto it = runtime_.find(disk.uuid);
    if (disk.format != "apfs" || backingOf(disk) == "btrfs" || it == runtime_.end())
        throw HostError(HostErrorCode::notSupported, "only an APFS disk on ext4 can fail in place");
    for (const auto& volume : disk.volumes) {
        auto found = it->second->volumes.find(volume.uuid);
        if (volume.mountPoint && found != it->second->volumes.end()) found->second->fs.shutDown();
    }
}

void DiskManager::useHomeImage(unsigned long long size) {
    if (size < minimumDiskSize) throw HostError(HostErrorCode::invalidRequest, "a home image needs at least 32 MiB");
    homeImageSize_ = size;
}

void DiskManager::limitDiskSpace(unsigned long long bytes) { diskSpace_ = bytes; }

void DiskManager::checkDiskSpaceFor(const std::string& name, unsigned long long size) const {
    // Every disk kept in the state counts, attached or not (its image stays),
    // and every disk image attached now.
    unsigned long long taken = homeImageSize_;
    for (const auto& disk : registry_.disks)
        if (!disk.internal && (!disk.bundle || disk.attached)) taken += disk.size;
    auto gib = [](unsigned long long bytes) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
        return std::string(text);
    };
    if (size > diskSpace_ || taken > diskSpace_ - size)
        throw HostError(HostErrorCode::notSupported,
                        "cannot attach " + name + " (" + gib(size) + "): the disks of this world take " + gib(taken) +
                            " of the " + gib(diskSpace_) + " they may take together");
}

VolumeRecord DiskManager::addVolume(const std::string& container, const std::string& name,
                                    const std::optional<std::string>& passphrase, bool mount) {
    return queue_.run([&] { return addVolumeNow(container, name, passphrase, mount); });
}

void DiskManager::deleteVolume(const std::string& key) { queue_.run([&] { deleteVolumeNow(key); }); }

VolumeRecord DiskManager::mount(const MountRequest& request, uid_t caller) {
    return queue_.run([&] {
        auto [disk, volume] = requireVolume(request.volume);
        mountVolume(*disk, *volume, request.mountPoint, request.options, caller);
        save();
        return *volume;
    });
}

void DiskManager::unmount(const std::string& key, bool force, uid_t) { queue_.run([&] { unmountNow(key, force); }); }

VolumeRecord DiskManager::updateMount(const std::string& mountPoint, const std::vector<std::string>& options,
                                      uid_t caller) {
    return queue_.run([&] { return updateMountNow(mountPoint, options, caller); });
}

VolumeRecord DiskManager::unlock(const std::string& key, const std::string& passphrase, bool verifyOnly) {
    return queue_.run([&] { return unlockNow(key, passphrase, verifyOnly); });
}

VolumeRecord DiskManager::lock(const std::string& key) { return queue_.run([&] { return lockNow(key); }); }

void DiskManager::start() { queue_.run([&] { startNow(); }); }

void DiskManager::stop() { queue_.run([&] { stopNow(); }); }

DiskRecord& DiskManager::requireDisk(const std::string& key) {
    DiskRecord* disk = registry_.findDisk(key);
    if (!disk) throw HostError(HostErrorCode::notFound, "no disk " + key + " in this sandbox");
    if (disk->internal) throw HostError(HostErrorCode::notPermitted, "the internal disk cannot be changed");
    return *disk;
}

std::pair<DiskRecord*, VolumeRecord*> DiskManager::requireVolume(const std::string& key) {
    auto [disk, volume] = registry_.findVolume(key);
    if (!volume) throw HostError(HostErrorCode::notFound, "no volume " + key + " in this sandbox");
    if (disk->internal) throw HostError(HostErrorCode::notPermitted, "the internal disk's volumes cannot be changed");
    if (!disk->attached) throw HostError(HostErrorCode::notFound, "the disk of volume " + key + " is not attached");
    return {disk, volume};
}

void DiskManager::cutOffBtrfs(VolumeRuntime& volume) {
    // btrfs has no shutdown. What was written so far is flushed, then the
    // device goes; a change committed onto the dead device makes btrfs fail
    // now rather than at its next periodic commit, and from then on it is
    // read-only: every open file fails, as on a pulled drive. The image keeps
    // the last commit. The instance lives on until those files are closed
    // (see lingers()).
    int root = ::openat(volume.fs.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return;
    ::syncfs(root);
    volume.loop.cutOff();
    if (::mkdirat(root, ".pulled", 0700) == 0) ::unlinkat(root, ".pulled", AT_REMOVEDIR);
    ::syncfs(root);
    ::close(root);
}

void DiskManager::rememberLingering(const DiskRecord& disk, const DiskRuntime& runtime) {
    struct stat st{};
    if (!runtime.loop.attached() || runtime.imageFd < 0 || ::fstat(runtime.imageFd, &st) != 0) return;
    lingering_[disk.uuid] = Lingering{runtime.loop.index(), st.st_dev, st.st_ino};
}

bool DiskManager::lingers(const std::string& diskUUID) {
    auto it = lingering_.find(diskUUID);
    if (it == lingering_.end()) return false;
    const std::string node = devDir_ + "/loop" + std::to_string(it->second.loopIndex);
    // The kernel lets go of the device a moment after the last file closes.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        loop_info64 info{};
        const bool bound = fd >= 0 && ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0 &&
                           info.lo_device == it->second.imageDevice && info.lo_inode == it->second.imageInode;
        if (fd >= 0) ::close(fd);
        if (!bound) {
            lingering_.erase(it);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string DiskManager::allocateIdentifier() { return "disk" + std::to_string(registry_.nextDiskNumber++); }

void DiskManager::removeNode(const std::string& identifier) {
    if (!identifier.empty()) ::unlink((devDir_ + "/" + identifier).c_str());
}

std::string DiskManager::defaultMountPoint(const std::string& name) {
    // As on a Mac, a second volume of the same name gets "<name> 1", "<name> 2"...
    // and the folder carries the name as it is, any script included (only a
    // slash cannot be part of a folder's name).
    std::string folder = name;
    for (char& c : folder)
        if (c == '/' || c == '\0') c = ':';
    // A folder name is at most 255 bytes, cut at a character's boundary; "."
    // and ".." would name a place that is not a new folder under /Volumes.
    if (folder.size() > 255) {
        size_t end = 255;
        while (end > 0 && (static_cast<unsigned char>(folder[end]) & 0xC0) == 0x80) --end;
        folder.resize(end);
    }
    if (folder.empty() || folder == "." || folder == "..") folder = "Untitled";
    std::string base = std::string(world_paths::volumes) + "/" + folder;
    std::string candidate = base;
    for (int n = 1; n <= 1000; ++n) {
        struct stat st{};
        if (::lstat(candidate.c_str(), &st) != 0) return candidate;
        candidate = base + " " + std::to_string(n);
    }
    throw HostError(HostErrorCode::alreadyExists, "no free mount point for " + name + " in " + world_paths::volumes);
}

void DiskManager::startNow() {
    if (!registry_.findDisk("Macintosh HD")) {
        DiskRecord internal;
        internal.name = "Macintosh HD";
        internal.uuid = uuid_text::random();
        internal.identifier = "disk0";
        internal.internal = true;
        internal.attached = true;
        internal.format = "apfs";
        internal.container = ContainerRecord{"disk1", uuid_text::random(), "disk0s2", 0};
        VolumeRecord root;
        root.identifier = "disk1s1";
        root.name = "Macintosh HD";
        root.uuid = uuid_text::random();
        root.fsType = "apfs";
        root.mountPoint = "/";
        internal.volumes.push_back(root);
        registry_.disks.insert(registry_.disks.begin(), internal);
    }
    registry_.user = user_.name;
    registry_.uid = user_.uid;
    registry_.gid = user_.gid;
    registry_.home = user_.home();
    struct statfs st{};
    if (::statfs("/", &st) == 0) {
        DiskRecord& internal = *registry_.findDisk("Macintosh HD");
        internal.size = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
        internal.container->capacity = internal.size;
        internal.volumes.front().capacity = internal.size;
    }
    if (auto root = mountAt(AT_FDCWD, "/", 0)) worldRootMount_ = root->id;
    if (homeImageSize_) attachHome();
    // Mount points left in /Volumes by a world that did not end in order go,
    // as the disk arbitration daemon clears them at boot.
    if (DIR* volumes = ::opendir(world_paths::volumes)) {
        while (dirent* entry = ::readdir(volumes)) {
            if (entry->d_name[0] == '.') continue;
            const std::string path = std::string(world_paths::volumes) + "/" + entry->d_name;
            if (!isMountPoint(path)) ::rmdir(path.c_str());  // only an empty folder goes
        }
        ::closedir(volumes);
    }
    // No disk image survives a restart.
    for (auto& disk : registry_.disks)
        if (disk.bundle) disk.attached = false;
    // A persistent world keeps its drives "plugged in" across runs.
    for (auto& disk : registry_.disks) {
        if (disk.internal || !disk.attached) continue;
        disk.attached = false;
        try {
            attachDisk(disk, false, std::nullopt);
        } catch (const HostError& e) {
            releaseDisk(disk, false);
            std::fprintf(stderr, "moorwick-host: cannot re-attach %s: %s\n", disk.name.c_str(), e.message().c_str());
        }
    }
    save();
}

void DiskManager::stopNow() {
    for (auto& [path, share] : shares_) share.unmount(true);
    shares_.clear();
    // Attached images end with the world, as with a restart of a Mac.
    std::vector<std::string> images;
    for (const auto& disk : registry_.disks)
        if (disk.bundle) images.push_back(disk.uuid);
    for (const auto& uuid : images)
        if (DiskRecord* image = registry_.findDisk(uuid)) {
            try {
                releaseImage(*image, ImageRelease::orderly);
            } catch (const HostError&) {
                if ((image = registry_.findDisk(uuid))) releaseImage(*image, ImageRelease::pulled);
            }
        }
    if (home_) releaseHome(false);
    for (auto& disk : registry_.disks) {
        if (disk.internal || !disk.attached) continue;
        releaseDisk(disk, true, true);
        disk.attached = true;  // still plugged in when the world comes back
    }
    save();
}

DiskRecord DiskManager::attachNow(const AttachRequest& request) {
    checkName(request.name, "disk");
    if (DiskRecord* existing = registry_.findDisk(request.name)) {
        if (existing->internal) throw HostError(HostErrorCode::notPermitted, "the internal disk cannot be attached");
        if (existing->attached)
            throw HostError(HostErrorCode::alreadyExists, "disk " + request.name + " is already attached");
        if (request.backing && existing->format != "apfs")
            throw HostError(HostErrorCode::invalidRequest, "only APFS disks have a backing file system");
        if (request.backing && *request.backing != backingOf(*existing))
            throw HostError(HostErrorCode::invalidRequest,
                            "disk " + request.name + " is backed by " + backingOf(*existing) + ", not " + *request.backing);
        // A second instance of the same btrfs image beside the first would
        // ruin it: the old one must have let go.
        if (lingers(existing->uuid))
            throw HostError(HostErrorCode::busy, "disk " + request.name +
                                                     " was pulled while files on it were open; close them first");
        if (request.physical) existing->protocol = "USB";
        try {
            attachDisk(*existing, false, std::nullopt);
        } catch (...) {
            // Half an attach is no attach: what was bound or mounted goes again.
            releaseDisk(*existing, false);
            save();
            throw;
        }
        save();
        return *existing;
    }
    if (!request.size) throw HostError(HostErrorCode::invalidRequest, "a new disk needs a size (--size)");
    if (*request.size < minimumDiskSize) throw HostError(HostErrorCode::invalidRequest, "a disk needs at least 32 MiB");
    if (request.format != "apfs" && request.format != "exfat" && request.format != "msdos")
        throw HostError(HostErrorCode::notSupported, "unknown disk format " + request.format);
    if (request.backing) {
        if (*request.backing != "ext4" && *request.backing != "btrfs")
            throw HostError(HostErrorCode::notSupported, "unknown backing file system " + *request.backing);
        if (request.format != "apfs")
            throw HostError(HostErrorCode::invalidRequest, "only APFS disks have a backing file system");
    }
    if (request.passphrase) {
        if (request.format != "apfs")
            throw HostError(HostErrorCode::notSupported, "only APFS disks can be encrypted");
        if (request.backing == "btrfs")
            throw HostError(HostErrorCode::notSupported,
                            "a btrfs-backed disk cannot be encrypted: btrfs has no file encryption here");
        if (!acceptablePassphrase(*request.passphrase))
            throw HostError(HostErrorCode::invalidRequest, "the passphrase is empty, too long or has line breaks");
    }

    checkDiskSpaceFor(request.name, *request.size);
    DiskRecord disk;
    disk.name = request.name;
    disk.uuid = uuid_text::random();
    disk.size = *request.size;
    disk.format = request.format;
    if (request.physical) disk.protocol = "USB";
    if (disk.format == "apfs") disk.backing = request.backing.value_or("ext4");
    disk.image = std::string(world_paths::diskImages) + "/" + disk.uuid + ".img";
    const std::string image = world_paths::inStateFolder(disk.image);
    ::mkdir(world_paths::inStateFolder(world_paths::diskImages).c_str(), 0700);
    // Below the host's state folder (the working folder), through no link.
    int fd = openBeneath(AT_FDCWD, image, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw systemFailure("cannot create the disk image " + disk.image, errno);
    // Sparse: a "1 TB" drive costs only what is written to it.
    if (::ftruncate(fd, static_cast<off_t>(disk.size)) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(image.c_str());
        throw systemFailure("cannot size the disk image", err);
    }
    ::close(fd);
    registry_.disks.push_back(disk);
    DiskRecord& stored = registry_.disks.back();
    try {
        attachDisk(stored, true, request.passphrase);
    } catch (...) {
        std::string image = world_paths::inStateFolder(stored.image);
        releaseDisk(stored, false);
        registry_.disks.pop_back();
        ::unlink(image.c_str());
        throw;
    }
    save();
    return stored;
}

void DiskManager::checkRoomForDisk(const DiskRecord& disk) const {
    size_t images = 0;
    for (const auto& [uuid, rt] : runtime_)
        if (rt->backingDevice != 0) ++images;
    if (runtime_.size() >= mostAttachedDisks)
        throw HostError(HostErrorCode::notSupported, "cannot attach " + disk.name + ": this world has " +
                                                         std::to_string(runtime_.size()) +
                                                         " disks attached, the most it may hold at once");
    if (disk.bundle && images >= mostAttachedImages)
        throw HostError(HostErrorCode::notSupported, "cannot attach " + disk.name + ": this world has " +
                                                         std::to_string(images) +
                                                         " disk images attached, the most it may hold at once");
}

void DiskManager::checkRoomForVolumes(size_t more) const {
    size_t volumes = 0;
    for (const auto& [uuid, rt] : runtime_) volumes += rt->volumes.size();
    if (volumes + more > mostAttachedVolumes)
        throw HostError(HostErrorCode::notSupported,
                        "this world has " + std::to_string(volumes) + " volumes attached; " + std::to_string(more) +
                            " more would pass the most it may hold at once (" +
                            std::to_string(mostAttachedVolumes) + ")");
}

void DiskManager::attachDisk(DiskRecord& disk, bool fresh, const std::optional<std::string>& passphrase, int band) {
    checkRoomForDisk(disk);
    auto runtime = std::make_unique<DiskRuntime>();
    if (disk.bundle) {
        runtime->imageFd = ::fcntl(band, F_DUPFD_CLOEXEC, 0);
        if (runtime->imageFd < 0) throw systemFailure("cannot hold the image's band", errno);
        struct stat st{};
        if (::fstat(runtime->imageFd, &st) == 0) runtime->backingDevice = st.st_dev;
        // A band on a volume of another image is written through that
        // image's band too, which its user writes as it likes: holding this
        // band still would not hold its bytes.
        for (const auto& [uuid, other] : runtime_) {
            const auto devices = other->backingDevice != 0 ? volumeDevicesOf(*other) : std::vector<dev_t>{};
            if (std::find(devices.begin(), devices.end(), st.st_dev) != devices.end())
                throw HostError(HostErrorCode::notSupported,
                                "cannot attach a disk image that lies on a volume of another disk image");
        }
    } else {
        runtime->imageFd = openBeneath(AT_FDCWD, world_paths::inStateFolder(disk.image), O_RDWR | O_CLOEXEC);
    }
    if (runtime->imageFd < 0) throw systemFailure("cannot open the disk image " + disk.image, errno);
    runtime->loop = LoopDevice::attach(runtime->imageFd, devDir_);
    const std::string identifier = allocateIdentifier();
    makeDeviceNode(devDir_ + "/" + identifier, runtime->loop.device());
    makeDeviceNode(devDir_ + "/" + identifier + "s1", runtime->loop.device());
    disk.identifier = identifier;
    disk.loopDevice = runtime->loop.path();
    DiskRuntime& rt = *runtime;
    runtime_[disk.uuid] = std::move(runtime);

    if (disk.format == "apfs") {
        const std::string containerId = allocateIdentifier();
        makeDeviceNode(devDir_ + "/" + containerId, rt.loop.device());
        if (fresh) {
            disk.container = ContainerRecord{containerId, uuid_text::random(), identifier + "s1", 0};
            runChecked(formatCommand(backingOf(disk), "APFS Container", disk.container->uuid, disk.size, false,
                                     devDir_ + "/" + identifier));
        }
        // An image names its container in its own manifest, read below.
        if (!disk.container) disk.container = ContainerRecord{containerId, uuid_text::random(), identifier + "s1", 0};
        disk.container->identifier = containerId;
        disk.container->physicalStore = identifier + "s1";
        // An image's container is its user's writing, byte for byte, even
        // one the broker has just made.
        rt.container = disk.bundle ? mountWorldWrittenExt4({devDir_ + "/" + identifier, rt.loop.device(), rt.loop.fd(),
                                                            rt.imageFd, -1, "the disk image"})
                                   : FileSystemMount::open(backingOf(disk), devDir_ + "/" + identifier);
        disk.container->capacity = rt.container.capacity();
        ::mkdirat(rt.container.fd(), "volumes", 0700);
        if (backingOf(disk) == "btrfs") {
            int volumes = ::openat(rt.container.fd(), "volumes", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (volumes >= 0) {
                disableCopyOnWrite(volumes);
                ::close(volumes);
            }
        }
        disk.attached = true;
        if (disk.bundle) {
            // An image is attached without mounting (the caller mounts what
            // it wants); a fresh one gets its first volume and the manifest
            // that names it.
            if (fresh) {
                createApfsVolume(disk, disk.name, passphrase);
                writeImageManifest(disk, rt);
            } else {
                readImageManifest(disk, rt);
                checkRoomForVolumes(disk.volumes.size());
                for (auto& volume : disk.volumes) attachApfsVolume(disk, rt, volume, false);
            }
        } else if (fresh) {
            VolumeRecord& first = createApfsVolume(disk, disk.name, passphrase);
            mountVolume(disk, first, std::nullopt, {}, 0);
        } else {
            checkRoomForVolumes(disk.volumes.size());
            for (auto& volume : disk.volumes) attachApfsVolume(disk, rt, volume);
        }
    } else {
        if (fresh) {
            VolumeRecord volume;
            volume.name = disk.name;
            volume.uuid = uuid_text::random();
            volume.fsType = disk.format;
            volume.image = disk.image;
            volume.ignoreOwnership = true;
            // The kernel here has no FAT driver and the one FUSE FAT driver of
            // the distribution loses files across a remount, so an "MS-DOS"
            // disk is carried by exFAT: the same ownerless, permissionless
            // destination as far as the program can tell.
            runChecked({mkfsExfat, "-L", shortLabel(disk.name, 11), devDir_ + "/" + identifier});
            disk.volumes = {volume};
        }
        disk.attached = true;
        for (auto& volume : disk.volumes) attachPartitionVolume(disk, rt, volume);
    }
}

void DiskManager::attachApfsVolume(DiskRecord& disk, DiskRuntime& rt, VolumeRecord& volume, bool mount) {
    auto vr = std::make_unique<VolumeRuntime>();
    const std::string imageName = "volumes/" + volume.uuid + ".img";
    // Beneath the container and through no link: the container of a disk
    // image is the caller's own writing, and a link there must not lead the
    // broker to any other file.
    vr->imageFd = openBeneath(rt.container.fd(), imageName, O_RDWR | O_CLOEXEC);
    struct stat image{};
    if (vr->imageFd >= 0) {
        if (::fstat(vr->imageFd, &image) != 0 || !S_ISREG(image.st_mode)) {
            ::close(vr->imageFd);
            vr->imageFd = -1;
            errno = EINVAL;
        }
    }
    if (vr->imageFd < 0) throw systemFailure("cannot open the image of volume " + volume.name, errno);
    // Each volume is a file system of its own: an image whose volumes are
    // names of one file would have the kernel mount one file system many
    // times over, each instance writing over the others.
    bool shared = image.st_nlink != 1;
    for (const auto& [uuid, other] : runtime_.at(disk.uuid)->volumes) {
        struct stat seen{};
        shared = shared || (other->imageFd >= 0 && ::fstat(other->imageFd, &seen) == 0 &&
                            seen.st_dev == image.st_dev && seen.st_ino == image.st_ino);
    }
    if (shared)
        throw HostError(HostErrorCode::invalidRequest,
                        "image not recognized: the image of volume " + volume.name + " is shared with another name");
    vr->loop = LoopDevice::attach(vr->imageFd, devDir_);
    int index = 1;
    for (const auto& other : disk.volumes) {
        if (&other == &volume || other.identifier.empty()) continue;
        auto pos = other.identifier.rfind('s');
        if (pos != std::string::npos && other.identifier.substr(0, pos) == disk.container->identifier)
            index = std::max(index, std::atoi(other.identifier.c_str() + pos + 1) + 1);
    }
    volume.identifier = disk.container->identifier + "s" + std::to_string(index);
    makeDeviceNode(devDir_ + "/" + volume.identifier, vr->loop.device());
    volume.loopDevice = vr->loop.path();
    vr->fs = openVolumeFileSystem(disk, rt, *vr, devDir_ + "/" + volume.identifier, volume.name);
    volume.capacity = vr->fs.capacity();
    volume.mountPoint.reset();
    volume.mountOptions.clear();
    const bool mountNow = mount && !volume.encrypted;
    // A fresh instance of the file system holds no key: encrypted volumes come back locked.
    volume.locked = volume.encrypted;
    runtime_.at(disk.uuid)->volumes[volume.uuid] = std::move(vr);
    if (mountNow) mountVolume(disk, volume, std::nullopt, {}, 0);
}

FileSystemMount DiskManager::openVolumeFileSystem(const DiskRecord& disk, const DiskRuntime& rt, const VolumeRuntime& vr,
                                                  const std::string& node, const std::string& name) const {
    // A volume of an image lies in the image's container, whose bytes are
    // the image's band: its user's writing too.
    if (disk.bundle)
        return mountWorldWrittenExt4({node, vr.loop.device(), vr.loop.fd(), rt.imageFd, rt.container.fd(), "volume " + name});
    return FileSystemMount::open(backingOf(disk), node);
}

void DiskManager::attachPartitionVolume(DiskRecord& disk, DiskRuntime&, VolumeRecord& volume) {
    volume.identifier = *disk.identifier + "s1";
    volume.loopDevice = disk.loopDevice;
    volume.capacity = disk.size;
    volume.mountPoint.reset();
    volume.mountOptions.clear();
    runtime_.at(disk.uuid)->volumes[volume.uuid] = std::make_unique<VolumeRuntime>();
    mountVolume(disk, volume, std::nullopt, {}, 0);
}

VolumeRecord& DiskManager::createApfsVolume(DiskRecord& disk, const std::string& name,
                                            const std::optional<std::string>& passphrase) {
    if (passphrase && backingOf(disk) == "btrfs")
        throw HostError(HostErrorCode::notSupported,
                        "volumes on a btrfs-backed disk cannot be encrypted: btrfs has no file encryption here");
    DiskRuntime& rt = *runtime_.at(disk.uuid);
    checkRoomForVolumes(1);
    VolumeRecord volume;
    volume.name = name;
    volume.uuid = uuid_text::random();
    volume.fsType = "apfs";
    volume.encrypted = passphrase.has_value();
    volume.ignoreOwnership = true;
    volume.image = disk.image + "#volumes/" + volume.uuid + ".img";
    const std::string imageName = "volumes/" + volume.uuid + ".img";
    int fd = openBeneath(rt.container.fd(), imageName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw systemFailure("cannot create the volume image", errno);
    // Every volume may grow to the container's size: they share its space,
    // as the volumes of an APFS container do.
    if (::ftruncate(fd, static_cast<off_t>(disk.container->capacity)) != 0) {
        int err = errno;
        ::close(fd);
        removeBeneath(rt.container.fd(), imageName);
        throw systemFailure("cannot size the volume image", err);
    }
    ::close(fd);
    disk.volumes.push_back(volume);
    VolumeRecord& stored = disk.volumes.back();
    try {
        auto vr = std::make_unique<VolumeRuntime>();
        vr->imageFd = openBeneath(rt.container.fd(), imageName, O_RDWR | O_CLOEXEC);
        if (vr->imageFd < 0) throw systemFailure("cannot open the volume image", errno);
        vr->loop = LoopDevice::attach(vr->imageFd, devDir_);
        int index = 1;
        for (const auto& other : disk.volumes) {
            if (&other == &stored) continue;
            auto pos = other.identifier.rfind('s');
            if (pos != std::string::npos) index = std::max(index, std::atoi(other.identifier.c_str() + pos + 1) + 1);
        }
        stored.identifier = disk.container->identifier + "s" + std::to_string(index);
        const std::string node = devDir_ + "/" + stored.identifier;
        makeDeviceNode(node, vr->loop.device());
        stored.loopDevice = vr->loop.path();
        const std::string backing = backingOf(disk);
        runChecked(formatCommand(backing, shortLabel(name, labelLimit(backing)), stored.uuid,
                                 disk.container->capacity, stored.encrypted, node));
        vr->fs = openVolumeFileSystem(disk, rt, *vr, node, name);
        stored.capacity = vr->fs.capacity();
        // The root of an ext4 file system cannot be encrypted, so what the
        // user sees of a volume is its folder "data"; btrfs volumes keep that layout.
        if (::mkdirat(vr->fs.fd(), "data", 0755) != 0) throw systemFailure("cannot prepare the volume", errno);
        int data = ::openat(vr->fs.fd(), "data", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (data < 0) throw systemFailure("cannot prepare the volume", errno);
        try {
            if (stored.encrypted) {
                int root = ::openat(vr->fs.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                std::string key = VolumeEncryption::deriveKey(*passphrase, stored.uuid);
                try {
                    stored.keyIdentifier = VolumeEncryption::addKey(root, key);
                } catch (...) {
                    ::close(root);
                    throw;
                }
                ::close(root);
                VolumeEncryption::encryptFolder(data, stored.keyIdentifier);
            }
            if (::fchown(data, user_.uid, user_.gid) != 0) throw systemFailure("cannot hand the volume to the user", errno);
        } catch (...) {
            ::close(data);
            throw;
        }
        ::close(data);
        // A volume the disk utility reported created survives a pulled cable,
        // as a committed APFS change does: its new file system goes to the
        // image, and the image to the disk, before the answer.
        for (int mount : {vr->fs.fd(), rt.container.fd()}) {
            int root = ::openat(mount, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (root < 0 || ::syncfs(root) != 0) {
                int err = errno;
                if (root >= 0) ::close(root);
                throw systemFailure("cannot commit the new volume", err);
            }
            ::close(root);
        }
        rt.volumes[stored.uuid] = std::move(vr);
    } catch (...) {
        rt.volumes.erase(stored.uuid);
        removeNode(stored.identifier);
        removeBeneath(rt.container.fd(), imageName);
        disk.volumes.pop_back();
        throw;
    }
    return disk.volumes.back();
}

VolumeRecord DiskManager::addVolumeNow(const std::string& container, const std::string& name,
                                       const std::optional<std::string>& passphrase, bool mount) {
    checkName(name, "volume");
    DiskRecord* disk = registry_.findContainer(container);
    if (!disk || !disk->attached)
        throw HostError(HostErrorCode::notFound, "no attached APFS container " + container + " in this sandbox");
    if (disk->internal) throw HostError(HostErrorCode::notPermitted, "the internal container cannot be changed");
    if (passphrase && !acceptablePassphrase(*passphrase))
        throw HostError(HostErrorCode::invalidRequest, "the passphrase is empty, too long or has line breaks");
    VolumeRecord& volume = createApfsVolume(*disk, name, passphrase);
    const std::string uuid = volume.uuid;
    if (disk->bundle) writeImageManifest(*disk, *runtime_.at(disk->uuid));
    save();
    if (mount) {
        auto [d, v] = registry_.findVolume(uuid);
        mountVolume(*d, *v, std::nullopt, {}, 0);
        save();
    }
    return *registry_.findVolume(uuid).second;
}

void DiskManager::deleteVolumeNow(const std::string& key) {
    auto [disk, volume] = requireVolume(key);
    if (disk->format != "apfs") throw HostError(HostErrorCode::notSupported, "only APFS volumes can be deleted");
    if (volume->mountPoint) unmountVolume(*disk, *volume, false);
    DiskRuntime& rt = *runtime_.at(disk->uuid);
    rt.volumes.erase(volume->uuid);
    removeNode(volume->identifier);
    removeBeneath(rt.container.fd(), "volumes/" + volume->uuid + ".img");
    const std::string uuid = volume->uuid;
    disk->volumes.erase(std::remove_if(disk->volumes.begin(), disk->volumes.end(),
                                       [&](const VolumeRecord& v) { return v.uuid == uuid; }),
                        disk->volumes.end());
    if (disk->bundle) writeImageManifest(*disk, rt);
    save();
}

void DiskManager::mountVolume(DiskRecord& disk, VolumeRecord& volume, const std::optional<std::string>& mountPoint,
                              std::vector<std::string> options, uid_t caller) {
    if (volume.locked) throw HostError(HostErrorCode::locked, "volume " + volume.name + " is locked");
    if (volume.mountPoint)
        throw HostError(HostErrorCode::alreadyExists, "volume " + volume.name + " is already mounted at " + *volume.mountPoint);
    std::vector<std::string> words = normalizedOptions(options);
    std::optional<bool> ignoreOwnership = ownershipChoice(options);
    VolumeRuntime& vr = *runtime_.at(disk.uuid)->volumes.at(volume.uuid);

    // The mount point is resolved once, then opened without following any
    // link, and checked on what was opened; the volume goes onto that very
    // folder by descriptor, so nothing swapped in meanwhile can redirect it.
    const std::string path = mountPoint ? realPathOf(*mountPoint) : defaultMountPoint(volume.name);
    MountTarget target = [&] {
        // A /Volumes folder is made as root of the world, whose it is.
        world_namespace::ActingAsWorldRoot asWorldRoot;
        return openMountTarget(path, !mountPoint);
    }();
    int staged = -1;
    try {
        struct stat st{};
        if (::fstat(target.fd, &st) != 0) throw systemFailure("cannot examine " + path, errno);
        // The user may mount on /Volumes and on folders of their own, nowhere else.
        if (caller != 0 && !underVolumes(path) && st.st_uid != world_namespace::hostId(caller))
            throw HostError(HostErrorCode::notPermitted,
                            "mount point " + path + " is neither under /Volumes nor owned by the user");
        auto there = mountAt(target.fd, "", AT_EMPTY_PATH);
        if (!there || there->root) throw HostError(HostErrorCode::busy, "something is already mounted at " + path);
        // Volumes go onto the world's own folders (its root file system and
        // its volumes), never over what the sandbox is made of (/dev, /proc,
        // /sys, /usr, /etc, its own state): not even for root of the world.
        if (!worldsOwnMount(there->id))
            throw HostError(HostErrorCode::notPermitted, "mount point " + path + " is not a folder of the world's own");
        const unsigned attributes = mountAttributesFor(words);
        if (volume.fsType == "apfs") {
            staged = takeFolder(vr.fs, "data", attributes);
            vr.mount = PlacedMount::place(staged, std::move(target));
            volume.capacity = vr.fs.capacity();
        } else {
            staged = mountFuseStaged(volume, words);
            struct stat root{};
            if (::fstat(staged, &root) == 0) vr.fuseConnection = root.st_dev;
            mount_attr attr{};
            attr.attr_set = attributes & ~MOUNT_ATTR_RDONLY;  // the driver was told
            if (::mount_setattr(staged, "", AT_EMPTY_PATH, &attr, sizeof(attr)) != 0)
                throw systemFailure("cannot set the mount options", errno);
            vr.mount = PlacedMount::place(staged, std::move(target));
            struct statfs fs{};
            if (::fstatfs(staged, &fs) == 0) volume.capacity = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
        }
    } catch (...) {
        if (staged >= 0 && !vr.mount.placed()) ::umount2(("/proc/self/fd/" + std::to_string(staged)).c_str(), MNT_DETACH);
        if (staged >= 0) ::close(staged);
        if (volume.fsType != "apfs") ::rmdir(stagingPoint(volume).c_str());
        target.discard();
        throw;
    }
    ::close(staged);
    // The staged mount left its folder with the move.
    if (volume.fsType != "apfs") ::rmdir(stagingPoint(volume).c_str());
    volume.mountPoint = path;
    volume.mountOptions = words;
    if (volume.fsType != "apfs") volume.ignoreOwnership = true;
    else if (ignoreOwnership) volume.ignoreOwnership = *ignoreOwnership;
}

int DiskManager::mountFuseStaged(const VolumeRecord& volume, const std::vector<std::string>& words) {
    // The FUSE driver mounts by path: it is given a folder only root can
    // reach, and the mount is moved from there onto the mount point by
    // descriptor, like every other.
    requireRootStagingFolder();
    const std::string point = stagingPoint(volume);
    ::umount2(point.c_str(), MNT_DETACH);  // left over from a failed try
    ::rmdir(point.c_str());
    if (::mkdir(point.c_str(), 0700) != 0) throw systemFailure("cannot create " + point, errno);
    // The driver's files belong to the user as the world sees the user.
    std::string fuseOptions = "uid=" + std::to_string(world_namespace::hostId(user_.uid)) +
                              ",gid=" + std::to_string(world_namespace::hostId(user_.gid)) + ",umask=0000";
    if (std::find(words.begin(), words.end(), "rdonly") != words.end()) fuseOptions += ",ro";
    try {
        runChecked({exfatDriver, "-o", fuseOptions, devDir_ + "/" + volume.identifier, point});
    } catch (...) {
        ::rmdir(point.c_str());
        throw;
    }
    int staged = static_cast<int>(::open_tree(AT_FDCWD, point.c_str(), OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW));
    auto mounted = staged >= 0 ? mountAt(staged, "", AT_EMPTY_PATH) : std::nullopt;
    if (!mounted || !mounted->root) {
        int err = errno;
        if (staged >= 0) ::close(staged);
        ::umount2(point.c_str(), MNT_DETACH);
        ::rmdir(point.c_str());
        throw systemFailure("the FUSE driver did not mount the volume", err ? err : EIO);
    }
    return staged;
}

bool DiskManager::worldsOwnMount(unsigned long long id) const {
    if (worldRootMount_ == 0 || id == worldRootMount_) return true;
    auto placedHere = [&](const DiskRuntime& rt) {
        for (const auto& [uuid, vr] : rt.volumes)
            if (vr->mount.placed() && vr->mount.id() == id) return true;
        return false;
    };
    if (home_ && placedHere(*home_)) return true;
    for (const auto& [uuid, rt] : runtime_)
        if (placedHere(*rt)) return true;
    return false;
}

DiskManager::VolumeRef DiskManager::mountedVolume(const std::string& key) {
    auto [disk, volume] = registry_.findVolume(key);
    if (!volume && key.find('/') != std::string::npos) {
        // A path names the volume mounted right there (links followed: the
        // mount found is what counts, and it is only ever a recorded one).
        if (auto there = mountAt(AT_FDCWD, key, 0); there && there->root) {
            for (auto& [uuid, rt] : runtime_)
                for (auto& [volumeUUID, vr] : rt->volumes)
                    if (vr->mount.placed() && vr->mount.id() == there->id)
                        std::tie(disk, volume) = registry_.findVolume(volumeUUID);
        }
    }
    return {disk, volume};
}

void DiskManager::unmountNow(const std::string& key, bool force) {
    if (auto share = shares_.find(key); share != shares_.end()) {
        if (int err = share->second.unmount(force); err != 0) {
            if (err == EBUSY) throw HostError(HostErrorCode::busy, "the share at " + key + " is in use by a process");
            throw systemFailure("cannot unmount " + key, err);
        }
        shares_.erase(share);
        return;
    }
    auto [disk, volume] = mountedVolume(key);
    if (!volume) throw HostError(HostErrorCode::notFound, "no sandbox volume " + key);
    if (disk->internal) throw HostError(HostErrorCode::notPermitted, "the internal disk cannot be unmounted");
    if (!volume->mountPoint) throw HostError(HostErrorCode::notFound, "volume " + volume->name + " is not mounted");
    unmountVolume(*disk, *volume, force);
    save();
}

void DiskManager::unmountVolume(DiskRecord& disk, VolumeRecord& volume, bool force) {
    VolumeRuntime& vr = *runtime_.at(disk.uuid)->volumes.at(volume.uuid);
    // A volume an attached image lies on is in use by that image, as on a
    // Mac; a forced unmount takes the image away first, as a pulled cable.
    if (vr.fs.valid()) {
        struct stat st{};
        if (::fstat(vr.fs.fd(), &st) == 0) {
            bool holdsImage = false;
            for (const auto& [uuid, rt] : runtime_)
                if (rt->backingDevice != 0 && rt->backingDevice == st.st_dev) holdsImage = true;
            if (holdsImage && !force)
                throw HostError(HostErrorCode::busy, "Volume " + volume.name + " on " + volume.identifier +
                                                         " failed to unmount: a disk image on it is attached");
            if (holdsImage) releaseImagesOn({st.st_dev}, ImageRelease::pulled);
        }
    }
    // A forced unmount takes the volume away even with files open on it, as
    // "diskutil unmount force" does; those files keep working until closed.
    if (int err = vr.mount.unmount(force); err != 0) {
        if (err == EBUSY)
            throw HostError(HostErrorCode::busy, "Volume " + volume.name + " on " + volume.identifier +
                                                     " failed to unmount: it is in use by a process");
        throw systemFailure("cannot unmount " + *volume.mountPoint, err);
    }
    volume.mountPoint.reset();
    volume.mountOptions.clear();
}

VolumeRecord DiskManager::updateMountNow(const std::string& mountPoint, const std::vector<std::string>& options,
                                         uid_t caller) {
    auto [disk, volume] = mountedVolume(mountPoint);
    if (!volume || !volume->mountPoint || disk->internal)
        throw HostError(HostErrorCode::notFound, "no sandbox volume is mounted at " + mountPoint);
    // The kernel of a Mac adds nosuid and nodev to an update by anyone but
    // root; root gets the flags it asks for. The sandbox's own mount keeps
    // them for everyone all the same: what the world is told is the Mac's
    // answer, what the machine enforces does not change.
    std::vector<std::string> words = normalizedOptions(options, caller != 0);
    runtime_.at(disk->uuid)->volumes.at(volume->uuid)->mount.setAttributes(mountAttributesFor(normalizedOptions(options)));
    volume->mountOptions = words;
    // As the kernel of a Mac does: an update sets the flags anew, so the
    // ignore-ownership flag stays only when it is asked for again.
    if (volume->fsType == "apfs") volume->ignoreOwnership = ownershipChoice(options).value_or(false);
    save();
    return *volume;
}

VolumeRecord DiskManager::unlockNow(const std::string& key, const std::string& passphrase, bool verifyOnly) {
    auto [disk, volume] = requireVolume(key);
    if (!volume->encrypted) throw HostError(HostErrorCode::notSupported, "volume " + volume->name + " is not encrypted");
    if (!acceptablePassphrase(passphrase))
        throw HostError(HostErrorCode::invalidRequest, "the passphrase is empty, too long or has line breaks");
    VolumeRuntime& vr = *runtime_.at(disk->uuid)->volumes.at(volume->uuid);
    int root = ::openat(vr.fs.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) throw systemFailure("cannot reach the volume", errno);
    const bool wasPresent = VolumeEncryption::keyPresent(root, volume->keyIdentifier);
    std::string identifier;
    try {
        identifier = VolumeEncryption::addKey(root, VolumeEncryption::deriveKey(passphrase, volume->uuid));
        // A wrong passphrase still adds a (useless) key, and a mere check must
        // leave a locked volume locked: take back what this request added.
        if (identifier != volume->keyIdentifier || (verifyOnly && !wasPresent))
            VolumeEncryption::removeKey(root, identifier);
    } catch (...) {
        ::close(root);
        throw;
    }
    ::close(root);
    if (identifier != volume->keyIdentifier)
        throw HostError(HostErrorCode::wrongPassphrase, "the passphrase does not unlock volume " + volume->name);
    if (!verifyOnly) {
        volume->locked = false;
        save();
    }
    return *volume;
}

VolumeRecord DiskManager::lockNow(const std::string& key) {
    auto [disk, volume] = requireVolume(key);
    if (!volume->encrypted) throw HostError(HostErrorCode::notSupported, "volume " + volume->name + " is not encrypted");
    if (volume->locked) return *volume;
    // Locking needs the volume unmounted, as on a Mac; a busy volume stays as it is.
    if (volume->mountPoint) unmountVolume(*disk, *volume, false);
    VolumeRuntime& vr = *runtime_.at(disk->uuid)->volumes.at(volume->uuid);
    int root = ::openat(vr.fs.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) throw systemFailure("cannot reach the volume", errno);
    try {
        VolumeEncryption::removeKey(root, volume->keyIdentifier);
    } catch (...) {
        ::close(root);
        throw;
    }
    ::close(root);
    volume->locked = true;
    save();
    return *volume;
}

void DiskManager::ejectNow(const std::string& key) {
    DiskRecord* found = &requireDisk(key);
    if (!found->attached) throw HostError(HostErrorCode::notFound, "disk " + found->name + " is not attached");
    if (found->bundle) {
        releaseImage(*found, ImageRelease::orderly);
        save();
        return;
    }
    // The images on the drive go first, each as its own eject would.
    if (auto rt = runtime_.find(found->uuid); rt != runtime_.end()) {
        const std::string uuid = found->uuid;
        releaseImagesOn(volumeDevicesOf(*rt->second), ImageRelease::orderly);
        found = registry_.findDisk(uuid);
    }
    DiskRecord& disk = *found;
    for (auto& volume : disk.volumes) {
        if (!volume.mountPoint) continue;
        try {
            unmountVolume(disk, volume, false);
        } catch (const HostError& e) {
            save();
            throw HostError(e.hostCode(), "Unmount of " + *disk.identifier + " failed: " + e.message());
        }
    }
    releaseDisk(disk, false);
    save();
}

void DiskManager::powerCutNow(const std::string& key) {
    DiskRecord* disk = registry_.findDisk(key);
    if (!disk) throw HostError(HostErrorCode::notFound, "no disk " + key + " in this sandbox");
    if (disk->internal) {
        if (!home_)
            throw HostError(HostErrorCode::notSupported,
                            "the internal disk of this world is not a disk image (start it with --home-image)");
        releaseImagesOn(volumeDevicesOf(*home_), ImageRelease::powerCut);
        releaseHome(true);
        attachHome();
        save();
        return;
    }
    if (!disk->attached) throw HostError(HostErrorCode::notFound, "disk " + disk->name + " is not attached");
    if (disk->bundle) throw HostError(HostErrorCode::notSupported, "a disk image loses power with the drive it lies on");
    if (auto it = runtime_.find(disk->uuid); it != runtime_.end()) {
        // The images on the drive stop first, without flushing: what they
        // held in memory is lost as the drive's own.
        const std::string uuid = disk->uuid;
        releaseImagesOn(volumeDevicesOf(*it->second), ImageRelease::powerCut);
        disk = registry_.findDisk(uuid);
        it = runtime_.find(uuid);
    }
    if (auto it = runtime_.find(disk->uuid); it != runtime_.end()) {
        DiskRuntime& rt = *it->second;
        const bool apfs = disk->format == "apfs";
        const bool btrfs = apfs && backingOf(*disk) == "btrfs";
        // The volumes stop first, then the container holding their images:
        // what a volume handed to its device without a flush is still in the
        // container's memory, and is lost with it, as a drive's cache is.
        for (auto& volume : disk->volumes) {
            auto found = rt.volumes.find(volume.uuid);
            if (!apfs) {
                // The driver's own state goes with it; what it already wrote
                // to the device stays (a drive without a write cache).
                if (volume.mountPoint) killFuseDriver(devDir_ + "/" + volume.identifier);
                if (found != rt.volumes.end()) abortFuseConnection(found->second->fuseConnection);
            } else if (found != rt.volumes.end()) {
                // btrfs cannot be stopped: its device goes instead, so nothing
                // it still holds can reach the image.
                if (btrfs) found->second->loop.cutOff();
                else if (found->second->fs.valid()) found->second->fs.cutPower();
            }
        }
        if (btrfs) rt.loop.cutOff();
        else if (apfs) rt.container.cutPower();
    }
    releaseDisk(*disk, true);
    save();
    // The machine starts again and finds the disk where it was.
    if (lingers(disk->uuid))
        throw HostError(HostErrorCode::busy, "disk " + disk->name +
                                                 " lost power while files on it were open; attach it again once they are closed");
    try {
        attachDisk(*disk, false, std::nullopt);
    } catch (...) {
        releaseDisk(*disk, false);
        save();
        throw;
    }
    save();
}

namespace {
const char* const homeImageName = "home.img";
const char* const homeVolumeImage = "volumes/home.img";
const char* const homeVolumeIdentifier = "disk1s2";
const char* const homeVolumeName = "Macintosh HD - Data";
}  // namespace

// The home image's volume is the internal disk's data volume: it has a UUID
// of its own that stays the same across power cuts, as a Mac's data volume
// does, while the kernel's device number of the remounted image may not.
VolumeRecord& DiskManager::homeVolumeRecord() {
    DiskRecord& internal = *registry_.findDisk("Macintosh HD");
    for (auto& volume : internal.volumes)
        if (volume.identifier == homeVolumeIdentifier) return volume;
    VolumeRecord data;
    data.identifier = homeVolumeIdentifier;
    data.name = homeVolumeName;
    data.uuid = uuid_text::random();
    data.fsType = "apfs";
    internal.volumes.push_back(data);
    return internal.volumes.back();
}

// The home image has the layout of an external APFS disk: a container file
// system holding the volume's image. A power cut stops both, so what the
// volume wrote without flushing is lost as from a drive's cache.
void DiskManager::attachHome() {
    const std::string image = world_paths::inStateFolder(std::string(world_paths::diskImages) + "/" + homeImageName);
    ::mkdir(world_paths::inStateFolder(world_paths::diskImages).c_str(), 0700);
    auto rt = std::make_unique<DiskRuntime>();
    bool fresh = false;
    rt->imageFd = ::open(image.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (rt->imageFd < 0 && errno == ENOENT) {
        fresh = true;
        rt->imageFd = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (rt->imageFd >= 0 && ::ftruncate(rt->imageFd, static_cast<off_t>(homeImageSize_)) != 0) {
            int err = errno;
            ::unlink(image.c_str());
            throw systemFailure("cannot size the home image", err);
        }
    }
    if (rt->imageFd < 0) throw systemFailure("cannot open the home image " + image, errno);
    try {
        rt->loop = LoopDevice::attach(rt->imageFd, devDir_);
        const std::string containerNode = devDir_ + "/loop" + std::to_string(rt->loop.index());
        if (fresh) runChecked(formatCommand("ext4", "Macintosh HD", uuid_text::random(), homeImageSize_, false, containerNode));
        rt->container = FileSystemMount::open("ext4", containerNode);
        auto vr = std::make_unique<VolumeRuntime>();
        if (fresh) {
            ::mkdirat(rt->container.fd(), "volumes", 0700);
            vr->imageFd = ::openat(rt->container.fd(), homeVolumeImage, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (vr->imageFd >= 0 && ::ftruncate(vr->imageFd, static_cast<off_t>(rt->container.capacity())) != 0)
                throw systemFailure("cannot size the home volume", errno);
        } else {
            vr->imageFd = ::openat(rt->container.fd(), homeVolumeImage, O_RDWR | O_CLOEXEC);
        }
        if (vr->imageFd < 0) throw systemFailure("cannot open the home volume", errno);
        vr->loop = LoopDevice::attach(vr->imageFd, devDir_);
        const std::string volumeNode = devDir_ + "/loop" + std::to_string(vr->loop.index());
        if (fresh)
            runChecked(formatCommand("ext4", shortLabel(homeVolumeName, labelLimit("ext4")), homeVolumeRecord().uuid,
                                     rt->container.capacity(), false, volumeNode));
        vr->fs = FileSystemMount::open("ext4", volumeNode);
        if (fresh) {
            WorldLayout(std::string(), user_).prepareHome("/proc/self/fd/" + std::to_string(vr->fs.fd()) + "/data");
            for (int mount : {vr->fs.fd(), rt->container.fd()}) {
                int root = ::openat(mount, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (root < 0 || ::syncfs(root) != 0) {
                    int err = errno;
                    if (root >= 0) ::close(root);
                    throw systemFailure("cannot commit the home image", err);
                }
                ::close(root);
            }
        }
        const int tree = takeFolder(vr->fs, "data", MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
        try {
            vr->mount = PlacedMount::place(tree, openMountTarget(user_.home(), false));
        } catch (...) {
            ::close(tree);
            throw;
        }
        ::close(tree);
        VolumeRecord& record = homeVolumeRecord();
        record.mountPoint = user_.home();
        record.mountOptions = {"nosuid", "nodev"};
        record.capacity = rt->container.capacity();
        rt->volumes["home"] = std::move(vr);
    } catch (...) {
        if (fresh) ::unlink(image.c_str());
        throw;
    }
    home_ = std::move(rt);
}

void DiskManager::releaseHome(bool cutPower) {
    VolumeRuntime& volume = *home_->volumes.at("home");
    if (cutPower) {
        volume.fs.cutPower();
        home_->container.cutPower();
    } else {
        for (int mount : {volume.fs.fd(), home_->container.fd()}) {
            int root = ::openat(mount, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (root >= 0) ::syncfs(root);
            if (root >= 0) ::close(root);
        }
    }
    volume.mount.unmount(true);
    home_.reset();
    VolumeRecord& record = homeVolumeRecord();
    record.mountPoint.reset();
    record.mountOptions.clear();
}

void DiskManager::releaseDisk(DiskRecord& disk, bool pulled, bool worldEnding) {
    auto it = runtime_.find(disk.uuid);
    bool anyPulled = false;
    for (auto& volume : disk.volumes) {
        VolumeRuntime* vr = nullptr;
        if (it != runtime_.end()) {
            auto found = it->second->volumes.find(volume.uuid);
            if (found != it->second->volumes.end()) vr = found->second.get();
        }
        if (volume.mountPoint) {
            // A world that ends takes its volumes down in order when nothing
            // holds them; whatever is still busy goes as with a pulled cable.
            const bool orderly = !pulled || (worldEnding && vr && vr->mount.unmount(false) == 0);
            if (!orderly) {
                if (volume.fsType == "apfs" && vr && backingOf(disk) == "btrfs") cutOffBtrfs(*vr);
                else if (volume.fsType == "apfs" && vr) vr->fs.shutDown();
                else {
                    killFuseDriver(devDir_ + "/" + volume.identifier);
                    if (vr) abortFuseConnection(vr->fuseConnection);
                }
                anyPulled = true;
            }
            if (vr) vr->mount.unmount(true);
        }
        if (volume.fsType == "apfs") removeNode(volume.identifier);
        volume.mountPoint.reset();
        volume.mountOptions.clear();
        volume.loopDevice.reset();
        volume.locked = volume.encrypted;
    }
    // A pulled volume's file system lives on while files stay open on it,
    // and so does the container holding its image. Stopped too, the old
    // container can never write over a newer attach of the same disk.
    if (anyPulled && it != runtime_.end()) it->second->container.shutDown();
    if (disk.identifier) {
        removeNode(*disk.identifier);
        removeNode(*disk.identifier + "s1");
    }
    if (disk.container) removeNode(disk.container->identifier);
    if (it != runtime_.end() && anyPulled && backingOf(disk) == "btrfs" && disk.format == "apfs")
        rememberLingering(disk, *it->second);
    if (it != runtime_.end()) runtime_.erase(it);
    disk.attached = false;
    disk.identifier.reset();
    disk.loopDevice.reset();
}

// ---- disk images -------------------------------------------------------------

namespace {

// The band handed over must be a regular file the caller opened for writing:
// the image is then nothing the caller could not write anyway.
void checkBand(int band) {
    if (band < 0) throw HostError(HostErrorCode::invalidRequest, "an image needs its band, handed over open");
    const int flags = ::fcntl(band, F_GETFL);
    struct stat st{};
    if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) != O_RDWR || ::fstat(band, &st) != 0 || !S_ISREG(st.st_mode))
        throw HostError(HostErrorCode::invalidRequest, "an image's band must be a regular file opened for reading and writing");
    if (static_cast<unsigned long long>(st.st_size) < minimumDiskSize)
        throw HostError(HostErrorCode::invalidRequest, "a disk image needs at least 32 MiB");
}

std::string imageName(const std::string& bundle) {
    std::string name = bundle.substr(bundle.rfind('/') + 1);
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    return name.empty() ? "Image" : name;
}

}  // namespace

void DiskManager::formatImage(int band, const std::string& bundle, const std::string& volumeName) {
    queue_.run([&] {
        checkBand(band);
        checkName(volumeName, "volume");
        struct stat st{};
        ::fstat(band, &st);
        checkDiskSpaceFor(volumeName, static_cast<std::uint64_t>(st.st_size));
        DiskRecord disk;
        disk.name = volumeName;
        disk.uuid = uuid_text::random();
        disk.size = static_cast<std::uint64_t>(st.st_size);
        disk.format = "apfs";
        disk.backing = "ext4";
        disk.protocol = "Disk Image";
        disk.bundle = bundle;
        disk.image = bundle + "/bands/0";
        registry_.disks.push_back(disk);
        const std::string uuid = disk.uuid;
        try {
            attachDisk(registry_.disks.back(), true, std::nullopt, band);
            // What the answer promises is on the band before the answer.
            DiskRuntime& rt = *runtime_.at(uuid);
            for (const auto& [volumeUUID, vr] : rt.volumes) ::syncfs(vr->fs.fd());
            ::syncfs(rt.container.fd());
            ::fsync(rt.imageFd);
        } catch (...) {
            if (DiskRecord* made = registry_.findDisk(uuid)) releaseDisk(*made, false);
            save();
            throw;
        }
        releaseDisk(*registry_.findDisk(uuid), false);
        save();
    });
}

DiskRecord DiskManager::attachImage(int band, const std::string& bundle) {
    return queue_.run([&] {
        checkBand(band);
        struct stat wanted{};
        ::fstat(band, &wanted);
        // The same band attached already: that attachment is the answer.
        for (auto& [uuid, rt] : runtime_) {
            struct stat held{};
            if (rt->backingDevice != 0 && ::fstat(rt->imageFd, &held) == 0 && held.st_dev == wanted.st_dev &&
                held.st_ino == wanted.st_ino)
                if (DiskRecord* existing = registry_.findDisk(uuid)) return *existing;
        }
        DiskRecord disk;
        disk.name = imageName(bundle);
        checkDiskSpaceFor(disk.name, static_cast<std::uint64_t>(wanted.st_size));
        disk.uuid = uuid_text::random();
        disk.size = static_cast<std::uint64_t>(wanted.st_size);
        disk.format = "apfs";
        disk.backing = "ext4";
        disk.protocol = "Disk Image";
        disk.bundle = bundle;
        disk.image = bundle + "/bands/0";
        registry_.disks.push_back(disk);
        const std::string uuid = disk.uuid;
        try {
            attachDisk(registry_.disks.back(), false, std::nullopt, band);
        } catch (...) {
            if (DiskRecord* made = registry_.findDisk(uuid)) releaseDisk(*made, false);
            save();
            throw;
        }
        save();
        return *registry_.findDisk(uuid);
    });
}

void DiskManager::detachImage(const std::string& key, bool force) {
    queue_.run([&] {
        DiskRecord* image = registry_.findDisk(key);
        if (!image) {
            // A volume or container of the image names it too.
            auto [disk, volume] = registry_.findVolume(key);
            image = volume ? disk : registry_.findContainer(key);
        }
        if (!image || !image->bundle || !image->attached)
            throw HostError(HostErrorCode::notFound, "no attached disk image " + key);
        releaseImage(*image, force ? ImageRelease::pulled : ImageRelease::orderly);
        save();
    });
}

void DiskManager::readImageManifest(DiskRecord& disk, DiskRuntime& rt) {
    const int fd = openBeneath(rt.container.fd(), imageManifestName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw HostError(HostErrorCode::invalidRequest, "image not recognized: it has no volume list");
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > imageManifestLimit) break;
    }
    ::close(fd);
    auto refuse = [](const std::string& why) { throw HostError(HostErrorCode::invalidRequest, "image not recognized: " + why); };
    if (text.size() > imageManifestLimit) refuse("its volume list is too large");
    nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
    if (!manifest.is_object() || !manifest.contains("container") || !manifest["container"].is_string() ||
        !uuid_text::isValid(manifest["container"].get<std::string>()) || !manifest.contains("volumes") ||
        !manifest["volumes"].is_array() || manifest["volumes"].empty() || manifest["volumes"].size() > imageVolumeLimit)
        refuse("its volume list is damaged");
    disk.container->uuid = uuid_text::canonical(manifest["container"].get<std::string>());
    disk.volumes.clear();
    for (const auto& v : manifest["volumes"]) {
        if (!v.is_object() || !v.contains("uuid") || !v["uuid"].is_string() || !v.contains("name") || !v["name"].is_string())
            refuse("a volume of it is damaged");
        VolumeRecord volume;
        volume.uuid = uuid_text::canonical(v["uuid"].get<std::string>());
        volume.name = v["name"].get<std::string>();
        if (!uuid_text::isValid(volume.uuid)) refuse("a volume of it has no UUID");
        try {
            checkName(volume.name, "volume");
        } catch (const HostError&) {
            refuse("a volume of it has an unusable name");
        }
        for (const auto& other : disk.volumes)
            if (other.uuid == volume.uuid) refuse("a volume of it is listed twice");
        volume.fsType = "apfs";
        volume.ignoreOwnership = true;
        volume.image = disk.image + "#volumes/" + volume.uuid + ".img";
        disk.volumes.push_back(volume);
    }
}

void DiskManager::writeImageManifest(const DiskRecord& disk, DiskRuntime& rt) {
    nlohmann::json volumes = nlohmann::json::array();
    for (const auto& v : disk.volumes) volumes.push_back({{"uuid", v.uuid}, {"name", v.name}});
    const std::string text = nlohmann::json{{"container", disk.container->uuid}, {"volumes", volumes}}.dump();
    const std::string temporary = std::string(imageManifestName) + ".new";
    ::unlinkat(rt.container.fd(), temporary.c_str(), 0);
    const int fd = openBeneath(rt.container.fd(), temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
    if (fd < 0) throw systemFailure("cannot write the image's volume list", errno);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::renameat(rt.container.fd(), temporary.c_str(), rt.container.fd(), imageManifestName) != 0)
        throw systemFailure("cannot write the image's volume list", errno);
    ::syncfs(rt.container.fd());
}

std::vector<dev_t> DiskManager::volumeDevicesOf(const DiskRuntime& rt) const {
    std::vector<dev_t> out;
    for (const auto& [uuid, vr] : rt.volumes) {
        struct stat st{};
        if (vr->fs.valid() && ::fstat(vr->fs.fd(), &st) == 0) out.push_back(st.st_dev);
    }
    return out;
}

void DiskManager::releaseImagesOn(const std::vector<dev_t>& devices, ImageRelease how) {
    std::vector<std::string> images;
    for (const auto& [uuid, rt] : runtime_)
        if (rt->backingDevice != 0 && std::find(devices.begin(), devices.end(), rt->backingDevice) != devices.end())
            images.push_back(uuid);
    for (const auto& uuid : images)
        if (DiskRecord* image = registry_.findDisk(uuid); image && image->attached) releaseImage(*image, how);
}

void DiskManager::releaseImage(DiskRecord& image, ImageRelease how) {
    const std::string uuid = image.uuid;
    auto it = runtime_.find(uuid);
    // Images on this image's own volumes go before it.
    if (it != runtime_.end()) releaseImagesOn(volumeDevicesOf(*it->second), how);
    DiskRecord* disk = registry_.findDisk(uuid);
    if (!disk || !disk->attached) return;
    it = runtime_.find(uuid);
    if (how == ImageRelease::orderly) {
        for (auto& volume : disk->volumes) {
            if (!volume.mountPoint) continue;
            try {
                unmountVolume(*disk, volume, false);
            } catch (const HostError& e) {
                save();
                throw HostError(e.hostCode(), "couldn't unmount \"" + disk->identifier.value_or(uuid) + "\": " + e.message());
            }
        }
        // Everything the image's file systems hold reaches its band.
        if (it != runtime_.end()) {
            for (const auto& [volumeUUID, vr] : it->second->volumes)
                if (vr->fs.valid()) ::syncfs(vr->fs.fd());
            if (it->second->container.valid()) ::syncfs(it->second->container.fd());
        }
    } else if (how == ImageRelease::powerCut && it != runtime_.end()) {
        for (const auto& [volumeUUID, vr] : it->second->volumes)
            if (vr->fs.valid()) vr->fs.cutPower();
        if (it->second->container.valid()) it->second->container.cutPower();
    }
    releaseDisk(*disk, how != ImageRelease::orderly);
}

// ---- network shares ------------------------------------------------------------

namespace {

const char* const cifsClient = "/sbin/mount.cifs";

// Texts that go into the client's option list or its source: no separator
// of either, no blank, nothing that is not printable ASCII.
void checkShareText(const std::string& text, const char* what, size_t limit, const std::string& alsoRefused) {
    if (text.empty() || text.size() > limit)
        throw HostError(HostErrorCode::invalidRequest, std::string("the share's ") + what + " is empty or too long");
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f || c == ',' || c == '/' || c == '\\' || alsoRefused.find(static_cast<char>(c)) != std::string::npos)
            throw HostError(HostErrorCode::invalidRequest, std::string("the share's ") + what + " holds a character it may not");
}

}  // namespace

std::string DiskManager::mountShare(const ShareRequest& request) {
    return queue_.run([&] {
        checkShareText(request.server, "server", 253, "=@%");
        checkShareText(request.share, "name", 80, "=");
        if (request.user) checkShareText(*request.user, "user name", 64, "=%:");
        if (request.port) {
            const bool digits = !request.port->empty() && request.port->size() <= 5 &&
                                std::all_of(request.port->begin(), request.port->end(), ::isdigit);
            if (!digits || std::stoi(*request.port) < 1 || std::stoi(*request.port) > 65535)
                throw HostError(HostErrorCode::invalidRequest, "the share's port is no port");
        }
        if (request.password && request.password->size() > 1024)
            throw HostError(HostErrorCode::invalidRequest, "the share's password is too long");
        if (request.password && request.password->find_first_of(std::string("\0\n\r", 3)) != std::string::npos)
            throw HostError(HostErrorCode::invalidRequest, "the share's password holds a line break or NUL");
        // The client resolves the mount point itself, so it mounts on a
        // folder only the machine's root can reach, and the mount is moved
        // from there onto the checked mount point by descriptor.
        requireRootStagingFolder();
        const std::string staging = stagingFolder;
        const std::string point = staging + "/share-" + uuid_text::random();
        if (::mkdir(point.c_str(), 0700) != 0) throw systemFailure("cannot create " + point, errno);
        std::string options = "uid=" + std::to_string(world_namespace::hostId(user_.uid)) +
                              ",gid=" + std::to_string(world_namespace::hostId(user_.gid)) +
                              ",file_mode=0700,dir_mode=0700,nosuid,nodev";
        if (request.port) options += ",port=" + *request.port;
        SubprocessOptions run;
        run.environment = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
        if (request.user) {
            options += ",username=" + *request.user;
            // The password on standard input: no argument, environment or
            // file of the machine ever holds it.
            run.standardInput = request.password.value_or("");
            run.environment->push_back("PASSWD_FD=0");
        } else {
            options += ",guest";
        }
        const SubprocessResult mounted =
            runSubprocess({cifsClient, "//" + request.server + "/" + request.share, point, "-o", options}, run);
        if (mounted.status != 0) {
            ::rmdir(point.c_str());
            const std::string said = mounted.stderrText + mounted.stdoutText;
            if (said.find("error(19)") != std::string::npos || said.find("not supported") != std::string::npos ||
                said.find("No such device") != std::string::npos)
                throw HostError(HostErrorCode::notSupported, "this machine's kernel has no SMB client");
            if (said.find("error(13)") != std::string::npos || said.find("Permission denied") != std::string::npos)
                throw HostError(HostErrorCode::notPermitted, "the server refused the credentials of //" + request.server + "/" + request.share);
            throw HostError(HostErrorCode::systemFailure, "cannot mount //" + request.server + "/" + request.share + ": " + said);
        }
        const int staged = static_cast<int>(::open_tree(AT_FDCWD, point.c_str(), OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW));
        try {
            auto there = staged >= 0 ? mountAt(staged, "", AT_EMPTY_PATH) : std::nullopt;
            if (!there || !there->root) throw systemFailure("the SMB client did not mount the share", errno ? errno : EIO);
            const std::string path = defaultMountPoint(request.share);
            MountTarget target = [&] {
                world_namespace::ActingAsWorldRoot asWorldRoot;
                return openMountTarget(path, true);
            }();
            PlacedMount placed = PlacedMount::place(staged, std::move(target));
            ::close(staged);
            ::rmdir(point.c_str());
            shares_[path] = std::move(placed);
            return path;
        } catch (...) {
            if (staged >= 0) ::close(staged);
            ::umount2(point.c_str(), MNT_DETACH);
            ::rmdir(point.c_str());
            throw;
        }
    });
}

}  // namespace moorwick::host
