// Runs inside a world as its user: what a command approved through the
// world's administrator prompt can do (change the world) and cannot (reach
// the machine), and that no file gives a process of the world new rights.
#include "tests/host/HostTool.hpp"
#include "tools/host/client/Registry.hpp"
#include "tools/host/client/WorldPaths.hpp"

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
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
    const std::string build = MOORWICK_TEST_BUILD_DIR;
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
