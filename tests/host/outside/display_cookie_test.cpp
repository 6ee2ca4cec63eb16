// Runs on the host: a world opens windows on an X server that wants its
// login cookie (the X socket and a copy of the cookie reach the world), and
// without the cookie the same server refuses it.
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

// Goes by stat, which follows symbolic links; a failure of any kind, not just a missing file,
// counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A display number no X server of this machine uses.
int freeDisplay() {
    // Tries 90 to 189. Either trace rules a number out, the socket or the lock file: with X90
    // present and .X91-lock left behind, the answer is 92.
    for (int n = 90; n < 190; ++n)
        if (!exists("/tmp/.X11-unix/X" + std::to_string(n)) && !exists("/tmp/.X" + std::to_string(n) + "-lock")) return n;
    return -1;
}

// Owns one Xvfb child from construction to destruction. The test declares it after its TempDir, so
// the server is ended and reaped before the folder holding its cookie file goes.
class XServer {
public:
    XServer(int display, const std::string& cookieFile) : display_(display) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const std::string name = ":" + std::to_string(display);
            ::execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-auth", cookieFile.c_str(), "-nolisten", "tcp",
                    "-screen", "0", "1024x768x24", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit keeps the child from running the test process's
            // exit handlers or flushing its copied buffers.
            _exit(127);
        }
    }
    ~XServer() {
        // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process it may.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const {
        // 500 looks 20 ms apart bound the wait at about 10 s. An Xvfb that could not be started
        // also ends here, as false after the full wait.
        for (int i = 0; i < 500; ++i) {
            if (exists("/tmp/.X11-unix/X" + std::to_string(display_))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    int display_;
    pid_t pid_ = -1;
};

SubprocessResult inWorld(const std::vector<std::string>& environment, const std::vector<std::string>& command) {
    std::vector<std::string> argv{MOORWICK_HOST_EXECUTABLE, "run", "--build-dir", MOORWICK_TEST_BUILD_DIR, "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    SubprocessOptions options;
    options.environment = environment;
    options.environment->push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    // Xlib falls back to .Xauthority in the home folder when XAUTHORITY is unset, so a home that
    // does not exist keeps a stray cookie from deciding the result.
    options.environment->push_back("HOME=/nonexistent");
    return runSubprocess(argv, options);
}

}  // namespace

TEST(DisplayCookie, AWorldOpensWindowsOnAServerThatWantsItsCookieAndOnlyWithIt) {
    if (!exists("/usr/bin/Xvfb") || !exists("/usr/bin/xauth") || !exists("/usr/bin/xdotool"))
        GTEST_SKIP() << "Xvfb, xauth or xdotool is not installed";
    moorwick::test::TempDir dir;
    const std::string cookie = dir / "xauthority";
    const int display = freeDisplay();
    ASSERT_GE(display, 0);
    const std::string name = ":" + std::to_string(display);
    // The shell turns 16 random bytes into the 32 hex digits xauth takes as a key: od prints them
    // without offsets, tr drops the spaces and line breaks. The file has to be there before the
    // server is started with it as its -auth file.
    ASSERT_EQ(std::system(("/usr/bin/xauth -q -f '" + cookie + "' add " + name +
                           " MIT-MAGIC-COOKIE-1 $(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \\n')")
                              .c_str()),
              0);
    XServer server(display, cookie);
    ASSERT_TRUE(server.ready()) << "Xvfb did not start";

    auto with = inWorld({"DISPLAY=" + name, "XAUTHORITY=" + cookie}, {"/usr/bin/xdotool", "getdisplaygeometry"});
    EXPECT_EQ(with.status, 0) << with.stderrText;
    // The size given to Xvfb as 1024x768x24, without the depth: the answer came from this server.
    EXPECT_EQ(with.stdoutText, "1024 768\n");

    // The same server and command with only XAUTHORITY left out, so a failure here is down to the
    // cookie.
    auto without = inWorld({"DISPLAY=" + name}, {"/usr/bin/xdotool", "getdisplaygeometry"});
    EXPECT_NE(without.status, 0) << "the server lets in a client without its cookie: the test proves nothing";
}

TEST(DisplayCookie, TheCookieIsReadWithTheRightsOfTheUserSudoRanTheWorldFor) {
    // The world's user prints what it was handed as the cookie. The caller
    // (SUDO_UID) is nobody: a file only the machine's root may read stays
    // out of the world, one of the caller's own comes in.
    moorwick::test::TempDir dir;
    // The caller must be able to pass through the folder; otherwise its own cookie would be out of
    // reach too, and the two cases would not differ by the file's owner alone.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const uid_t caller = 65534;
    struct Case {
        const char* name;
        uid_t owner;
        bool handedOver;
    };
    for (const Case& c : {Case{"roots-secret", 0, false}, Case{"callers-cookie", caller, true}}) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / c.name;
        const std::string secret = std::string("secret of ") + c.name + "\n";
        moorwick::test::writeFile(file, secret, 0600);
        // With mode 0600 the owner alone decides whether uid 65534 may read the file. Giving files
        // away needs root, so without it the test stops here.
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        auto shown = inWorld({"SUDO_UID=" + std::to_string(caller), "SUDO_GID=" + std::to_string(caller),
                              "XAUTHORITY=" + file},
                             {"/bin/sh", "-c", "if [ -n \"$XAUTHORITY\" ]; then cat \"$XAUTHORITY\"; fi"});
        // Holds for both cases: a refused cookie must not stop the world, and with XAUTHORITY
        // empty or unset the script's if skips cat and still returns 0.
        EXPECT_EQ(shown.status, 0) << shown.stderrText;
        if (c.handedOver) {
            EXPECT_EQ(shown.stdoutText, secret) << "the caller's own cookie reaches the world: " << shown.stderrText;
        } else {
            EXPECT_EQ(shown.stdoutText.find("secret"), std::string::npos)
                << "a file the caller may not read was read as the machine's root and handed to the world";
            EXPECT_NE(shown.stderrText.find("cannot read the display's cookie"), std::string::npos) << shown.stderrText;
        }
    }
}
