#include "tools/host/disks/FuseConnection.hpp"

#include "tools/host/disks/LoopDevice.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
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

void abortFuseConnectionsMountedIn(int mountNamespace) {
    // The mount table is read through this process's own /proc, opened
    // before joining: the namespace's /proc may belong to a PID namespace
    // that is gone.
    const int proc = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    const pid_t reader = ::fork();
    if (reader == 0) {
        if (::setns(mountNamespace, CLONE_NEWNS) != 0) _exit(1);
        const int table = ::openat(proc, "self/mountinfo", O_RDONLY | O_CLOEXEC);
        std::FILE* lines = table >= 0 ? ::fdopen(table, "r") : nullptr;
        if (!lines) _exit(1);
        // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE ..."
        char* line = nullptr;
        size_t size = 0;
        while (::getline(&line, &size, lines) > 0) {
            unsigned major = 0, minor = 0;
            const char* type = std::strstr(line, " - ");
            if (!type || std::sscanf(line, "%*s %*s %u:%u", &major, &minor) != 2) continue;
            type += 3;
            if (std::strncmp(type, "fuse", 4) != 0) continue;
            type += std::strncmp(type + 4, "blk", 3) == 0 ? 7 : 4;  // fuse, fuseblk, and either with a subtype
            if (*type == ' ' || *type == '.') abortFuseConnection(::makedev(major, minor));
        }
        _exit(0);
    }
    ::close(proc);
    if (reader > 0)
        while (::waitpid(reader, nullptr, 0) < 0 && errno == EINTR) {}
}

}  // namespace moorwick::host
