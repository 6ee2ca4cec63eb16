/*
 * Asks the X server who owns the compositing manager's selection, waiting for each reply before
 * the next request, and closes the connection on every return path.
 */
#include "platform/workspace/DisplayCompositing.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace moorwick::display_compositing {

bool x11DesktopComposites() {
    int screen = 0;
    // With DISPLAY set to :0.1, screen becomes 1 and the selection asked about below is
    // _NET_WM_CM_S1.
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, &screen),
                                                                             xcb_disconnect);
    if (!connection || xcb_connection_has_error(connection.get())) return true;
    // A compositing manager owns the selection _NET_WM_CM_S<screen> while it runs.
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    // Zero for only_if_exists makes the server create a missing atom, so a null reply means the
    // request failed, not that no manager runs.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection.get(),
                              xcb_intern_atom(connection.get(), 0, static_cast<uint16_t>(name.size()), name.c_str()),
                              nullptr),
        std::free);
    if (!atom) return true;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection.get(), xcb_get_selection_owner(connection.get(), atom->atom), nullptr),
        std::free);
    if (!owner) return true;
    return owner->owner != XCB_NONE;
}

}  // namespace moorwick::display_compositing
