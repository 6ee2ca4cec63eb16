// Whether the X server's desktop composites: on a bare server no, once a
// compositing manager holds its selection yes, and with no server to ask
// the window's platform is left to decide.
#include "platform/workspace/DisplayCompositing.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace moorwick;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A bare X server, without a window or compositing manager.
class XServer {
public:
    XServer() {
        for (int n = 140; n < 240 && display_ < 0; ++n)
            if (!exists("/tmp/.X" + std::to_string(n) + "-lock")) display_ = n;
        name_ = ":" + std::to_string(display_);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::execl("/usr/bin/Xvfb", "Xvfb", name_.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                    static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~XServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A connection once the server answers (null when it never does).
    xcb_connection_t* connect() const {
        for (int i = 0; i < 500; ++i) {
            xcb_connection_t* c = xcb_connect(name_.c_str(), nullptr);
            if (!xcb_connection_has_error(c)) return c;
            xcb_disconnect(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }
    const std::string& name() const { return name_; }

private:
    int display_ = -1;
    std::string name_;
    pid_t pid_ = -1;
};

}  // namespace

TEST(DisplayCompositing, ABareXServerDoesNotCompositeUntilAManagerHoldsItsSelection) {
    if (!exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    XServer server;
    xcb_connection_t* manager = server.connect();
    if (!manager) GTEST_SKIP() << "Xvfb did not start here";
    ::setenv("DISPLAY", server.name().c_str(), 1);
    EXPECT_FALSE(display_compositing::x11DesktopComposites());

    // A compositing manager: the owner of _NET_WM_CM_S0.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(manager)).data;
    const xcb_window_t window = xcb_generate_id(manager);
    xcb_create_window(manager, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const char name[] = "_NET_WM_CM_S0";
    auto* atom = xcb_intern_atom_reply(manager, xcb_intern_atom(manager, 0, sizeof name - 1, name), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_set_selection_owner(manager, window, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    std::free(xcb_get_input_focus_reply(manager, xcb_get_input_focus(manager), nullptr));  // the server has it
    EXPECT_TRUE(display_compositing::x11DesktopComposites());
    xcb_disconnect(manager);

    // Nothing to ask: not known, and not refused.
    ::setenv("DISPLAY", ":239", 1);
    EXPECT_TRUE(display_compositing::x11DesktopComposites());
    ::unsetenv("DISPLAY");
}
