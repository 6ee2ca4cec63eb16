/*
 * Brings the caller's Wayland display socket into a world in two steps. The first resolves the
 * display from the environment, checks the socket and its folder through open descriptors, and
 * clones the socket as a detached mount whose owner is mapped to the world's user. The second
 * attaches that mount over a placeholder file beneath the world's root. A display that fails a
 * check is reported on standard error and yields no value, while a failed attach throws.
 */
#include "tools/host/world/WaylandSocket.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/world/Beneath.hpp"
#include "tools/host/world/InvokingUser.hpp"
#include "tools/host/world/WorldNamespace.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::host {

namespace {

// Closes its descriptor on scope exit, so each early return below leaves none open. Copying is
// barred because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The reason is built before the call, so strerror reads errno before the printing here or a
// closing Fd can change it.
std::optional<WaylandSocket> refuse(const std::string& display, const std::string& why) {
    std::fprintf(stderr, "moorwick-host: the Wayland display %s is not handed to the world: %s\n", display.c_str(),
                 why.c_str());
    return std::nullopt;
}

}  // namespace

// The name is fixed whatever the caller's display is called: uid 501 gives
// /private/var/run/user/501/wayland-0.
std::string worldWaylandSocketPath(const WorldUser& user) {
    return "/private/var/run/user/" + std::to_string(user.uid) + "/wayland-0";
}

std::optional<WaylandSocket> takeWaylandSocket(const WorldUser& user) {
    const char* named = std::getenv("WAYLAND_DISPLAY");
    if (!named || !*named) return std::nullopt;
    const std::string display = named;
    std::string path = display;
    // A relative name is joined to the runtime folder: wayland-1 with /run/user/1000 gives
    // /run/user/1000/wayland-1. An absolute one is used as it stands.
    if (path[0] != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || runtime[0] != '/') return refuse(display, "XDG_RUNTIME_DIR, where its socket lies, is not set");
        if (path.find('/') != std::string::npos) return refuse(display, "a display name holds no slash");
        path = std::string(runtime) + "/" + path;
    }
    // The path is absolute by now, so a slash is always found; at position 0 the folder is the
    // root itself, not an empty string.
    const size_t slash = path.find_last_of('/');
    const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return refuse(display, "it names no socket");

    // The folder may be reached as named (it is the caller's session), the
    // socket only as itself: a link in its place could lead to any socket
    // of the machine, whose owner the mount would hand to the world.
    Fd folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat folderStatus{};
    if (folder.get() < 0 || ::fstat(folder.get(), &folderStatus) != 0)
        return refuse(display, "cannot open " + folderPath + ": " + std::strerror(errno));
    Fd socket(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat socketStatus{};
    if (socket.get() < 0 || ::fstat(socket.get(), &socketStatus) != 0)
        return refuse(display, "cannot open " + path + ": " + std::strerror(errno));
    // With O_PATH and O_NOFOLLOW a link opens as the link itself, so it is this test that turns it
    // away, not the open.
    if (!S_ISSOCK(socketStatus.st_mode)) return refuse(display, path + " is not a socket (a link is not followed)");
    const uid_t caller = invokingUid();
    if (socketStatus.st_uid != caller || folderStatus.st_uid != caller)
        return refuse(display, path + " is not the caller's (uid " + std::to_string(caller) + ")");
    // Mode 0700 passes; 0775 is refused for its group write bit.
    if (folderStatus.st_mode & (S_IWGRP | S_IWOTH))
        return refuse(display, folderPath + " may be written by others, so its socket may be anybody's");

    // Taken here, in the host's mount namespace (a copy is made only of a
    // mount of the caller's own), as a detached mount the world mounts later.
    Fd idmap(world_namespace::mappingOne(socketStatus.st_uid, socketStatus.st_gid, user.uid, staffGroup));
    if (idmap.get() < 0) return refuse(display, std::string("no mapping for its owner: ") + std::strerror(errno));
    Fd tree(static_cast<int>(::open_tree(socket.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH)));
    if (tree.get() < 0) return refuse(display, std::string("cannot take its socket: ") + std::strerror(errno));
    mount_attr attr{};
    // The kernel accepts an id mapping only on a mount not yet attached anywhere, so this must
    // come before move_mount.
    attr.attr_set = MOUNT_ATTR_IDMAP | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
    attr.userns_fd = static_cast<__u64>(idmap.get());
    if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof(attr)) != 0)
        return refuse(display, std::string("cannot show its socket as the world user's: ") + std::strerror(errno));
    // The descriptor must stay open until the mount is attached: closing it earlier dissolves the
    // detached mount.
    return WaylandSocket{tree.release()};
}

void mountWaylandSocket(const WaylandSocket& socket, const std::string& root, const WorldUser& user) {
    const std::string shown = worldWaylandSocketPath(user);
    Fd anchor(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (anchor.get() < 0) throw systemFailure("cannot open the world root " + root, errno);
    // The place was made as an empty file of the user's before the world
    // root was mounted; anything else there now is not used.
    Fd target(beneath::open(anchor.get(), shown.substr(1), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (target.get() < 0 || ::fstat(target.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw HostError(HostErrorCode::systemFailure, "no place for the Wayland display at " + shown);
    // Both empty-path flags make the descriptors themselves source and target, so no name is
    // looked up again after the check above.
    if (::move_mount(socket.tree, "", target.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        throw systemFailure("cannot mount the Wayland display's socket on " + shown, errno);
}

}  // namespace moorwick::host
