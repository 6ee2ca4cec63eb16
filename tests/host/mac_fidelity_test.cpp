// Runs inside a world as its user: commands the program runs answer as a
// Mac's do, through the same command lines the program uses.
#include "tests/host/HostTool.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tools/host/client/Registry.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/world/Subprocess.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <regex>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::host;

namespace {

class MacFidelity : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world_paths::insideWorld()) GTEST_SKIP() << "not inside a sandbox world";
        if (!std::getenv("MOORWICK_BENCH_FD")) GTEST_SKIP() << "this world has no test bench";
    }
};

// COMMAND as root, through the administrator prompt the program uses.
SubprocessResult asAdministrator(const std::string& command) {
    return runSubprocess({"/usr/bin/osascript", "-e", "on run argv", "-e",
                          "do shell script (item 1 of argv) with administrator privileges", "-e", "end run", "--",
                          command});
}

// The flags `mount` lists for the volume at `mountPoint`.
std::string listedFlags(const std::string& mountPoint) {
    const SubprocessResult listed = runSubprocess({"/sbin/mount"});
    const auto line = listed.stdoutText.find(" on " + mountPoint + " (");
    if (line == std::string::npos) return "(not listed)";
    return listed.stdoutText.substr(line, listed.stdoutText.find('\n', line) - line);
}

bool lists(const std::string& flags, const std::string& word) {
    return flags.find(", " + word + ",") != std::string::npos || flags.find(", " + word + ")") != std::string::npos;
}

}  // namespace

// A Mac's kernel adds nosuid and nodev to every mount -u but root's; root
// gets the flags it names. The world's own mount stays nosuid,nodev for all.
TEST_F(MacFidelity, MountUpdateAddsNosuidAndNodevForAllButRoot) {
    if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this machine has no loop devices";
    toolJson({"disk", "attach", "--size", "64M", "Flags"});
    toolJson({"policy", "elevation", "approve"});
    const std::string mountPoint = "/Volumes/Flags";
    struct Case {
        bool root;
        const char* options;
        bool safe;  // nosuid and nodev shown
    } cases[] = {
        {false, "nobrowse", true},
        {true, "nobrowse", false},
        {true, "nobrowse,nosuid,nodev", true},
        {true, "nobrowse", false},
        {false, "nobrowse", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root ? "root: " : "user: ") + c.options);
        const std::string command = std::string("/sbin/mount -u -o ") + c.options + " '" + mountPoint + "'";
        const SubprocessResult r = c.root ? asAdministrator(command) : runSubprocess({"/bin/sh", "-c", command});
        ASSERT_EQ(r.status, 0) << r.stderrText;

        const std::string flags = listedFlags(mountPoint);
        EXPECT_EQ(lists(flags, "nosuid"), c.safe) << flags;
        EXPECT_EQ(lists(flags, "nodev"), c.safe) << flags;
        EXPECT_TRUE(lists(flags, "nobrowse")) << flags;
        const auto mount = volume_facts::mountContaining(mountPoint);
        ASSERT_TRUE(mount);
        EXPECT_EQ(bool(mount->flags & volume_facts::mount_flag::noSuid), c.safe) << "the program's view";
        EXPECT_EQ(bool(mount->flags & volume_facts::mount_flag::noDev), c.safe) << "the program's view";
        struct statvfs st{};
        ASSERT_EQ(::statvfs(mountPoint.c_str(), &st), 0);
        EXPECT_TRUE((st.f_flag & ST_NOSUID) && (st.f_flag & ST_NODEV)) << "the sandbox's own mount lost its guard";
    }
}

// The first Apple event a program sends the Finder asks the user; the answer
// is kept, so a later event is not asked about again, whichever way the
// person would answer now.
TEST_F(MacFidelity, TheFinderAsksOnceBeforeItObeysAProgram) {
    const std::string home = std::getenv("HOME");
    const std::string consent = home + "/Library/Application Support/com.apple.TCC/AppleEvents.consent";
    const std::string item = home + "/Asked.app";
    auto deleteItem = [&] {
        return runSubprocess(
            {"/usr/bin/osascript", "-e", "tell application \"Finder\" to delete POSIX file \"" + item + "\""});
    };
    struct Case {
        bool reset;          // the question not asked yet
        const char* answer;  // what the person would answer if asked
        bool obeyed;
    } cases[] = {
        {true, "deny", false},
        {false, "allow", false},
        {true, "allow", true},
        {false, "deny", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reset ? "first ask, " : "asked before, ") + c.answer);
        if (c.reset) ::unlink(consent.c_str());
        toolJson({"policy", "automation", c.answer});
        ASSERT_EQ(::mkdir(item.c_str(), 0755), 0);
        const SubprocessResult r = deleteItem();
        if (c.obeyed) {
            EXPECT_EQ(r.status, 0) << r.stderrText;
            EXPECT_NE(::access(item.c_str(), F_OK), 0) << "the item stayed";
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.stderrText.find("Not authorized to send Apple events to Finder. (-1743)"), std::string::npos)
                << r.stderrText;
            EXPECT_EQ(::rmdir(item.c_str()), 0) << "the item went although the Finder refused";
        }
    }
    ::system(("rm -rf '" + home + "/.Trash'").c_str());
}

// The temporary folder has a Mac's form and lies behind the link /var, as
// there; what a script makes in it is the user's alone.
TEST_F(MacFidelity, TheTemporaryFolderHasTheFormOfAMacs) {
    const char* tmpdir = std::getenv("TMPDIR");
    ASSERT_NE(tmpdir, nullptr);
    EXPECT_TRUE(std::regex_match(tmpdir, std::regex("/var/folders/[0-9_b-df-hj-np-tv-z]{2}/[0-9_b-df-hj-np-tv-z]{22}0000gn/T/")))
        << tmpdir;
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(tmpdir, resolved), nullptr);
    EXPECT_EQ(std::string(resolved), "/private" + std::string(tmpdir, std::strlen(tmpdir) - 1));
    struct stat st{};
    ASSERT_EQ(::stat(tmpdir, &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const SubprocessResult made = runSubprocess({"/bin/sh", "-c", "mktemp -d"});
    ASSERT_EQ(made.status, 0) << made.stderrText;
    EXPECT_EQ(made.stdoutText.rfind(std::string(tmpdir), 0), 0u) << made.stdoutText;
    EXPECT_EQ(::rmdir(made.stdoutText.substr(0, made.stdoutText.size() - 1).c_str()), 0);
}
