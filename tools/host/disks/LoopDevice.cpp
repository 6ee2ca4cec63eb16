#include "tools/host/disks/LoopDevice.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/world/WorldNamespace.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace moorwick::host {

namespace {

dev_t loopDeviceNumber(int index) {
    std::ifstream in("/sys/block/loop" + std::to_string(index) + "/dev");
    unsigned major = 7, minor = static_cast<unsigned>(index);
    char colon = 0;
    if (in >> major >> colon >> minor) return makedev(major, minor);
    return makedev(7, static_cast<unsigned>(index));
}

}  // namespace

void makeDeviceNode(const std::string& path, dev_t device) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISBLK(st.st_mode) && st.st_rdev == device) return;
        ::unlink(path.c_str());
    }
    if (::mknod(path.c_str(), S_IFBLK | 0640, device) != 0 && errno != EEXIST)
        throw systemFailure("cannot create the device node " + path, errno);
    // Root of the world reads disks, through its group, as root of a Mac
    // does (the owner is the machine's root, which the world cannot act as);
    // nobody in the world writes them: a file system image changed behind
    // the kernel's back is an attack on the kernel.
    if (::chown(path.c_str(), 0, world_namespace::hostId(0)) != 0)
        throw systemFailure("cannot hand over the device node " + path, errno);
    ::chmod(path.c_str(), 0640);
}

LoopDevice LoopDevice::attach(int imageFd, const std::string& devDir) {
    int control = ::open((devDir + "/loop-control").c_str(), O_RDWR | O_CLOEXEC);
    if (control < 0) throw systemFailure("cannot open " + devDir + "/loop-control", errno);
    char link[PATH_MAX] = {};
    const std::string fdPath = "/proc/self/fd/" + std::to_string(imageFd);
    const ssize_t length = ::readlink(fdPath.c_str(), link, sizeof(link) - 1);
    const std::string imageName = length > 0 ? std::string(link, static_cast<size_t>(length)) : fdPath;
    // Several worlds may race for the same free device: LOOP_CONFIGURE is
    // atomic and refuses a device someone else took, so take another.
    for (int attempt = 0; attempt < 64; ++attempt) {
        int index = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (index < 0) {
            int err = errno;
            ::close(control);
            throw systemFailure("no free loop device", err);
        }
        const dev_t number = loopDeviceNumber(index);
        const std::string node = devDir + "/loop" + std::to_string(index);
        makeDeviceNode(node, number);
        int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            ::close(control);
            throw systemFailure("cannot open " + node, err);
        }
        loop_config config{};
        config.fd = static_cast<__u32>(imageFd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        // The name tools read back from the device, as losetup sets it: the
        // image's path. mkfs.btrfs takes two devices with the same (empty)
        // name for one and refuses to format the second.
        std::memcpy(config.info.lo_file_name, imageName.data(),
                    std::min(imageName.size(), sizeof(config.info.lo_file_name) - 1));
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            ::close(control);
            LoopDevice loop;
            loop.fd_ = fd;
            loop.index_ = index;
            loop.device_ = number;
            return loop;
        }
        int err = errno;
        ::close(fd);
        if (err != EBUSY) {
            ::close(control);
            throw systemFailure("cannot bind " + node + " to its image", err);
        }
        std::this_thread::yield();
    }
    ::close(control);
    throw HostError(HostErrorCode::systemFailure, "no loop device could be bound (all busy)");
}

LoopDevice::~LoopDevice() { release(); }

LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : fd_(other.fd_), index_(other.index_), device_(other.device_) {
    other.fd_ = -1;
}

LoopDevice& LoopDevice::operator=(LoopDevice&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        index_ = other.index_;
        device_ = other.device_;
        other.fd_ = -1;
    }
    return *this;
}

void LoopDevice::release() {
    if (fd_ < 0) return;
    // Asking explicitly covers a device that was never mounted; while a file
    // system is mounted from it the kernel answers EBUSY and auto-clear
    // detaches it at the unmount.
    ::ioctl(fd_, LOOP_CLR_FD, 0);
    ::close(fd_);
    fd_ = -1;
}

void LoopDevice::cutOff() const {
    if (fd_ < 0) return;
    loop_info64 info{};
    if (::ioctl(fd_, LOOP_GET_STATUS64, &info) != 0) return;
    info.lo_sizelimit = 512;  // 0 would mean the whole image
    ::ioctl(fd_, LOOP_SET_STATUS64, &info);
}

namespace {

// Opens loop device `index` read-only; creates its node when the host's /dev
// has none (a /dev without devtmpfs does not grow nodes by itself).
int openLoopIndex(int index) {
    const std::string node = "/dev/loop" + std::to_string(index);
    const dev_t number = loopDeviceNumber(index);
    struct stat st{};
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != number) {
        ::unlink(node.c_str());
        if (::mknod(node.c_str(), S_IFBLK | 0660, number) != 0) return -1;
    }
    return ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
}

template <typename Action>
void forEachLoopBoundTo(const std::string& imageDir, Action action) {
    std::vector<std::pair<dev_t, ino_t>> images;
    if (DIR* dir = ::opendir(imageDir.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            struct stat st{};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                images.emplace_back(st.st_dev, st.st_ino);
        }
        ::closedir(dir);
    }
    if (images.empty()) return;
    DIR* block = ::opendir("/sys/block");
    if (!block) return;
    while (dirent* entry = ::readdir(block)) {
        if (std::strncmp(entry->d_name, "loop", 4) != 0) continue;
        const int index = std::atoi(entry->d_name + 4);
        int fd = openLoopIndex(index);
        if (fd < 0) continue;
        loop_info64 info{};
        if (::ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
            for (const auto& [device, inode] : images)
                if (info.lo_device == device && info.lo_inode == inode) action(index, fd);
        }
        ::close(fd);
    }
    ::closedir(block);
}

}  // namespace

std::vector<int> loopDevicesBoundTo(const std::string& imageDir) {
    std::vector<int> found;
    forEachLoopBoundTo(imageDir, [&](int index, int) { found.push_back(index); });
    return found;
}

std::vector<dev_t> loopDeviceNumbersBoundTo(const std::string& imageDir) {
    std::vector<dev_t> found;
    forEachLoopBoundTo(imageDir, [&](int index, int) { found.push_back(loopDeviceNumber(index)); });
    return found;
}

void detachLoopDevicesBoundTo(const std::string& imageDir) {
    forEachLoopBoundTo(imageDir, [](int, int fd) { ::ioctl(fd, LOOP_CLR_FD, 0); });
}

}  // namespace moorwick::host
