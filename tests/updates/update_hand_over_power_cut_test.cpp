// The hand-over of a self-update stopped at each of its steps, by a kill of
// the installer script or by a power cut of the disk the program lives on
// (the home folder's own image here): afterwards exactly one whole, signed,
// working bundle of the program is installed, old or new, and the next start
// removes what the update left beside it.
#include "core/fs/DurableFileIO.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/updates/support/UpdateFixture.hpp"
#include "updates/AppUpdateInstaller.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;
namespace fsys = std::filesystem;

namespace {

// The install script outlives the call that starts it: it gets more than the usual limit.
bool waitFor(const std::function<bool()>& condition) { return eventually(condition, std::chrono::seconds(180)); }

// A file's text, or nothing when it is gone.
std::string textOf(const std::string& path) {
    try {
        return readFile(path);
    } catch (const std::exception&) {
        return {};
    }
}

int run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const char* hooks[] = {"MOORWICK_PROBE_BEFORE_EXCHANGE", "MOORWICK_PROBE_AFTER_EXCHANGE",
                       "MOORWICK_PROBE_BEFORE_ACKNOWLEDGING"};

class UpdateHandOverCrashTest : public ::testing::Test {
protected:
    void SetUp() override { arrange(); }
    void TearDown() override {
        for (const char* hook : hooks) ::unsetenv(hook);
        fsys::remove_all(apps);
    }

    // The installed 2.6.0 (long on the device) and the prepared 2.7.0, whose
    // unpacked files have not been forced to the device.
    void arrange() {
        for (const char* hook : hooks) ::unsetenv(hook);
        fsys::remove_all(apps);
        fsys::remove(scratch / "hooked");
        makeDirectories(apps);
        makeProbeRelease(destination, "2.6.0");
        DurableFileIO::syncTree(apps);
        token = uuid_text::random();
        work = apps + "/.Moorwick-update-" + token;
        makeDirectories(work);
        ::chmod(work.c_str(), 0700);
        makeProbeRelease(work + "/Moorwick.app", "2.7.0");
        prepared = {work, destination, GitHubUpdatePackage::identity(destination),
                    GitHubUpdatePackage::identity(work + "/Moorwick.app"), "2.7.0"};
    }

    // The old program starts the installer and exits, as it does when it quits.
    void handOver() {
        ASSERT_EQ(run({destination + "/Contents/MacOS/Moorwick", "launch", work, destination, prepared.originalIdentity,
                       prepared.stagedIdentity, "2.7.0"}),
                  0);
    }

    // Exactly one program is installed: the version expected, sealed by its
    // authority, and it starts; nothing else of the update remains once the
    // next start has cleaned up.
    void expectOneWholeProgram(const std::string& version) {
        EXPECT_EQ(readFile(destination + "/Contents/Resources/version.txt"), version);
        std::optional<codesigning::StaticCode> code;
        ASSERT_EQ(codesigning::StaticCode::create(destination, code), codesigning::status::ok);
        ASSERT_TRUE(code);
        EXPECT_EQ(code->checkValidity(codesigning::StaticCode::strictValidate).status, codesigning::status::ok)
            << "the installed bundle is whole";
        EXPECT_EQ(run({destination + "/Contents/MacOS/Moorwick"}), 0) << "the installed program starts";

        AppUpdateInstaller::removeStaleWorkspaces(destination, {"Moorwick"});
        for (const auto& e : fsys::directory_iterator(apps)) {
            const std::string name = e.path().filename();
            EXPECT_TRUE(name == "Moorwick.app" || name.rfind("started-", 0) == 0) << name << " left beside the program";
        }
    }

    void cutPower() { ASSERT_EQ(std::system("\"$MOORWICK_HOST\" disk power-cut 'Macintosh HD'"), 0); }

    TempDir scratch;
    std::string apps = std::string(std::getenv("HOME")) + "/Applications";
    std::string destination = apps + "/Moorwick.app";
    std::string token;
    std::string work;
    PreparedAppUpdate prepared;
};

}  // namespace

TEST_F(UpdateHandOverCrashTest, KilledOrCutAtEachStepLeavesOneWholeProgram) {
    const std::string hooked = scratch / "hooked";
    const std::string scriptPID = scratch / "script.pid";
    const std::string cut = "\"$MOORWICK_HOST\" disk power-cut 'Macintosh HD'; ";
    struct Case {
        std::string name;
        std::vector<std::pair<const char*, std::string>> hooks;  // each hook: $1 the script, $2 the probe
        std::string installed;
    };
    const std::string recordScript = "echo $1 > '" + scriptPID + "'; ";
    const std::string killScript = "kill -9 $(cat '" + scriptPID + "'); ";
    const std::vector<Case> cases{
        {"script killed before the exchange", {{hooks[0], "kill -9 $1 $2; touch '" + hooked + "'"}}, "2.6.0"},
        {"script killed once the new bundle is in place", {{hooks[1], "kill -9 $1; touch '" + hooked + "'"}}, "2.7.0"},
        {"script killed after relaunching, before the acknowledgement",
         {{hooks[1], recordScript}, {hooks[2], killScript + "touch '" + hooked + "'"}},
         "2.7.0"},
        {"power cut before the exchange", {{hooks[0], "kill -9 $1 $2; " + cut + "touch '" + hooked + "'"}}, "2.6.0"},
        {"power cut once the new bundle is in place", {{hooks[1], "kill -9 $1; " + cut + "touch '" + hooked + "'"}},
         "2.7.0"},
        {"power cut after relaunching, before the acknowledgement",
         {{hooks[1], recordScript}, {hooks[2], killScript + cut + "touch '" + hooked + "'"}},
         "2.7.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arrange();
        for (const auto& [hook, command] : c.hooks) ::setenv(hook, command.c_str(), 1);
        handOver();
        ASSERT_TRUE(waitFor([&] { return fsys::exists(hooked); })) << textOf(work + "/install.log");
        for (const char* hook : hooks) ::unsetenv(hook);
        if (c.hooks.back().first == hooks[2]) {
            // The new version goes on to acknowledge; the next start comes after it.
            ASSERT_TRUE(waitFor([&] { return fsys::exists(work + "/launched"); }));
            // The relaunched instance leaves its own workspace to its script.
            AppUpdateInstaller::removeStaleWorkspaces(destination, {"Moorwick", AppUpdateInstaller::tokenArgument, token});
            EXPECT_TRUE(fsys::exists(work));
        }
        expectOneWholeProgram(c.installed);
    }
}

TEST_F(UpdateHandOverCrashTest, PowerCutAfterTheHandOverKeepsTheNewVersion) {
    handOver();
    ASSERT_TRUE(waitFor([&] { return !fsys::exists(work); })) << textOf(work + "/install.log");
    cutPower();
    expectOneWholeProgram("2.7.0");
}

TEST_F(UpdateHandOverCrashTest, TheProgramEndedBeforeHandingOver) {
    // Killed while downloading, once unpacked, or quit with an update
    // prepared: the installed program was never touched.
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"download under way",
         [&] {
             fsys::remove_all(work + "/Moorwick.app");
             writeFile(work + "/.download-" + uuid_text::random(), "PK partial");
         }},
        {"unpacked and verified", [] {}},
        {"a workspace that is a link to a folder elsewhere",
         [&] {
             fsys::copy(work, scratch / "elsewhere", fsys::copy_options::recursive);
             fsys::remove_all(work);
             fsys::create_directory_symlink(scratch / "elsewhere", work);
             // The link must outlive the cut, or the cleanup is never asked about it.
             UniqueFd parent(::open(apps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             ASSERT_EQ(::fsync(parent.fd), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arrange();
        c.arrange();
        cutPower();
        expectOneWholeProgram("2.6.0");
        EXPECT_FALSE(fsys::exists(fsys::symlink_status(work))) << "nothing of the update remains";
    }
    EXPECT_TRUE(fsys::exists(scratch / "elsewhere/Moorwick.app")) << "a link is removed, not followed";
}

TEST_F(UpdateHandOverCrashTest, AWorkspaceWhoseScriptRunsIsKept) {
    // The script waits for this process, the old program, to exit.
    auto script = AppUpdateInstaller::launch(prepared);
    const std::string fd = "/proc/" + std::to_string(script->processIdentifier()) + "/fd/9";
    const std::string lockInfo = "/proc/" + std::to_string(script->processIdentifier()) + "/fdinfo/9";
    // Until the script runs, its descriptor 9 may be one this process held
    // (locked or not): only the workspace, locked, is the script's hold.
    ASSERT_TRUE(waitFor([&] {
        std::error_code error;
        return fsys::equivalent(fsys::read_symlink(fd, error), work, error) && !error &&
               textOf(lockInfo).find("FLOCK") != std::string::npos;
    })) << "the script holds its workspace";
    AppUpdateInstaller::removeStaleWorkspaces(destination, {"Moorwick"});
    EXPECT_TRUE(fsys::exists(work + "/Moorwick.app"));
    script->terminate();
    script->waitUntilExit();
    expectOneWholeProgram("2.6.0");
}
