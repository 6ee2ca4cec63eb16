/*
 * Takes a small sealed bundle from 2.6.0 to 2.7.0 through the checker, the package preparation and
 * the install script, with a local server in place of the release host, the documentation site and
 * the mirror. `SetUp` builds both bundles and publishes what the tests share; each test adds the
 * route that names the latest release and so decides which source answers. The installed program
 * runs as a child process, hands the prepared workspace to the script and exits. From then on the
 * tests watch the workspace: its removal marks a finished update, and its lock becoming free marks
 * the end of a refused one.
 */
#include "core/process/ProcessCommandRunner.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/updates/support/UpdateFixture.hpp"
#include "updates/AppUpdateInstaller.hpp"
#include "updates/GitHubUpdatePackage.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
using nlohmann::json;
namespace fsys = std::filesystem;

namespace {


// Waits for the command to end. The first element must be a path, since `posix_spawn` does not
// search PATH. A command that could not start and one killed by a signal both give -1; a normal
// end gives its exit status.
int run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UpdateEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        endpoints.githubAPIRoot = server.root() + "/api";
        endpoints.githubWebRoot = server.root();
        endpoints.documentationRoot = server.root() + "/docs";
        endpoints.mirrorRoot = server.root() + "/mirror";
        // Set outside the fixture object, so `TearDown` puts an empty set in its place before the
        // next test.
        UpdateSources::use(endpoints);
        makeDirectories(apps);
        // The installed 2.6.0 is below the offered 2.7.0, so the check finds an update; after the
        // installation the two are equal.
        makeProbeRelease(installed, "2.6.0");
        makeDirectories(scratch / "release");
        makeProbeRelease(scratch / "release/Moorwick.app", "2.7.0");
        packBundle(scratch / "release/Moorwick.app", scratch / "Moorwick-2.7.0.zip");
        // The mirror's image is a byte copy of the archive under a .dmg name, so both channels
        // deliver the same bundle and the digests published below are equal.
        fsys::copy_file(scratch / "Moorwick-2.7.0.zip", scratch / "Moorwick2.7.0.dmg");
        const std::string zip = scratch / "Moorwick-2.7.0.zip", dmg = scratch / "Moorwick2.7.0.dmg";
        const std::string assetPath = "/quorlen/Moorwick/releases/download/v2.7.0/Moorwick-2.7.0.zip";
        server.route(assetPath, {{"file", zip}});
        server.route("/d/Moorwick2.7.0.dmg", {{"file", dmg}});
        // Size and digest are taken from the packed file, so the published data matches the bytes
        // served.
        release = {{"tag_name", "v2.7.0"},
                   {"html_url", server.url("/quorlen/Moorwick/releases/tag/v2.7.0")},
                   {"body", "notes"},
                   {"assets", json::array({{{"name", "Moorwick-2.7.0.zip"},
                                            {"size", fsys::file_size(zip)},
                                            {"browser_download_url", server.url(assetPath)},
                                            {"digest", "sha256:" + fileSha256(zip)}}})}};
        // Only the reply by tag is routed here; the one for the latest release is left to the
        // tests.
        server.route("/api/repos/quorlen/Moorwick/releases/tags/v2.7.0", {{"body", release.dump()}});
        feed = {{"version", "2.7.0"}, {"tag", "v2.7.0"}, {"build", 270}, {"publishedAt", "2026-12-17"},
                {"minimumSupportedVersion", "2.0"}, {"releaseNotes", {{"en", "notes"}}},
                {"links", {{"github", ""}, {"primaryDownload", ""}, {"mirrorDownload", ""}}},
                {"sha256", fileSha256(dmg)}};
        // This reply only describes the file. Its `raw_url` leads to the download route above,
        // which delivers the bytes.
        server.route("/mirror/api/fs/get",
                     {{"body", json({{"code", 200},
                                     {"data", {{"name", "Moorwick2.7.0.dmg"}, {"size", fsys::file_size(dmg)},
                                               {"is_dir", false}, {"raw_url", server.url("/d/Moorwick2.7.0.dmg")}}}})
                                   .dump()}});
    }
    void TearDown() override { UpdateSources::use({}); }

    UpdateChecker checker() {
        UpdateChecker::Configuration c;
        c.session = session;
        c.endpoints = endpoints;
        // Read from the installed bundle on each call instead of being fixed, so a check after the
        // installation sees 2.7.0 and finds nothing newer.
        c.currentVersionProvider = [this] {
            return plist::Value::readFile(installed + "/Contents/Info.plist").string("CFBundleShortVersionString");
        };
        c.languages = {[] { return std::string("en"); }, [] { return std::vector<std::string>{"en"}; }};
        c.githubUpdatesDisabledProvider = [] { return false; };
        c.architecture = "x86_64";
        return UpdateChecker(std::move(c));
    }

    // Check, resolve and prepare; the update as the old program hands it over:
    // by its paths (the program passes its lock on the workspace to the
    // script, the old program started here takes it itself).
    PreparedAppUpdate prepareThrough(UpdateChannel channel) {
        const UpdateCheckResult found = checker().checkForUpdatesResult(channel);
        EXPECT_EQ(found.kind, UpdateCheckResult::Kind::available);
        // A failed EXPECT does not stop the function, so the throw keeps the empty optional from
        // being dereferenced below.
        if (!found.update) throw std::runtime_error("no update found");
        const AppUpdateInfo resolved = channel == UpdateChannel::official ? checker().domesticUpdate(*found.update)
                                                                          : checker().githubUpdate(*found.update);
        std::vector<double> progress;
        ProcessCommandRunner runner;
        const PreparedAppUpdate prepared = GitHubUpdatePackage(runner, session).prepare(
            resolved, installed, [&](double p) { progress.push_back(p); });
        EXPECT_FALSE(progress.empty());
        // An empty list has no `back()`, so it counts as 0.0 and fails here as well.
        EXPECT_EQ(progress.empty() ? 0.0 : progress.back(), 1.0);
        // Carries the plain values only. The local result ends with this function, and its hold on
        // the workspace with it, which leaves the folder free for the started program to lock.
        return {prepared.workspace, prepared.destination, prepared.originalIdentity, prepared.stagedIdentity,
                prepared.version};
    }

    int handOver(const PreparedAppUpdate& prepared) {
        // The order of the arguments is a contract with the program's `launch` command. Status 0
        // says that the hand-over worked, not that the update is installed: the script goes on
        // after this process has ended.
        return run({installed + "/Contents/MacOS/Moorwick", "launch", prepared.workspace, prepared.destination,
                    prepared.originalIdentity, prepared.stagedIdentity, prepared.version});
    }

    // Check, resolve, prepare, hand over from the exiting program, relaunch, acknowledge.
    void updateThrough(UpdateChannel channel) {
        const PreparedAppUpdate prepared = prepareThrough(channel);
        ASSERT_EQ(handOver(prepared), 0);
        // The script is no child the test could wait for, so the removal of the workspace serves
        // as the sign that it finished, polled every 50 ms for up to 120 s.
        const double end = systemUptime() + 120;
        while (fsys::exists(prepared.workspace) && systemUptime() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A workspace that is still there also holds the log that explains the failure.
        ASSERT_FALSE(fsys::exists(prepared.workspace)) << readFile(prepared.workspace + "/install.log");
        EXPECT_EQ(readFile(installed + "/Contents/Resources/version.txt"), "2.7.0");
        std::optional<codesigning::StaticCode> code;
        ASSERT_EQ(codesigning::StaticCode::create(installed, code), codesigning::status::ok);
        EXPECT_EQ(code->checkValidity(17).status, codesigning::status::ok) << "the installed program is the sealed release";
        EXPECT_EQ(checker().checkForUpdatesResult(channel).kind, UpdateCheckResult::Kind::upToDate);
    }

    // The order of the members matters: `session` needs the server's certificates, and `apps` and
    // `installed` are built from `scratch`.
    ReleaseServer server;
    UpdateSession session{{server.certificates()}};
    UpdateSources::Endpoints endpoints;
    TempDir scratch;
    std::string apps = scratch / "Applications";
    std::string installed = apps + "/Moorwick.app";
    json release, feed;
};

}  // namespace

TEST_F(UpdateEndToEndTest, FromTheProductsOwnFeedThroughTheMirrorImage) {
    // The feed gives the version and the image's digest, the mirror's reply gives the address, and
    // the download route gives the file.
    server.route("/docs/latest.json", {{"body", feed.dump()}});
    updateThrough(UpdateChannel::official);
}

TEST_F(UpdateEndToEndTest, FromTheReleaseHostsInterface) {
    server.route("/api/repos/quorlen/Moorwick/releases/latest", {{"body", release.dump()}});
    updateThrough(UpdateChannel::github);
}

TEST_F(UpdateEndToEndTest, FromTheReleaseHostsAtomFeedWhenItsInterfaceFails) {
    server.route("/api/repos/quorlen/Moorwick/releases/latest", {{"status", 503}, {"body", ""}});
    // The feed carries the tag, the page and the notes but no asset size or digest. Those are in
    // the reply by tag from `SetUp`, which still answers because only the latest-release route
    // fails.
    server.route("/quorlen/Moorwick/releases.atom",
                 {{"body", "<feed><entry><title>v2.7.0</title><link rel=\"alternate\" href=\"" +
                               server.url("/quorlen/Moorwick/releases/tag/v2.7.0") +
                               "\"/><content>&lt;p&gt;notes&lt;/p&gt;</content></entry></feed>"}});
    updateThrough(UpdateChannel::github);
}

TEST_F(UpdateEndToEndTest, AStagedBundleChangedAfterItsPreparationIsNotInstalled) {
    server.route("/api/repos/quorlen/Moorwick/releases/latest", {{"body", release.dump()}});
    ProcessCommandRunner runner;
    // An optional, so the test can end the hold on the workspace at a point of its choosing.
    std::optional<PreparedAppUpdate> held = GitHubUpdatePackage(runner, session).prepare(
        checker().githubUpdate(*checker().checkForUpdatesResult(UpdateChannel::github).update), installed, {});
    // Another copy of the program starting from the same folder meanwhile
    // takes the prepared update for one left by a crash, unless it is held.
    AppUpdateInstaller::removeStaleWorkspaces(installed, {"Moorwick"});
    ASSERT_TRUE(fsys::exists(held->workspace + "/Moorwick.app/Contents/Info.plist")) << "the prepared update was removed";
    // The plain values are copied while the hold lasts. The `reset` then lets go of the folder,
    // because the started program has to lock it itself.
    const PreparedAppUpdate prepared{held->workspace, held->destination, held->originalIdentity, held->stagedIdentity,
                                     held->version};
    held.reset();

    // Changed in place after its preparation: the folder is still the one
    // prepared, its contents are not.
    writeFile(prepared.workspace + "/Moorwick.app/Contents/Resources/version.txt", "2.7.0, changed");
    // The failure alert is recorded and dismissed, as a test's user would.
    const std::string dialogs = scratch / "dialogs";
    makeDirectories(dialogs);
    ::setenv("MOORWICK_DIALOG_RECORD_DIR", dialogs.c_str(), 1);
    // `run` passes the environment on, so the variable reaches the program through it; it is
    // removed afterwards and later commands do not see it.
    const int launched = handOver(prepared);
    ::unsetenv("MOORWICK_DIALOG_RECORD_DIR");
    // The hand-over succeeds although the bundle was changed; the refusal comes after it.
    ASSERT_EQ(launched, 0);
    // The script holds the workspace locked until it ends.
    const UniqueFd folder(::open(prepared.workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.fd, 0);
    // Tried without blocking, so a script that hangs fails the test after 120 s instead of
    // stopping it for good.
    ASSERT_TRUE(eventually([&] { return ::flock(folder.fd, LOCK_EX | LOCK_NB) == 0; }, std::chrono::seconds(120)))
        << "the install script did not end";
    EXPECT_EQ(readFile(installed + "/Contents/Resources/version.txt"), "2.6.0") << readFile(prepared.workspace + "/install.log");
    std::optional<codesigning::StaticCode> code;
    ASSERT_EQ(codesigning::StaticCode::create(installed, code), codesigning::status::ok);
    // Nested code and strict validation are included, so a partly replaced bundle would show even
    // if its version.txt were intact.
    EXPECT_EQ(code->checkValidity(codesigning::StaticCode::checkNestedCode | codesigning::StaticCode::strictValidate).status,
              codesigning::status::ok)
        << "the installed program is the sealed old version";
    EXPECT_EQ(run({installed + "/Contents/MacOS/Moorwick"}), 0) << "the installed program starts";
    bool alerted = false;
    // One recorded .json file is enough; its contents are not looked at.
    for (const auto& e : fsys::directory_iterator(dialogs)) alerted = alerted || e.path().extension() == ".json";
    EXPECT_TRUE(alerted) << "the user is told the update did not complete";
}
