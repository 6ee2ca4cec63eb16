// Runs inside a sandbox world (CTest starts every test in one): the world's
// user, its protections, and the disks it gets through the broker.
#include "tools/host/client/Registry.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/world/Subprocess.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace moorwick::host;

namespace {

struct ToolResult {
    int status;
    std::string out;
    std::string err;
};

ToolResult tool(std::vector<std::string> args, const std::string& input = {}) {
    const char* path = std::getenv("MOORWICK_HOST");
    args.insert(args.begin(), path ? path : MOORWICK_HOST_EXECUTABLE);
    SubprocessOptions options;
    options.standardInput = input;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "MOORWICK_SANDBOX=1"};
    SubprocessResult r = runSubprocess(args, options);
    return {r.status, r.stdoutText, r.stderrText};
}

nlohmann::json toolJson(std::vector<std::string> args, const std::string& input = {}) {
    ToolResult r = tool(args, input);
    EXPECT_EQ(r.status, 0) << "moorwick-host " << args.front() << " failed: " << r.err;
    return r.out.empty() ? nlohmann::json() : nlohmann::json::parse(r.out);
}

bool mounted(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string a, b, c, root, mountPoint;
        fields >> a >> b >> c >> root >> mountPoint;
        std::string decoded;
        for (size_t i = 0; i < mountPoint.size(); ++i) {
            if (mountPoint[i] == '\\' && i + 3 < mountPoint.size()) {
                decoded.push_back(static_cast<char>(std::stoi(mountPoint.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                decoded.push_back(mountPoint[i]);
            }
        }
        if (decoded == path) return true;
    }
    return false;
}

class World : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world_paths::insideWorld())
            GTEST_SKIP() << "not inside a sandbox world (moorwick-host needs root to build one)";
    }
};

}  // namespace

TEST_F(World, RunsAsTheOrdinaryUserOfAMac) {
    EXPECT_EQ(::geteuid(), 501u);
    EXPECT_EQ(::getegid(), 20u);
    gid_t groups[64];
    int count = ::getgroups(64, groups);
    EXPECT_NE(std::find(groups, groups + count, gid_t{80}), groups + count) << "the user is an administrator";
    EXPECT_STREQ(std::getenv("HOME"), "/Users/tester");
    EXPECT_STREQ(std::getenv("USER"), "tester");
    ASSERT_NE(std::getenv("TMPDIR"), nullptr);
    EXPECT_EQ(::access(std::getenv("TMPDIR"), W_OK), 0) << "TMPDIR must be writable";

    struct Expected {
        const char* path;
        uid_t uid;
        gid_t gid;
        unsigned mode;
    } layout[] = {
        {"/Applications", 0, 80, 0775},       {"/System/Applications", 0, 0, 0755},
        {"/Library", 0, 0, 0755},             {"/Volumes", 0, 0, 0755},
        {"/Users/tester", 501, 20, 0750},     {"/Users/tester/Library/Containers", 501, 20, 0700},
        {"/Users/tester/Library/Group Containers", 501, 20, 0700},
        {"/Users/tester/Library/Application Support", 501, 20, 0700},
        {"/Users/tester/Library/LaunchAgents", 501, 20, 0700},
        {"/private/tmp", 0, 0, 01777},
    };
    for (const auto& e : layout) {
        struct stat st{};
        ASSERT_EQ(::stat(e.path, &st), 0) << e.path << " is missing";
        EXPECT_EQ(st.st_uid, e.uid) << e.path;
        EXPECT_EQ(st.st_gid, e.gid) << e.path;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
    char target[64] = {};
    ASSERT_GT(::readlink("/tmp", target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "private/tmp");
}

TEST_F(World, RootOwnedBundlesCannotBeWrittenButTheUsersOwnCan) {
    toolJson({"populate"});
    const std::string appStore = "/Applications/Numbers Deluxe.app/Contents";
    struct stat st{};
    ASSERT_EQ(::stat((appStore + "/_MASReceipt/receipt").c_str(), &st), 0) << "populate made no App Store app";
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_LT(::open((appStore + "/MacOS/new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_NE(::rename((appStore + "/Info.plist").c_str(), (appStore + "/Info.old").c_str()), 0);
    EXPECT_NE(::mkdir("/System/Applications/Mine.app", 0755), 0);
    EXPECT_NE(::mkdir("/Library/Mine", 0755), 0);

    int fd = ::open("/Applications/TextPad.app/Contents/Resources/note", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0) << "the user's own bundle must be writable";
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(::mkdir("/Applications/Fresh.app", 0755), 0) << "an administrator may add to /Applications";

    for (const char* path : {"/Applications/Sparkly Notes.app/Contents/Frameworks/Sparkle.framework",
                             "/Applications/Chatterbox.app/Contents/Frameworks/Squirrel.framework/Resources/ShipIt",
                             "/Applications/Pocket Quest.app/WrappedBundle", "/Applications/Orbit Suite/Orbit Writer.app",
                             "/System/Applications/Calculator.app/Contents/MacOS/Calculator",
                             "/Users/tester/Library/Containers/com.example.NumbersDeluxe/Data",
                             "/Users/tester/Library/Caches/com.example.chatterbox", "/Users/tester/.npm"})
        EXPECT_EQ(::stat(path, &st), 0) << path << " is missing from the sample world";
}

TEST_F(World, DiskAttachesMountsAndVanishesWholeWhenPulled) {
    nlohmann::json disk = toolJson({"disk", "attach", "--size", "256M", "Pulled Disk"});
    ASSERT_TRUE(disk.value("attached", false));
    const std::string container = disk["container"]["identifier"];
    nlohmann::json second = toolJson({"volume", "add", container, "Second"});
    const std::string first = "/Volumes/Pulled Disk";
    ASSERT_TRUE(mounted(first));
    ASSERT_TRUE(mounted("/Volumes/Second"));

    struct stat rootStat{}, volumeStat{};
    ASSERT_EQ(::stat("/", &rootStat), 0);
    ASSERT_EQ(::stat(first.c_str(), &volumeStat), 0);
    EXPECT_NE(rootStat.st_dev, volumeStat.st_dev) << "a volume must be a file system of its own";
    EXPECT_EQ(volumeStat.st_uid, 501u) << "the user owns the root of a new volume";

    Registry registry = Registry::load(world_paths::registryPath());
    auto [d, v] = registry.findVolume(first);
    ASSERT_NE(v, nullptr) << "the registry does not know " << first;
    EXPECT_EQ(v->uuid.size(), 36u);
    struct statfs fs{};
    ASSERT_EQ(::statfs(first.c_str(), &fs), 0);
    EXPECT_EQ(v->capacity, static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize)
        << "the registry must report the capacity statfs sees";

    int a = ::open((first + "/open.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    int b = ::open("/Volumes/Second/open.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    toolJson({"disk", "detach", "Pulled Disk"});
    EXPECT_FALSE(mounted(first));
    EXPECT_FALSE(mounted("/Volumes/Second")) << "every volume of a pulled disk goes at once";
    EXPECT_LT(::write(a, "x", 1), 0) << "files open on a pulled disk must fail";
    EXPECT_LT(::write(b, "x", 1), 0);
    ::close(a);
    ::close(b);

    nlohmann::json again = toolJson({"disk", "attach", "Pulled Disk"});
    Registry after = Registry::load(world_paths::registryPath());
    EXPECT_EQ(after.findVolume(v->uuid).second->name, "Pulled Disk") << "volume UUIDs survive detach and attach";
    EXPECT_NE(after.findVolume(second["uuid"].get<std::string>()).second, nullptr);
    EXPECT_EQ(::access((first + "/open.txt").c_str(), F_OK), 0) << "what was written before the pull is kept";
}

TEST_F(World, BusyVolumeRefusesANormalUnmount) {
    toolJson({"disk", "attach", "--size", "128M", "Busy Disk"});
    const std::string mountPoint = "/Volumes/Busy Disk";
    int fd = ::open((mountPoint + "/held").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ToolResult refused = tool({"volume", "unmount", mountPoint});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("in use"), std::string::npos) << refused.err;
    EXPECT_TRUE(mounted(mountPoint));
    ToolResult eject = tool({"disk", "eject", "Busy Disk"});
    EXPECT_NE(eject.status, 0) << "eject must not take a busy volume";
    ::close(fd);
    toolJson({"volume", "unmount", mountPoint});
    EXPECT_FALSE(mounted(mountPoint));
    EXPECT_NE(::access(mountPoint.c_str(), F_OK), 0) << "the /Volumes folder goes with the mount";

    toolJson({"volume", "mount", "Busy Disk"});
    fd = ::open((mountPoint + "/held").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    toolJson({"volume", "unmount", "--force", mountPoint});
    EXPECT_FALSE(mounted(mountPoint)) << "a forced unmount takes a busy volume";
    ::close(fd);
}

TEST_F(World, MountPointsMustBeTheUsersOwnOrUnderVolumes) {
    nlohmann::json disk = toolJson({"disk", "attach", "--size", "128M", "Data Disk"});
    nlohmann::json volume = toolJson({"volume", "add", "--nomount", disk["container"]["identifier"], "AppData"});
    const std::string uuid = volume["uuid"];
    ToolResult refused = tool({"volume", "mount", "--mount-point", "/Library", uuid});
    EXPECT_NE(refused.status, 0) << "mounted over a folder the user does not own";
    EXPECT_FALSE(mounted("/Library"));

    const std::string target = "/Users/tester/Library/Containers/com.example.mounted";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    nlohmann::json result = toolJson({"volume", "mount", "--mount-point", target, "-o", "nobrowse,noowners", uuid});
    EXPECT_TRUE(mounted(target));
    EXPECT_EQ(result["mountPoint"], target);
    EXPECT_TRUE(result.value("ignoreOwnership", false));
    toolJson({"volume", "update", "-o", "nodev,nosuid,owners", target});
    Registry registry = Registry::load(world_paths::registryPath());
    EXPECT_FALSE(registry.findVolume(uuid).second->ignoreOwnership) << "mount -u owners must be kept";
    toolJson({"volume", "unmount", target});
    EXPECT_FALSE(mounted(target));
    EXPECT_EQ(::access(target.c_str(), F_OK), 0) << "the user's own folder stays after the unmount";
}

TEST_F(World, EncryptedVolumeOpensOnlyWithItsPassphrase) {
    nlohmann::json disk = toolJson({"disk", "attach", "--size", "128M", "--encrypted", "Vault"}, "right horse\n");
    const std::string mountPoint = "/Volumes/Vault";
    moorwick::host::runChecked({"/bin/sh", "-c", "echo 'top secret' > '/Volumes/Vault/secret.txt'"});
    toolJson({"volume", "lock", "Vault"});
    EXPECT_FALSE(mounted(mountPoint));
    ToolResult whileLocked = tool({"volume", "mount", "Vault"});
    EXPECT_NE(whileLocked.status, 0);
    EXPECT_NE(whileLocked.err.find("locked"), std::string::npos) << whileLocked.err;

    ToolResult wrong = tool({"volume", "unlock", "Vault"}, "wrong horse\n");
    EXPECT_NE(wrong.status, 0) << "a wrong passphrase unlocked the volume";
    EXPECT_NE(tool({"volume", "mount", "Vault"}).status, 0) << "still locked after a wrong passphrase";
    ToolResult verify = tool({"volume", "unlock", "--verify", "Vault"}, "right horse\n");
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(tool({"volume", "mount", "Vault"}).status, 0) << "verifying must not unlock";

    toolJson({"volume", "unlock", "Vault"}, "right horse\n");
    toolJson({"volume", "mount", "Vault"});
    std::ifstream in(mountPoint + "/secret.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "top secret");
}

TEST_F(World, ElevationFollowsTheTestPolicy) {
    toolJson({"policy", "elevation", "cancel"});
    ToolResult cancelled = tool({"elevate", "--", "/usr/bin/id", "-u"});
    EXPECT_EQ(cancelled.status, 1);
    EXPECT_NE(cancelled.err.find("execution error: User canceled. (-128)"), std::string::npos) << cancelled.err;

    toolJson({"policy", "elevation", "approve"});
    ToolResult approved = tool({"elevate", "--", "/usr/bin/id", "-u"});
    EXPECT_EQ(approved.status, 0);
    EXPECT_EQ(approved.out, "0\n") << "an approved command runs as root";

    toolJson({"policy", "elevation", "hang"});
    const char* path = std::getenv("MOORWICK_HOST");
    pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl(path, path, "elevate", "--", "/usr/bin/true", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "a hanging prompt must not answer";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    toolJson({"policy", "elevation", "approve"});
    std::ifstream log(world_paths::elevationLog);
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    EXPECT_EQ(lines, 3) << "every prompt is recorded";
}

TEST_F(World, SecretServiceKeepsASecret) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "this world runs without a keyring (--no-keyring)";
    if (::access("/usr/bin/secret-tool", X_OK) != 0) GTEST_SKIP() << "secret-tool is not installed";
    SubprocessOptions options;
    std::vector<std::string> env;
    for (const char* key : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME"})
        if (const char* value = std::getenv(key)) env.push_back(std::string(key) + "=" + value);
    options.environment = env;
    options.standardInput = "volume passphrase";
    SubprocessResult stored = runSubprocess(
        {"/usr/bin/secret-tool", "store", "--label=Moorwick test", "service", "moorwick-test", "account", "a"}, options);
    ASSERT_EQ(stored.status, 0) << stored.stderrText;
    options.standardInput.reset();
    SubprocessResult found =
        runSubprocess({"/usr/bin/secret-tool", "lookup", "service", "moorwick-test", "account", "a"}, options);
    EXPECT_EQ(found.status, 0) << found.stderrText;
    EXPECT_EQ(found.stdoutText, "volume passphrase");
}
