// Runs on the host: a world's user opens windows on a Wayland compositor
// that lets only its socket's owner in (the socket reaches the world's user
// alone, shown as its own), and a socket reached through a link is refused.
#include "tools/host/world/Subprocess.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace moorwick::host;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A headless compositor with its socket in `runtime`.
class Compositor {
public:
    Compositor(const std::string& runtime, const std::string& socket) : socket_(runtime + "/" + socket) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            const std::string name = "--socket=" + socket;
            ::execl("/usr/bin/weston", "weston", "--backend=headless-backend.so", name.c_str(), "--idle-time=0",
                    "--no-config", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Compositor() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const {
        for (int i = 0; i < 500; ++i) {
            struct stat st {};
            if (::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string socket_;
    pid_t pid_ = -1;
};

SubprocessResult inWorld(const std::vector<std::string>& environment, const std::string& script) {
    std::vector<std::string> argv{MOORWICK_HOST_EXECUTABLE, "run", "--build-dir", MOORWICK_TEST_BUILD_DIR, "--",
                                  "/bin/sh", "-c", script};
    SubprocessOptions options;
    options.environment = environment;
    options.environment->push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    options.environment->push_back("HOME=/nonexistent");
    return runSubprocess(argv, options);
}

}  // namespace

TEST(WaylandDisplay, AWorldsUserReachesTheCompositorThroughItsOwnCopyOfTheSocketAndNotThroughALink) {
    if (::getuid() != 0) GTEST_SKIP() << "a world needs root";
    if (!exists("/usr/bin/weston") || !exists("/usr/bin/weston-info") || !exists("/usr/bin/weston-simple-shm"))
        GTEST_SKIP() << "weston is not installed";
    moorwick::test::TempDir dir;
    const std::string runtime = dir / "runtime";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    Compositor compositor(runtime, "wayland-moorwick-test");
    ASSERT_TRUE(compositor.ready()) << "weston did not start";

    // Its own (the world's user's) in a folder of its own; a client speaks
    // to the compositor and one draws into buffers it hands over, running
    // until it is stopped.
    auto with = inWorld({"WAYLAND_DISPLAY=wayland-moorwick-test", "XDG_RUNTIME_DIR=" + runtime},
                        "ls -ldn \"$(dirname \"$WAYLAND_DISPLAY\")\" \"$WAYLAND_DISPLAY\" | awk '{print substr($1, 1, 4), $3}' && "
                        "weston-info | grep -c 'wl_compositor' && "
                        "{ timeout 2 weston-simple-shm >/dev/null 2>&1; echo \"drawing $?\"; }");
    EXPECT_EQ(with.status, 0) << with.stderrText;
    EXPECT_EQ(with.stdoutText, "drwx 501\nsrwx 501\n1\ndrawing 124\n") << with.stderrText;

    // Without a display named, nothing of the host's is there.
    auto without = inWorld({"XDG_RUNTIME_DIR=" + runtime}, "weston-info");
    EXPECT_NE(without.status, 0) << "the world reaches a compositor it was not given: the test proves nothing";

    // A link in the socket's place could lead anywhere: it is not followed.
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink((runtime + "/wayland-moorwick-test").c_str(), (elsewhere + "/wayland-1").c_str()), 0);
    auto linked = inWorld({"WAYLAND_DISPLAY=wayland-1", "XDG_RUNTIME_DIR=" + elsewhere}, "weston-info");
    EXPECT_NE(linked.status, 0);
    EXPECT_NE(linked.stderrText.find("is not a socket"), std::string::npos) << linked.stderrText;
}
