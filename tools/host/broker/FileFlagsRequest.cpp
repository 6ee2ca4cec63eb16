#include "tools/host/broker/FileFlagsRequest.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/disks/WorldWrittenFileSystem.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace moorwick::host {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

nlohmann::json setFileFlags(const nlohmann::json& request, uid_t peerUid) {
    auto path = request.find("path");
    auto immutable = request.find("immutable");
    auto append = request.find("append");
    if (path == request.end() || !path->is_string() || immutable == request.end() || !immutable->is_boolean())
        throw HostError(HostErrorCode::invalidRequest, "set-file-flags needs \"path\" and \"immutable\"");
    if (append != request.end() && !append->is_boolean())
        throw HostError(HostErrorCode::invalidRequest, "set-file-flags takes \"append\" as true or false");
    const std::string target = path->get<std::string>();
    if (target.empty() || target.front() != '/' || target.find('\0') != std::string::npos)
        throw HostError(HostErrorCode::invalidRequest, "set-file-flags needs an absolute path");

    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    Fd handle{static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, target.c_str(), &how, sizeof(how)))};
    // The broker looks the path up as root, through folders the caller may
    // not search: to a caller other than root, a missing name and one of
    // another user's get the same answer, or the answers would list what
    // such folders hold. (The caller's own files it has reached itself.)
    auto notTheCallers = [&] { return HostError(HostErrorCode::notPermitted, target + " is no file of the caller's"); };
    if (handle.fd < 0) {
        int err = errno;
        if (err == ELOOP) throw HostError(HostErrorCode::notPermitted, target + " is reached through a symbolic link");
        if ((err == ENOENT || err == ENOTDIR) && peerUid != 0) throw notTheCallers();
        if (err == ENOENT || err == ENOTDIR) throw HostError(HostErrorCode::notFound, target + " does not exist");
        throw systemFailure("cannot open " + target, err);
    }
    struct stat st {};
    if (::fstat(handle.fd, &st) != 0) throw systemFailure("cannot examine " + target, errno);
    if (peerUid != 0 && st.st_uid != peerUid) throw notTheCallers();
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        throw HostError(HostErrorCode::notSupported, target + " is neither a file nor a folder");

    // The flag is changed through a descriptor of the very object checked above.
    Fd object{::open(("/proc/self/fd/" + std::to_string(handle.fd)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (object.fd < 0) throw systemFailure("cannot open " + target, errno);
    struct stat opened {};
    if (::fstat(object.fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        throw HostError(HostErrorCode::notPermitted, target + " changed while it was opened");
    // The band of a disk image being checked is held still by its flags,
    // which are the broker's until the image is mounted.
    const auto lock = lockFileFlags();
    if (isHeldStill(opened))
        throw HostError(HostErrorCode::busy, target + " is a disk image being attached; try again");
    int flags = 0;
    if (::ioctl(object.fd, FS_IOC_GETFLAGS, &flags) != 0) {
        if (errno == ENOTTY || errno == ENOTSUP || errno == EINVAL)
            throw HostError(HostErrorCode::notSupported, "the volume of " + target + " keeps no file flags");
        throw systemFailure("cannot read the flags of " + target, errno);
    }
    int wanted = immutable->get<bool>() ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // The append-only flag is changed only when asked about.
    if (append != request.end()) wanted = append->get<bool>() ? (wanted | FS_APPEND_FL) : (wanted & ~FS_APPEND_FL);
    if (wanted != flags && ::ioctl(object.fd, FS_IOC_SETFLAGS, &wanted) != 0)
        throw systemFailure("cannot change the flags of " + target, errno);
    return {{"immutable", (wanted & FS_IMMUTABLE_FL) != 0}, {"append", (wanted & FS_APPEND_FL) != 0}};
}

}  // namespace moorwick::host
