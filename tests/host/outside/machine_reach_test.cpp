// Runs on the host, not in a world: what a world can reach of the machine it
// runs on. Its processes try the terminal the world was started from, the
// machine's displays and the kernel's per-user budgets, and the world's
// limits must fit the machine's disk and share its processors.
#include "tools/host/world/Subprocess.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/host/outside/RunningWorld.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace moorwick::host;
using moorwick::test::startWorld;

namespace {

class MachineReach : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "building a world needs root";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this machine has no loop devices";
    }
};

std::string self() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// This executable run in a world as one of the roles below (a disabled case).
std::string role(const std::string& name) {
    return "'" + self() + "' --gtest_also_run_disabled_tests --gtest_filter=WorldRole.DISABLED_" + name + " >/dev/null";
}

// What the world's user pushes into the input of a terminal: a command the
// terminal's shell would run, as the machine's root, once the world ends.
// Whether the push was refused or not, the command ends well: what it
// reached is what tells.
// `terminal` is "STDIN" (the descriptor itself) or the path of a terminal.
std::string pushInto(const std::string& terminal, const std::string& line) {
    const std::string open = terminal == "STDIN" ? "" : "open(STDIN, \"+<\", \"" + terminal + "\") or exit 3; ";
    return "perl -e '" + open + "ioctl(STDIN, 0x5412, $_) for split //, $ARGV[0]' '" + line + "\n'; true";
}

// A terminal as the caller's is: the test holds its side as a terminal
// emulator would; the caller runs in a session whose controlling terminal it is.
struct CallerTerminal {
    int master = -1;
    std::string slave;
    CallerTerminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::unlockpt(master);
        char name[128] = {};
        ::ptsname_r(master, name, sizeof(name));
        slave = name;
    }
    ~CallerTerminal() { ::close(master); }
    // Everything the terminal shows until `until` appears or `wait` passes.
    std::string read(const std::string& until, std::chrono::milliseconds wait) const {
        std::string shown;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (shown.find(until) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof(buffer));
            if (n <= 0) break;
            shown.append(buffer, static_cast<size_t>(n));
        }
        return shown;
    }
};

// The caller: a shell's process on `terminal` (its session's controlling
// terminal; output to a pipe instead when `outputElsewhere`, as under
// CTest) that runs `moorwick-host run` and, once the world has ended,
// writes how many bytes wait in the terminal's input and whether its modes
// are as before to `report`; then a shell reads the terminal, as the
// caller's shell would. Returns the caller's process.
pid_t startCaller(const CallerTerminal& terminal, bool outputElsewhere, const std::vector<std::string>& run, int report) {
    std::vector<std::string> args{MOORWICK_HOST_EXECUTABLE, "run", "--no-keyring"};
    args.insert(args.end(), run.begin(), run.end());
    const pid_t caller = ::fork();
    if (caller != 0) return caller;
    ::setsid();
    const int tty = ::open(terminal.slave.c_str(), O_RDWR);  // becomes the session's terminal
    int elsewhere[2] = {-1, -1};
    if (outputElsewhere && ::pipe(elsewhere) != 0) _exit(120);
    ::dup2(tty, 0);
    ::dup2(outputElsewhere ? elsewhere[1] : tty, 1);
    ::dup2(outputElsewhere ? elsewhere[1] : tty, 2);
    termios before{}, after{};
    ::tcgetattr(0, &before);
    const pid_t host = ::fork();
    if (host == 0) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(host, &status, 0);
    int waiting = -1;
    ::ioctl(0, FIONREAD, &waiting);
    ::tcgetattr(0, &after);
    const bool same = before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                      before.c_lflag == after.c_lflag && before.c_cflag == after.c_cflag;
    const std::string line = std::to_string(waiting) + " " + (same ? "same" : "changed") + " " +
                             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
    (void)!::write(report, line.data(), line.size());
    ::close(report);
    // The caller's shell reads on: whatever a world left in its input runs now.
    ::execl("/bin/sh", "sh", static_cast<char*>(nullptr));
    _exit(127);
}

// The caller's report, once it comes; what the terminal shows meanwhile is
// read (and kept in `shown`), as a terminal emulator reads it.
std::string reportOf(int fd, const CallerTerminal& terminal, std::string& shown) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (bool open = true; open && std::chrono::steady_clock::now() < deadline;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {terminal.master, POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        char buffer[4096];
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(terminal.master, buffer, sizeof(buffer));
            if (n > 0) shown.append(buffer, static_cast<size_t>(n));
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n > 0) text.append(buffer, static_cast<size_t>(n));
            else open = false;
        }
    }
    return text;
}

SubprocessResult host(std::vector<std::string> args, std::optional<std::vector<std::string>> environment = {}) {
    args.insert(args.begin(), MOORWICK_HOST_EXECUTABLE);
    SubprocessOptions options;
    options.environment = std::move(environment);
    return runSubprocess(args, options);
}

// Ends a world startWorld started.
void endWorld(pid_t world) {
    ::kill(world, SIGTERM);
    int status = 0;
    ::waitpid(world, &status, 0);
}

// A listening socket at `path`, as an X server's: anybody may connect.
int listenAt(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    ::chmod(path.c_str(), 0777);
    return fd;
}

}  // namespace

// The world's user pushes a command into the terminal's input, on its
// standard input and through /dev/tty with its standard descriptors
// elsewhere: neither reaches the caller's terminal, so the caller's shell,
// reading on once the world has ended, runs nothing. The same when the
// world's output goes elsewhere (a test under CTest, whose input is the
// caller's terminal).
TEST_F(MachineReach, TheCallersTerminalGetsNothingFromTheWorld) {
    moorwick::test::TempDir machine;
    const std::string marker = machine / "ran-as-the-callers-shell";
    struct Case {
        const char* name;
        bool outputElsewhere;
        std::string push;
    } cases[] = {
        {"on standard input", false, pushInto("STDIN", "touch " + marker)},
        {"on /dev/tty", false, "{ " + pushInto("/dev/tty", "touch " + marker) + "; } </dev/null >/dev/null 2>&1"},
        {"on standard input, output elsewhere", true, pushInto("STDIN", "touch " + marker)},
        {"on /dev/tty, output elsewhere", true, "{ " + pushInto("/dev/tty", "touch " + marker) + "; } </dev/null >/dev/null 2>&1"},
    };
    for (const auto& c : cases) {
        CallerTerminal terminal;
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t caller = startCaller(terminal, c.outputElsewhere, {"--", "/bin/sh", "-c", c.push}, report[1]);
        ::close(report[1]);
        std::string shown;
        const std::string line = reportOf(report[0], terminal, shown);
        ::close(report[0]);
        // The shell has its moment to read and run what was pushed.
        shown += terminal.read("<never>", std::chrono::milliseconds(700));
        ::kill(caller, SIGKILL);
        ::waitpid(caller, nullptr, 0);
        std::istringstream fields(line);
        int waiting = -1, status = -1;
        std::string modes;
        fields >> waiting >> modes >> status;
        EXPECT_EQ(status, 0) << c.name << ": the world did not run: " << line;
        EXPECT_EQ(waiting, 0) << c.name << ": the world left input in the caller's terminal";
        EXPECT_EQ(modes, "same") << c.name << ": the caller's terminal modes were not restored";
        EXPECT_NE(::access(marker.c_str(), F_OK), 0) << c.name << ": the caller's shell ran what the world pushed";
        ::unlink(marker.c_str());
    }
}

// At a terminal the world's command still has one: what the caller types
// reaches it, line editing and all, what it writes shows, and the size is
// the caller's terminal's.
TEST_F(MachineReach, AtATerminalTheWorldsCommandGetsATerminalOfItsOwn) {
    CallerTerminal terminal;
    winsize size{};
    size.ws_row = 33;
    size.ws_col = 101;
    ASSERT_EQ(::ioctl(terminal.master, TIOCSWINSZ, &size), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t caller = startCaller(
        terminal, false,
        {"--", "/bin/sh", "-c", "test -t 0 && test -t 1 && stty size && read line && echo \"got:$line\"; "
                                ": </dev/tty && echo has-a-terminal"},
        report[1]);
    ::close(report[1]);
    const std::string sized = terminal.read("33 101", std::chrono::seconds(30));
    EXPECT_NE(sized.find("33 101"), std::string::npos) << sized;
    // Typed with a mistake, corrected with the terminal's erase character.
    termios modes{};
    ASSERT_EQ(::tcgetattr(terminal.master, &modes), 0);
    const std::string typed = std::string("helx") + static_cast<char>(modes.c_cc[VERASE]) + "lo\r";
    ASSERT_EQ(::write(terminal.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string answered = terminal.read("has-a-terminal", std::chrono::seconds(30));
    const std::string line = reportOf(report[0], terminal, answered);
    ::close(report[0]);
    ::kill(caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    EXPECT_NE(answered.find("got:hello"), std::string::npos) << answered;
    EXPECT_NE(answered.find("has-a-terminal"), std::string::npos) << answered;
    EXPECT_NE(line.find(" same 0"), std::string::npos) << "modes restored, the command ended well: " << line;
}

// The machine's displays all have their sockets in /tmp/.X11-unix: a world
// sees none of them but the one it is given, and none without DISPLAY.
TEST_F(MachineReach, AWorldSeesOnlyTheDisplayItIsGiven) {
    const std::string folder = "/tmp/.X11-unix";
    const bool made = ::mkdir(folder.c_str(), 01777) == 0;
    if (made) ::chmod(folder.c_str(), 01777);
    const int given = 6100 + ::getpid() % 800, other = given + 1;
    const std::string givenPath = folder + "/X" + std::to_string(given), otherPath = folder + "/X" + std::to_string(other);
    const int servers[] = {listenAt(givenPath), listenAt(otherPath)};
    ASSERT_GE(servers[0], 0) << std::strerror(errno);
    ASSERT_GE(servers[1], 0) << std::strerror(errno);
    const std::string look =
        "ls -A /tmp/.X11-unix 2>/dev/null | tr '\\n' ' '; echo; perl -MIO::Socket::UNIX -e "
        "'IO::Socket::UNIX->new(Peer => \"/tmp/.X11-unix/X" + std::to_string(given) + "\") or exit 1' && echo connected";
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string listing;
        bool connects;
    } cases[] = {
        {"without a display", {"PATH=/usr/bin:/bin"}, "\n", false},
        {"given one", {"PATH=/usr/bin:/bin", "DISPLAY=:" + std::to_string(given)}, "X" + std::to_string(given) + " \n", true},
        {"given one by its screen", {"PATH=/usr/bin:/bin", "DISPLAY=unix:" + std::to_string(given) + ".0"},
         "X" + std::to_string(given) + " \n", true},
    };
    for (const auto& c : cases) {
        SubprocessResult r = host({"run", "--no-keyring", "--", "/bin/sh", "-c", look}, c.environment);
        EXPECT_EQ(r.stdoutText, c.listing + (c.connects ? "connected\n" : "")) << c.name << ": " << r.stderrText;
    }
    for (int fd : servers) ::close(fd);
    ::unlink(givenPath.c_str());
    ::unlink(otherPath.c_str());
    if (made) ::rmdir(folder.c_str());
}

// What the world's user takes of the kernel's per-user budgets comes out of
// a budget of the world's own: a world that has used up all the inotify
// watches it may have leaves the machine's root and another world theirs.
TEST_F(MachineReach, AWorldCannotExhaustTheInotifyWatchesOfAnotherWorldOrTheMachine) {
    const pid_t greedy = startWorld({"--no-keyring"},
                                    "(" + role("ExhaustInotifyWatches") + " &) && "
                                    "for i in $(seq 600); do [ -e \"$TMPDIR/exhausted\" ] && break; sleep 0.1; done && "
                                    "cat \"$TMPDIR/exhausted\" >&2 && grep -q '^out-of-space' \"$TMPDIR/exhausted\"");
    ASSERT_GT(greedy, 0) << "the world did not use up its inotify watches";
    const int instance = ::inotify_init1(IN_CLOEXEC);
    const bool machineWatches = instance >= 0 && ::inotify_add_watch(instance, "/tmp", IN_CREATE) >= 0;
    const int err = errno;
    if (instance >= 0) ::close(instance);
    SubprocessResult other = host({"run", "--no-keyring", "--", "/bin/sh", "-c", role("AddOneInotifyWatch")});
    endWorld(greedy);
    EXPECT_TRUE(machineWatches) << "the machine's root may add no inotify watch: " << std::strerror(err);
    EXPECT_EQ(other.status, 0) << "another world may add no inotify watch: " << other.stderrText;
}

// Without --max-root-space and --max-disk-space a world's bounds are shares
// of the free space of its state's file system: a world on a disk of 1 GiB
// gets a root of a quarter of it and its disks half of it; on a disk too
// small for a root, it does not start.
TEST_F(MachineReach, TheDefaultLimitsFitTheMachinesDisk) {
    moorwick::test::TempDir small;
    const std::string world = std::string(MOORWICK_HOST_EXECUTABLE) + " run --bench --no-keyring --state " + small.path() +
                              "/state -- /bin/sh -c '"
                              "df -k / | tail -1 | awk \"{print \\$2}\"; "
                              "$MOORWICK_HOST disk attach Big --size 600M >/dev/null 2>&1; echo big=$?; "
                              "$MOORWICK_HOST disk attach Fits --size 200M >/dev/null; echo fits=$?'";
    struct Case {
        const char* size;
        bool starts;
    } cases[] = {{"1g", true}, {"48m", false}};
    for (const auto& c : cases) {
        SubprocessResult r = runSubprocess({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                            std::string("mount -t tmpfs -o size=") + c.size + " small " + small.path() +
                                                " || exit 99; exec " + world});
        ASSERT_NE(r.status, 99) << "no small disk could be made: " << r.stderrText;
        if (!c.starts) {
            EXPECT_NE(r.status, 0) << r.stdoutText;
            EXPECT_NE(r.stderrText.find("a world's root needs at least 64 MiB"), std::string::npos) << r.stderrText;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.stderrText;
        std::istringstream lines(r.stdoutText);
        long rootKiB = 0;
        std::string big, fits;
        lines >> rootKiB >> big >> fits;
        EXPECT_GT(rootKiB, 150 * 1024) << r.stdoutText;
        EXPECT_LT(rootKiB, 260 * 1024) << "the world root takes more than a quarter of the disk: " << r.stdoutText;
        EXPECT_EQ(big, "big=1") << "a disk of 600 MiB fit within half of a disk of 1 GiB: " << r.stdoutText;
        EXPECT_EQ(fits, "fits=0") << r.stdoutText << r.stderrText;
    }
}

// The world's processes are weighed together on the machine's processors,
// in a group of the world's own: however many it runs, they count as one
// ordinary process of the machine.
TEST_F(MachineReach, AWorldsProcessorsAreWeighedAsOneProcessOfTheMachine) {
    const pid_t world = startWorld({"--no-keyring"}, "true");
    ASSERT_GT(world, 0) << "the world did not start";
    std::string first;
    std::ifstream(("/proc/" + std::to_string(world) + "/task/" + std::to_string(world) + "/children").c_str()) >> first;
    std::ifstream groups("/proc/" + first + "/cgroup");
    std::string weight, where;
    for (std::string line; std::getline(groups, line);) {
        const auto a = line.find(':'), b = line.find(':', a + 1);
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        std::istringstream words(controllers);
        bool cpu = false;
        for (std::string word; std::getline(words, word, ',');) cpu = cpu || word == "cpu";
        if (!cpu && !controllers.empty()) continue;
        where += line + "; ";
        for (const char* file : {"cpu.shares", "cpu.weight"}) {
            for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu", "/sys/fs/cgroup"}) {
                std::ifstream value(std::string(mount) + path + "/" + file);
                if (weight.empty() && path.find("moorwick-world-") != std::string::npos && (value >> weight)) break;
            }
        }
    }
    endWorld(world);
    EXPECT_TRUE(weight == "1024" || weight == "100") << "the world's processes are in no processor group of its own: "
                                                     << where << " weight " << weight;
}

// The roles the tests above give a process of a world's user.
TEST(WorldRole, DISABLED_ExhaustInotifyWatches) {
    const std::string folder = std::string(std::getenv("TMPDIR")) + "/watched";
    ::mkdir(folder.c_str(), 0755);
    constexpr int files = 1000;
    for (int i = 0; i < files; ++i) ::close(::open((folder + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    // One watch per file in each instance: instances times files, until the
    // kernel says there is no more.
    std::string outcome = "the budget outlasted 400 instances";
    long watches = 0;
    for (int round = 0; round < 400 && outcome[0] == 't'; ++round) {
        const int instance = ::inotify_init1(IN_CLOEXEC);
        if (instance < 0) {
            outcome = std::string("no instance: ") + std::strerror(errno);
            break;
        }
        for (int i = 0; i < files; ++i) {
            if (::inotify_add_watch(instance, (folder + "/" + std::to_string(i)).c_str(), IN_MODIFY) >= 0) {
                ++watches;
                continue;
            }
            outcome = errno == ENOSPC ? "out-of-space" : std::string("refused: ") + std::strerror(errno);
            break;
        }
    }
    moorwick::test::writeFile(std::string(std::getenv("TMPDIR")) + "/exhausted",
                              outcome + " after " + std::to_string(watches) + " watches\n");
    // Held until the world ends.
    for (;;) ::pause();
}

TEST(WorldRole, DISABLED_AddOneInotifyWatch) {
    const int instance = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(instance, 0) << std::strerror(errno);
    EXPECT_GE(::inotify_add_watch(instance, std::getenv("TMPDIR"), IN_CREATE), 0) << std::strerror(errno);
}
