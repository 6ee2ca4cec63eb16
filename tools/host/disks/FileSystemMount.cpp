#include "tools/host/disks/FileSystemMount.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/world/WorldNamespace.hpp"

#include <cerrno>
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
    int mountFd = ::fsmount(context, FSMOUNT_CLOEXEC, 0);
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

PlacedMount::~PlacedMount() {
    if (parentFd_ >= 0) ::close(parentFd_);
}

PlacedMount::PlacedMount(PlacedMount&& other) noexcept
    : parentFd_(other.parentFd_), leaf_(std::move(other.leaf_)), id_(other.id_), created_(other.created_) {
    other.parentFd_ = -1;
}

PlacedMount& PlacedMount::operator=(PlacedMount&& other) noexcept {
    if (this != &other) {
        if (parentFd_ >= 0) ::close(parentFd_);
        parentFd_ = other.parentFd_;
        leaf_ = std::move(other.leaf_);
        id_ = other.id_;
        created_ = other.created_;
        other.parentFd_ = -1;
    }
    return *this;
}

PlacedMount PlacedMount::place(int mountFd, MountTarget&& target) {
    if (::move_mount(mountFd, "", target.fd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        throw systemFailure("cannot mount the volume on its mount point", errno);
    auto placed = mountAt(mountFd, "", AT_EMPTY_PATH);
    // Once mounted on, the mount point can be neither renamed nor removed, so
    // its name in its folder leads to this mount for as long as it stays. A
    // rename between opening the mount point and the move would leave the
    // name leading elsewhere: then the mount goes again, refused.
    auto named = mountAt(target.parentFd, target.leaf, AT_SYMLINK_NOFOLLOW);
    if (!placed || !named || named->id != placed->id) {
        ::umount2(procPath(mountFd).c_str(), MNT_DETACH);
        target.discard();
        throw HostError(HostErrorCode::notPermitted, "the mount point was moved while the volume was mounted on it");
    }
    PlacedMount mount;
    mount.parentFd_ = target.parentFd;
    mount.leaf_ = target.leaf;
    mount.id_ = placed->id;
    mount.created_ = target.created;
    target.parentFd = -1;
    target.created = false;
    target.close();
    return mount;
}

bool PlacedMount::inPlace() const {
    if (parentFd_ < 0) return false;
    auto named = mountAt(parentFd_, leaf_, AT_SYMLINK_NOFOLLOW);
    return named && named->root && named->id == id_;
}

int PlacedMount::unmount(bool force) {
    if (parentFd_ < 0) return 0;
    if (inPlace()) {
        // Through the folder held open and the mount point's own name, never
        // following a link: the very mount recorded goes, whatever its path
        // has become.
        const std::string path = procPath(parentFd_) + "/" + leaf_;
        if (::umount2(path.c_str(), (force ? MNT_DETACH : 0) | UMOUNT_NOFOLLOW) != 0) return errno;
        if (created_) ::unlinkat(parentFd_, leaf_.c_str(), AT_REMOVEDIR);
    }
    ::close(parentFd_);
    parentFd_ = -1;
    created_ = false;
    return 0;
}

void PlacedMount::setAttributes(unsigned attributes) const {
    int fd = parentFd_ < 0 ? -1
                           : static_cast<int>(::open_tree(parentFd_, leaf_.c_str(), OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW));
    auto found = fd >= 0 ? mountAt(fd, "", AT_EMPTY_PATH) : std::nullopt;
    if (!found || found->id != id_) {
        if (fd >= 0) ::close(fd);
        throw HostError(HostErrorCode::notFound, "the volume is no longer mounted where it was");
    }
    mount_attr attr{};
    attr.attr_set = attributes;
    attr.attr_clr = (MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC) & ~attributes;
    if (::mount_setattr(fd, "", AT_EMPTY_PATH, &attr, sizeof(attr)) != 0) {
        int err = errno;
        ::close(fd);
        throw systemFailure("cannot change the mount options", err);
    }
    ::close(fd);
}

int takeFolder(const FileSystemMount& fs, const std::string& folder, unsigned attributes) {
    int tree = static_cast<int>(::open_tree(fs.fd(), folder.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    if (tree < 0) throw systemFailure("cannot take the volume's folder for mounting", errno);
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
