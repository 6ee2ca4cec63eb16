// Runs on the host, not in a world: what a world leaves behind (nothing),
// what it keeps (a persistent state), and how it ends when it is killed.
#include "tools/host/client/Registry.hpp"
#include "tests/support/FileExtents.hpp"
#include "tools/host/disks/LoopDevice.hpp"
#include "tools/host/world/Subprocess.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/host/outside/RunningWorld.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace moorwick::host;
using moorwick::test::startWorld;

namespace {

std::set<std::string> entries(const std::string& dir, const std::string& prefix = {}) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Loop devices bound to images that were deleted while bound: a fresh
// world's folder removed while its disks stayed attached.
std::vector<std::string> orphanedWorldLoopDevices() {
    std::vector<std::string> found;
    for (const auto& name : entries("/sys/block", "loop")) {
        std::ifstream in("/sys/block/" + name + "/loop/backing_file");
        std::string backing;
        if (std::getline(in, backing) && backing.find("/moorwick-host/disks/") != std::string::npos &&
            backing.find("(deleted)") != std::string::npos)
            found.push_back(name);
    }
    return found;
}

// The kernel finishes taking a world's mounts down just after its last
// process is gone; give it a moment.
bool eventuallyNoOrphans() {
    for (int i = 0; i < 40; ++i) {
        if (orphanedWorldLoopDevices().empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string imagesOf(const std::string& state) { return state + "/host/disks"; }

int mountCount() {
    std::ifstream in("/proc/self/mountinfo");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

SubprocessResult host(std::vector<std::string> args) {
    args.insert(args.begin(), MOORWICK_HOST_EXECUTABLE);
    return runSubprocess(args);
}

// The script is the world's bench: it plugs disks in and sets policies.
SubprocessResult inWorld(const std::string& script, std::vector<std::string> before = {}) {
    std::vector<std::string> args{"run", "--bench"};
    args.insert(args.end(), before.begin(), before.end());
    args.insert(args.end(), {"--", "/bin/sh", "-c", script});
    return host(args);
}

// Where tests/executables.txt says the cases of a test file run: the
// executable and its arguments, for one file's tests run by hand.
std::vector<std::string> testCommand(const std::string& test) {
    std::ifstream map(std::string(MOORWICK_TEST_BUILD_DIR) + "/tests/executables.txt");
    for (std::string line; std::getline(map, line);) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
        if (!fields.empty() && fields[0] == test) return {fields.begin() + 1, fields.end()};
    }
    return {};
}

class Outside : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "building a world needs root";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this machine has no loop devices";
    }
};

}  // namespace

TEST_F(Outside, HostRootShowsNoTraceOfAWorld) {
    const auto rootBefore = entries("/");
    const auto worldsBefore = entries("/tmp", "moorwick-world.");
    const int mountsBefore = mountCount();
    SubprocessResult r = inWorld(
        "set -e; $MOORWICK_HOST populate >/dev/null; $MOORWICK_HOST disk attach --size 64M Trace >/dev/null;"
        "touch '/Volumes/Trace/file' /Users/tester/file; ls /Applications/TextPad.app >/dev/null");
    ASSERT_EQ(r.status, 0) << r.stderrText;
    EXPECT_EQ(entries("/"), rootBefore) << "the host's / changed";
    for (const char* path : {"/Applications", "/Users", "/Volumes", "/System", "/private"})
        EXPECT_NE(::access(path, F_OK), 0) << path << " appeared on the host";
    // Other worlds may run beside this test (CTest runs in parallel); a folder
    // left behind is one whose lock nobody holds.
    for (const auto& name : entries("/tmp", "moorwick-world.")) {
        if (worldsBefore.count(name)) continue;
        int fd = ::open(("/tmp/" + name + "/world.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << name << " was left behind";
        ::close(fd);
    }
    EXPECT_EQ(mountCount(), mountsBefore) << "a mount of the world leaked into the host";
    EXPECT_TRUE(eventuallyNoOrphans()) << "a loop device of the world is still bound";
}

TEST_F(Outside, TheCommandsExitStatusIsTheWorlds) {
    struct Case {
        const char* script;
        int status;
    } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + SIGTERM}};
    for (const auto& c : cases) EXPECT_EQ(inWorld(c.script).status, c.status) << c.script;
}

TEST_F(Outside, AKilledHostLeavesNoDiskBehind) {
    moorwick::test::TempDir state;
    const pid_t pid = startWorld({"--bench", "--state", state.path()},
                                 "$MOORWICK_HOST disk attach --size 64M Killed >/dev/null && "
                                 "$MOORWICK_HOST volume add disk5 Extra >/dev/null");
    ASSERT_GT(pid, 0) << "the world did not get its disk";
    EXPECT_EQ(loopDevicesBoundTo(imagesOf(state.path())).size(), 1u) << "the disk image is not bound";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    bool released = false;
    for (int i = 0; i < 100 && !released; ++i) {
        released = loopDevicesBoundTo(imagesOf(state.path())).empty();
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(released) << "the loop device of a killed world stayed bound";
    SubprocessResult again = inWorld("cat /Volumes/Killed/.. >/dev/null 2>&1; ls /Volumes", {"--state", state.path()});
    EXPECT_EQ(again.status, 0) << again.stderrText;
    EXPECT_NE(again.stdoutText.find("Killed"), std::string::npos) << "the disk did not come back: " << again.stdoutText;
}

TEST_F(Outside, AbandonedFreshWorldsAreSwept) {
    char pattern[] = "/tmp/moorwick-world.testXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    moorwick::test::writeFile(std::string(pattern) + "/world.lock", "");
    ::mkdir((std::string(pattern) + "/root").c_str(), 0755);
    EXPECT_EQ(inWorld("true").status, 0);
    EXPECT_NE(::access(pattern, F_OK), 0) << "an abandoned world folder (lock free) was not removed";
}

TEST_F(Outside, APersistentWorldComesBackAsItWasLeft) {
    moorwick::test::TempDir state;
    // A btrfs-backed disk comes back as one, where the kernel has btrfs.
    const bool btrfs = moorwick::test::kernelHasFileSystem("btrfs");
    SubprocessResult first = inWorld(
        "set -e; $MOORWICK_HOST disk attach --size 64M Keep >/dev/null; echo kept > /Volumes/Keep/file;" +
        std::string(btrfs ? "$MOORWICK_HOST disk attach --size 64M --backing btrfs Cow >/dev/null;"
                            "echo cow > /Volumes/Cow/file;" : "") +
        "echo home > ~/note; printf kept-secret | secret-tool store --label=k service keep account a",
        {"--state", state.path()});
    ASSERT_EQ(first.status, 0) << first.stderrText;
    const std::string registryPath = state.path() + "/host/registry.json";
    Registry before = Registry::load(registryPath);
    auto [disk, volume] = before.findVolume("Keep");
    ASSERT_NE(volume, nullptr);
    const std::string uuid = volume->uuid;
    EXPECT_TRUE(loopDevicesBoundTo(imagesOf(state.path())).empty()) << "a stopped persistent world still holds its disk";

    SubprocessResult second = inWorld("cat /Volumes/Keep/file ~/note;" +
                                          std::string(btrfs ? "cat /Volumes/Cow/file; sed -n 's|.* /Volumes/Cow .* - \\([^ ]*\\) .*|\\1|p' /proc/self/mountinfo;" : "") +
                                          "secret-tool lookup service keep account a",
                                      {"--state", state.path()});
    ASSERT_EQ(second.status, 0) << second.stderrText;
    EXPECT_EQ(second.stdoutText, std::string("kept\nhome\n") + (btrfs ? "cow\nbtrfs\n" : "") + "kept-secret")
        << "the drive stays plugged in and the keychain keeps its secrets between runs";
    EXPECT_EQ(Registry::load(registryPath).findVolume("Keep").second->uuid, uuid);
    if (btrfs) {
        EXPECT_EQ(Registry::load(registryPath).findDisk("Cow")->backing, "btrfs");
    }
}

TEST_F(Outside, ManyWorldsAtOnceEachGetTheirOwnDisks) {
    constexpr int worlds = 6;
    std::vector<std::thread> threads;
    std::vector<int> statuses(worlds, -1);
    std::vector<std::string> errors(worlds);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < worlds; ++i)
        threads.emplace_back([&, i] {
            SubprocessResult r = inWorld("set -e; $MOORWICK_HOST disk attach --size 64M Mine >/dev/null;"
                                         "$MOORWICK_HOST volume add disk5 Other >/dev/null; echo x > /Volumes/Other/f");
            statuses[i] = r.status;
            errors[i] = r.stderrText;
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < worlds; ++i) EXPECT_EQ(statuses[i], 0) << "world " << i << " failed: " << errors[i];
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    EXPECT_TRUE(eventuallyNoOrphans());
}

TEST_F(Outside, AnEmptyWorldStartsFast) {
    // The best of three, so a busy machine (CTest runs tests in parallel)
    // does not decide the outcome.
    auto best = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(inWorld("true").status, 0);
        best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(best, std::chrono::seconds(1)) << "a world must start and end well within a second";
}

TEST_F(Outside, StandinsAppearAtTheirMacPathsInsideOnly) {
    // A build folder of its own (under /tmp, which is a link inside the
    // world), with stand-ins where the build puts them.
    moorwick::test::TempDir build;
    const std::string standins = build.path() + "/standins";
    ::mkdir(standins.c_str(), 0755);
    for (const char* dir : {"/usr", "/usr/sbin", "/bin", "/System", "/System/Library", "/System/Library/Tools"})
        ::mkdir((standins + dir).c_str(), 0755);
    moorwick::test::writeFile(standins + "/usr/sbin/diskutil", "#!/bin/sh\necho stand-in diskutil \"$@\"\n", 0755);
    moorwick::test::writeFile(standins + "/bin/launchctl", "#!/bin/sh\necho stand-in launchctl\n", 0755);
    moorwick::test::writeFile(standins + "/System/Library/Tools/lsregister", "#!/bin/sh\necho stand-in lsregister\n", 0755);
    ::chmod(build.path().c_str(), 0755);
    SubprocessResult r = host({"run", "--build-dir", build.path(), "--", "/bin/sh", "-c",
                               "/usr/sbin/diskutil list && /bin/launchctl && /System/Library/Tools/lsregister && "
                               "/usr/bin/env true && ls /usr/sbin/mkfs.ext4 >/dev/null && echo host-tools-intact"});
    ASSERT_EQ(r.status, 0) << r.stderrText;
    EXPECT_EQ(r.stdoutText, "stand-in diskutil list\nstand-in launchctl\nstand-in lsregister\nhost-tools-intact\n");
    EXPECT_NE(::access("/usr/sbin/diskutil", F_OK), 0) << "a stand-in leaked onto the host";
    EXPECT_NE(::access("/bin/launchctl", F_OK), 0);
}

TEST_F(Outside, TheWorldSharesNoNamespaceWithTheHost) {
    // A world process and an approved one (root of the world) each name
    // their namespaces; none may be the host's.
    SubprocessResult r = inWorld(
        "for n in user mnt pid net ipc uts cgroup; do readlink /proc/self/ns/$n; done; "
        "$MOORWICK_HOST elevate -- /bin/sh -c 'for n in user net ipc uts; do readlink /proc/self/ns/$n; done'");
    ASSERT_EQ(r.status, 0) << r.stderrText;
    std::set<std::string> host;
    for (const char* n : {"user", "mnt", "pid", "net", "ipc", "uts", "cgroup"}) {
        char link[128] = {};
        ASSERT_GT(::readlink((std::string("/proc/self/ns/") + n).c_str(), link, sizeof(link) - 1), 0);
        host.insert(link);
    }
    std::istringstream lines(r.stdoutText);
    int seen = 0;
    for (std::string line; std::getline(lines, line); ++seen)
        EXPECT_EQ(host.count(line), 0u) << "the world shares " << line << " with the host";
    EXPECT_EQ(seen, 11) << r.stdoutText;
}

// Root of the world owns most of the world's folders and may leave links in
// them. The next start, run by the machine's root on the host, must follow
// none of them: here a link as /System/Library/CoreServices, where the Dock
// stand-in's target is made. The world still starts, the link gone.
TEST_F(Outside, ARestartFollowsNoLinkRootOfTheWorldLeft) {
    moorwick::test::TempDir state;
    moorwick::test::TempDir machine;
    const std::string lured[] = {"/System/Library/CoreServices"};
    std::string plant = "set -e;";
    int n = 0;
    for (const auto& folder : lured) {
        const std::string target = machine.path() + "/" + std::to_string(n++);
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        plant += "mv '" + folder + "' '" + folder + ".old'; ln -s '" + target + "' '" + folder + "';";
    }
    SubprocessResult first = inWorld("$MOORWICK_HOST elevate -- /bin/sh -c \"" + plant + "\"", {"--state", state.path()});
    ASSERT_EQ(first.status, 0) << first.stderrText << first.stdoutText;
    SubprocessResult second = inWorld("ls /System/Library/CoreServices/Dock.app/Contents/MacOS",
                                      {"--state", state.path()});
    EXPECT_EQ(second.status, 0) << second.stderrText;
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(entries(machine.path() + "/" + std::to_string(i)).size(), 2u)
            << "the restart made something in the machine's folder " << i << " (. and .. only expected)";
}

// Root of the world makes files that the host sees as its own root's, a
// set-user-ID program among them: no account of the host may reach them.
TEST_F(Outside, NoAccountOfTheHostReachesAWorldsFiles) {
    moorwick::test::TempDir state;
    ASSERT_EQ(::chmod(state.path().c_str(), 0755), 0);
    SubprocessResult r = inWorld("$MOORWICK_HOST elevate -- /bin/sh -c 'cp /bin/true /Users/Shared/planted && chmod 4755 /Users/Shared/planted'",
                                 {"--state", state.path()});
    ASSERT_EQ(r.status, 0) << r.stderrText;
    struct stat st{};
    ASSERT_EQ(::stat(state.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the world's folder is open to the host's accounts";
}

// The folder holding the source tree's mount point, swapped by root of the
// world for a relative link: the restart makes the folder again instead of
// refusing to start.
TEST_F(Outside, ARestartRemakesAFolderOfTheTreesThatRootOfTheWorldTurnedIntoALink) {
    moorwick::test::TempDir state;
    const std::string source = MOORWICK_TEST_SOURCE_DIR;
    const std::string holder = source.substr(0, source.rfind('/'));
    ASSERT_FALSE(holder.empty()) << "the source tree lies at the top of the machine";
    SubprocessResult first = inWorld("$MOORWICK_HOST elevate -- /bin/sh -c \"set -e; mv '" + holder + "' '" + holder +
                                         ".old'; ln -s ../private/tmp '" + holder + "'\"",
                                     {"--state", state.path()});
    ASSERT_EQ(first.status, 0) << first.stderrText << first.stdoutText;
    SubprocessResult second = inWorld("test -L '" + holder + "' && echo link; test -f '" + source + "/CMakeLists.txt'",
                                      {"--state", state.path()});
    EXPECT_EQ(second.status, 0) << "the world did not start, or has no source tree: " << second.stderrText;
    EXPECT_EQ(second.stdoutText, "") << "the link root of the world left is still in place";
}

// A checkout may lie where root of the world owns the folders on the way to
// it: under the machine's /var/tmp or /tmp (the world's /private/var and
// /private/tmp, which it may move aside), in folders named like the world's
// own, or in its own /dev. The build and source folders, bound at such a
// place in a mount namespace of the test's own, serve a world as well as
// anywhere: its confinement tests pass there.
TEST_F(Outside, TheConfinementTestsPassWhereverTheCheckoutLies) {
    const std::string build = MOORWICK_TEST_BUILD_DIR, source = MOORWICK_TEST_SOURCE_DIR;
    const std::vector<std::string> test = testCommand("host.world_root_confinement_test");
    ASSERT_FALSE(test.empty() || test[0].rfind(build + "/", 0) != 0) << "tests/executables.txt names no confinement test";
    const std::string tool = std::string(MOORWICK_HOST_EXECUTABLE).substr(build.size());
    struct Place {
        const char* base;
        const char* inner;
    } places[] = {{"/var/tmp", ""}, {"/tmp", ""}, {"/var/tmp", "/Users/ci"}, {"/tmp", "/Volumes/Build HD"}, {"/dev/shm", ""}};
    // One world for each place, all at once.
    std::vector<std::string> made, at;
    std::vector<SubprocessResult> results(std::size(places));
    std::vector<std::thread> worlds;
    for (const auto& place : places) {
        made.push_back(std::string(place.base) + "/moorwick-anywhere.XXXXXX");
        ASSERT_NE(::mkdtemp(made.back().data()), nullptr) << place.base;
        at.push_back(made.back() + place.inner);
        ASSERT_EQ(moorwick::test::shell("mkdir -p '" + at.back() + "/build' '" + at.back() + "/source'"), 0);
    }
    for (size_t i = 0; i < std::size(places); ++i) {
        const std::string bound = at[i] + "/build";
        std::vector<std::string> args{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                      "mount --bind \"$1\" \"$3\" && mount --bind \"$2\" \"$4\" && cd \"$3\" && shift 4 && "
                                      "exec \"$@\"",
                                      "sh", build, source, bound, at[i] + "/source", bound + tool, "run", "--bench",
                                      "--build-dir", bound, "--source-dir", at[i] + "/source", "--",
                                      bound + test[0].substr(build.size())};
        args.insert(args.end(), test.begin() + 1, test.end());
        SubprocessOptions options;
        options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                                       "MOORWICK_TEST_BUILD_DIR=" + bound,
                                                       "MOORWICK_TEST_SOURCE_DIR=" + at[i] + "/source"};
        worlds.emplace_back([args, options, &result = results[i]] { result = runSubprocess(args, options); });
    }
    for (auto& world : worlds) world.join();
    for (size_t i = 0; i < std::size(places); ++i) {
        SCOPED_TRACE(at[i]);
        const SubprocessResult& r = results[i];
        EXPECT_EQ(r.status, 0) << r.stdoutText.substr(r.stdoutText.size() - std::min<size_t>(r.stdoutText.size(), 4000))
                               << r.stderrText;
        EXPECT_NE(r.stdoutText.find("[  PASSED  ]"), std::string::npos) << "no case ran";
        // The binds went with the namespace of the world's start.
        moorwick::test::shell("rmdir '" + at[i] + "/build' '" + at[i] + "/source'; cd '" + made[i] + "' && rmdir -p '." +
                              places[i].inner + "' 2>/dev/null; rmdir '" + made[i] + "'");
        EXPECT_NE(::access(made[i].c_str(), F_OK), 0) << "the test's folder was left behind";
    }
}

// A build or source folder the world cannot show (one in a place the world
// covers with its own, or one holding such a place) is refused before
// anything is made, by the tool and by the scripts before anything is built,
// naming the folder and where to put the checkout instead. A folder under
// /var/tmp, /tmp, /dev/shm or in folders named like the world's own is not.
TEST_F(Outside, AFolderAWorldCannotShowIsRefusedBeforeAnythingIsMade) {
    char fresh[] = "/tmp/moorwick-world.anywhereXXXXXX";
    ASSERT_NE(::mkdtemp(fresh), nullptr);
    moorwick::test::TempDir state;
    const std::string check = std::string(MOORWICK_TEST_SOURCE_DIR) + "/scripts/check-place";
    for (const std::string& folder : std::vector<std::string>{"/proc/sys", "/tmp", "/", fresh, "/run"}) {
        SCOPED_TRACE(folder);
        SubprocessResult run = host({"run", "--state", state / "world", "--build-dir", folder, "--", "/bin/true"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.stderrText.find("folder " + folder + " cannot be shown"), std::string::npos) << run.stderrText;
        EXPECT_NE(run.stderrText.find("elsewhere, for example under /var/tmp"), std::string::npos) << run.stderrText;
        EXPECT_NE(::access((state / "world").c_str(), F_OK), 0) << "the refused world got a state folder";
        SubprocessResult script = runSubprocess({"/bin/bash", check, MOORWICK_TEST_SOURCE_DIR, folder});
        EXPECT_EQ(script.status, 2);
        EXPECT_NE(script.stderrText.find(folder + " cannot be shown"), std::string::npos) << script.stderrText;
    }
    ::rmdir(fresh);
    // The scripts judge a build folder before it exists.
    for (const char* folder : {"/Users/tester/src/moorwick", "/var/moorwick-host/build"}) {
        SubprocessResult script = runSubprocess({"/bin/bash", check, folder});
        EXPECT_EQ(script.status, 2) << folder;
    }
    for (const char* folder : {"/var/tmp/a/build", "/tmp/a/Users/ci/build", "/dev/shm/a", "/home/a/Volumes/b"}) {
        SubprocessResult script = runSubprocess({"/bin/bash", check, folder});
        EXPECT_EQ(script.status, 0) << folder << ": " << script.stderrText;
    }
}

// A world's processes, memory and disks are bounded by its own limits, apart
// from the machine's: processes of all its users together (the user's and
// root of the world's, each under the per-user limit), memory, and the space
// its disks may take.
TEST_F(Outside, AWorldIsBoundedInProcessesMemoryAndDiskSpace) {
    const std::vector<std::string> small{"--no-keyring", "--max-processes", "40", "--max-memory", "128M",
                                         "--max-disk-space", "1G"};
    SubprocessResult defaults = inWorld("grep 'Max processes' /proc/self/limits", {"--no-keyring"});
    EXPECT_NE(defaults.stdoutText.find(" 4096 "), std::string::npos) << defaults.stdoutText << defaults.stderrText;

    // 25 processes of the user and 25 of root of the world: each user stays
    // below its own limit of 40, the world does not.
    const std::string sleepers = "i=0; while [ $i -lt 25 ]; do sleep 60 >/dev/null 2>&1 & i=$((i+1)); done";
    SubprocessResult processes =
        inWorld(sleepers + "; $MOORWICK_HOST elevate -- /bin/sh -c '" + sleepers + "; echo root-started' 2>&1", small);
    EXPECT_EQ(processes.stdoutText.find("root-started"), std::string::npos)
        << "root of the world started 25 more processes: the world's processes are not bounded together";

    // A broker built with AddressSanitizer needs more than the world's
    // 128 MiB for its shadow memory alone, and ends before any buffer is tried.
#if !defined(__SANITIZE_ADDRESS__)
    SubprocessResult memory = inWorld("dd if=/dev/zero of=/dev/null bs=512M count=1 2>/dev/null; echo dd=$?", small);
    EXPECT_EQ(memory.stdoutText, "dd=137\n") << "a 512 MiB buffer fit in a world of 128 MiB: " << memory.stderrText;
#endif

    SubprocessResult disks = inWorld("$MOORWICK_HOST disk attach A --size 512M >/dev/null && "
                                     "$MOORWICK_HOST disk attach B --size 600M >/dev/null; echo b=$?",
                                     small);
    EXPECT_EQ(disks.stdoutText, "b=1\n") << disks.stderrText;
    EXPECT_NE(disks.stderrText.find("they may take together"), std::string::npos) << disks.stderrText;
}

// The world root is a file system of its own, of bounded size: a file the
// user writes past it fails with "no space" in the world, as one root of the
// world writes does, and what the host gave the world's state stays within
// the bound.
TEST_F(Outside, AWorldsRootIsBoundedInSize) {
    moorwick::test::TempDir state;
    const std::vector<std::string> small{"--state", state.path(), "--no-keyring", "--max-root-space", "64M"};
    SubprocessResult user = inWorld("dd if=/dev/zero of=$HOME/big bs=1M count=100 2>&1; echo dd=$?; rm -f $HOME/big", small);
    EXPECT_NE(user.stdoutText.find("No space left on device"), std::string::npos) << user.stdoutText << user.stderrText;
    EXPECT_NE(user.stdoutText.find("dd=1"), std::string::npos) << user.stdoutText;
    SubprocessResult root = inWorld(
        "$MOORWICK_HOST elevate -- /bin/sh -c 'dd if=/dev/zero of=/Library/big bs=1M count=100 2>&1; echo dd=$?; "
        "rm -f /Library/big'",
        small);
    EXPECT_NE(root.stdoutText.find("No space left on device"), std::string::npos) << root.stdoutText << root.stderrText;
    // What the host holds of the state: the world's files are in the image.
    SubprocessResult used = runSubprocess({"/usr/bin/du", "-s", "--block-size=1M", state.path()});
    ASSERT_EQ(used.status, 0) << used.stderrText;
    EXPECT_LT(std::stol(used.stdoutText), 80) << "the world's state took more than its bound: " << used.stdoutText;
    // The files the world keeps come back with it.
    SubprocessResult kept = inWorld("echo kept > $HOME/note", small);
    ASSERT_EQ(kept.status, 0) << kept.stderrText;
    SubprocessResult again = inWorld("cat $HOME/note; df -k / | tail -1 | awk '{print ($2 < 70000)}'", small);
    EXPECT_EQ(again.stdoutText, "kept\n1\n") << again.stderrText;
}

// What the world's user may fill of the sandbox's own state, its keyring,
// its launchd's folder and the session bus's log (through the bus's own
// descriptor), comes off the world's bound: 200 MiB into each, in a world of
// 64 + 64 MiB, runs out of space, and the host holds no more than the bound
// of the state. What an earlier version kept in the keyring comes along.
TEST_F(Outside, WhatTheUserFillsOfTheSandboxsStateComesOffTheWorldsBound) {
    moorwick::test::TempDir state;
    ASSERT_EQ(::mkdir((state / "host").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((state / "host/keyring").c_str(), 0700), 0);
    {
        std::ofstream kept(state / "host/keyring/login.keyring");
        kept << "kept\n";
    }
    ASSERT_EQ(::chown((state / "host/keyring/login.keyring").c_str(), 501, 20), 0);
    const std::vector<std::string> small{"--state", state.path(), "--max-root-space", "64M", "--max-disk-space", "64M"};
    const std::string fill = "dd if=/dev/zero bs=1M count=200 oflag=append conv=notrunc status=none";
    SubprocessResult filled = inWorld(
        "cat /private/var/moorwick-host/keyring/login.keyring; "
        "for f in keyring launchd; do " + fill + " of=/private/var/moorwick-host/$f/fill 2>&1; echo $f=$?; "
        "rm -f /private/var/moorwick-host/$f/fill; done; "
        // The bus's own descriptor of its log, taken as a program of the
        // user takes it (pidfd_open, pidfd_getfd: 434 and 438 on x86-64).
        "perl -e '$f = syscall(438, syscall(434, $ARGV[0] + 0, 0), 1, 0); die \"getfd: $!\\n\" if $f < 0; "
        "open(F, \">>&=\", $f) or die; $b = \"\\0\" x 1048576; "
        "for (1..200) { unless (syswrite(F, $b)) { print \"$!\\n\"; exit 1 } }' "
        "$(pgrep -u $(id -u) -x dbus-daemon | head -1); echo bus=$?",
        small);
    EXPECT_EQ(filled.status, 0) << filled.stderrText;
    for (const char* line : {"kept\n", "No space left on device\nkeyring=1\n", "No space left on device\nlaunchd=1\n",
                             "No space left on device\nbus=1\n"})
        EXPECT_NE(filled.stdoutText.find(line), std::string::npos) << line << " in: " << filled.stdoutText;
    SubprocessResult used = runSubprocess({"/usr/bin/du", "-s", "--block-size=1M", state.path()});
    ASSERT_EQ(used.status, 0) << used.stderrText;
    EXPECT_LT(std::stol(used.stdoutText), 80) << "the state took more of the host than the world's bound: " << used.stdoutText;
    EXPECT_TRUE(entries(state / "host/keyring").size() <= 2) << "the earlier keyring was left on the host";
}

// A persistent world's root grows whole after the machine stopped where it
// stood: its journal is replayed before the file system is grown.
TEST_F(Outside, AWorldsRootGrowsWholeAfterAnUncleanEnd) {
    moorwick::test::TempDir state;
    const std::vector<std::string> small{"--state", state.path(), "--no-keyring", "--max-root-space", "64M"};
    const pid_t pid = startWorld(small, "echo kept > $HOME/note && dd if=/dev/zero of=$HOME/filler bs=1M count=8 "
                                        "status=none && sync && rm $HOME/filler && mkdir $HOME/later");
    ASSERT_GT(pid, 0) << "the world did not start";
    // The power goes: the file system stops without writing its journal back.
    const std::string root = "/proc/" + std::to_string(pid) + "/root" + state.path() + "/root";
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << root;
    __u32 withoutFlushing = 2;  // EXT4_GOING_FLAGS_NOLOGFLUSH
    EXPECT_EQ(::ioctl(fd, _IOR('X', 125, __u32), &withoutFlushing), 0) << std::strerror(errno);
    ::close(fd);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    SubprocessResult features = runSubprocess({"/usr/sbin/dumpe2fs", "-h", state / "root.img"});
    ASSERT_NE(features.stdoutText.find("needs_recovery"), std::string::npos)
        << "the world root's journal was left clean: " << features.stdoutText;

    std::vector<std::string> larger = small;
    larger.back() = "128M";
    SubprocessResult grown = inWorld("cat $HOME/note; df -k / | tail -1 | awk '{print ($2 > 100000)}'", larger);
    EXPECT_EQ(grown.stdoutText, "kept\n1\n") << grown.stderrText;
    SubprocessResult checked = runSubprocess({"/usr/sbin/e2fsck", "-fn", state / "root.img"});
    EXPECT_EQ(checked.status, 0) << "the grown file system is damaged: " << checked.stdoutText;
    SubprocessResult again = inWorld("cat $HOME/note", larger);
    EXPECT_EQ(again.stdoutText, "kept\n") << again.stderrText;
}

// Where the machine's cgroups cannot hold a group for the world, the world
// still starts, says so once, and its user's processes are bounded by the
// process limit alone. Both ways are tried in a mount namespace of the test's
// own: the cgroup trees read-only (making a group fails), and no cgroup tree.
TEST_F(Outside, WithoutAControlGroupTheWorldStartsBoundedByTheProcessLimit) {
    struct Case {
        const char* name;
        const char* hide;
    } cases[] = {
        {"read-only", "for m in $(awk '$3 ~ /^cgroup/ {print $2}' /proc/self/mounts); do "
                      "mount -o remount,bind,ro \"$m\" \"$m\" || exit 99; done"},
        {"none", "umount -R /sys/fs/cgroup || exit 99"},
    };
    for (const auto& c : cases) {
        const std::string world = std::string(MOORWICK_HOST_EXECUTABLE) +
                                  " run --no-keyring --max-processes 40 -- /bin/sh -c "
                                  "'grep \"Max processes\" /proc/self/limits; (i=0; while [ $i -lt 60 ]; do "
                                  "sleep 30 & i=$((i+1)); done) 2>/dev/null; echo started=$(pgrep -c -x sleep)'";
        SubprocessResult r = runSubprocess(
            {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", std::string(c.hide) + "; exec " + world});
        ASSERT_NE(r.status, 99) << c.name << ": the cgroup trees could not be hidden: " << r.stderrText;
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.stderrText;
        EXPECT_NE(r.stdoutText.find(" 40 "), std::string::npos) << c.name << ": " << r.stdoutText;
        EXPECT_EQ(r.stdoutText.find("started=60"), std::string::npos)
            << c.name << ": the user started 60 processes past its limit of 40";
        const std::string warning = "gets no control group of its own";
        const auto first = r.stderrText.find(warning);
        EXPECT_NE(first, std::string::npos) << c.name << ": " << r.stderrText;
        EXPECT_EQ(r.stderrText.find(warning, first + 1), std::string::npos) << c.name << " warned twice: " << r.stderrText;
        EXPECT_NE(r.stderrText.find("RLIMIT_NPROC"), std::string::npos) << c.name << ": " << r.stderrText;
    }
}

// A command that joins a running world is bounded as the world's own
// processes are: a buffer past the world's memory ends it.
TEST_F(Outside, ACommandJoiningAWorldIsBoundedByItsLimits) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a broker built with AddressSanitizer does not fit in the world's 128 MiB";
#endif
    moorwick::test::TempDir state;
    const pid_t pid = startWorld({"--no-keyring", "--max-memory", "128M", "--state", state.path()}, "true");
    ASSERT_GT(pid, 0) << "the world did not start";
    SubprocessResult joined = host({"run", "--join", "--state", state.path(), "--", "/bin/sh", "-c",
                                    "dd if=/dev/zero of=/dev/null bs=512M count=1 2>/dev/null; echo dd=$?"});
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(joined.stdoutText, "dd=137\n") << "a 512 MiB buffer fit in a joined command of a world of 128 MiB: "
                                             << joined.stderrText;
}
