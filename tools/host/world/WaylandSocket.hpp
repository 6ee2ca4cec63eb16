#pragma once
// The desktop's Wayland display, handed to the world's user. A compositor
// lets only its socket's owner connect (the socket is writable by its owner
// alone, in a folder closed to everyone else), and the world's user is a
// stranger to the host. So the socket itself is mounted into the world's
// user's own runtime folder through a mount that shows the socket's owner
// as the world's user: the world's user, and nobody else of the world or of
// the machine, may connect. Nothing is made writable for everyone.
#include "tools/host/world/WorldUser.hpp"

#include <optional>
#include <string>

namespace moorwick::host {

struct WaylandSocket {
    // A detached mount of the host's socket alone that shows its owner as
    // the world's user (close-on-exec).
    int tree = -1;
};

// The socket WAYLAND_DISPLAY names (alone when it is an absolute path, else
// in XDG_RUNTIME_DIR) when it belongs to the caller (the user who ran sudo,
// or the caller itself): a socket, not reached through a link, in a folder of
// the same owner that nobody else may write. None without WAYLAND_DISPLAY;
// none, with a warning on standard error, when it cannot be handed over.
std::optional<WaylandSocket> takeWaylandSocket(const WorldUser& user);

// Where the world's user finds it, an absolute path (its WAYLAND_DISPLAY).
std::string worldWaylandSocketPath(const WorldUser& user);

// In the world's fresh mount namespace, before the root is switched: mounts
// the socket at worldWaylandSocketPath beneath `root` (the host path of the
// world root), reached without following any link of the world.
void mountWaylandSocket(const WaylandSocket& socket, const std::string& root, const WorldUser& user);

}  // namespace moorwick::host
