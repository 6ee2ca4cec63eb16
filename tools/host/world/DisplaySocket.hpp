#pragma once
// The X server's display a world is given: the one socket DISPLAY names,
// and no other socket of the machine. Every display of the machine has its
// socket in /tmp/.X11-unix, other people's among them (a virtual screen
// without a cookie lets anyone draw on it and read it), so the folder itself
// never enters a world: the world gets a folder of its own holding that
// socket alone, and none without DISPLAY.
#include <optional>
#include <string>

namespace moorwick::host {

struct DisplaySocket {
    int tree = -1;     // a detached mount of the socket alone (close-on-exec); -1: none
    std::string name;  // its name in /tmp/.X11-unix ("X<display>")
};

// The socket of the local display DISPLAY names (":N", ":N.S", "unix:N"),
// taken without following a link. None without DISPLAY or for a display
// over the network; none, with a warning on standard error, when the local
// display has no socket that can be handed over.
DisplaySocket takeDisplaySocket();

}  // namespace moorwick::host
