#include "tools/host/world/WorldRunner.hpp"

#include "tools/host/broker/Broker.hpp"
#include "tools/host/broker/ElevationPolicy.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/disks/DiskManager.hpp"
#include "tools/host/disks/FuseConnection.hpp"
#include "tools/host/disks/LoopDevice.hpp"
#include "tools/host/samples/SamplePopulation.hpp"
#include "tools/host/world/InvokingUser.hpp"
#include "tools/host/world/WorldCgroup.hpp"
#include "tools/host/world/LaunchAgentSupervisor.hpp"
#include "tools/host/world/SessionKeyring.hpp"
#include "tools/host/world/Subprocess.hpp"
#include "tools/host/world/DisplaySocket.hpp"
#include "tools/host/world/TerminalRelay.hpp"
#include "tools/host/world/WaylandSocket.hpp"
#include "tools/host/world/WorldGuardian.hpp"
#include "tools/host/world/Beneath.hpp"
#include "tools/host/world/WorldLayout.hpp"
#include "tools/host/world/WorldMounts.hpp"
#include "tools/host/world/WorldNamespace.hpp"
#include "tools/host/world/WorldRootSpace.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <thread>
#include <tuple>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace moorwick::host {

namespace {

const char* const freshWorldPrefix = "moorwick-world.";
// The host's number of a running world's first process, beside its lock:
// what a command that joins the world enters. In the state folder, outside
// the world root, so nothing of the world can write it.
const char* const worldProcessFile = "world.pid";
volatile sig_atomic_t forwardTo = 0;

void forwardSignal(int signal) {
    if (forwardTo > 0) ::kill(forwardTo, signal);
}

void installForwarding() {
    struct sigaction action{};
    action.sa_handler = forwardSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
}

int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 1;
}

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP) ::rmdir(path);
    else ::unlink(path);
    return 0;
}

// Removes a world's folder without leaving its file system: a world that is
// gone has no mounts, but if one were left the walk must not enter it.
void removeTree(const std::string& path) {
    ::nftw(path.c_str(), removeEntry, 64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The X server's login cookie, copied into the world for its user: the
// host's file lies outside the world and is not the world user's to read.
const char* const displayCookieName = ".Xauthority";
bool displayCookieCopied = false;
// The desktop's Wayland socket, once it is mounted for the world's user.
std::optional<WaylandSocket> waylandSocket;
bool waylandSocketMounted = false;

// Everything under the world root is the world's to change, root of the
// world included: the folder is reached without following a link, and the
// copy replaces whatever lies at its name instead of writing through it.
bool copyDisplayCookie(const std::string& root, const std::string& worldFolder, const WorldUser& user) {
    const char* source = std::getenv("XAUTHORITY");
    if (!source || !*source) return false;
    // XAUTHORITY is the caller's word (sudo passes it on): it is read with
    // the caller's rights, or it could hand the world any file of the machine.
    std::string why;
    const std::optional<std::string> cookie = readAsInvokingUser(source, 1 << 20, why);
    if (!cookie) {
        std::fprintf(stderr, "moorwick-host: cannot read the display's cookie %s (%s); the window may not open\n",
                     source, why.c_str());
        return false;
    }
    const std::string& bytes = *cookie;
    int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    size_t start = 0;
    while (dir >= 0 && start < worldFolder.size()) {
        size_t end = worldFolder.find('/', start);
        if (end == std::string::npos) end = worldFolder.size();
        const std::string part = worldFolder.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    if (dir < 0) return false;
    const std::string temporary = std::string(displayCookieName) + ".moorwick-" + std::to_string(::getpid());
    ::unlinkat(dir, temporary.c_str(), 0);
    int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::fchown(fd, user.uid, staffGroup) == 0 &&
              ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) ::close(fd);
    ok = ok && ::renameat(dir, temporary.c_str(), dir, displayCookieName) == 0;
    if (!ok) ::unlinkat(dir, temporary.c_str(), 0);
    ::close(dir);
    return ok;
}

std::vector<std::string> userEnvironment(const RunOptions& options, const WorldLayout& layout,
                                         const std::vector<std::string>& keyringEnvironment) {
    static const char* const dropped[] = {"HOME=", "USER=", "LOGNAME=", "TMPDIR=", "PATH=", "SHELL=", "MAIL=",
                                          "PWD=", "OLDPWD=", "DBUS_SESSION_BUS_ADDRESS=", "SUDO_", "XDG_",
                                          "MOORWICK_SANDBOX", "MOORWICK_HOST", "MOORWICK_BENCH", "XAUTHORITY=",
                                          "WAYLAND_DISPLAY="};
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        bool drop = false;
        for (const char* prefix : dropped) drop = drop || startsWith(text, prefix);
        if (!drop) env.push_back(text);
    }
    const WorldUser& user = options.user;
    env.push_back("HOME=" + user.home());
    env.push_back("USER=" + user.name);
    env.push_back("LOGNAME=" + user.name);
    env.push_back("TMPDIR=" + layout.temporaryFolderShown() + "/");
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    env.push_back("SHELL=/bin/bash");
    if (displayCookieCopied) env.push_back("XAUTHORITY=" + layout.temporaryFolder() + "/" + displayCookieName);
    if (waylandSocketMounted) env.push_back("WAYLAND_DISPLAY=" + worldWaylandSocketPath(user));
    env.push_back("MOORWICK_SANDBOX=1");
    env.push_back(std::string("MOORWICK_SANDBOX_STATE=") + world_paths::hostState);
    env.push_back("MOORWICK_HOST=" + worldToolPath());
    for (const auto& entry : keyringEnvironment) env.push_back(entry);
    return env;
}

// The sample applications' program in `folder`: empty when it cannot be read.
std::string readSampleProgram(const std::string& folder) {
    const int fd = ::open((folder + "/moorwick-sample-app").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st{};
    std::string bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (64 << 20)) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
    }
    ::close(fd);
    return bytes;
}

// The broker's own process: root, holding every disk of the world. It runs
// apart from the supervisor so that its helper processes are its own children.
[[noreturn]] void brokerMain(const RunOptions& options, int readyFd, int benchSessionFd) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    try {
        // The broker works in the state folder, taken now, while nothing of
        // the world runs: root of the world may later move /private/var, but
        // never what this descriptor holds.
        const int state = ::open(world_paths::hostState, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st{};
        if (state < 0 || ::fstat(state, &st) != 0 || st.st_uid != 0 || ::fchdir(state) != 0)
            throw systemFailure("cannot enter the sandbox's state folder", errno);
        ::close(state);
        using world_paths::inStateFolder;
        // Only a persistent world's registry must survive a crash of the machine.
        DiskManager disks(options.user, inStateFolder(world_paths::registry), "/dev", options.stateDir.has_value());
        if (options.homeImageSize) disks.useHomeImage(*options.homeImageSize);
        disks.limitDiskSpace(options.limits.diskSpace);
        disks.start();
        ElevationPolicy elevation(inStateFolder(world_paths::elevationPolicy), inStateFolder(world_paths::elevationLog));
        // The program of every sample application lies beside this one, in
        // the trees' own place; its bytes are taken now, while nothing of the
        // world runs. A tool outside the trees has none the world cannot change.
        const std::string tool = worldToolPath();
        const std::string sampleProgram = tool.rfind(std::string(world_paths::treesFolder) + "/", 0) == 0
                                              ? readSampleProgram(tool.substr(0, tool.rfind('/')))
                                              : std::string();
        Broker broker(disks, elevation, options.user,
                      [&](const nlohmann::json& request) {
                          return SamplePopulation(options.user, sampleProgram)
                              .populate(SamplePopulation::Options::fromRequest(request));
                      },
                      inStateFolder(world_paths::diskCommandPolicy));
        broker.start(inStateFolder(world_paths::brokerSocket), inStateFolder(world_paths::benchSocket));
        // The supervisor tells the bench's command once it has made it.
        std::thread([&broker, benchSessionFd] {
            pid_t session = 0;
            if (::read(benchSessionFd, &session, sizeof(session)) == static_cast<ssize_t>(sizeof(session)))
                broker.admitBenchSession(session);
            ::close(benchSessionFd);
        }).detach();
        if (options.populate) SamplePopulation(options.user, sampleProgram).populate();
        char ready = 1;
        (void)!::write(readyFd, &ready, 1);
        ::close(readyFd);
        int signal = 0;
        ::sigwait(&stopSignals, &signal);
        broker.stop();
        disks.stop();
        // Requests still in flight must not outlive the disks they use: end
        // here, without running the destructors.
        std::fflush(stderr);
        _exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "moorwick-host: broker: %s\n", e.what());
        status = 1;
    }
    std::fflush(stderr);
    _exit(status);
}

// When the command ends the world ends: what the user left running goes
// first, so that the disks can then be unmounted in order.
void endUserProcesses(uid_t uid, pid_t& broker) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    std::vector<pid_t> victims;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 1) continue;
        struct stat st{};
        if (::stat((std::string("/proc/") + entry->d_name).c_str(), &st) == 0 &&
            st.st_uid == world_namespace::hostId(uid))
            victims.push_back(pid);
    }
    ::closedir(proc);
    for (pid_t pid : victims) ::kill(pid, SIGKILL);
    // Wait until they are gone and their files closed (up to 2 seconds); the
    // orphans among them come to process 1 to be reaped.
    for (int round = 0; round < 1000; ++round) {
        int st = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(-1, &st, WNOHANG)) > 0)
            if (reaped == broker) broker = -1;
        bool left = false;
        for (pid_t pid : victims) left = left || ::kill(pid, 0) == 0;
        if (!left) return;
        ::usleep(2000);
    }
}

[[noreturn]] void runCommand(const RunOptions& options, const std::vector<std::string>& env, int benchFd) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(signal, SIG_DFL);
    // A session of its own, apart from the world's daemons: the bench is
    // this session, and the world's terminal (when it has one) is its own.
    startOwnSession();
    // The command (a test) keeps the bench's descriptor, and hands it down
    // to what it starts, unless it closes it for them.
    if (benchFd >= 0 && ::fcntl(benchFd, F_SETFD, 0) != 0) {
        std::perror("moorwick-host: cannot hand the bench over");
        _exit(125);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!dropToUser(options.user.uid, options.user.gid, options.user.groups)) {
        std::perror("moorwick-host: cannot become the world's user");
        _exit(125);
    }
    // Keep the caller's folder (CTest runs a test in its build folder) when
    // the world can reach it; else start at home, as a login would.
    const std::string& where = options.workingDirectory;
    if (where.empty() || ::chdir(where.c_str()) != 0 || ::access(".", X_OK) != 0)
        (void)!::chdir(options.user.home().c_str());
    char cwd[PATH_MAX];
    std::vector<std::string> finalEnv = env;
    if (::getcwd(cwd, sizeof(cwd))) finalEnv.push_back(std::string("PWD=") + cwd);
    std::vector<char*> envp;
    for (auto& e : finalEnv) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.command;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    environ = envp.data();
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "moorwick-host: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

// The world has a network of its own, with nothing but its loopback.
void bringUpLoopback() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        ::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    ::close(fd);
}

// Process 1 of the world's PID namespace: builds the mounts, starts the
// broker and the session bus, runs the command and takes everything down.
// It begins once `gate` says the world's mounts have their guardian.
[[noreturn]] void supervisorMain(const RunOptions& options, const WorldMountPlan& plan, int gate,
                                 const TerminalRelay& terminal) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Nothing of the world may reach the caller's terminal, nor be of its session.
    terminal.leaveCallersTerminal();
    // The user's processes are counted in the world's user namespace: the
    // same bound as the world's cgroup, for a machine without one.
    const rlimit processes{options.limits.processes, options.limits.processes};
    ::setrlimit(RLIMIT_NPROC, &processes);
    // A caller that died before the parent-death signal was set sent none:
    // the gate's end tells.
    char go = 0;
    ssize_t opened;
    while ((opened = ::read(gate, &go, 1)) < 0 && errno == EINTR) {}
    ::close(gate);
    if (opened != 1) _exit(125);
    int status = 125;
    try {
        bringUpLoopback();
        mountWorld(plan);
        if (waylandSocket) {
            try {
                mountWaylandSocket(*waylandSocket, plan.root, options.user);
                waylandSocketMounted = true;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "moorwick-host: %s; the window may not open\n", e.what());
            }
        }
        enterWorld(plan.root);
        WorldLayout layout(plan.root, options.user);

        int ready[2], benchSession[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(benchSession, O_CLOEXEC) != 0) throw systemFailure("pipe", errno);
        pid_t broker = ::fork();
        if (broker < 0) throw systemFailure("fork", errno);
        if (broker == 0) {
            ::close(ready[0]);
            ::close(benchSession[1]);
            brokerMain(options, ready[1], benchSession[0]);
        }
        ::close(ready[1]);
        ::close(benchSession[0]);
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1) {
            int st = 0;
            ::waitpid(broker, &st, 0);
            throw HostError(HostErrorCode::systemFailure, "the sandbox broker did not start");
        }
        ::close(ready[0]);

        SessionKeyring keyring(options.user, worldToolPath());
        std::vector<std::string> keyringEnv;
        std::vector<std::string> baseEnv = userEnvironment(options, layout, {});
        if (options.keyring) {
            keyring.start(baseEnv);
            keyringEnv = keyring.environment();
        }
        std::vector<std::string> env = userEnvironment(options, layout, keyringEnv);
        // The user's launchd: the login loads the user's launch agents.
        LaunchAgentSupervisor::Options agents;
        agents.user = options.user;
        agents.environment = env;
        agents.socketPath = world_paths::launchdSocket;
        agents.overridesPath = world_paths::launchdOverrides;
        agents.agentFolders = {"/Library/LaunchAgents", options.user.home() + "/Library/LaunchAgents"};
        pid_t launchd = LaunchAgentSupervisor::start(agents);
        // The test bench: what the machine's owner does (plug disks in, cut
        // power, answer the password prompt), for the command of a test.
        int benchFd = -1;
        if (options.bench) {
            benchFd = ::open(world_paths::benchSocket, O_PATH | O_CLOEXEC);
            if (benchFd < 0) throw systemFailure("cannot open the bench's socket", errno);
            env.push_back("MOORWICK_BENCH_FD=" + std::to_string(benchFd));
        }

        pid_t command = ::fork();
        if (command < 0) throw systemFailure("fork", errno);
        if (command == 0) {
            ::close(benchSession[1]);
            runCommand(options, env, benchFd);
        }
        if (benchFd >= 0) {
            ::close(benchFd);
            // The command leads a session of its own, numbered as it is.
            (void)!::write(benchSession[1], &command, sizeof(command));
        }
        ::close(benchSession[1]);
        forwardTo = command;
        installForwarding();
        // As process 1 the supervisor also reaps orphans (FUSE daemons and
        // the like) until the command ends.
        for (;;) {
            int st = 0;
            pid_t pid = ::waitpid(-1, &st, 0);
            if (pid < 0 && errno == EINTR) continue;
            if (pid < 0) break;
            if (pid == command) {
                status = statusOf(st);
                break;
            }
            if (pid == broker) {
                std::fprintf(stderr, "moorwick-host: the sandbox broker ended unexpectedly\n");
                broker = -1;
            }
            if (pid == launchd) {
                std::fprintf(stderr, "moorwick-host: the user's launchd ended unexpectedly\n");
                launchd = -1;
            }
        }
        forwardTo = 0;
        keyring.stop();
        endUserProcesses(options.user.uid, broker);
        if (broker > 0) {
            ::kill(broker, SIGTERM);
            // The broker lets go of every disk, then ends; give it 15 seconds.
            for (int waited = 0; waited < 7500; ++waited) {
                int st = 0;
                pid_t pid = ::waitpid(broker, &st, WNOHANG);
                if (pid == broker || pid < 0) { broker = -1; break; }
                ::usleep(2000);
            }
            if (broker > 0) ::kill(broker, SIGKILL);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "moorwick-host: %s\n", e.what());
    }
    std::fflush(stderr);
    // Leaving process 1 ends every process left in the world, and with them
    // its mounts; auto-clear then releases the loop devices.
    _exit(status);
}

std::string makeFreshState() {
    std::string pattern = std::string("/tmp/") + freshWorldPrefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) throw systemFailure("cannot create a world folder", errno);
    // The machine's root alone enters a world's folder: root of the world
    // makes files there that the host sees as the machine root's (a
    // set-user-ID program among them), which no account of the host may reach.
    ::chmod(pattern.c_str(), 0700);
    return pattern;
}

int lockState(const std::string& state, bool fresh) {
    // A fresh world's lock appears under its name already locked: a sweeping
    // neighbour must never find it free between its creation and the lock.
    const std::string lockPath = state + "/world.lock";
    const std::string createPath = fresh ? state + "/.world.lock.new" : lockPath;
    int fd = ::open(createPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw systemFailure("cannot open the world lock in " + state, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        throw HostError(HostErrorCode::busy, "a world is already running on " + state);
    }
    if (fresh && ::rename(createPath.c_str(), lockPath.c_str()) != 0) {
        int err = errno;
        ::close(fd);
        throw systemFailure("cannot place the world lock in " + state, err);
    }
    return fd;
}

// A persistent world's disks may still be held for a moment by the world
// that ran on the same folder before, when it was killed: a driver of its
// exFAT drives may even be stuck waiting for itself. Their connections are
// aborted, and their loop devices given a few seconds to go: one image bound
// twice would have two caches of one disk, the older writing over the newer.
void letThePreviousWorldGo(const std::string& state, int lockFd) {
    const std::string images = state + "/host/disks";
    abortFuseConnectionsBoundTo(images);
    for (int waited = 0; waited < 500 && !loopDevicesBoundTo(images).empty(); ++waited) ::usleep(20000);
    // The world root's file system of the world before must be gone before
    // its image is mounted again: two mounts of one ext4 image ruin it.
    for (int waited = 0; waited < 500 && !loopDevicesBoundTo(state).empty(); ++waited) ::usleep(20000);
    if (!loopDevicesBoundTo(state).empty()) {
        ::close(lockFd);
        throw HostError(HostErrorCode::busy, "the world root of " + state + " is still held by the world that ran there before");
    }
    detachLoopDevicesBoundTo(images);
    if (loopDevicesBoundTo(images).empty()) return;
    ::close(lockFd);
    throw HostError(HostErrorCode::busy, "the disks of " + state + " are still held by the world that ran there before");
}

// The disk limits not given are what the file system of the world's state
// can give. A new world root needs at least its minimum there.
void fitDiskLimits(WorldLimits& limits, const std::string& state) {
    struct statvfs disk{};
    if (::statvfs(state.c_str(), &disk) != 0) {
        limits.fitTo(~0ull);
        return;
    }
    const unsigned long long free = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
    const bool rootGiven = limits.rootSpace != 0;
    limits.fitTo(free);
    struct stat image{};
    if (!rootGiven && free < minimumRootSpace && ::lstat((state + "/root.img").c_str(), &image) != 0)
        throw HostError(HostErrorCode::notSupported,
                        "the file system of " + state + " has " + std::to_string(free >> 20) +
                            " MiB free; a world's root needs at least " + std::to_string(minimumRootSpace >> 20) +
                            " MiB");
}

std::string absolute(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) throw systemFailure("cannot find " + path, errno);
    return buffer;
}

std::string ownExecutable() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return "moorwick-host";
    return std::string(buffer, static_cast<size_t>(n));
}

// The build and source folders of a world, as the machine has them
// (absolute, without links); empty where not given or missing.
struct Trees {
    std::string build;
    std::string source;
};

Trees treesOf(const RunOptions& options, bool quiet) {
    Trees trees;
    for (auto [dir, real, kind] : {std::tuple{&options.buildDir, &trees.build, "build"},
                                   std::tuple{&options.sourceDir, &trees.source, "source"}}) {
        if (dir->empty()) continue;
        char buffer[PATH_MAX];
        if (!::realpath(dir->c_str(), buffer)) {
            if (!quiet) std::fprintf(stderr, "moorwick-host: %s does not exist; the world runs without it\n", dir->c_str());
            continue;
        }
        *real = buffer;
        const std::string why = WorldLayout::whyNotShown(*real, options.user);
        if (!why.empty())
            throw HostError(HostErrorCode::invalidRequest,
                            std::string("the ") + kind + " folder " + *real + " cannot be shown in a world: " + why +
                                "; put the checkout (and its build folder) elsewhere, for example under /var/tmp or /home");
    }
    return trees;
}

// This program as the world reaches it: in the sandbox's own place of the
// tree it lies in (root of the world can move nothing there), else at its
// own path.
std::string toolInWorld;

std::string inTreePlace(const std::string& path, const Trees& trees) {
    for (const auto& [tree, place] : {std::pair{&trees.build, world_paths::buildTree},
                                      std::pair{&trees.source, world_paths::sourceTree}})
        if (!tree->empty() && path.rfind(*tree + "/", 0) == 0) return place + path.substr(tree->size());
    return path;
}

}  // namespace

std::string worldToolPath() { return toolInWorld.empty() ? ownExecutable() : toolInWorld; }

void sweepAbandonedWorlds() {
    DIR* dir = ::opendir("/tmp");
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, freshWorldPrefix, std::strlen(freshWorldPrefix)) != 0) continue;
        const std::string path = std::string("/tmp/") + entry->d_name;
        int fd = ::open((path + "/world.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // Still being set up, or died while it was: only an old one goes.
            struct stat st{};
            if (::stat(path.c_str(), &st) == 0 && ::time(nullptr) - st.st_mtime > 600) removeTree(path);
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // A driver of its exFAT drives may still be stuck waiting for
            // itself (a world killed before its mounts had a guardian), and
            // with it every sync() of the machine.
            abortFuseConnectionsBoundTo(path + "/host/disks");
            detachLoopDevicesBoundTo(path + "/host/disks");
            removeTree(path);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

int runWorld(const RunOptions& callerOptions) {
    RunOptions options = callerOptions;
    if (options.workingDirectory.empty()) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof(cwd))) options.workingDirectory = cwd;
    }
    if (options.command.empty()) throw HostError(HostErrorCode::invalidRequest, "run needs a command after --");
    // A build or source folder the world cannot show is refused before anything is made.
    const Trees trees = treesOf(options, false);
    // Read while this process is in the mount namespace it was started in:
    // once it has left it, a program started from a bind mount of the
    // build shows a path relative to that mount.
    toolInWorld = inTreePlace(ownExecutable(), trees);
    const bool fresh = !options.stateDir;
    if (fresh) sweepAbandonedWorlds();
    std::string state;
    if (fresh) {
        state = makeFreshState();
    } else {
        ::mkdir(options.stateDir->c_str(), 0700);
        state = absolute(*options.stateDir);
        ::chmod(state.c_str(), 0700);
    }
    int lockFd = -1;
    try {
        lockFd = lockState(state, fresh);
    } catch (const HostError& e) {
        if (fresh) removeTree(state);
        if (!fresh && options.joinRunning && e.hostCode() == HostErrorCode::busy) return joinWorld(options, state);
        throw;
    } catch (...) {
        if (fresh) removeTree(state);
        throw;
    }
    if (!fresh) letThePreviousWorldGo(state, lockFd);

    WorldMountPlan plan;
    plan.root = state + "/root";
    plan.accountsDir = state + "/accounts";
    plan.scratchDir = state + "/layers";
    plan.stateDir = state + "/host";
    ::mkdir(plan.root.c_str(), 0755);
    ::mkdir(plan.accountsDir.c_str(), 0755);
    ::mkdir(plan.scratchDir.c_str(), 0700);
    bool rootMounted = false;
    std::optional<TerminalRelay> terminal;
    try {
        fitDiskLimits(options.limits, state);
        leaveHostMounts();
        rootMounted = mountRootSpace(state, plan.root, options.limits.rootSpace, !fresh);
        // The host's own pseudo-terminal, taken from the host's /dev.
        terminal.emplace(TerminalRelay::forCaller());
    } catch (...) {
        if (fresh) removeTree(state);
        throw;
    }
    for (const std::string* tree : {&trees.build, &trees.source})
        if (!tree->empty() && std::find(plan.readOnlyTrees.begin(), plan.readOnlyTrees.end(), *tree) == plan.readOnlyTrees.end())
            plan.readOnlyTrees.push_back(*tree);
    plan.buildTree = trees.build;
    plan.sourceTree = trees.source;
    if (!trees.build.empty()) plan.standinsDir = trees.build + "/standins";
    WorldLayout layout(plan.root, options.user);
    layout.prepareState(plan.stateDir);
    layout.prepare(plan.readOnlyTrees);
    layout.moveUserState(plan.stateDir);
    layout.writeAccounts(plan.accountsDir + "/passwd", plan.accountsDir + "/group");
    displayCookieCopied = copyDisplayCookie(plan.root, layout.temporaryFolder(), options.user);

    std::fflush(stdout);
    std::fflush(stderr);
    // Root of the world is root only there: the world's processes run in a
    // user namespace of their own, where the machine's ids are strangers.
    if (!world_namespace::create() || !world_namespace::mapsFilesOf(plan.root))
        std::fprintf(stderr, "moorwick-host: the world gets no user namespace of its own here (%s); "
                             "root of the world is the machine's root, held back by capabilities only\n",
                     std::strerror(errno));
    // The desktop's Wayland display, for a program with windows: its place
    // is made now, in the host's view of the world's files, and the socket
    // mounted there once the world's root is.
    plan.displaySocket = takeDisplaySocket();
    waylandSocket = takeWaylandSocket(options.user);
    if (waylandSocket) {
        try {
            const int anchor = ::open(plan.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (anchor < 0) throw systemFailure("cannot open the world root " + plan.root, errno);
            try {
                beneath::makeFile(anchor, worldWaylandSocketPath(options.user).substr(1), 0600, options.user.uid,
                                  staffGroup);
            } catch (...) {
                ::close(anchor);
                throw;
            }
            ::close(anchor);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "moorwick-host: %s; the Wayland display is not handed to the world\n", e.what());
            waylandSocket.reset();
        }
    }
    // Mounts, processes, network, IPC, host name and cgroup view: all the world's own.
    const unsigned long namespaces =
        CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP;
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) {
        int err = errno;
        if (fresh) removeTree(state);
        throw systemFailure("pipe", err);
    }
    // The world's first process is made inside the world's cgroup (so its
    // cgroup namespace is rooted there, and everything of the world stays
    // in it); this process goes back to its own at once.
    sweepAbandonedCgroups();
    std::optional<WorldCgroup> cgroup = WorldCgroup::create(options.limits);
    if (cgroup && !cgroup->enter()) {
        std::fprintf(stderr, "moorwick-host: cannot enter the world's control group: %s\n", std::strerror(errno));
        cgroup->leave();
        cgroup.reset();
    }
    pid_t child = static_cast<pid_t>(::syscall(SYS_clone, namespaces | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (child != 0 && cgroup && !cgroup->leave())
        std::fprintf(stderr, "moorwick-host: cannot leave the world's control group: %s\n", std::strerror(errno));
    if (child < 0) {
        int err = errno;
        ::close(gate[0]);
        ::close(gate[1]);
        if (fresh) removeTree(state);
        throw systemFailure("cannot create the world's namespaces", err);
    }
    if (child == 0) {
        ::close(gate[1]);
        supervisorMain(options, plan, gate[0], *terminal);
    }
    ::close(gate[0]);
    terminal->dropWorldsEnd();
    if (plan.displaySocket.tree >= 0) ::close(plan.displaySocket.tree);
    // The world's mounts are held from outside before anything runs in it.
    std::optional<WorldGuardian> guardian = WorldGuardian::start(child);
    const std::string processFile = state + "/" + worldProcessFile;
    if (int fd = ::open(processFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
        const std::string text = std::to_string(child) + "\n";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
    (void)!::write(gate[1], "", 1);
    ::close(gate[1]);

    forwardTo = child;
    installForwarding();
    const int st = terminal->relayUntilExit(child);
    forwardTo = 0;
    ::unlink(processFile.c_str());
    const int status = statusOf(st);
    // The world's mounts, and with them its loop devices, go when its
    // guardian lets go of them, right after the world's last process.
    if (guardian && !guardian->awaitRelease(std::chrono::seconds(30)))
        std::fprintf(stderr, "moorwick-host: the world's mounts are still being taken down after 30 seconds; "
                             "its loop devices are left to the kernel\n");
    // Auto-clear has released every loop device with the world's mounts; an
    // image still bound (a kernel that kept one) is detached here.
    detachLoopDevicesBoundTo(plan.stateDir + "/disks");
    if (rootMounted) unmountRootSpace(plan.root);
    if (fresh) removeTree(state);
    ::close(lockFd);
    return status;
}

namespace {

// The identity of a namespace of a process: equal for two processes in one.
std::optional<ino_t> namespaceOf(const std::string& pid, const char* kind) {
    struct stat st{};
    if (::stat(("/proc/" + pid + "/ns/" + kind).c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

// The world's first process: the number its runner wrote, still the first
// process of a PID namespace other than this one's.
pid_t worldProcess(const std::string& state) {
    std::string text;
    {
        int fd = ::open((state + "/" + worldProcessFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw HostError(HostErrorCode::notFound, "the world on " + state + " does not say which process it is");
        char buffer[32];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
        ::close(fd);
        if (n > 0) text.assign(buffer, static_cast<size_t>(n));
    }
    const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    bool first = false;
    if (pid > 1) {
        std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
        char* line = nullptr;
        size_t size = 0;
        // "NSpid:\t<here>\t1": the first process of the namespace below this one.
        while (status && ::getline(&line, &size, status) > 0) {
            if (std::strncmp(line, "NSpid:", 6) != 0) continue;
            std::vector<long> ids;
            for (char* at = line + 6; *at;) {
                char* end = nullptr;
                const long id = std::strtol(at, &end, 10);
                if (end == at) break;
                ids.push_back(id);
                at = end;
            }
            first = ids.size() >= 2 && ids.back() == 1;
        }
        std::free(line);
        if (status) std::fclose(status);
    }
    if (!first || namespaceOf(std::to_string(pid), "pid") == namespaceOf("self", "pid"))
        throw HostError(HostErrorCode::notFound, "the world on " + state + " is ending or gone");
    return pid;
}

// The parent of a process: for a world's first process, the moorwick-host that runs it.
pid_t parentOf(pid_t pid) {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    char* line = nullptr;
    size_t size = 0;
    pid_t parent = -1;
    while (status && ::getline(&line, &size, status) > 0)
        if (std::strncmp(line, "PPid:", 5) == 0) parent = static_cast<pid_t>(std::atoi(line + 5));
    std::free(line);
    if (status) std::fclose(status);
    return parent;
}

// The world's user namespace, taken from one of its user's processes (its
// first process and the broker stay in the machine's): the user's launchd
// runs as long as the world does.
int worldUserNamespace(pid_t world) {
    const auto worldPids = namespaceOf(std::to_string(world), "pid");
    const auto ours = namespaceOf("self", "user");
    DIR* proc = ::opendir("/proc");
    if (!proc) throw systemFailure("cannot read /proc", errno);
    int found = -1;
    while (dirent* entry = ::readdir(proc)) {
        if (found >= 0) break;
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (namespaceOf(pid, "pid") != worldPids) continue;
        const auto user = namespaceOf(pid, "user");
        if (!user || user == ours) continue;
        found = ::open(("/proc/" + pid + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    }
    ::closedir(proc);
    return found;
}

}  // namespace

int joinWorld(const RunOptions& callerOptions, const std::string& state) {
    RunOptions options = callerOptions;
    options.bench = false;
    const std::string own = ownExecutable();
    toolInWorld = inTreePlace(own, treesOf(options, true));
    // The host's own pseudo-terminal, taken before anything of the world is entered.
    TerminalRelay terminal = TerminalRelay::forCaller();
    const pid_t world = worldProcess(state);
    const int held = static_cast<int>(::syscall(SYS_pidfd_open, world, 0));
    if (held < 0) throw HostError(HostErrorCode::notFound, "the world on " + state + " is ending or gone");
    const std::string proc = "/proc/" + std::to_string(world);
    // Taken before entering anything: the world's root and its namespaces.
    const int root = ::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::pair<int, int>> namespaces;
    for (const auto& [kind, type] : std::vector<std::pair<const char*, int>>{
             {"mnt", CLONE_NEWNS}, {"pid", CLONE_NEWPID}, {"net", CLONE_NEWNET}, {"ipc", CLONE_NEWIPC},
             {"uts", CLONE_NEWUTS}, {"cgroup", CLONE_NEWCGROUP}}) {
        const int fd = ::open((proc + "/ns/" + kind).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw systemFailure("cannot reach the world's namespaces", errno);
        namespaces.emplace_back(fd, type);
    }
    const int userNamespace = worldUserNamespace(world);
    // The world root's file system is mounted in the mount namespace of the
    // moorwick-host that runs the world (the world's first process's parent),
    // not in the host's: the display's cookie is copied there.
    const int runnerMounts = ::open(("/proc/" + std::to_string(parentOf(world)) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    // All of them belong to the world whose first process is still the one
    // read above: its number was not given to another process meanwhile.
    if (root < 0 || userNamespace < 0 || runnerMounts < 0 || ::syscall(SYS_pidfd_send_signal, held, 0, nullptr, 0) != 0)
        throw HostError(HostErrorCode::notFound, "the world on " + state + " is ending or gone");
    ::close(held);
    world_namespace::adopt(userNamespace);
    if (::setns(runnerMounts, CLONE_NEWNS) != 0) throw systemFailure("cannot reach the world root", errno);
    ::close(runnerMounts);
    // The command is bounded as the world's own processes are: in the
    // world's cgroup, and under its user's process limit.
    if (!joinWorldCgroup(world))
        throw systemFailure("cannot place the command in the world's control group", errno);
    rlimit processes{};
    if (::prlimit(world, RLIMIT_NPROC, nullptr, &processes) == 0) ::setrlimit(RLIMIT_NPROC, &processes);

    WorldLayout layout(state + "/root", options.user);
    // The caller's display, as a start gives it.
    displayCookieCopied = copyDisplayCookie(state + "/root", layout.temporaryFolder(), options.user);
    for (const auto& [fd, type] : namespaces) {
        if (::setns(fd, type) != 0) throw systemFailure("cannot join the world's namespaces", errno);
        ::close(fd);
    }
    if (::fchdir(root) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0)
        throw systemFailure("cannot enter the world root", errno);
    ::close(root);
    // The world keeps this program in its trees' own place when it runs with
    // the same trees; else the program is reached at its own path.
    if (::access(toolInWorld.c_str(), X_OK) != 0) toolInWorld = own;
    struct stat st{};
    waylandSocketMounted = ::stat(worldWaylandSocketPath(options.user).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    SessionKeyring keyring(options.user, worldToolPath());
    struct stat bus{};
    const bool keyringRuns = options.keyring && ::stat((keyring.runtimeDir() + "/bus").c_str(), &bus) == 0;
    const std::vector<std::string> env =
        userEnvironment(options, layout, keyringRuns ? keyring.environment() : std::vector<std::string>{});

    std::fflush(stdout);
    std::fflush(stderr);
    // The PID namespace holds for the children made from now on.
    const pid_t command = ::fork();
    if (command < 0) throw systemFailure("fork", errno);
    if (command == 0) {
        // It ends with the world, and with this process.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        terminal.leaveCallersTerminal();
        runCommand(options, env, -1);
    }
    terminal.dropWorldsEnd();
    forwardTo = command;
    installForwarding();
    const int status = terminal.relayUntilExit(command);
    forwardTo = 0;
    return statusOf(status);
}

}  // namespace moorwick::host
