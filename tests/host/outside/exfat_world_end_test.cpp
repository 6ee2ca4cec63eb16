// Runs on the host, not in a world: however a world ends with an exFAT drive
// attached, the drive's FUSE driver goes with it and leaves nothing behind
// that a sync() of the whole machine would wait on. A driver that dies as the
// last process of its world's mounts waits for its own answer for good, and
// every sync() of the machine with it: this test probes that with the `sync`
// command itself, in a child and within a bound, and rescues a driver it
// finds stuck (aborting its connection) so that a failure hangs nothing else.
//
// MOORWICK_WORLD_END_ROUNDS sets the rounds of every way (default 2).
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/host/world/Subprocess.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace moorwick::host;
using namespace std::chrono_literals;
using moorwick::test::eventually;

namespace {

std::string readAll(const std::string& path) {
    // Through the stream, not an iterator over its buffer: a process that
    // ends mid-read fails the read (ESRCH), which an iterator would throw.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string linkTarget(const std::string& path) {
    char buffer[256] = {};
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::vector<pid_t> processes() {
    std::vector<pid_t> found;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc))
            if (const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name)); pid > 0) found.push_back(pid);
        ::closedir(proc);
    }
    return found;
}

// The fields of /proc/PID/stat after the command's name: [0] is the state.
std::vector<std::string> statFields(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream words(stat.substr(close + 1));
    for (std::string word; words >> word;) fields.push_back(word);
    return fields;
}

std::string describe(pid_t pid) {
    const auto fields = statFields(pid);
    std::string comm = readAll("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return std::to_string(pid) + " " + comm + " (" + (fields.empty() ? "?" : fields[0]) + ", waiting in " +
           readAll("/proc/" + std::to_string(pid) + "/wchan") + ")";
}

bool isExfatDriver(pid_t pid) { return readAll("/proc/" + std::to_string(pid) + "/comm").rfind("mount.exfat", 0) == 0; }

// The kernel's FUSE control file system, mounted nowhere: its folders are
// the connections, named after the kernel's number of each file system's
// device (for an exFAT volume, its block device: major << 20 | minor).
class FuseControl {
public:
    FuseControl() {
        const int context = ::fsopen("fusectl", FSOPEN_CLOEXEC);
        if (context >= 0 && ::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
            fd_ = ::fsmount(context, FSMOUNT_CLOEXEC, 0);
        if (context >= 0) ::close(context);
    }
    ~FuseControl() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool usable() const { return fd_ >= 0; }
    // When the connection came to be; nothing when there is none.
    std::optional<timespec> made(unsigned long id) const {
        struct stat st{};
        if (::fstatat(fd_, std::to_string(id).c_str(), &st, 0) != 0) return std::nullopt;
        return st.st_mtim;
    }
    int waiting(unsigned long id) const { return std::atoi(readAt(id, "waiting").c_str()); }
    std::vector<unsigned long> connections() const {
        std::vector<unsigned long> found;
        const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr) {
            while (dirent* entry = ::readdir(dir))
                if (entry->d_name[0] != '.') found.push_back(std::strtoul(entry->d_name, nullptr, 10));
            ::closedir(dir);
        }
        return found;
    }
    void abort(unsigned long id) const {
        const int fd = ::openat(fd_, (std::to_string(id) + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        (void)!::write(fd, "1", 1);
        ::close(fd);
    }

private:
    std::string readAt(unsigned long id, const char* file) const {
        const int fd = ::openat(fd_, (std::to_string(id) + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        char buffer[64] = {};
        const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
        ::close(fd);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    int fd_ = -1;
};

unsigned long connectionOf(unsigned major, unsigned minor) { return (static_cast<unsigned long>(major) << 20) | minor; }

// The connections a process has open devices of: a live driver's own (a
// driver stuck in its end has closed its descriptors already).
std::set<unsigned long> connectionsHeldBy(pid_t pid) {
    std::set<unsigned long> found;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* fds = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(fds)) {
            struct stat st{};
            if (entry->d_name[0] != '.' && ::stat((folder + "/" + entry->d_name).c_str(), &st) == 0 && S_ISBLK(st.st_mode))
                found.insert(connectionOf(::major(st.st_rdev), ::minor(st.st_rdev)));
        }
        ::closedir(fds);
    }
    return found;
}

// The connections of block devices no process holds open: their drivers are
// gone or stuck waiting for themselves, whoever's they were. Aborting them
// costs nothing and frees whatever waits on them, sync() among them.
std::set<unsigned long> orphanedConnections(const FuseControl& control) {
    std::set<unsigned long> held;
    for (pid_t pid : processes()) held.merge(connectionsHeldBy(pid));
    std::set<unsigned long> orphaned;
    for (unsigned long id : control.connections())
        if ((id >> 20) != 0 && !held.count(id)) orphaned.insert(id);
    return orphaned;
}

// Busy loops on every processor this test may use, while it lives: worlds
// end under load, where the order in which their processes die is least
// predictable.
class Load {
public:
    Load() {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cpus = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 2;
        for (int i = 0; i < cpus; ++i)
            spinners_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~Load() {
        stop_ = true;
        for (auto& spinner : spinners_) spinner.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

// What names a world's leftovers: its first process (as the host sees it;
// the kernel ends every other process of the world before that one), and
// the FUSE connections of its exFAT volumes, with the moments it started and
// ended: a connection made after that is another world's on the same loop
// device.
struct WorldTrace {
    pid_t init = -1;
    std::string initStart;  // its start time, against a reused process id
    std::set<unsigned long> connections;
    timespec started{};
    timespec ended{};
};

timespec now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

bool notAfter(const timespec& a, const timespec& b) { return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec); }

// Watches the machine's FUSE connections of block devices while a test
// runs. One that requests wait on while no process holds its device open,
// for 2 s, is a driver stuck waiting for itself (a live driver holds its
// device; one stuck in its end has closed its descriptors): it is aborted at
// once, since it holds up every sync() of the machine, and noted with the
// moment the connection was made.
class StuckDriverWatch {
public:
    explicit StuckDriverWatch(const FuseControl& control) : control_(control), thread_([this] { watch(); }) {}
    ~StuckDriverWatch() {
        stop_ = true;
        thread_.join();
    }
    // When the connections rescued so far were made.
    std::vector<timespec> rescued() {
        std::lock_guard lock(mutex_);
        return rescued_;
    }

private:
    void watch() {
        std::map<unsigned long, std::chrono::steady_clock::time_point> since;
        while (!stop_) {
            std::set<unsigned long> waitedOn;
            for (unsigned long id : control_.connections())
                if ((id >> 20) != 0 && control_.waiting(id) > 0) waitedOn.insert(id);
            std::set<unsigned long> held;
            if (!waitedOn.empty())
                for (pid_t pid : processes()) held.merge(connectionsHeldBy(pid));
            for (auto it = since.begin(); it != since.end();)
                it = waitedOn.count(it->first) && !held.count(it->first) ? std::next(it) : since.erase(it);
            for (unsigned long id : waitedOn) {
                if (held.count(id)) continue;
                const auto first = since.emplace(id, std::chrono::steady_clock::now()).first->second;
                if (std::chrono::steady_clock::now() - first < 2s) continue;
                const auto made = control_.made(id);
                control_.abort(id);
                since.erase(id);
                std::lock_guard lock(mutex_);
                rescued_.push_back(made.value_or(now()));
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    const FuseControl& control_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<timespec> rescued_;
    std::thread thread_;
};

bool initAlive(const WorldTrace& world) {
    if (world.init <= 0) return false;
    // A zombie first process means every other process of the world is gone.
    const auto fields = statFields(world.init);
    return fields.size() > 19 && fields[19] == world.initStart && fields[0] != "Z";
}

// The world's broker: the first child of its first process, the machine's
// root as the world's processes never are.
pid_t brokerOf(const WorldTrace& world) {
    pid_t broker = -1;
    for (pid_t pid : processes()) {
        const auto fields = statFields(pid);
        struct stat st{};
        if (fields.size() > 1 && fields[1] == std::to_string(world.init) &&
            ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == 0 &&
            readAll("/proc/" + std::to_string(pid) + "/comm") == "moorwick-host\n" && (broker < 0 || pid < broker))
            broker = pid;
    }
    return broker;
}

// Reads what the world's script reports ("dev MAJOR:MINOR" of each exFAT
// volume, from the world's own mount table) into `world`.
void noteReports(const std::string& output, WorldTrace& world) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        unsigned major = 0, minor = 0;
        if (std::sscanf(line.c_str(), "dev %u:%u", &major, &minor) == 2) world.connections.insert(connectionOf(major, minor));
    }
}

// A `moorwick-host run` with its output read as it comes.
class HostRun {
public:
    explicit HostRun(std::vector<std::string> args) : started_(now()) {
        args.insert(args.begin(), MOORWICK_HOST_EXECUTABLE);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        errors_ = std::tmpfile();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            if (errors_) ::dup2(::fileno(errors_), 2);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~HostRun() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            awaitEnd(10s);
        }
        if (out_ >= 0) ::close(out_);
        if (errors_) std::fclose(errors_);
    }

    // Reads until `marker` is a line of the output (true), its end, or the bound.
    bool readUntil(const std::string& marker, std::chrono::seconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (output_.find(marker + "\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{out_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof(buffer));
            if (n <= 0) return false;
            output_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    // The world's first process: the child of `moorwick-host` in a PID
    // namespace of its own.
    WorldTrace trace() const {
        WorldTrace world;
        world.started = started_;
        const std::string ours = linkTarget("/proc/self/ns/pid");
        for (pid_t pid : processes()) {
            const auto fields = statFields(pid);
            if (fields.size() > 19 && fields[1] == std::to_string(pid_) &&
                linkTarget("/proc/" + std::to_string(pid) + "/ns/pid") != ours) {
                world.init = pid;
                world.initStart = fields[19];
            }
        }
        noteReports(output_, world);
        return world;
    }

    void kill() { ::kill(pid_, SIGKILL); }

    std::optional<int> awaitEnd(std::chrono::seconds bound) {
        if (status_) return status_;
        int st = 0;
        if (!eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, bound)) return std::nullopt;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

    // Runs to the end, reading everything it says.
    std::optional<int> finish(std::chrono::seconds bound) {
        readUntil("\x01 never said", bound);
        return awaitEnd(5s);
    }

    const std::string& output() const { return output_; }
    const timespec& started() const { return started_; }
    std::string errors() const {
        if (!errors_) return {};
        std::fflush(errors_);
        return readAll("/proc/self/fd/" + std::to_string(::fileno(errors_)));
    }

private:
    timespec started_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::FILE* errors_ = nullptr;
    std::string output_;
    std::optional<int> status_;
};

// How long a sync() of the whole machine takes, in a child of its own;
// nothing when it has not returned within the bound.
std::optional<std::chrono::milliseconds> timedSync(std::chrono::seconds bound) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sync", "sync", static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    if (!eventually([&] { return ::waitpid(child, &st, WNOHANG) == child; }, bound)) {
        ::kill(child, SIGKILL);  // it ends once whatever holds it lets go
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

std::string stuckProcesses() {
    std::string text;
    for (pid_t pid : processes()) {
        const auto fields = statFields(pid);
        if (!fields.empty() && fields[0] == "D") text += "\n  " + describe(pid);
    }
    return text.empty() ? " none" : text;
}

class WorldEnds : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "building a world needs root";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this machine has no loop devices";
        if (::access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "this machine has no FUSE";
        if (!control_.usable()) GTEST_SKIP() << "the FUSE control file system cannot be mounted here";
    }

    // Fails for whatever of `world` outlived it, after a grace for the
    // kernel to finish taking it down, then probes sync(). A driver left stuck
    // is rescued at once, so that the failure hangs nothing else.
    void expectGone(const WorldTrace& world, const std::string& how) {
        auto rescue = [&] {
            std::set<unsigned long> ids = world.connections;
            ids.merge(orphanedConnections(control_));
            for (unsigned long id : ids) control_.abort(id);
        };
        if (!eventually([&] { return !initAlive(world); }, 10s)) {
            const std::string pidNamespace = linkTarget("/proc/" + std::to_string(world.init) + "/ns/pid");
            std::string left;
            for (pid_t pid : processes())
                if (linkTarget("/proc/" + std::to_string(pid) + "/ns/pid") == pidNamespace) left += "\n  " + describe(pid);
            ADD_FAILURE() << how << ": the world is still there 10 s after it ended; its processes:" << left;
            rescue();
        }
        for (const timespec& made : watch_.rescued())
            if (notAfter(world.started, made) && notAfter(made, world.ended))
                ADD_FAILURE() << how << ": a driver of the world was stuck waiting for itself (its connection was aborted)";
        auto leftConnections = [&] {
            std::vector<unsigned long> left;
            for (unsigned long id : world.connections)
                if (const auto made = control_.made(id); made && notAfter(*made, world.ended)) left.push_back(id);
            return left;
        };
        if (!eventually([&] { return leftConnections().empty(); }, 10s)) {
            std::string ids;
            for (unsigned long id : leftConnections()) ids += " " + std::to_string(id);
            ADD_FAILURE() << how << ": FUSE connections of the world are left:" << ids;
            rescue();
        }
        const auto synced = timedSync(30s);
        if (synced) {
            slowestSync_ = std::max(slowestSync_, *synced);
            return;
        }
        ADD_FAILURE() << how << ": sync() did not return within 30 s; processes waiting:" << stuckProcesses();
        rescue();
    }

    FuseControl control_;
    StuckDriverWatch watch_{control_};
    std::chrono::milliseconds slowestSync_{0};
};

const char* const reportScript =
    "report() { awk -v point=\"/Volumes/$1\" '$5 == point { print \"dev\", $3 }' /proc/self/mountinfo; };"
    "attach() { $MOORWICK_HOST disk attach --size 48M --format exfat \"$1\" >/dev/null; };";

// A world run to its end: its command returns (after the script's own
// changes), and its trace is what the script reported.
WorldTrace runToEnd(const std::vector<std::string>& before, const std::string& script, const std::string& how) {
    std::vector<std::string> args{"run", "--bench"};
    args.insert(args.end(), before.begin(), before.end());
    args.insert(args.end(), {"--", "/bin/sh", "-c", std::string(reportScript) + script});
    HostRun run(args);
    const auto status = run.finish(120s);
    EXPECT_EQ(status, std::optional<int>(0)) << how << ": " << run.errors() << run.output();
    WorldTrace world;
    world.started = run.started();
    noteReports(run.output(), world);
    EXPECT_FALSE(world.connections.empty()) << how << ": the world reported no exFAT volume: " << run.output();
    return world;
}

int rounds() {
    const char* asked = std::getenv("MOORWICK_WORLD_END_ROUNDS");
    return asked && std::atoi(asked) > 0 ? std::atoi(asked) : 2;
}

bool lockFree(const std::string& state) {
    const int fd = ::open((state + "/world.lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
}


// Binds a free loop device to `image`, auto-clearing: the kernel lets it go
// with its last user (the descriptor returned, until a mount takes it).
// Its number and that descriptor, or nothing.
std::optional<std::pair<int, int>> bindLoop(const std::string& image) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    std::optional<std::pair<int, int>> bound;
    for (int attempt = 0; attempt < 64 && control >= 0 && backing >= 0 && !bound; ++attempt) {
        const int index = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (index < 0) break;
        const std::string node = "/dev/loop" + std::to_string(index);
        unsigned major = 7, minor = static_cast<unsigned>(index);
        std::sscanf(readAll("/sys/block/loop" + std::to_string(index) + "/dev").c_str(), "%u:%u", &major, &minor);
        if (::access(node.c_str(), F_OK) != 0) ::mknod(node.c_str(), S_IFBLK | 0660, ::makedev(major, minor));
        const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (fd >= 0 && ::ioctl(fd, LOOP_CONFIGURE, &config) == 0) bound = {index, fd};
        else if (fd >= 0) ::close(fd);
    }
    if (control >= 0) ::close(control);
    if (backing >= 0) ::close(backing);
    return bound;
}

// Waits for one byte on `fd` within the bound.
std::optional<char> readByte(int fd, std::chrono::seconds bound) {
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(bound).count())) <= 0 || ::read(fd, &byte, 1) != 1)
        return std::nullopt;
    return byte;
}

// An exFAT volume whose FUSE driver stopped answering, with a process
// waiting on it: what a world killed before its mounts had a guardian left
// behind, its driver stuck waiting for itself. The volume is mounted in a
// mount namespace of its own, on a loop device bound to `image`, by a holder
// process that then waits on it; once its request fails (the connection
// aborted), the holder lets the driver go on, and the driver ends as a
// rescued one does, its loop device freed. Taken down again without waiting
// on anything: the connection is aborted first.
class StuckDriver {
public:
    StuckDriver(const FuseControl& control, const std::string& image, const std::string& mountPoint)
        : control_(control) {
        ::mkdir(mountPoint.c_str(), 0700);
        const auto loop = bindLoop(image);
        if (!loop) {
            problem_ = "no loop device could be bound";
            return;
        }
        const int index = loop->first;
        loopFd_ = loop->second;
        const std::string device = "/dev/loop" + std::to_string(index);
        unsigned major = 7, minor = 0;
        std::sscanf(readAll("/sys/block/loop" + std::to_string(index) + "/dev").c_str(), "%u:%u", &major, &minor);
        connection_ = connectionOf(major, minor);
        int toHolder[2], fromHolder[2];
        if (::pipe2(toHolder, O_CLOEXEC) != 0 || ::pipe2(fromHolder, O_CLOEXEC) != 0) return;
        holder_ = ::fork();
        if (holder_ == 0) {
            // Nothing of the test's stays open here (a world's lock least of all).
            ::dup2(::fcntl(toHolder[0], F_DUPFD, 100), 3);
            ::dup2(::fcntl(fromHolder[1], F_DUPFD, 100), 4);
            ::syscall(SYS_close_range, 5, ~0U, 0);
            const int input = 3, output = 4;
            char said = 'F';
            if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
                const SubprocessResult mounted = runSubprocess({"/usr/sbin/mount.exfat-fuse", device, mountPoint});
                if (mounted.status == 0) said = 'M';
                else std::fprintf(stderr, "%s%s\n", mounted.stdoutText.c_str(), mounted.stderrText.c_str());
            }
            (void)!::write(output, &said, 1);
            pid_t driver = 0;
            if (said != 'M' || ::read(input, &driver, sizeof driver) != sizeof driver) _exit(1);
            const int fd = ::open((mountPoint + "/probe").c_str(), O_RDONLY | O_CLOEXEC);
            const char failed = static_cast<char>(fd < 0 ? errno : 0);
            ::kill(driver, SIGCONT);
            (void)!::write(output, &failed, 1);
            _exit(0);
        }
        ::close(toHolder[0]);
        ::close(fromHolder[1]);
        toHolder_ = toHolder[1];
        fromHolder_ = fromHolder[0];
        if (readByte(fromHolder_, 30s) != 'M') {
            problem_ = "mount.exfat-fuse did not mount " + device;
            return;
        }
        ::close(loopFd_);
        loopFd_ = -1;
        const std::string holderMounts = linkTarget("/proc/" + std::to_string(holder_) + "/ns/mnt");
        eventually([&] {
            for (pid_t pid : processes())
                if (isExfatDriver(pid) && linkTarget("/proc/" + std::to_string(pid) + "/ns/mnt") == holderMounts)
                    driver_ = pid;
            return driver_ > 0;
        }, 10s);
        if (driver_ <= 0) {
            problem_ = "the driver of " + device + " is not to be found";
            return;
        }
        driverFd_ = static_cast<int>(::syscall(SYS_pidfd_open, driver_, 0));
        ::kill(driver_, SIGSTOP);
        if (!eventually([&] { const auto fields = statFields(driver_); return !fields.empty() && fields[0] == "T"; }, 10s)) {
            problem_ = "the driver did not stop";
            return;
        }
        (void)!::write(toHolder_, &driver_, sizeof driver_);
        if (!eventually([&] { return control_.waiting(connection_) > 0; }, 10s)) problem_ = "no request waits on the stopped driver";
    }

    ~StuckDriver() {
        if (connection_) control_.abort(connection_);
        if (driver_ > 0) ::kill(driver_, SIGKILL);
        if (driverFd_ >= 0) {
            pollfd gone{driverFd_, POLLIN, 0};
            ::poll(&gone, 1, 10000);
            ::close(driverFd_);
        }
        if (holder_ > 0) {
            ::kill(holder_, SIGKILL);
            eventually([&] { return ::waitpid(holder_, nullptr, WNOHANG) != 0; }, 10s);
        }
        for (int fd : {toHolder_, fromHolder_, loopFd_})
            if (fd >= 0) ::close(fd);
    }

    const std::string& problem() const { return problem_; }
    // How the request waiting on the driver ended within the bound: the
    // error it failed with (0: none); nothing while it waits.
    std::optional<int> request(std::chrono::seconds bound) {
        const auto byte = readByte(fromHolder_, bound);
        return byte ? std::optional<int>(static_cast<unsigned char>(*byte)) : std::nullopt;
    }

private:
    const FuseControl& control_;
    std::string problem_;
    unsigned long connection_ = 0;
    pid_t holder_ = -1;
    pid_t driver_ = -1;
    int driverFd_ = -1;
    int toHolder_ = -1;
    int fromHolder_ = -1;
    int loopFd_ = -1;
};

}  // namespace

TEST_F(WorldEnds, EveryWayAWorldEndsTakesItsExfatDriversDownAndLeavesSyncFree) {
    Load load;
    moorwick::test::TempDir states;

    // A world killed at `ready`, with what the script reported by then; its
    // exFAT connections are the kernel's while it runs.
    auto killAtReady = [&](const std::vector<std::string>& before, const std::string& script,
                           std::chrono::milliseconds delay, const std::string& how) {
        std::vector<std::string> args{"run", "--bench"};
        args.insert(args.end(), before.begin(), before.end());
        args.insert(args.end(), {"--", "/bin/sh", "-c", std::string(reportScript) + script});
        HostRun run(args);
        EXPECT_TRUE(run.readUntil("ready", 120s)) << how << ": the world did not get ready: " << run.errors() << run.output();
        std::this_thread::sleep_for(delay);
        WorldTrace world = run.trace();
        EXPECT_GT(world.init, 0) << how << ": the world's first process is not to be found";
        for (unsigned long id : world.connections)
            EXPECT_TRUE(control_.made(id).has_value()) << how << ": the world's exFAT volume has no FUSE connection " << id;
        run.kill();
        EXPECT_TRUE(run.awaitEnd(10s).has_value()) << how << ": the killed moorwick-host did not end";
        world.ended = now();
        return world;
    };
    // A file held open, one growing, and one flushed over and over: the
    // driver is in the middle of requests when the world dies.
    const std::string holdsFiles =
        "attach Ends; echo data > /Volumes/Ends/file; report Ends;"
        "sleep 600 3</Volumes/Ends/file &"
        "(while :; do echo more >&4; done) 4>>/Volumes/Ends/growing &"
        "(while :; do dd if=/dev/zero of=/Volumes/Ends/flushed bs=1M count=8 conv=fsync 2>/dev/null; done) &";

    // A world whose command pulls its drive or cuts its power (a cut drive
    // comes back) with a file on it open, then returns.
    auto afterDisk = [&](const std::string& verb) {
        return [&, verb](const std::string& how) {
            WorldTrace world = runToEnd(
                {}, "set -e; attach Ends; echo data > /Volumes/Ends/file; report Ends; exec 3</Volumes/Ends/file;"
                    "$MOORWICK_HOST disk " + verb + " Ends; report Ends",
                how);
            world.ended = now();
            expectGone(world, how);
        };
    };

    struct Way {
        const char* how;
        std::function<void(const std::string&)> run;
    };
    const std::vector<Way> ways = {
        {"its command returns",
         [&](const std::string& how) {
             WorldTrace world = runToEnd({}, "set -e; attach Ends; echo data > /Volumes/Ends/file; report Ends", how);
             world.ended = now();
             expectGone(world, how);
         }},
        {"moorwick-host is killed",
         [&](const std::string& how) {
             expectGone(killAtReady({}, "set -e; attach Ends; report Ends; echo ready; exec sleep 600", 0ms, how), how);
         }},
        {"the broker dies, then the world's command returns",
         [&](const std::string& how) {
             // What a broker that crashed, or that did not let go of its
             // disks in time, leaves: drivers whose volumes nobody unmounts.
             HostRun run({"run", "--bench", "--", "/bin/sh", "-c",
                          std::string(reportScript) +
                              "set -e; attach Ends; report Ends; echo ready;"
                              "while $MOORWICK_HOST disk list >/dev/null 2>&1; do sleep 0.05; done"});
             EXPECT_TRUE(run.readUntil("ready", 120s)) << how << ": the world did not get ready: " << run.errors();
             WorldTrace world = run.trace();
             const pid_t broker = brokerOf(world);
             EXPECT_GT(broker, 0) << how << ": the world's broker is not to be found";
             if (broker > 0) ::kill(broker, SIGKILL);
             EXPECT_TRUE(run.finish(60s).has_value()) << how << ": the world did not end: " << run.errors();
             world.ended = now();
             expectGone(world, how);
         }},
        {"moorwick-host is killed while the world's processes use the drive",
         [&](const std::string& how) {
             expectGone(killAtReady({}, "set -e;" + holdsFiles + "echo ready; exec sleep 600", 50ms, how), how);
         }},
        {"moorwick-host is killed while drives come and go",
         [&](const std::string& how) {
             // Wherever the kill falls: a driver starting, answering its
             // last request, being killed.
             const auto delay = std::chrono::milliseconds(std::rand() % 1500);
             expectGone(killAtReady({}, "echo ready; while :; do attach Ends; $MOORWICK_HOST disk eject Ends;"
                                        "attach Ends; $MOORWICK_HOST disk detach Ends; done",
                                    delay, how),
                        how);
         }},
        {"the drive is pulled first, with a file on it open", afterDisk("detach")},
        {"the drive loses power first, with a file on it open", afterDisk("power-cut")},
        {"a killed persistent world's folder is started again",
         [&](const std::string& how) {
             const std::string state = states / ("state-" + std::to_string(std::rand()));
             WorldTrace killed = killAtReady({"--state", state}, "set -e;" + holdsFiles + "echo ready; exec sleep 600",
                                             50ms, how);
             // The next start, as soon as the state folder is free again.
             EXPECT_TRUE(eventually([&] { return lockFree(state); }, 30s)) << how << ": the killed world's lock stays held";
             WorldTrace again = runToEnd({"--state", state}, "set -e; report Ends", how + " (the drive came back)");
             again.ended = now();
             expectGone(killed, how + " (the killed world)");
             expectGone(again, how + " (the world started again)");
         }},
        {"a killed fresh world's folder is swept by the next world",
         [&](const std::string& how) {
             WorldTrace killed = killAtReady({}, "set -e;" + holdsFiles + "echo ready; exec sleep 600", 50ms, how);
             HostRun next({"run", "--", "/bin/true"});
             EXPECT_EQ(next.finish(60s), std::optional<int>(0)) << how << ": " << next.errors();
             expectGone(killed, how);
         }},
    };
    const int wanted = rounds();
    for (int round = 1; round <= wanted; ++round)
        for (const auto& way : ways) way.run(std::string(way.how) + " (round " + std::to_string(round) + ")");
    std::printf("the slowest sync() after a world ended took %lld ms\n", static_cast<long long>(slowestSync_.count()));
}

// A folder of a world that ended before its mounts had a guardian may hold
// an exFAT drive whose driver waits for itself: the next world that sweeps
// the folder, or starts again on it, aborts the driver's connection.
TEST_F(WorldEnds, AStuckDriverOfAnEndedWorldIsAbortedWhenItsFolderIsSweptOrStartedAgain) {
    struct Case {
        const char* how;
        bool fresh;
    } cases[] = {{"an abandoned fresh world's folder, swept", true}, {"a persistent world's folder, started again", false}};
    for (const auto& c : cases) {
        // The mount point lies outside the world's folder: a folder removed
        // under a mount of another namespace unmounts it there, and that
        // unmount would wait on the stuck driver.
        moorwick::test::TempDir scratch;
        std::string folder = scratch / "state";
        if (c.fresh) {
            char pattern[] = "/tmp/moorwick-world.XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            folder = pattern;
        }
        struct Removal {
            std::string path;
            ~Removal() { moorwick::test::shell("chattr -i '" + path + "/host/disks' 2>/dev/null; rm -rf '" + path + "'"); }
        } removal{folder};
        ::mkdir(folder.c_str(), 0700);
        ::mkdir((folder + "/host").c_str(), 0755);
        ::mkdir((folder + "/host/disks").c_str(), 0700);
        // A fresh world's folder is swept only once its lock is free.
        const int lock = ::open((folder + "/world.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        const std::string image = folder + "/host/disks/drive.img";
        moorwick::test::writeFile(image, "");
        ASSERT_EQ(::truncate(image.c_str(), 48 << 20), 0);
        ASSERT_EQ(runSubprocess({"/usr/sbin/mkfs.exfat", "-L", "Stuck", image}).status, 0);
        {
            StuckDriver driver(control_, image, scratch / "mount");
            ASSERT_EQ(driver.problem(), "") << c.how;
            // Any world starting on this machine sweeps an abandoned folder:
            // the image stays for this test's own sweep to find, whoever
            // sweeps first (where the file system keeps the flag).
            const int images = ::open((folder + "/host/disks").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int flags = 0;
            if (c.fresh && ::ioctl(images, FS_IOC_GETFLAGS, &flags) == 0) {
                flags |= FS_IMMUTABLE_FL;
                ::ioctl(images, FS_IOC_SETFLAGS, &flags);
            }
            ::close(images);
            ::close(lock);
            std::vector<std::string> args{"run"};
            if (!c.fresh) args.insert(args.end(), {"--state", folder});
            args.insert(args.end(), {"--", "/bin/true"});
            HostRun next(args);
            EXPECT_EQ(next.finish(60s), std::optional<int>(0)) << c.how << ": " << next.errors();
            // The request in flight fails with ECONNABORTED, one made after
            // the abort with ENOTCONN.
            const auto failed = driver.request(10s);
            EXPECT_TRUE(failed == ECONNABORTED || failed == ENOTCONN)
                << c.how << ": the request waiting on the stuck driver "
                << (failed ? "failed with " + std::string(std::strerror(*failed)) : std::string("still waits"))
                << ", not as on an aborted connection";
        }
        EXPECT_TRUE(timedSync(30s).has_value()) << c.how << ": sync() did not return; processes waiting:" << stuckProcesses();
    }
}
