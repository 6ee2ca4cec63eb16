#pragma once
// A kernel loop device bound to an image file: the sandbox's stand-in for a
// physical disk or an APFS volume's block device. The device is configured
// with auto-clear, so the kernel detaches it by itself once the last user
// (this object, a mount) lets go: a crashed broker never leaks loop devices.
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::host {

class LoopDevice {
public:
    LoopDevice() = default;
    // Binds a free loop device to the open image; `devDir` is the /dev folder
    // in which the node is created when the kernel has not made one.
    static LoopDevice attach(int imageFd, const std::string& devDir = "/dev");
    ~LoopDevice();
    LoopDevice(LoopDevice&& other) noexcept;
    LoopDevice& operator=(LoopDevice&& other) noexcept;
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool attached() const { return fd_ >= 0; }
    int index() const { return index_; }
    dev_t device() const { return device_; }
    int fd() const { return fd_; }
    std::string path() const { return "/dev/loop" + std::to_string(index_); }

    // Lets go of the device. With nothing mounted from it the kernel detaches
    // it at once; a mounted file system keeps it until unmounted.
    void release();
    // The pulled cable for a file system that cannot be shut down: the device
    // shrinks to its first sector, so every later read or write of the file
    // system on it fails. The image itself is not touched.
    void cutOff() const;

private:
    int fd_ = -1;
    int index_ = -1;
    dev_t device_ = 0;
};

// Creates (or replaces) a block device node for `device` at `path`, mode
// 0640 root-owned, as disk nodes are on a Mac.
void makeDeviceNode(const std::string& path, dev_t device);

// The loop devices (indexes) bound to one of the image files in `imageDir`,
// matched by the image's device and inode: the paths the kernel reports are
// those of the world that bound them, meaningless on the host.
std::vector<int> loopDevicesBoundTo(const std::string& imageDir);
// Their device numbers, as stat reports those of the file systems on them.
std::vector<dev_t> loopDeviceNumbersBoundTo(const std::string& imageDir);
// Detaches them; run on the host after a world ended, in case one was kept.
void detachLoopDevicesBoundTo(const std::string& imageDir);

}  // namespace moorwick::host
