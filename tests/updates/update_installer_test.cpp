#include "updates/AppUpdateInstaller.hpp"

#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/updates/support/UpdateFixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;
namespace fsys = std::filesystem;

namespace {

// The program's bundle of one version, signed by its authority; its
// executable is the hand-over probe.
void makeProgram(const std::string& path, const std::string& version, const std::string& identifier = "com.quorlen.Moorwick") {
    BundleSpec spec;
    spec.identifier = identifier;
    spec.shortVersion = version;
    spec.executable = "Moorwick";
    makeBundle(path, spec);
    fsys::copy_file(MOORWICK_UPDATE_PROBE, path + "/Contents/MacOS/Moorwick", fsys::copy_options::overwrite_existing);
    writeFile(path + "/Contents/Resources/version.txt", version);
    codesigning::SigningRequest request;
    request.identity = &testIdentity("MWTEST0001");
    request.force = true;
    codesigning::signCode(path, request);
}

std::string versionAt(const std::string& bundle) { return readFile(bundle + "/Contents/Resources/version.txt"); }

// The install script outlives the call that starts it: it gets more than the usual limit.
bool waitFor(const std::function<bool()>& condition) { return eventually(condition, std::chrono::seconds(120)); }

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

class UpdateInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirectories(apps);
        makeProgram(destination, "2.6.0");
        makeDirectories(work);
        ::chmod(work.c_str(), 0700);
        makeProgram(work + "/Moorwick.app", "2.7.0");
        prepared = {work, destination, GitHubUpdatePackage::identity(destination),
                    GitHubUpdatePackage::identity(work + "/Moorwick.app"), "2.7.0"};
    }
    // Runs the script as the installer would, for an old program that has exited.
    int runScript(const std::vector<std::string>& relaunch, int waitAttempts = 2, int32_t parent = 0) {
        const std::string text = AppUpdateInstaller::script(prepared, parent ? parent : exitedProcess(), relaunch,
                                                            std::vector<std::string>{"/usr/bin/touch", scratch / "recovered"},
                                                            std::vector<std::string>{"/usr/bin/touch", scratch / "alerted"},
                                                            waitAttempts);
        writeFile(scratch / "install.sh", text, 0700);
        return run({"/bin/sh", scratch / "install.sh"});
    }
    static int32_t exitedProcess() {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }

    TempDir scratch;
    // A quote in the path: every value reaches the shell quoted.
    std::string apps = scratch / "Writer's Apps";
    std::string destination = apps + "/Moorwick.app";
    std::string token = uuid_text::random();
    std::string work = apps + "/.Moorwick-update-" + token;
    PreparedAppUpdate prepared;
};

}  // namespace

TEST_F(UpdateInstallerTest, ScriptSwapsTheBundlesAndRemovesTheWorkspaceOnceAcknowledged) {
    const std::string text = AppUpdateInstaller::script(prepared, 4242);
    EXPECT_NE(text.find("target='" + scratch.path() + "/Writer'\\''s Apps/Moorwick.app'"), std::string::npos) << text;
    EXPECT_NE(text.find("'--moorwick-update-token' '" + token + "'"), std::string::npos) << "the token is the workspace's UUID";
    EXPECT_NE(text.find("[ \"$count\" -le 1200 ]"), std::string::npos);
    EXPECT_EQ(text.back(), '"') << "no line feed after the last line";

    EXPECT_EQ(runScript({"/usr/bin/touch", work + "/launched"}), 0);
    EXPECT_EQ(versionAt(destination), "2.7.0");
    EXPECT_FALSE(fsys::exists(work)) << "workspace and backup removed after the acknowledgement";
    EXPECT_FALSE(fsys::exists(scratch / "alerted"));
}

TEST_F(UpdateInstallerTest, EveryFailureLeavesTheOldVersionRestorable) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> relaunch;
        int status;
        std::string atDestination;  // version found at the destination afterwards
        bool alerted;
    };
    const std::vector<std::string> acknowledged{"/usr/bin/touch", work + "/launched"};
    const std::vector<Case> cases{
        {"a backup already there", [&] { makeDirectories(work + "/Previous.app"); }, acknowledged, 1, "2.6.0", true},
        {"the installed bundle replaced by a copy",
         [&] {
             fsys::rename(destination, scratch / "moved.app");
             fsys::copy(scratch / "moved.app", destination, fsys::copy_options::recursive);
         },
         acknowledged, 1, "2.6.0", true},
        {"the staged bundle replaced by a link",
         [&] {
             fsys::rename(work + "/Moorwick.app", scratch / "elsewhere.app");
             fsys::create_directory_symlink(scratch / "elsewhere.app", work + "/Moorwick.app");
         },
         acknowledged, 1, "2.6.0", true},
        {"the relaunch fails", [] {}, {"/bin/false"}, 1, "2.6.0", true},
        {"no acknowledgement", [] {}, {"/bin/true"}, 0, "2.7.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fsys::remove(scratch / "alerted");
        c.arrange();
        EXPECT_EQ(runScript(c.relaunch), c.status);
        EXPECT_EQ(versionAt(destination), c.atDestination);
        EXPECT_EQ(fsys::exists(scratch / "alerted"), c.alerted);
        if (c.atDestination == "2.7.0") {
            EXPECT_EQ(versionAt(work + "/Previous.app"), "2.6.0") << "the backup stays without an acknowledgement";
        } else {
            EXPECT_TRUE(fsys::exists(work)) << "the workspace stays for another attempt";
        }
        if (std::string(c.name) == "the relaunch fails") {
            EXPECT_EQ(versionAt(work + "/Moorwick.app"), "2.7.0") << "the new copy is kept";
            EXPECT_TRUE(fsys::exists(scratch / "recovered")) << "the old version is started again";
        }
        fsys::remove_all(apps);
        fsys::remove_all(scratch / "moved.app");
        fsys::remove_all(scratch / "elsewhere.app");
    }

    // The old program never exits: the script gives up and changes nothing.
    SetUp();
    pid_t sleeper = 0;
    std::vector<char*> argv{const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
    ASSERT_EQ(posix_spawn(&sleeper, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_EQ(runScript({"/usr/bin/touch", work + "/launched"}, 1, sleeper), 1);
    EXPECT_EQ(versionAt(destination), "2.6.0");
    EXPECT_TRUE(fsys::exists(work + "/Moorwick.app"));
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

TEST_F(UpdateInstallerTest, OnlyTheAwaitedInstanceAcknowledges) {
    const std::string tokenLower = [&] {
        std::string t = token;
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    }();
    plist::Value receipt{plist::Dictionary{{"destination", destination}, {"version", "2.7.0"}}};
    writeFile(work + "/receipt.plist", receipt.serialize(plist::Format::binary));
    makeProgram(apps + "/Copy.app", "2.7.0");
    makeProgram(apps + "/Older.app", "2.6.0");
    makeProgram(apps + "/Other.app", "2.7.0", "com.example.Other");
    fsys::rename(destination, scratch / "old.app");
    fsys::rename(work + "/Moorwick.app", destination);

    struct Case {
        const char* name;
        std::string bundle;
        std::vector<std::string> arguments;
        bool acknowledged;
    };
    const std::vector<Case> cases{
        {"no token", destination, {"Moorwick"}, false},
        {"a flag without a token", destination, {"Moorwick", "--moorwick-update-token"}, false},
        {"a token that is no UUID", destination, {"Moorwick", "--moorwick-update-token", "1234"}, false},
        {"another path", apps + "/Copy.app", {"Moorwick", "--moorwick-update-token", token}, false},
        {"another version", apps + "/Older.app", {"Moorwick", "--moorwick-update-token", token}, false},
        {"another program", apps + "/Other.app", {"Moorwick", "--moorwick-update-token", token}, false},
        {"the awaited instance, token in lower case", destination, {"Moorwick", "--moorwick-update-token", tokenLower}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppUpdateInstaller::acknowledgeLaunch(c.bundle, c.arguments);
        EXPECT_EQ(fsys::exists(work + "/launched"), c.acknowledged);
    }

    // A workspace reached through a link is never acknowledged.
    fsys::remove(work + "/launched");
    const std::string linked = scratch / "Linked Apps";
    makeDirectories(linked);
    fsys::rename(destination, linked + "/Moorwick.app");
    fsys::rename(work, scratch / "real-work");
    fsys::create_directory_symlink(scratch / "real-work", linked + "/.Moorwick-update-" + token);
    plist::Value moved{plist::Dictionary{{"destination", linked + "/Moorwick.app"}, {"version", "2.7.0"}}};
    writeFile(scratch / "real-work/receipt.plist", moved.serialize(plist::Format::binary));
    AppUpdateInstaller::acknowledgeLaunch(linked + "/Moorwick.app", {"Moorwick", "--moorwick-update-token", token});
    EXPECT_FALSE(fsys::exists(scratch / "real-work/launched"));
}

TEST_F(UpdateInstallerTest, HandOverFromTheExitingProgramToTheAcknowledgedNewVersion) {
    // Another copy of the bundle changed under the prepared update is refused first.
    PreparedAppUpdate stale = prepared;
    stale.stagedIdentity = "0:0";
    EXPECT_THROW(AppUpdateInstaller::launch(stale), AppUpdateError);

    // The old program starts the installer and exits; the script swaps the
    // bundles, opens the new version with the token, and the new instance
    // acknowledges.
    ASSERT_EQ(run({destination + "/Contents/MacOS/Moorwick", "launch", work, destination, prepared.originalIdentity,
                   prepared.stagedIdentity, "2.7.0"}),
              0);
    EXPECT_TRUE(waitFor([&] { return !fsys::exists(work); })) << readFile(work + "/install.log");
    EXPECT_EQ(versionAt(destination), "2.7.0");
    bool started = false;
    for (const auto& e : fsys::directory_iterator(apps))
        started = started || e.path().filename().string().rfind("started-", 0) == 0;
    EXPECT_TRUE(started) << "the new version ran";
}

TEST_F(UpdateInstallerTest, WhatOnlyTheScriptAndTheNewVersionMakeIsRemovedBeforeTheHandOver) {
    // Planted in the workspace before the installer starts: a marker that the
    // new version runs, a backup, a mount folder. Each would end the wait for
    // the acknowledgement at once or make the script refuse.
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases{
        {"an acknowledgement", [&] { writeFile(work + "/launched", ""); }},
        {"a backup", [&] { makeProgram(work + "/Previous.app", "2.5.0"); }},
        {"a mount folder with something in it",
         [&] {
             makeDirectories(work + "/mount");
             writeFile(work + "/mount/x", "planted");
         }},
    };
    const std::string backupKept = scratch / "backup-kept";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(apps);
        fsys::remove(backupKept);
        SetUp();
        c.plant();
        // When the new version acknowledges, the old one is still kept as the backup.
        ::setenv("MOORWICK_PROBE_BEFORE_ACKNOWLEDGING",
                 ("[ -d " + AppUpdateInstaller::shellQuoted(work + "/Previous.app") + " ] && touch " +
                  AppUpdateInstaller::shellQuoted(backupKept))
                     .c_str(),
                 1);
        ASSERT_EQ(run({destination + "/Contents/MacOS/Moorwick", "launch", work, destination, prepared.originalIdentity,
                       prepared.stagedIdentity, "2.7.0"}),
                  0);
        // The script holds the workspace locked until it ends.
        const UniqueFd folder(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const bool ended = folder.fd < 0 || waitFor([&] { return ::flock(folder.fd, LOCK_EX | LOCK_NB) == 0; });
        ::unsetenv("MOORWICK_PROBE_BEFORE_ACKNOWLEDGING");
        ASSERT_TRUE(ended) << "the install script did not end";
        EXPECT_FALSE(fsys::exists(work)) << readFile(work + "/install.log");
        EXPECT_EQ(versionAt(destination), "2.7.0");
        EXPECT_TRUE(fsys::exists(backupKept)) << "the backup was removed before the new version acknowledged";
    }
}

// The staged bundle passes the install role's last check; then, before the
// exchange, one of its files changes. What was put in place is judged where
// it lies and swapped back at once: the old bundle is installed again, whole,
// before anything of it could be removed, and the role fails, as the script
// takes any refused exchange.
TEST_F(UpdateInstallerTest, ABundleChangedAtTheExchangeIsSwappedBackBeforeAnythingOfTheOldGoes) {
    const std::string staged = work + "/Moorwick.app";
    const auto status = exitAfterPauseAt(
        "update.install.exchange",
        [&] {
            const auto code = AppUpdateInstaller::runExchangeIfRequested(
                {"Moorwick", AppUpdateInstaller::installArgument, destination, staged});
            ::_exit(code.value_or(2));
        },
        [&] { writeFile(staged + "/Contents/Resources/version.txt", "2.7.0, changed"); });
    ASSERT_TRUE(status) << "the install role never reached its exchange";
    EXPECT_EQ(*status, 1) << "the exchange of a changed bundle was reported done";
    EXPECT_EQ(GitHubUpdatePackage::identity(destination), prepared.originalIdentity) << "the old bundle is back in place";
    EXPECT_EQ(versionAt(destination), "2.6.0");
    EXPECT_EQ(GitHubUpdatePackage::sealStatus(destination, "MWTEST0001"), codesigning::status::ok)
        << "and whole, so later updates still trust it";
    EXPECT_EQ(GitHubUpdatePackage::identity(staged), prepared.stagedIdentity);
    EXPECT_EQ(versionAt(staged), "2.7.0, changed") << "the changed copy is still the staged one";
}
