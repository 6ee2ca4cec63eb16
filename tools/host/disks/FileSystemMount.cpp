#include "tools/host/disks/FileSystemMount.hpp"

#include "tools/host/client/HostError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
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

void bindOnto(const FileSystemMount& fs, const std::string& folder, int targetFd, unsigned attributes) {
    int tree = ::open_tree(fs.fd(), folder.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    if (tree < 0) throw systemFailure("cannot take the volume's folder for mounting", errno);
    mount_attr attr{};
    attr.attr_set = attributes;
    if (attributes && ::mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof(attr)) != 0) {
        int err = errno;
        ::close(tree);
        throw systemFailure("cannot set the mount options", err);
    }
    if (::move_mount(tree, "", targetFd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
        int err = errno;
        ::close(tree);
        throw systemFailure("cannot mount the volume on its mount point", err);
    }
    ::close(tree);
}

void setMountAttributes(const std::string& mountPoint, unsigned attributes) {
    mount_attr attr{};
    attr.attr_set = attributes;
    attr.attr_clr = (MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC) & ~attributes;
    if (::mount_setattr(AT_FDCWD, mountPoint.c_str(), AT_SYMLINK_NOFOLLOW, &attr, sizeof(attr)) != 0)
        throw systemFailure("cannot change the mount options of " + mountPoint, errno);
}

int openMountPoint(const std::string& realPath) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, realPath.c_str(), &how, sizeof(how)));
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP)
            throw HostError(HostErrorCode::notPermitted, "mount point " + realPath + " changed into a symbolic link");
        if (err == ENOENT || err == ENOTDIR)
            throw HostError(HostErrorCode::notFound, "mount point " + realPath + " is not an existing folder");
        throw systemFailure("cannot open mount point " + realPath, err);
    }
    return fd;
}

bool isMountPoint(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, devices, root, mountPoint;
        fields >> id >> parent >> devices >> root >> mountPoint;
        // Octal escapes (\040 for a blank) are how the kernel writes special characters.
        std::string decoded;
        for (size_t i = 0; i < mountPoint.size(); ++i) {
            if (mountPoint[i] == '\\' && i + 3 < mountPoint.size()) {
                decoded.push_back(static_cast<char>(std::stoi(mountPoint.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                decoded.push_back(mountPoint[i]);
            }
        }
        if (decoded == path) return true;
    }
    return false;
}

}  // namespace moorwick::host
