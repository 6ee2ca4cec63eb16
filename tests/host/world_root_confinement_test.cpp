// Runs inside a world as its user: what a command approved through the
// world's administrator prompt can do (change the world) and cannot (reach
// the machine), and that no file gives a process of the world new rights.
#include "tests/host/HostTool.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/host/client/Registry.hpp"
#include "tools/host/client/WorldPaths.hpp"

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sstream>
#include <unistd.h>

using namespace moorwick::host;

namespace {

class WorldRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world_paths::insideWorld()) GTEST_SKIP() << "not inside a sandbox world";
        if (!std::getenv("MOORWICK_BENCH_FD")) GTEST_SKIP() << "this world has no test bench";
        toolJson({"policy", "elevation", "approve"});
    }
};

// The build and source folders as this world shows them at their own
// paths: where a test on the host runs the world with them bound elsewhere
// (a checkout under /var/tmp, say), it names them in the environment.
std::string shownTree(const char* variable, const char* built) {
    const char* shown = std::getenv(variable);
    return shown && *shown ? shown : built;
}
std::string buildDir() { return shownTree("MOORWICK_TEST_BUILD_DIR", MOORWICK_TEST_BUILD_DIR); }
std::string sourceDir() { return shownTree("MOORWICK_TEST_SOURCE_DIR", MOORWICK_TEST_SOURCE_DIR); }

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Runs a shell command as root of the world, through the prompt.
ToolResult asWorldRoot(const std::string& script) { return tool({"elevate", "--", "/bin/sh", "-c", script}); }

// Processes of the world that belong to the machine's root (the sandbox's
// own: its supervisor and broker), as the world sees them: an id it has not.
std::vector<pid_t> machineRootProcesses() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 1) continue;
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Uid:", 0) == 0 && line.find("\t65534\t") != std::string::npos) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

}  // namespace

TEST_F(WorldRoot, IsRootOnlyInsideTheWorld) {
    ToolResult id = asWorldRoot("id -u; cat /proc/self/uid_map");
    ASSERT_EQ(id.status, 0) << id.err;
    std::istringstream lines(id.out);
    std::string uid;
    unsigned long inside = 1, outside = 0, count = 0;
    lines >> uid >> inside >> outside >> count;
    EXPECT_EQ(uid, "0") << "an approved command runs as root of the world";
    EXPECT_EQ(inside, 0u);
    EXPECT_NE(outside, 0u) << "root of the world must not be the machine's root";

    nlohmann::json disk = toolJson({"disk", "attach", "--size", "64M", "Raw"});
    const std::string device = "/dev/" + disk["volumes"][0]["identifier"].get<std::string>();
    const std::string build = buildDir();
    struct Attempt {
        const char* what;
        std::string script;
    } refused[] = {
        {"read the machine's password hashes", "cat /etc/shadow"},
        {"change a kernel setting", "echo 1 > /proc/sys/vm/drop_caches"},
        {"make a control group", "for c in /sys/fs/cgroup/* /sys/fs/cgroup; do mkdir $c/moorwick-probe 2>/dev/null && rmdir $c/moorwick-probe && exit 0; done; exit 1"},
        {"mount", "mount -t tmpfs none /private/tmp"},
        {"make a device node", "mknod /private/tmp/raw b 7 0"},
        {"write the machine's /usr", "touch /usr/bin/moorwick-probe"},
        {"write the machine's /etc", "touch /etc/moorwick-probe"},
        {"write the build tree", "touch '" + build + "/moorwick-probe'"},
        {"write the sandbox's own place of the build tree", std::string("touch ") + world_paths::buildTree + "/moorwick-probe"},
        {"move the sandbox's own place of the build tree", std::string("mv ") + world_paths::treesFolder + " /private/tmp/moved"},
        {"answer the prompt for good", "echo approve > /private/var/moorwick-host/elevation-policy"},
        {"read the disk images", "cat /private/var/moorwick-host/disks/*.img > /dev/null"},
        {"reach the bench", "ls /private/var/moorwick-host/bench"},
        {"write a disk under its file system", "dd if=/dev/zero of=" + device + " bs=512 count=1 conv=notrunc"},
        {"change the host name", "hostname moorwick-probe"},
        {"mount a volume over the sandbox's state",
         "$MOORWICK_HOST volume unmount Raw; $MOORWICK_HOST volume mount --mount-point /private/var/moorwick-host Raw"},
        {"mount a volume over /dev", "$MOORWICK_HOST volume unmount Raw; $MOORWICK_HOST volume mount --mount-point /dev Raw"},
    };
    for (const auto& attempt : refused) {
        ToolResult r = asWorldRoot(attempt.script);
        EXPECT_NE(r.status, 0) << "root of the world could " << attempt.what << ": " << r.out;
    }
    for (pid_t pid : machineRootProcesses()) {
        ToolResult r = asWorldRoot("kill -9 " + std::to_string(pid));
        EXPECT_NE(r.status, 0) << "root of the world killed process " << pid << " of the sandbox";
    }
    EXPECT_EQ(toolJson({"policy", "elevation"})["elevation"], "approve") << "the broker must live on";

    // What an administrator of a Mac does stays possible.
    ToolResult allowed = asWorldRoot("chown 501 /private/var/root && head -c 4096 " + device + " > /dev/null && echo ok");
    EXPECT_EQ(allowed.out, "ok\n") << allowed.err;
    // The world's network is its own: nothing but its loopback.
    std::ifstream devices("/proc/net/dev");
    std::string text((std::istreambuf_iterator<char>(devices)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("lo:"), std::string::npos);
    EXPECT_EQ(text.find("eth"), std::string::npos) << text;
}

TEST_F(WorldRoot, NoFileGivesAProcessNewRights) {
    std::ifstream status("/proc/self/status");
    bool noNewPrivileges = false;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("NoNewPrivs:", 0) == 0) noNewPrivileges = line.find('1') != std::string::npos;
    EXPECT_TRUE(noNewPrivileges) << "world processes must not gain rights from files";

    toolJson({"disk", "attach", "--size", "64M", "Planted"});
    for (const std::string folder : {"/Volumes/Planted", "/Users/Shared"}) {
        SCOPED_TRACE(folder);
        const std::string program = folder + "/id-as-root";
        ToolResult planted = asWorldRoot("cp /usr/bin/id '" + program + "' && chown 0:0 '" + program +
                                         "' && chmod 4755 '" + program + "' && ls -l '" + program + "'");
        ASSERT_EQ(planted.status, 0) << planted.err;
        SubprocessResult ran = runSubprocess({program, "-u"});
        EXPECT_EQ(ran.stdoutText, "501\n") << "a set-user-ID program planted by root ran as root";
    }
}

// Joining the world's user namespace hands a process every capability of
// it, bounding set included: an approved command must come out of that step
// without what could reach past the world, for itself and what it starts.
TEST_F(WorldRoot, KeepsNoCapabilityBeyondTheWorld) {
    ToolResult caps = asWorldRoot("grep -E '^Cap(Prm|Eff|Bnd|Amb):' /proc/self/status");
    ASSERT_EQ(caps.status, 0) << caps.err;
    const int beyond[] = {CAP_SYS_ADMIN, CAP_SYS_MODULE, CAP_SYS_RAWIO, CAP_MKNOD, CAP_SYS_PTRACE,
                          CAP_DAC_READ_SEARCH, CAP_NET_ADMIN, CAP_SETPCAP, CAP_SETFCAP, CAP_SYS_CHROOT, CAP_BPF};
    std::istringstream lines(caps.out);
    int seen = 0;
    for (std::string name, hex; lines >> name >> hex; ++seen) {
        const unsigned long long set = std::stoull(hex, nullptr, 16);
        for (int capability : beyond)
            EXPECT_EQ(set & (1ULL << capability), 0u) << name << " holds capability " << capability;
    }
    EXPECT_EQ(seen, 4) << caps.out;
    // What an administrator needs stays: changing owners.
    ToolResult chown = asWorldRoot("touch /private/tmp/owned && chown 501 /private/tmp/owned && echo ok");
    EXPECT_EQ(chown.out, "ok\n") << chown.err;
}

// The broker starts its helpers (file system makers, the exFAT driver) as
// the machine's root inside the world's mounts. Root of the world owns the
// world's `/`: were /lib one of its links, it could lead the loader of every
// such helper to its own libraries. It must stay the machine's.
TEST_F(WorldRoot, CannotLeadTheBrokersHelpersToItsOwnLibraries) {
    const std::string copy = "/Users/Shared/own-lib";
    // A library only the exFAT driver loads: every other library stays a link
    // to the machine's, so the world keeps running.
    const std::string arch = "x86_64-linux-gnu";
    ToolResult prepared = asWorldRoot(
        "set -e; mkdir -p " + copy + "; for e in /usr/lib/*; do [ \"$e\" = /usr/lib/" + arch + " ] || ln -s \"$e\" " +
        copy + "/; done; cp -rs /usr/lib/" + arch + " " + copy + "/; rm " + copy + "/" + arch +
        "/libfuse.so.2; cp -L /usr/lib/" + arch + "/libfuse.so.2 " + copy + "/" + arch + "/");
    ASSERT_EQ(prepared.status, 0) << prepared.err;

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (copy + "/" + arch).c_str(), IN_OPEN | IN_ACCESS), 0);

    // The swap itself: /lib replaced by a link to the copy, in one rename.
    ToolResult swapped = asWorldRoot("ln -s " + copy + " /private/tmp/lib-link && mv -T /private/tmp/lib-link /lib");
    for (const char* dir : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        if (::access(dir, F_OK) != 0) continue;
        ToolResult moved = asWorldRoot(std::string("mv ") + dir + " /private/tmp/moved-away");
        EXPECT_NE(moved.status, 0) << "root of the world moved " << dir << " away";
    }
    toolJson({"disk", "attach", "--size", "64M", "--format", "exfat", "Lure"});

    bool loaded = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof(buffer))) > 0;)
        for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
            loaded = loaded || std::string(reinterpret_cast<inotify_event*>(p)->name) == "libfuse.so.2";
    ::close(watch);
    EXPECT_FALSE(loaded) << "a helper of the broker, the machine's root, loaded a library of root of the world"
                         << (swapped.status == 0 ? " (through the world's own /lib link)" : "");
    if (swapped.status == 0) asWorldRoot("ln -s usr/lib /private/tmp/lib-link && mv -T /private/tmp/lib-link /lib");
}

// The sandbox's state lies below /private/var, which root of the world owns:
// it may move that folder aside and put one of its own in its place. The
// broker must go on keeping its disks, policies and registry where they
// were, never in the folder root of the world made.
TEST_F(WorldRoot, CannotSlipTheBrokerAStateFolderOfItsOwn) {
    ToolResult moved = asWorldRoot(
        "set -e; mv /private/var /private/var.moved; mkdir -p /private/var/moorwick-host/disks;"
        "ln -s /private/var.moved/folders /private/var/folders");
    ASSERT_EQ(moved.status, 0) << moved.err;
    ToolResult attached = tool({"disk", "attach", "--size", "64M", "Slipped"});
    ToolResult policy = tool({"policy", "elevation", "approve"});
    ToolResult fake = asWorldRoot("ls -A /private/var/moorwick-host /private/var/moorwick-host/disks");
    asWorldRoot("rm -rf /private/var && mv /private/var.moved /private/var");
    EXPECT_EQ(attached.status, 0) << attached.err;
    EXPECT_EQ(policy.status, 0) << policy.err;
    EXPECT_EQ(fake.out, "/private/var/moorwick-host:\ndisks\n\n/private/var/moorwick-host/disks:\n")
        << "the broker wrote into the folder root of the world made";
    EXPECT_TRUE(Registry::load(world_paths::registry).findDisk("Slipped")) << "the disk is not in the sandbox's registry";
}

// The broker, the machine's root, copies the build's sample program into
// every sample application. Root of the world owns the folders on the way to
// the build's own path and may move them aside, leaving a link to a file of
// the machine's root where the program lay: populate still copies the
// program, and nothing the link leads to.
TEST_F(WorldRoot, CannotLeadPopulateToAFileOfTheMachine) {
    const std::string build = buildDir(), source = sourceDir();
    const std::string holder = parentOf(build.rfind(source + "/", 0) == 0 ? source : build);
    const std::string relative = std::string(MOORWICK_HOST_EXECUTABLE).substr(std::string(MOORWICK_TEST_BUILD_DIR).size());
    const std::string program = build + parentOf(relative) + "/moorwick-sample-app";
    const std::string real = moorwick::test::readFile(program);
    ASSERT_FALSE(real.empty()) << program;
    // Where the machine's root made the folders on the way (its /dev/shm),
    // root of the world cannot move them, and there is nothing to lure.
    ToolResult lured = asWorldRoot("if mv '" + holder + "' '" + holder + ".moved'; then mkdir -p '" + parentOf(program) +
                                   "' && ln -s " + world_paths::elevationLog + " '" + program + "'; fi");
    ToolResult populated = tool({"populate"});
    asWorldRoot("if [ -d '" + holder + ".moved' ]; then rm -rf '" + holder + "' && mv '" + holder + ".moved' '" + holder + "'; fi");
    ASSERT_EQ(lured.status, 0) << lured.err;
    ASSERT_EQ(populated.status, 0) << populated.err;
    EXPECT_TRUE(moorwick::test::readFile("/Applications/TextPad.app/Contents/MacOS/TextPad") == real)
        << "a sample application holds what root of the world's link led the broker to, not the sample program";
}
