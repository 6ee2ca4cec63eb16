/*
 * Turns DISPLAY into a detached, read-only mount of a single X socket. The name is reduced to its
 * number, the socket is opened by path only and checked, then its mount is cloned and restricted
 * before it is returned. Failures give an empty result instead of throwing, so a caller tests tree
 * for -1.
 */
#include "tools/host/world/DisplaySocket.hpp"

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

const char* const socketFolder = "/tmp/.X11-unix";

DisplaySocket refuse(const std::string& display, const std::string& why) {
    std::fprintf(stderr, "moorwick-host: the X display %s is not handed to the world: %s\n", display.c_str(),
                 why.c_str());
    return {};
}

// The display number of a local display name, or "" for any other.
std::string localDisplayNumber(std::string display) {
    // Erasing four characters keeps the colon: "unix:0" becomes ":0".
    if (display.rfind("unix:", 0) == 0) display.erase(0, 4);
    if (display.empty() || display[0] != ':') return {};
    // The screen is cut off: in ":10.2" the dot is at 3, so two characters from 1 give "10".
    const std::string number = display.substr(1, display.find('.') == std::string::npos ? std::string::npos
                                                                                          : display.find('.') - 1);
    // Digits alone may pass, as the number becomes part of a file name and must not bring in a
    // slash.
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return {};
    return number;
}

}  // namespace

DisplaySocket takeDisplaySocket() {
    const char* named = std::getenv("DISPLAY");
    if (!named || !*named) return {};
    const std::string display = named;
    const std::string number = localDisplayNumber(display);
    // A display over the network is out of the world's reach as it is: the
    // world has no network.
    if (number.empty()) return {};
    const std::string name = "X" + number;
    const std::string path = std::string(socketFolder) + "/" + name;
    // The socket as itself: a link in its place could lead to any socket of
    // the machine.
    const int folder = ::open(socketFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // O_PATH is needed because open on a socket fails otherwise; with O_NOFOLLOW it yields a link
    // itself, which the type check then refuses.
    const int socket = folder < 0 ? -1 : ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    if (folder >= 0) ::close(folder);
    struct stat st{};
    if (socket < 0 || ::fstat(socket, &st) != 0) {
        if (socket >= 0) ::close(socket);
        return refuse(display, "cannot open " + path + ": " + std::strerror(err));
    }
    if (!S_ISSOCK(st.st_mode)) {
        ::close(socket);
        return refuse(display, path + " is not a socket (a link is not followed)");
    }
    // The clone is attached nowhere yet and outlives the socket descriptor closed below.
    const int tree = static_cast<int>(::open_tree(socket, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    const int treeErr = errno;
    ::close(socket);
    if (tree < 0) return refuse(display, std::string("cannot take its socket: ") + std::strerror(treeErr));
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
    if (::mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof(attr)) != 0) {
        const int setErr = errno;
        ::close(tree);
        return refuse(display, std::string("cannot mount its socket read-only: ") + std::strerror(setErr));
    }
    // The caller now owns the tree descriptor and has to close it.
    return {tree, name};
}

}  // namespace moorwick::host
