#include "tools/host/disks/FuseConnection.hpp"

#include "tools/host/disks/LoopDevice.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace moorwick::host {

void abortFuseConnection(dev_t device) {
    if (device == 0) return;
    int context = ::fsopen("fusectl", FSOPEN_CLOEXEC);
    if (context < 0) return;
    int control = ::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0
                      ? ::fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV)
                      : -1;
    ::close(context);
    if (control < 0) return;
    // The control file system names a connection after the kernel's own
    // device number, whose bits are laid out unlike those stat reports.
    const unsigned long long connection =
        (static_cast<unsigned long long>(::major(device)) << 20) | ::minor(device);
    const std::string abortFile = std::to_string(connection) + "/abort";
    int fd = ::openat(control, abortFile.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        [[maybe_unused]] auto n = ::write(fd, "1", 1);
        ::close(fd);
    }
    ::close(control);
}

void abortFuseConnectionsBoundTo(const std::string& imageDir) {
    for (dev_t device : loopDeviceNumbersBoundTo(imageDir)) abortFuseConnection(device);
}

}  // namespace moorwick::host
