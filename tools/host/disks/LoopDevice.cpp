#include "tools/host/disks/LoopDevice.hpp"

#include "tools/host/client/HostError.hpp"

#include <cerrno>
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
    ::chmod(path.c_str(), 0640);
}

LoopDevice LoopDevice::attach(int imageFd, const std::string& devDir) {
    int control = ::open((devDir + "/loop-control").c_str(), O_RDWR | O_CLOEXEC);
    if (control < 0) throw systemFailure("cannot open " + devDir + "/loop-control", errno);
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

void detachStaleLoopDevices(const std::string& imagePrefix) {
    DIR* dir = ::opendir("/sys/block");
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "loop", 4) != 0) continue;
        std::ifstream in(std::string("/sys/block/") + entry->d_name + "/loop/backing_file");
        std::string backing;
        if (!std::getline(in, backing) || backing.rfind(imagePrefix, 0) != 0) continue;
        const std::string node = std::string("/dev/") + entry->d_name;
        int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::ioctl(fd, LOOP_CLR_FD, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace moorwick::host
