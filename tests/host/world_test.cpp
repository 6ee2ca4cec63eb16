// Runs inside a sandbox world (CTest starts every test in one): the world's
// user, its protections, and the disks it gets through the broker.
#include "tests/host/HostTool.hpp"
#include "tests/support/Eventually.hpp"
#include "tools/host/client/Registry.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/disks/FileSystemMount.hpp"
#include "tools/host/world/Subprocess.hpp"
#include "platform/plist/PropertyList.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <algorithm>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace moorwick::host;

namespace {

// Gate for all the tests here. A GTEST_SKIP in SetUp also keeps the test body from running, so
// outside a world no test reaches the fixed paths and ids it relies on.
class World : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world_paths::insideWorld())
            GTEST_SKIP() << "not inside a sandbox world (moorwick-host needs root to build one)";
    }
};

// Worlds on a machine without loop devices have no disks to offer.
class WorldDisks : public World {
protected:
    void SetUp() override {
        // The skip inside World::SetUp returns from that function only and control comes back
        // here. Without the IsSkipped() check a run outside a world would go on to probe this
        // machine's loop devices and record a second, misleading reason.
        World::SetUp();
        if (!IsSkipped() && ::access("/dev/loop-control", F_OK) != 0)
            GTEST_SKIP() << "this machine has no loop devices, so the world has no disks";
    }
};

// The prompts the elevation log holds, as the bench reads it (the file is
// the machine's owner's).
int loggedPrompts() {
    // Each prompt is one line, so the newline count is the prompt count and an empty log gives 0.
    // The log may already hold entries, which is why the elevation test compares differences from
    // a starting count instead of absolute numbers.
    const std::string log = tool({"elevation-log"}).out;
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
}

}  // namespace

TEST_F(World, RunsAsTheOrdinaryUserOfAMac) {
    EXPECT_EQ(::geteuid(), 501u);
    EXPECT_EQ(::getegid(), 20u);
    gid_t groups[64];
    int count = ::getgroups(64, groups);
    // Group 80 is looked for among the supplementary groups, since the effective group is already
    // 20. The search ends at groups + count because getgroups fills only that many entries.
    EXPECT_NE(std::find(groups, groups + count, gid_t{80}), groups + count) << "the user is an administrator";
    const passwd* me = ::getpwuid(501);
    ASSERT_NE(me, nullptr) << "the world's password file lacks the user";
    EXPECT_STREQ(me->pw_name, "tester");
    EXPECT_STREQ(me->pw_dir, "/Users/tester");
    // Ids and names are checked as pairs: the layout below compares numbers, while commands such
    // as stat with %Sg print the name.
    for (const auto& [gid, name] : std::vector<std::pair<gid_t, std::string>>{{20, "staff"}, {80, "admin"}, {12, "everyone"}}) {
        const group* g = ::getgrgid(gid);
        ASSERT_NE(g, nullptr) << "no group " << gid;
        EXPECT_EQ(g->gr_name, name) << "gid " << gid << " must mean what it means on a Mac";
    }
    EXPECT_STREQ(std::getenv("HOME"), "/Users/tester");
    EXPECT_STREQ(std::getenv("USER"), "tester");
    // An assertion rather than an expectation, because the next line hands the pointer to
    // access().
    ASSERT_NE(std::getenv("TMPDIR"), nullptr);
    EXPECT_EQ(::access(std::getenv("TMPDIR"), W_OK), 0) << "TMPDIR must be writable";

    // Owner, group and full permission bits expected of each folder. Later tests depend on them:
    // /Applications is open to group 80, /Library is closed to the user, and 01777 on /private/tmp
    // carries the sticky bit.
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
        // The mask drops the file type but keeps setuid, setgid and sticky. A sticky directory's
        // st_mode of 041777 becomes 01777; masking with 0777 would lose the sticky bit and fail
        // the last row.
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
    // readlink writes no terminator. The zeroed array and the length of one less than its size
    // guarantee that a zero byte follows the text. The expected target is relative, without a
    // leading slash.
    char target[64] = {};
    ASSERT_GT(::readlink("/tmp", target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "private/tmp");
}

TEST_F(World, RootOwnedBundlesCannotBeWrittenButTheUsersOwnCan) {
    // Has to come first: the bundles and folders named in the rest of this test are the ones
    // populate makes.
    toolJson({"populate"});
    const std::string appStore = "/Applications/Numbers Deluxe.app/Contents";
    struct stat st{};
    ASSERT_EQ(::stat((appStore + "/_MASReceipt/receipt").c_str(), &st), 0) << "populate made no App Store app";
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_LT(::open((appStore + "/MacOS/new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    // Read straight after the failed open, before another call can overwrite errno. EACCES pins
    // the cause to permissions; a missing folder would give ENOENT and a read-only file system
    // EROFS, and neither would prove the protection.
    EXPECT_EQ(errno, EACCES);
    // Renaming needs write permission on the directory, not on the file, so this covers Contents
    // itself.
    EXPECT_NE(::rename((appStore + "/Info.plist").c_str(), (appStore + "/Info.old").c_str()), 0);
    EXPECT_NE(::mkdir("/System/Applications/Mine.app", 0755), 0);
    EXPECT_NE(::mkdir("/Library/Mine", 0755), 0);

    int fd = ::open("/Applications/TextPad.app/Contents/Resources/note", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0) << "the user's own bundle must be writable";
    if (fd >= 0) ::close(fd);
    // Works through the group bits: /Applications is root:80 with mode 0775 and the user is in
    // group 80. /Library and /System/Applications are 0755, so the same call fails there.
    EXPECT_EQ(::mkdir("/Applications/Fresh.app", 0755), 0) << "an administrator may add to /Applications";

    SubprocessOptions quick;
    quick.environment = std::vector<std::string>{"MOORWICK_SAMPLE_APP_SECONDS=0"};
    SubprocessResult launched = runSubprocess({"/Applications/TextPad.app/Contents/MacOS/TextPad", "-psn_0_1"}, quick);
    EXPECT_EQ(launched.status, 0) << "a sample application must run";
    // The sample program prints its own path and arguments, so an exact match also shows that both
    // were passed through unchanged.
    EXPECT_EQ(launched.stdoutText, "/Applications/TextPad.app/Contents/MacOS/TextPad -psn_0_1\n");

    // stat follows symbolic links, so a link in this list whose target is missing fails just as an
    // absent path does.
    for (const char* path : {"/Applications/Sparkly Notes.app/Contents/Frameworks/Sparkle.framework",
                             "/Applications/Chatterbox.app/Contents/Frameworks/Squirrel.framework/Resources/ShipIt",
                             "/Applications/Pocket Quest.app/WrappedBundle", "/Applications/Orbit Suite/Orbit Writer.app",
                             "/System/Applications/Calculator.app/Contents/MacOS/Calculator",
                             "/Users/tester/Library/Containers/com.example.NumbersDeluxe/Data",
                             "/Users/tester/Library/Caches/com.example.chatterbox", "/Users/tester/.npm"})
        EXPECT_EQ(::stat(path, &st), 0) << path << " is missing from the sample world";
}

TEST_F(WorldDisks, DiskAttachesMountsAndVanishesWholeWhenPulled) {
    nlohmann::json disk = toolJson({"disk", "attach", "--size", "256M", "Pulled Disk"});
    ASSERT_TRUE(disk.value("attached", false));
    // The container's identifier, not the disk's name, is what volume add takes. The second volume
    // lands in the same container, so pulling the one disk has to take both.
    const std::string container = disk["container"]["identifier"];
    nlohmann::json second = toolJson({"volume", "add", container, "Second"});
    const std::string first = "/Volumes/Pulled Disk";
    ASSERT_TRUE(isMountPoint(first));
    ASSERT_TRUE(isMountPoint("/Volumes/Second"));

    struct stat rootStat{}, volumeStat{};
    ASSERT_EQ(::stat("/", &rootStat), 0);
    ASSERT_EQ(::stat(first.c_str(), &volumeStat), 0);
    // st_dev differs between file systems. A plain folder under /Volumes would share the root's
    // number and pass a mere existence check.
    EXPECT_NE(rootStat.st_dev, volumeStat.st_dev) << "a volume must be a file system of its own";
    EXPECT_EQ(volumeStat.st_uid, 501u) << "the user owns the root of a new volume";

    // Loaded after the attach so that it holds the new volumes. It stays in scope because v is
    // read again after the reattach, which loads its own copy into `after`.
    Registry registry = Registry::load(world_paths::registryPath());
    auto [d, v] = registry.findVolume(first);
    ASSERT_NE(v, nullptr) << "the registry does not know " << first;
    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(v->uuid.size(), 36u);
    struct statfs fs{};
    ASSERT_EQ(::statfs(first.c_str(), &fs), 0);
    // Total size is the block count times the fragment size; 1000 blocks of 4096 give 4096000
    // bytes. The cast comes before the multiplication so that the product is computed in 64 bits.
    EXPECT_EQ(v->capacity, static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize)
        << "the registry must report the capacity statfs sees";

    // One file is held open on each volume before the pull. Detach must succeed in spite of them,
    // unlike the ordinary unmount and eject in the busy-volume test.
    int a = ::open((first + "/open.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    int b = ::open("/Volumes/Second/open.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    toolJson({"disk", "detach", "Pulled Disk"});
    EXPECT_FALSE(isMountPoint(first));
    EXPECT_FALSE(isMountPoint("/Volumes/Second")) << "every volume of a pulled disk goes at once";
    EXPECT_LT(::write(a, "x", 1), 0) << "files open on a pulled disk must fail";
    EXPECT_LT(::write(b, "x", 1), 0);
    ::close(a);
    ::close(b);

    // No --size this time: the name alone brings back the existing disk with its contents.
    nlohmann::json again = toolJson({"disk", "attach", "Pulled Disk"});
    Registry after = Registry::load(world_paths::registryPath());
    // findVolume was given a mount path earlier and is given a UUID here. Finding the old UUID
    // under the old name shows that the volume was reattached and not made anew.
    EXPECT_EQ(after.findVolume(v->uuid).second->name, "Pulled Disk") << "volume UUIDs survive detach and attach";
    EXPECT_NE(after.findVolume(second["uuid"].get<std::string>()).second, nullptr);
    EXPECT_EQ(::access((first + "/open.txt").c_str(), F_OK), 0) << "what was written before the pull is kept";
}

TEST_F(WorldDisks, BusyVolumeRefusesANormalUnmount) {
    toolJson({"disk", "attach", "--size", "128M", "Busy Disk"});
    const std::string mountPoint = "/Volumes/Busy Disk";
    int fd = ::open((mountPoint + "/held").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Expected refusals go through tool(), whose result carries the status and error text to
    // inspect.
    ToolResult refused = tool({"volume", "unmount", mountPoint});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("in use"), std::string::npos) << refused.err;
    EXPECT_TRUE(isMountPoint(mountPoint));
    // The descriptor is still open, so eject meets the same busy volume. It must be closed before
    // the unmount below can succeed.
    ToolResult eject = tool({"disk", "eject", "Busy Disk"});
    EXPECT_NE(eject.status, 0) << "eject must not take a busy volume";
    ::close(fd);
    toolJson({"volume", "unmount", mountPoint});
    EXPECT_FALSE(isMountPoint(mountPoint));
    // The folder under /Volumes exists only as long as the mount. A mount point inside the user's
    // home is treated differently and stays, as the mount-point test checks.
    EXPECT_NE(::access(mountPoint.c_str(), F_OK), 0) << "the /Volumes folder goes with the mount";

    toolJson({"volume", "mount", "Busy Disk"});
    // Even a read-only descriptor keeps a file system busy, so the forced unmount is tried against
    // a volume that is really in use.
    fd = ::open((mountPoint + "/held").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    toolJson({"volume", "unmount", "--force", mountPoint});
    EXPECT_FALSE(isMountPoint(mountPoint)) << "a forced unmount takes a busy volume";
    ::close(fd);
}

TEST_F(WorldDisks, MountPointsMustBeTheUsersOwnOrUnderVolumes) {
    nlohmann::json disk = toolJson({"disk", "attach", "--size", "128M", "Data Disk"});
    // --nomount leaves the volume without a mount point, so the refused mount is its first and
    // cannot fail merely because it is already mounted elsewhere.
    nlohmann::json volume = toolJson({"volume", "add", "--nomount", disk["container"]["identifier"], "AppData"});
    const std::string uuid = volume["uuid"];
    ToolResult refused = tool({"volume", "mount", "--mount-point", "/Library", uuid});
    EXPECT_NE(refused.status, 0) << "mounted over a folder the user does not own";
    EXPECT_FALSE(isMountPoint("/Library"));

    const std::string target = "/Users/tester/Library/Containers/com.example.mounted";
    // The user makes the folder and so owns it, which is what sets it apart from the root-owned
    // /Library refused above.
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    nlohmann::json result = toolJson({"volume", "mount", "--mount-point", target, "-o", "nobrowse,noowners", uuid});
    EXPECT_TRUE(isMountPoint(target));
    EXPECT_EQ(result["mountPoint"], target);
    EXPECT_TRUE(result.value("ignoreOwnership", false));
    // Changes the options of the live mount. The volume was mounted with noowners, so
    // ignoreOwnership has to go from true to false without an unmount in between.
    toolJson({"volume", "update", "-o", "nodev,nosuid,owners", target});
    // Loaded only now, since a registry read before the update could not show whether the new
    // option was stored.
    Registry registry = Registry::load(world_paths::registryPath());
    EXPECT_FALSE(registry.findVolume(uuid).second->ignoreOwnership) << "mount -u owners must be kept";
    toolJson({"volume", "unmount", target});
    EXPECT_FALSE(isMountPoint(target));
    EXPECT_EQ(::access(target.c_str(), F_OK), 0) << "the user's own folder stays after the unmount";
}

TEST_F(WorldDisks, EncryptedVolumeOpensOnlyWithItsPassphrase) {
    // The passphrase goes in on standard input with a closing newline, never as an argument.
    nlohmann::json disk = toolJson({"disk", "attach", "--size", "128M", "--encrypted", "Vault"}, "right horse\n");
    const std::string mountPoint = "/Volumes/Vault";
    moorwick::host::runChecked({"/bin/sh", "-c", "echo 'top secret' > '/Volumes/Vault/secret.txt'"});
    toolJson({"volume", "lock", "Vault"});
    // Locking also takes the volume off its mount point; no separate unmount is made.
    EXPECT_FALSE(isMountPoint(mountPoint));
    ToolResult whileLocked = tool({"volume", "mount", "Vault"});
    EXPECT_NE(whileLocked.status, 0);
    EXPECT_NE(whileLocked.err.find("locked"), std::string::npos) << whileLocked.err;

    // From here a mount attempt serves as the probe for the lock state: it must fail after the
    // wrong passphrase and again after --verify, which accepts the right one yet leaves the volume
    // locked.
    ToolResult wrong = tool({"volume", "unlock", "Vault"}, "wrong horse\n");
    EXPECT_NE(wrong.status, 0) << "a wrong passphrase unlocked the volume";
    EXPECT_NE(tool({"volume", "mount", "Vault"}).status, 0) << "still locked after a wrong passphrase";
    ToolResult verify = tool({"volume", "unlock", "--verify", "Vault"}, "right horse\n");
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(tool({"volume", "mount", "Vault"}).status, 0) << "verifying must not unlock";

    toolJson({"volume", "unlock", "Vault"}, "right horse\n");
    // Unlocking and mounting are separate steps in this sequence; the file is read only after
    // both.
    toolJson({"volume", "mount", "Vault"});
    std::ifstream in(mountPoint + "/secret.txt");
    std::string text;
    // getline drops the newline that echo added, so the text compares equal without it.
    std::getline(in, text);
    EXPECT_EQ(text, "top secret");
}

TEST_F(World, ElevationFollowsTheTestPolicy) {
    // Starting point for the count. The test raises four prompts: cancelled, approved, confined
    // and hanging.
    const int logged = loggedPrompts();
    toolJson({"policy", "elevation", "cancel"});
    ToolResult cancelled = tool({"elevate", "--", "/usr/bin/id", "-u"});
    EXPECT_EQ(cancelled.status, 1);
    EXPECT_NE(cancelled.err.find("execution error: User canceled. (-128)"), std::string::npos) << cancelled.err;

    toolJson({"policy", "elevation", "approve"});
    ToolResult approved = tool({"elevate", "--", "/usr/bin/id", "-u"});
    EXPECT_EQ(approved.status, 0);
    EXPECT_EQ(approved.out, "0\n") << "an approved command runs as root";
    // Semicolons let all three attempts run, and each echoes its name only on success. The exact
    // output "chown\n" therefore says two things: making a device node and mounting were refused,
    // and the command still had root's power to change an owner.
    ToolResult confined = tool({"elevate", "--", "/bin/sh", "-c",
                                "mknod /private/tmp/raw b 7 0 2>/dev/null && echo mknod; "
                                "mount -t tmpfs none /private/tmp 2>/dev/null && echo mount; "
                                "chown 501 /private/var/root && echo chown"});
    EXPECT_EQ(confined.out, "chown\n") << "root of an approved prompt must stay inside the world";

    toolJson({"policy", "elevation", "hang"});
    // Fetched before the fork, so the child has little left to do but redirect its output and
    // exec.
    const char* path = std::getenv("MOORWICK_HOST");
    pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl(path, path, "elevate", "--", "/usr/bin/true", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent; exit could print pending test output twice.
        _exit(127);
    }
    // The broker records a prompt before it hangs on it: from then on, an answer would be a fault.
    EXPECT_TRUE(moorwick::test::eventually([&] { return loggedPrompts() - logged == 4; }))
        << "the hanging prompt reaches the broker";
    // A window that can only fail when the prompt answers: under load it merely proves less.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
    // ended, so 0 means the prompt is still waiting.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "a hanging prompt must not answer";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // Takes the policy off "hang" so that a later elevation does not block.
    toolJson({"policy", "elevation", "approve"});
    // Counted again after the kill: the abandoned prompt keeps its entry, and nothing has been
    // added.
    EXPECT_EQ(loggedPrompts() - logged, 4) << "every prompt is recorded";
}

TEST_F(World, SecretServiceKeepsASecret) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "this world runs without a keyring (--no-keyring)";
    if (::access("/usr/bin/secret-tool", X_OK) != 0) GTEST_SKIP() << "secret-tool is not installed";
    SubprocessOptions options;
    std::vector<std::string> env;
    // Variables that are not set are left out of the list instead of being passed as empty
    // strings. The bus address is certain to be there, because the test has already skipped
    // without it.
    for (const char* key : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME"})
        if (const char* value = std::getenv(key)) env.push_back(std::string(key) + "=" + value);
    options.environment = env;
    // secret-tool reads the secret from standard input. There is no trailing newline, so the
    // lookup must return exactly these bytes.
    options.standardInput = "volume passphrase";
    SubprocessResult stored = runSubprocess(
        {"/usr/bin/secret-tool", "store", "--label=Moorwick test", "service", "moorwick-test", "account", "a"}, options);
    ASSERT_EQ(stored.status, 0) << stored.stderrText;
    // The same options serve the lookup, which must not be fed the secret again.
    options.standardInput.reset();
    SubprocessResult found =
        runSubprocess({"/usr/bin/secret-tool", "lookup", "service", "moorwick-test", "account", "a"}, options);
    EXPECT_EQ(found.status, 0) << found.stderrText;
    EXPECT_EQ(found.stdoutText, "volume passphrase");
}

TEST_F(WorldDisks, EncryptedFilesAreCiphertextOnTheDevice) {
    // What root sees on the raw devices: the words written to the plain
    // volume, and nothing of them on the encrypted one.
    nlohmann::json disk = toolJson({"disk", "attach", "--size", "40M", "At Rest"});
    const std::string container = disk["container"]["identifier"];
    nlohmann::json sealed = toolJson({"volume", "add", "--encrypted", container, "Sealed"}, "a long passphrase\n");
    const std::string plainDevice = "/dev/" + disk["volumes"][0]["identifier"].get<std::string>();
    const std::string sealedDevice = "/dev/" + sealed["identifier"].get<std::string>();
    // A long run of one letter. The search pattern is 16 of them in a row, which encrypted data
    // will practically never contain by chance.
    const std::string marker(4096, 'Q');
    // Syncing each file pushes its data to the device. Without it the words might still sit in
    // memory and the search of the plain device could come up empty.
    moorwick::host::runChecked({"/bin/sh", "-c",
                                "for f in '/Volumes/At Rest/words' /Volumes/Sealed/words; do "
                                "printf '%s' '" + marker + "' > \"$f\"; sync \"$f\"; done"});
    toolJson({"volume", "lock", "Sealed"});
    // The raw devices are read through elevate, so the policy must approve before the first
    // search.
    toolJson({"policy", "elevation", "approve"});
    auto occurrences = [&](const std::string& device) {
        // grep -c prints 0 but exits with 1 when nothing matches; `|| true` keeps that from
        // counting as a failed command. The number is one of matching lines, not of single
        // matches, so it is good only for telling zero from more than zero.
        ToolResult r = tool({"elevate", "--", "/bin/sh", "-c", "grep -c QQQQQQQQQQQQQQQQ " + device + " || true"});
        EXPECT_EQ(r.status, 0) << r.err;
        return std::atoi(r.out.c_str());
    };
    // The plain volume is the control: finding the words here shows that the write, the sync and
    // the search work, which gives the zero for the sealed device its meaning.
    EXPECT_GT(occurrences(plainDevice), 0) << "the control volume should show its words in the clear";
    EXPECT_EQ(occurrences(sealedDevice), 0) << "an encrypted volume's contents are readable on its device";
    EXPECT_NE(tool({"volume", "mount", "Sealed"}).status, 0) << "a locked volume was mounted";
}

TEST_F(WorldDisks, ExfatAndMsdosDisksAreDestinationsWithoutOwners) {
    for (const std::string format : {"exfat", "msdos"}) {
        // Adds the format to each failure message in the loop, since both rounds run the same
        // lines.
        SCOPED_TRACE(format);
        const std::string name = "Stick " + format;
        nlohmann::json disk = toolJson({"disk", "attach", "--size", "64M", "--format", format, name});
        ASSERT_TRUE(disk.contains("volumes"));
        EXPECT_EQ(disk["volumes"][0]["fsType"], format);
        const std::string mountPoint = "/Volumes/" + name;
        ASSERT_TRUE(isMountPoint(mountPoint));
        struct statfs fs{};
        ASSERT_EQ(::statfs(mountPoint.c_str(), &fs), 0);
        Registry registry = Registry::load(world_paths::registryPath());
        EXPECT_EQ(registry.findVolume(mountPoint).second->capacity, static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize);

        const std::string file = mountPoint + "/copied.bin";
        // Asks for 0600 on purpose: the mode read back below is 0777, which shows that the
        // requested permissions were not kept.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0) << "the user cannot write to a " << format << " disk";
        ASSERT_EQ(::write(fd, "data", 4), 4);
        struct stat st{};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_uid, 501u) << "files on a disk without owners belong to whoever looks";
        EXPECT_EQ(st.st_mode & 0777, 0777u) << "a disk without owners keeps no permissions";
        // Tried on a file that already appears to be the user's own, so success could not be
        // explained by ownership merely being displayed differently.
        EXPECT_NE(::fchown(fd, 0, 0), 0) << "a disk without owners cannot change owners";

        toolJson({"disk", "detach", name});
        EXPECT_FALSE(isMountPoint(mountPoint));
        EXPECT_LT(::write(fd, "more", 4), 0) << "a file open on a pulled " << format << " disk must fail";
        ::close(fd);
        // Neither size nor format is repeated; the existing disk comes back by name, and the file
        // must still be on it.
        toolJson({"disk", "attach", name});
        EXPECT_EQ(::access(file.c_str(), F_OK), 0) << "what was written before the pull is kept";
    }
}

TEST_F(WorldDisks, VolumesOfAContainerShareItsSpace) {
    nlohmann::json disk = toolJson({"disk", "attach", "--size", "256M", "Shared"});
    const std::string container = disk["container"]["identifier"];
    toolJson({"volume", "add", container, "Shared Two"});
    // Runs a command through the shell and parses its output as a property list. The shell is why
    // volume names with spaces are put in single quotes by the caller.
    auto plistOf = [](const std::string& command) {
        SubprocessResult r = runSubprocess({"/bin/sh", "-c", command});
        EXPECT_EQ(r.status, 0) << command << ": " << r.stderrText;
        return moorwick::plist::Value::parse(r.stdoutText);
    };
    auto containerFree = [&] {
        auto listing = plistOf("diskutil apfs list -plist " + container);
        // The listing is restricted to one container, so its entry is the first. `listing` is a
        // named variable so that it outlives the reference into it.
        const auto& entry = (*listing.find("Containers")->arrayValue())[0];
        return *entry.find("CapacityFree")->integerValue();
    };
    // Taken after the second volume was added, so what that volume itself uses is not mistaken for
    // the effect of the write.
    const int64_t before = containerFree();
    // 40 MiB written to one volume leave the other with 40 MiB less too.
    moorwick::host::runChecked({"/bin/sh", "-c", "head -c 41943040 /dev/urandom > '/Volumes/Shared/fill' && sync -f /Volumes/Shared"});
    const int64_t after = containerFree();
    // 40 << 20 is 41943040, the number of bytes written. The drop may be larger, since file system
    // metadata takes room too, hence at most and not equal.
    EXPECT_LE(after, before - (40 << 20)) << "the container's free space must fall by what a volume took";
    for (const char* volume : {"/Volumes/Shared", "/Volumes/Shared Two"}) {
        auto info = plistOf(std::string("diskutil info -plist '") + volume + "'");
        // Nothing is written between these readings, so both volumes can be held to exactly the
        // container's figure, including the one that received no data.
        EXPECT_EQ(*info.find("FreeSpace")->integerValue(), after) << volume << " must report its container's free space";
    }
    // A volume that is not mounted still holds its share.
    toolJson({"volume", "unmount", "Shared"});
    EXPECT_EQ(containerFree(), after);

    auto listing = plistOf("diskutil list -plist");
    bool found = false;
    for (const auto& entry : *listing.find("AllDisksAndPartitions")->arrayValue()) {
        // The list covers the machine's other disks as well; only the entry for this container is
        // checked.
        if (*entry.find("DeviceIdentifier")->stringValue() != container) continue;
        found = true;
        EXPECT_EQ(*entry.find("Content")->stringValue(), "EF57347C-0000-11AA-AA11-00306543ECAC");
        // The key must be present even though its array is empty. The assertion also guards the
        // pointer that the next line follows.
        ASSERT_NE(entry.find("Partitions"), nullptr);
        EXPECT_TRUE(entry.find("Partitions")->arrayValue()->empty());
    }
    // Without this flag a listing that lacked the container would pass, because the loop would
    // have checked nothing.
    EXPECT_TRUE(found) << "the container is missing from diskutil list";
}

// What a script may lean on is what a Mac has: the BSD stat and no flock.
// A script written with the GNU forms fails here as it would on a Mac.
TEST_F(World, CommandsTakeTheFormsAMacTakes) {
    struct stat root{};
    ASSERT_EQ(::lstat("/Applications", &root), 0);
    // Device and inode in decimal, joined by a colon, just as the '%d:%i' format prints them; the
    // shell command and lstat must agree on the same folder.
    const std::string identity = std::to_string(root.st_dev) + ":" + std::to_string(root.st_ino);
    // The failing rows are of two kinds: 1 when stat itself rejects a GNU option, 127 when the
    // shell finds no such command. In the flock rows `9</` opens descriptor 9 on the root folder,
    // so a flock that did exist would have something to lock and would not give 127.
    struct Case {
        std::string script;
        int status;
        std::string out;
    } cases[] = {
        {"/usr/bin/stat -f '%d:%i' /Applications", 0, identity + "\n"},
        {"stat -f '%Su:%Sg %Lp' /Applications", 0, "root:admin 775\n"},
        {"stat -n -f %z /dev/null", 0, "0"},
        {"/usr/bin/stat -c '%d:%i' /Applications", 1, ""},
        {"stat --format=%i /Applications", 1, ""},
        {"stat -f -c %T /Applications", 1, ""},
        {"command -v flock", 127, ""},
        {"/usr/bin/flock -n 9 true 9</", 127, ""},
        {"/bin/flock -n 9 true 9</", 127, ""},
    };
    for (const auto& c : cases) {
        SubprocessResult r = runSubprocess({"/bin/sh", "-c", c.script});
        EXPECT_EQ(r.status, c.status) << c.script << ": " << r.stderrText;
        // Output is compared only for commands meant to succeed; for the others the status
        // decides. The comparison is exact, so the `-n` row must print "0" with no newline.
        if (c.status == 0) EXPECT_EQ(r.stdoutText, c.out) << c.script;
    }
}
