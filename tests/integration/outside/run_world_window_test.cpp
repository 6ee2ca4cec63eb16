// Runs on the host, as a person runs the program: scripts/run starts its
// world (on a state folder of the test's own) and the installed program's
// window on a virtual display, and the keyboard and the mouse alone take
// the program from its welcome to an application's data folder moved onto
// the external disk by link, then quit it through its menu. The world is
// asked what happened only through scripts/run itself (a command joins the
// running world), as a person at a second terminal would.
#include "tools/host/world/Subprocess.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace moorwick::host;
using namespace std::chrono_literals;

namespace {

const std::string runScript = std::string(MOORWICK_TEST_SOURCE_DIR) + "/scripts/run";
const std::string supportFolder = "$HOME/Library/Application Support";
const std::string logFile = supportFolder + "/Moorwick/Moorwick_Log.txt";
const std::string sampleFolder = supportFolder + "/TextPad";
const std::string diskFolder = "/Volumes/Moorwick External/Application Support/TextPad";
const std::string gateTitle = "Put Moorwick in the Applications Folder First";

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A virtual screen of the test's own, of the size the screens are drawn
// for, with the fonts the setup installs; no window manager, as on a bare
// X server a person starts for scripts/run.
class Screen {
public:
    Screen() {
        for (int n = 60; n < 90 && pid_ < 0; ++n) {
            if (exists("/tmp/.X11-unix/X" + std::to_string(n)) || exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
            const std::string name = ":" + std::to_string(n);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::setsid();
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-nolisten", "tcp", "-screen", "0", "1440x900x24",
                        static_cast<char*>(nullptr));
                _exit(127);
            }
            // Another server may take the number first: this one then ends at once.
            for (int i = 0; i < 500; ++i) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
                if (exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                    pid_ = pid;
                    name_ = name;
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            if (pid_ < 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    ~Screen() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool up() const { return pid_ > 0; }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// What scripts/run gets from the terminal it is started in: the display,
// and English, whatever language the machine running the suite has.
std::vector<std::string> terminalEnvironment(const Screen& screen) {
    return {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/root", "DISPLAY=" + screen.name(),
            "LANG=en_US.UTF-8", "LANGUAGE=en", "MOORWICK_BUILD_DIR=" MOORWICK_TEST_BUILD_DIR};
}

// The keyboard and the mouse: xdotool on the screen, each call bounded.
class Hands {
public:
    explicit Hands(const Screen& screen) : display_("DISPLAY=" + screen.name()) {}

    SubprocessResult xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), {"/usr/bin/timeout", "20", "/usr/bin/xdotool"});
        SubprocessOptions options;
        options.environment = std::vector<std::string>{display_, "PATH=/usr/bin:/bin"};
        return runSubprocess(args, options);
    }
    // The id of the shown window of this title (whole title), or empty.
    std::string window(const std::string& title) const {
        auto found = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
        std::istringstream ids(found.stdoutText);
        std::string first;
        ids >> first;
        return first;
    }
    bool shown(const std::string& title) const { return !window(title).empty(); }
    bool waitShown(const std::string& title, std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!shown(title)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }
    bool waitGone(const std::string& title, std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (shown(title)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }
    // A click at a place of a window, as its top left corner counts it.
    void click(const std::string& window, int x, int y) const {
        xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
        pause();
        xdotool({"click", "1"});
        pause();
    }
    void key(const std::string& keys) const {
        xdotool({"key", keys});
        pause();
    }
    void type(const std::string& text) const {
        xdotool({"type", "--delay", "40", text});
        pause();
    }
    // What a window's width and height are.
    std::pair<int, int> size(const std::string& window) const {
        auto geometry = xdotool({"getwindowgeometry", "--shell", window});
        int width = 0, height = 0;
        std::istringstream lines(geometry.stdoutText);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("WIDTH=", 0) == 0) width = std::atoi(line.c_str() + 6);
            if (line.rfind("HEIGHT=", 0) == 0) height = std::atoi(line.c_str() + 7);
        }
        return {width, height};
    }

private:
    // A person's pace: the window draws what a key or click changed before the next.
    static void pause() { std::this_thread::sleep_for(300ms); }
    std::string display_;
};

// The world as scripts/run starts it, the program in it until it quits;
// ended with everything it started when the test ends first.
class RunWorld {
public:
    RunWorld(const std::string& state, const std::string& output, const Screen& screen)
        : state_(state), environment_(terminalEnvironment(screen)) {
        std::vector<std::string> args{"/bin/bash", runScript, "--built", "--no-large-sample", "--state", state};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment_) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~RunWorld() {
        if (pid_ <= 0 || ended(0s)) return;
        ::kill(-pid_, SIGTERM);
        if (!ended(30s)) {
            ::kill(-pid_, SIGKILL);
            ended(30s);
        }
    }
    // Whether scripts/run ended within `limit`; its status in `status`.
    bool ended(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (status_ < 0) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    int status() const { return status_; }

    // A command in the running world, through scripts/run as a second
    // terminal runs one: its output, without what scripts/run says first.
    SubprocessResult join(const std::string& script, int seconds = 60) const {
        SubprocessOptions options;
        options.environment = environment_;
        auto result = runSubprocess({"/usr/bin/timeout", std::to_string(seconds), "/bin/bash", runScript, "--built",
                                     "--state", state_, "--", "/bin/sh", "-c", script},
                                    options);
        std::istringstream lines(result.stdoutText);
        std::string own;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("run: ", 0) != 0 && line.rfind("sandbox: ", 0) != 0) own += line + "\n";
        result.stdoutText = own;
        return result;
    }
    // Whether the shell condition came true in the world within `seconds`.
    bool waitInWorld(const std::string& condition, int seconds) const {
        return join("until " + condition + "; do sleep 0.2; done", seconds).status == 0;
    }

private:
    std::string state_;
    std::vector<std::string> environment_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Every file of a folder (a link at its top followed) with its digest; the
// note the program keeps in a folder it moved by link is its own.
std::string manifestCommand(const std::string& folder) {
    return "cd \"" + folder + "/\" && find . -type f ! -path ./.moorwick-link-metadata.plist -exec sha256sum {} + | sort";
}

// Each title that showed while it watched, sampled a few times a second.
class TitleWatch {
public:
    TitleWatch(const Hands& hands, std::string title) : hands_(hands), title_(std::move(title)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                if (hands_.shown(title_)) seen_ = true;
                std::this_thread::sleep_for(150ms);
            }
        });
    }
    ~TitleWatch() { stopped(); }
    bool seen() const { return seen_; }

private:
    void stopped() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const Hands& hands_;
    std::string title_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> seen_{false};
    std::thread thread_;
};

}  // namespace

TEST(RunWorldWindow, ThePersonAtTheWindowMovesADataFolderOutByLinkAndQuits) {
    if (::geteuid() != 0) GTEST_SKIP() << "building a world needs root";
    if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this machine has no loop devices";
    if (!exists("/usr/bin/Xvfb") || !exists("/usr/bin/xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    moorwick::test::TempDir dir;
    Screen screen;
    ASSERT_TRUE(screen.up()) << "no virtual screen could be started";
    Hands hands(screen);
    const std::string output = dir / "scripts-run.txt";
    auto said = [&] { return "scripts/run said:\n" + moorwick::test::readFile(output); };
    RunWorld world(dir / "world", output, screen);
    TitleWatch gate(hands, gateTitle);

    // The first start builds the world, lays out the samples and plugs the
    // disk in: on a busy machine of two cores that takes a while.
    ASSERT_TRUE(hands.waitShown("Moorwick", 300s)) << "the window never showed\n" << said();
    const std::string window = hands.window("Moorwick");
    ASSERT_NE(said().find("installed Moorwick.app in /Applications, started from there"), std::string::npos) << said();
    const auto before = world.join(manifestCommand(sampleFolder));
    ASSERT_EQ(before.status, 0) << before.stderrText;
    ASSERT_NE(before.stdoutText.find("./Documents.db"), std::string::npos) << before.stdoutText;

    // The welcome: a click gives the window the keyboard; Return goes on
    // from page to page, Space ticks the box of the boundaries.
    hands.click(window, 60, 400);
    for (const char* key : {"Return", "Return", "space", "Return", "Return"}) hands.key(key);
    ASSERT_TRUE(world.waitInWorld("grep -qF '已完成欢迎引导与边界共识确认' \"" + logFile + "\"", 60))
        << "the welcome did not finish";
    ASSERT_TRUE(world.waitInWorld("grep -qF '主界面已出现' \"" + logFile + "\"", 60)) << "the main window did not come";

    // The external disk as the target: the sidebar's Choose Folder, the
    // folder's path typed into the file dialog.
    bool chooser = false;
    for (int attempt = 0; attempt < 5 && !chooser; ++attempt) {
        hands.click(window, 104, 312);
        chooser = hands.waitShown("Choose Folder", 15s);
    }
    ASSERT_TRUE(chooser) << "the sidebar's Choose Folder opened no dialog";
    hands.xdotool({"mousemove", "--window", hands.window("Choose Folder"), "300", "200"});
    hands.type("/Volumes/Moorwick External");
    hands.key("Return");
    ASSERT_TRUE(hands.waitGone("Choose Folder", 30s)) << "the file dialog did not take the typed folder";
    ASSERT_TRUE(world.waitInWorld("grep -qF '用户选择外部路径' \"" + logFile + "\"", 30)) << "no target was chosen";
    // A new target with no App Store setting brings its guidance, waved away.
    ASSERT_TRUE(hands.waitShown("App Store External Installation", 30s)) << "the App Store guidance did not show";
    hands.key("Escape");
    ASSERT_TRUE(hands.waitGone("App Store External Installation", 20s)) << "Escape did not close the App Store guidance";

    // The application's data: its page, the search, the one row found.
    bool scanned = false;
    for (int attempt = 0; attempt < 5 && !scanned; ++attempt) {
        hands.click(window, 72, 115);
        hands.key("ctrl+f");
        hands.key("ctrl+a");
        hands.type("TextPad");
        hands.click(window, 307, 93);
        scanned = world.waitInWorld("grep -A1 -F '应用数据目录扫描及大小统计完成' \"" + logFile + "\" | grep -qF 'app_name: TextPad.app'", 20);
    }
    ASSERT_TRUE(scanned) << "TextPad's data folders were never listed";

    // Its Application Support folder, first of its rows: the split button's
    // arrow offers the move by link, which Return takes. A menu a click
    // missed the rows for is closed before the next try.
    bool asked = false;
    for (int attempt = 0; attempt < 5 && !asked && !gate.seen(); ++attempt) {
        if (attempt > 0) hands.key("Escape");
        hands.click(window, 1168, 284);
        hands.key("Return");
        asked = hands.waitShown("Move Data Folder", 15s);
    }
    ASSERT_FALSE(gate.seen()) << "the sheet \"" << gateTitle << "\" showed instead of the move's question";
    ASSERT_TRUE(asked) << "the split button's move by link asked nothing";
    const std::string sheet = hands.window("Move Data Folder");
    const auto [width, height] = hands.size(sheet);
    ASSERT_GT(width, 200);
    ASSERT_GT(height, 100);
    // Continue: the sheet's last button, at its lower right.
    hands.click(sheet, width - 60, height - 37);
    ASSERT_TRUE(hands.waitGone("Move Data Folder", 30s)) << "Continue did not start the move";

    // Finished: the folder is a link onto the disk, and every byte came along.
    ASSERT_TRUE(world.waitInWorld("[ \"$(readlink \"" + sampleFolder + "\")\" = \"" + diskFolder + "\" ]", 120))
        << "the folder never became a link onto the disk: "
        << world.join("ls -la \"" + supportFolder + "\"; tail -n 60 \"" + logFile + "\"").stdoutText;
    ASSERT_TRUE(world.waitInWorld("grep -qF '\"fraction\":1.0' \"" + supportFolder +
                                      "/Moorwick/migration-task-history.json\"",
                                  60))
        << "the task never finished: " << world.join("cat \"" + supportFolder + "/Moorwick/migration-task-history.json\"").stdoutText;
    const auto throughLink = world.join(manifestCommand(sampleFolder));
    const auto onDisk = world.join(manifestCommand(diskFolder));
    EXPECT_EQ(throughLink.stdoutText, before.stdoutText) << "what the link leads to is not what the folder held";
    EXPECT_EQ(onDisk.stdoutText, before.stdoutText) << "the disk's copy is not what the folder held";
    const auto leftovers = world.join("ls -A \"" + supportFolder + "\" | grep -c -e TextPad -e moorwick-migration || true");
    EXPECT_EQ(leftovers.stdoutText, "1\n") << "the move left something beside the link";

    // Never refused for where the program runs: no sheet said so, nor the log.
    const auto refused = world.join("grep -cF '不在“应用程序”文件夹中' \"" + logFile + "\" || true");
    EXPECT_EQ(refused.stdoutText, "0\n") << "the log tells of the installation gate";

    // Quit through the program's own menu: its title, then its last item.
    hands.click(window, 38, 8);
    hands.key("Up");
    hands.key("Return");
    ASSERT_TRUE(world.ended(60s)) << "the program did not quit from its menu";
    EXPECT_EQ(world.status(), 0) << said();
    EXPECT_FALSE(gate.seen()) << "the sheet \"" << gateTitle << "\" showed";
}
