#include "tools/host/disks/FileSystemMount.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/world/WorldNamespace.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif

namespace moorwick::host {

FileSystemMount FileSystemMount::open(const std::string& type, const std::string& source, const std::string& data) {
    int context = ::fsopen(type.c_str(), FSOPEN_CLOEXEC);
    if (context < 0) throw systemFailure("cannot prepare a " + type + " mount", errno);
    auto fail = [&](const std::string& what) {
        int err = errno;
        ::close(context);
        throw systemFailure(what + " (" + source + ")", err);
    };
    if (::fsconfig(context, FSCONFIG_SET_STRING, "source", source.c_str(), 0) != 0) fail("cannot name the device");
    // What the kernel does on finding an error is the broker's to say, never
    // the superblock's (its errors field or its stored mount options, which
    // the kernel applies before the options given here): a disk image's
    // superblock is its user's writing, and "panic" would take the machine
    // down with it. The broker's own disks are made with the same behaviour.
    if (type == "ext4" && ::fsconfig(context, FSCONFIG_SET_STRING, "errors", "continue", 0) != 0)
        fail("cannot set the error behaviour");
    std::stringstream words(data);
    for (std::string word; std::getline(words, word, ',');) {
        if (word.empty()) continue;
        auto eq = word.find('=');
        int rc = eq == std::string::npos
                     ? ::fsconfig(context, FSCONFIG_SET_FLAG, word.c_str(), nullptr, 0)
                     : ::fsconfig(context, FSCONFIG_SET_STRING, word.substr(0, eq).c_str(),
                                  word.substr(eq + 1).c_str(), 0);
        if (rc != 0) fail("cannot set mount option " + word);
    }
    if (::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) fail("cannot mount the file system");
    // Nothing in a disk's file system gains rights from it, not even where
    // the broker itself opens it.
    int mountFd = ::fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
    if (mountFd < 0) fail("cannot mount the file system");
    ::close(context);
    FileSystemMount fs;
    fs.fd_ = mountFd;
    return fs;
}

FileSystemMount::~FileSystemMount() { close(); }

FileSystemMount::FileSystemMount(FileSystemMount&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileSystemMount& FileSystemMount::operator=(FileSystemMount&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void FileSystemMount::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void FileSystemMount::makeWritable() const {
    const int context = ::fspick(fd_, "", FSPICK_EMPTY_PATH | FSPICK_CLOEXEC | FSPICK_NO_AUTOMOUNT);
    if (context < 0) throw systemFailure("cannot reach the file system to make it writable", errno);
    if (::fsconfig(context, FSCONFIG_SET_FLAG, "rw", nullptr, 0) != 0 ||
        ::fsconfig(context, FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0) != 0) {
        const int err = errno;
        ::close(context);
        throw systemFailure("cannot make the file system writable", err);
    }
    ::close(context);
}

unsigned long long FileSystemMount::capacity() const {
    struct statfs st{};
    if (::fstatfs(fd_, &st) != 0) return 0;
    return static_cast<unsigned long long>(st.f_blocks) * static_cast<unsigned long long>(st.f_frsize);
}

namespace {

// EXT4_GOING_FLAGS_DEFAULT flushes data and journal, then stops;
// EXT4_GOING_FLAGS_NOLOGFLUSH stops at once, writing nothing more.
constexpr __u32 flushThenStop = 0;
constexpr __u32 stopWithoutFlushing = 2;

bool shutDownFileSystem(int mountFd, __u32 flags) {
    if (mountFd < 0) return false;
    int dir = ::openat(mountFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool done = ::ioctl(dir, EXT4_IOC_SHUTDOWN, &flags) == 0;
    ::close(dir);
    return done;
}

}  // namespace

void FileSystemMount::shutDown() const { shutDownFileSystem(fd_, flushThenStop); }

void FileSystemMount::cutPower() const {
    if (!shutDownFileSystem(fd_, stopWithoutFlushing))
        throw systemFailure("cannot stop the file system without flushing it", errno);
}

unsigned mountAttributesFor(const std::vector<std::string>& options) {
    unsigned attributes = 0;
    for (const auto& option : options) {
        if (option == "rdonly" || option == "ro") attributes |= MOUNT_ATTR_RDONLY;
        else if (option == "nosuid") attributes |= MOUNT_ATTR_NOSUID;
        else if (option == "nodev") attributes |= MOUNT_ATTR_NODEV;
        else if (option == "noexec") attributes |= MOUNT_ATTR_NOEXEC;
    }
    return attributes;
}

namespace {

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

int openatNoLinks(int dirFd, const std::string& path, unsigned long long flags) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof(how)));
}

[[noreturn]] void refuseTarget(const std::string& path, int err) {
    if (err == ELOOP)
        throw HostError(HostErrorCode::notPermitted, "mount point " + path + " is reached through a symbolic link");
    if (err == ENOENT || err == ENOTDIR)
        throw HostError(HostErrorCode::notFound, "mount point " + path + " is not an existing folder");
    if (err == EEXIST) throw HostError(HostErrorCode::alreadyExists, "mount point " + path + " exists already");
    throw systemFailure("cannot open mount point " + path, err);
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::optional<MountIdentity> mountAt(int dirFd, const std::string& path, int flags) {
    struct statx sx{};
    if (::statx(dirFd, path.c_str(), flags, STATX_MNT_ID | STATX_MNT_ID_UNIQUE, &sx) != 0) return std::nullopt;
    if (!(sx.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE))) return std::nullopt;
    return MountIdentity{sx.stx_mnt_id, (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0};
}

bool isMountPoint(const std::string& path) {
    auto found = mountAt(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW);
    return found && found->root;
}

MountTarget::~MountTarget() { close(); }

MountTarget::MountTarget(MountTarget&& other) noexcept
    : parentFd(other.parentFd), leaf(std::move(other.leaf)), fd(other.fd), created(other.created) {
    other.parentFd = other.fd = -1;
    other.created = false;
}

MountTarget& MountTarget::operator=(MountTarget&& other) noexcept {
    if (this != &other) {
        close();
        parentFd = other.parentFd;
        leaf = std::move(other.leaf);
        fd = other.fd;
        created = other.created;
        other.parentFd = other.fd = -1;
        other.created = false;
    }
    return *this;
}

void MountTarget::close() {
    if (fd >= 0) ::close(fd);
    if (parentFd >= 0) ::close(parentFd);
    fd = parentFd = -1;
}

void MountTarget::discard() {
    if (created && parentFd >= 0) ::unlinkat(parentFd, leaf.c_str(), AT_REMOVEDIR);
    created = false;
    close();
}

MountTarget openMountTarget(const std::string& path, bool create) {
    const auto slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 >= path.size())
        throw HostError(HostErrorCode::invalidRequest, "mount point " + path + " is not an absolute path to a folder");
    MountTarget target;
    target.leaf = path.substr(slash + 1);
    if (target.leaf == "." || target.leaf == "..")
        throw HostError(HostErrorCode::invalidRequest, "mount point " + path + " is not a plain path");
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    target.parentFd = openatNoLinks(AT_FDCWD, parent, O_PATH | O_DIRECTORY);
    if (target.parentFd < 0) refuseTarget(path, errno);
    if (create) {
        if (::mkdirat(target.parentFd, target.leaf.c_str(), 0755) != 0) refuseTarget(path, errno);
        target.created = true;
    }
    target.fd = openatNoLinks(target.parentFd, target.leaf, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (target.fd < 0) {
        int err = errno;
        target.discard();
        refuseTarget(path, err);
    }
    return target;
}

PlacedMount::~PlacedMount() { release(); }

void PlacedMount::release() {
    if (mountFd_ >= 0) ::close(mountFd_);
    if (placedIn_ >= 0) ::close(placedIn_);
    mountFd_ = placedIn_ = -1;
}

PlacedMount::PlacedMount(PlacedMount&& other) noexcept
    : mountFd_(other.mountFd_), id_(other.id_), created_(other.created_), placedIn_(other.placedIn_),
      placedLeaf_(std::move(other.placedLeaf_)) {
    other.mountFd_ = other.placedIn_ = -1;
}

PlacedMount& PlacedMount::operator=(PlacedMount&& other) noexcept {
    if (this != &other) {
        release();
        mountFd_ = other.mountFd_;
        id_ = other.id_;
        created_ = other.created_;
        placedIn_ = other.placedIn_;
        placedLeaf_ = std::move(other.placedLeaf_);
        other.mountFd_ = other.placedIn_ = -1;
    }
    return *this;
}

PlacedMount PlacedMount::place(int mountFd, MountTarget&& target) {
    if (::move_mount(mountFd, "", target.fd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        throw systemFailure("cannot mount the volume on its mount point", errno);
    auto placed = mountAt(mountFd, "", AT_EMPTY_PATH);
    // A mount point renamed between its opening and the move is refused:
    // the mount goes again.
    auto named = mountAt(target.parentFd, target.leaf, AT_SYMLINK_NOFOLLOW);
    if (!placed || !named || named->id != placed->id) {
        ::umount2(procPath(mountFd).c_str(), MNT_DETACH);
        target.discard();
        throw HostError(HostErrorCode::notPermitted, "the mount point was moved while the volume was mounted on it");
    }
    PlacedMount mount;
    mount.mountFd_ = ::fcntl(mountFd, F_DUPFD_CLOEXEC, 0);
    if (mount.mountFd_ < 0) {
        int err = errno;
        ::umount2(procPath(mountFd).c_str(), MNT_DETACH);
        target.discard();
        throw systemFailure("cannot keep hold of the mount", err);
    }
    mount.id_ = placed->id;
    mount.created_ = target.created;
    mount.placedLeaf_ = target.leaf;
    mount.placedIn_ = target.parentFd;
    target.parentFd = -1;
    target.created = false;
    target.close();
    return mount;
}

std::optional<std::string> PlacedMount::nameIn(int folder) const {
    int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0) ::close(listing);
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        auto there = mountAt(folder, name, AT_SYMLINK_NOFOLLOW);
        if (there && there->root && there->id == id_) {
            found = name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

int PlacedMount::unmount(bool force) {
    if (mountFd_ < 0) return 0;
    // The mount is found from itself: its mount point's folder is ".." of
    // its root, and its name there is the entry the mount sits on, whatever
    // the user renamed around it (a rename racing the mount included).
    const int folder = ::openat(mountFd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const auto leaf = folder >= 0 ? nameIn(folder) : std::nullopt;
    if (!leaf) {
        // The mount does not answer (a killed driver, a stopped file system:
        // even ".." of its root needs it) or is gone already: it is detached
        // through the descriptor itself. A folder made for it (under
        // /Volumes, where only root names things) goes too, if it is an
        // empty folder again.
        ::umount2(procPath(mountFd_).c_str(), MNT_DETACH);
        if (created_) ::unlinkat(placedIn_, placedLeaf_.c_str(), AT_REMOVEDIR);
        if (folder >= 0) ::close(folder);
        release();
        return 0;
    }
    // The descriptor held would make the mount look busy: let go of it,
    // then unmount through the folder and the name, following no link.
    ::close(mountFd_);
    mountFd_ = -1;
    int err = 0;
    auto there = mountAt(folder, *leaf, AT_SYMLINK_NOFOLLOW);
    if (!there || there->id != id_) {
        err = ENOENT;
    } else if (::umount2((procPath(folder) + "/" + *leaf).c_str(), (force ? MNT_DETACH : 0) | UMOUNT_NOFOLLOW) != 0) {
        err = errno;
        // Still mounted (busy): hold it again.
        int again = static_cast<int>(::open_tree(folder, leaf->c_str(), OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW));
        auto held = again >= 0 ? mountAt(again, "", AT_EMPTY_PATH) : std::nullopt;
        if (held && held->id == id_) mountFd_ = again;
        else if (again >= 0) ::close(again);
    } else if (created_) {
        ::unlinkat(folder, leaf->c_str(), AT_REMOVEDIR);
    }
    ::close(folder);
    if (mountFd_ < 0) release();
    if (err == ENOENT) return 0;
    return err;
}

void PlacedMount::setAttributes(unsigned attributes) const {
    auto held = mountFd_ >= 0 ? mountAt(mountFd_, "", AT_EMPTY_PATH) : std::nullopt;
    if (!held || held->id != id_) throw HostError(HostErrorCode::notFound, "the volume is no longer mounted");
    mount_attr attr{};
    attr.attr_set = attributes;
    attr.attr_clr = (MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC) & ~attributes;
    if (::mount_setattr(mountFd_, "", AT_EMPTY_PATH, &attr, sizeof(attr)) != 0)
        throw systemFailure("cannot change the mount options", errno);
}

int takeFolder(const FileSystemMount& fs, const std::string& folder, unsigned attributes) {
    // The folder is reached beneath the file system's root, within it and
    // through no link: the file system may be one the user wrote byte by
    // byte (a disk image), and a link there would have the broker mount
    // whatever it leads to, seen through the world's ids.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const int found = static_cast<int>(::syscall(SYS_openat2, fs.fd(), folder.c_str(), &how, sizeof(how)));
    if (found < 0) throw systemFailure("cannot take the volume's folder for mounting", errno);
    int tree = static_cast<int>(::open_tree(found, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    const int err = errno;
    ::close(found);
    if (tree < 0) throw systemFailure("cannot take the volume's folder for mounting", err);
    mount_attr attr{};
    attr.attr_set = attributes;
    // The world sees the volume's owners through its ids.
    if (world_namespace::descriptor() >= 0) {
        attr.attr_set |= MOUNT_ATTR_IDMAP;
        attr.userns_fd = static_cast<__u64>(world_namespace::descriptor());
    }
    if (attributes && ::mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof(attr)) != 0) {
        int err = errno;
        ::close(tree);
        throw systemFailure("cannot set the mount options", err);
    }
    return tree;
}

}  // namespace moorwick::host
