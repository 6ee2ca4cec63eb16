/*
 * Runs the preparation of an update from download to staged application against a test release
 * server, and checks either what is staged or which failure is thrown. A test builds a bundle,
 * packs it, publishes the archive as a route and describes it in an AppUpdateInfo; the preparation
 * then works in a folder beside the installed program. Tests alter one property at a time, in the
 * archive, the description, the served bytes or the installed bundle, so that the expected failure
 * points to one check. The installed bundle, its recorded identity and the routes are shared
 * within a test, so the order of steps matters wherever one of them is replaced.
 */
#include "updates/GitHubUpdatePackage.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "tests/updates/support/UpdateFixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
using nlohmann::json;
namespace fsys = std::filesystem;

namespace {

// Runs the commands of the preparation, but its unpacking of a zip goes on
// writing zeros into the unpacked application until `bytes` are written.
class OverflowingUnpacker : public ShellCommandRunning {
public:
    // The shift turns bytes into whole MiB for dd's `bs=1M`: 67108864 bytes become a count of
    // "64", and a remainder below one MiB is dropped.
    explicit OverflowingUnpacker(int64_t bytes) : count_(std::to_string(bytes >> 20)) {}
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           double timeout) override {
        // Only an extraction with exactly five arguments is altered. Every other command,
        // including other uses of ditto, runs as it was given.
        if (executable != "/usr/bin/ditto" || arguments.size() != 5 || arguments[0] != "-x") {
            return real_.run(executable, arguments, timeout);
        }
        // The word after the script becomes `$0`, so ditto's own arguments start at `$1` and `$5`
        // is the last of them, the folder it unpacks into. The `&&` matters because filler needs
        // the Resources folder that ditto has just made. With `exec`, dd takes over the shell's
        // process, so stopping that process stops the writing too.
        std::vector<std::string> words{"-c",
                                       "/usr/bin/ditto \"$@\" && exec /bin/dd if=/dev/zero bs=1M count=" + count_ +
                                           " of=\"$5/Moorwick.app/Contents/Resources/filler\" 2>/dev/null",
                                       "sh"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return real_.run("/bin/sh", words, timeout);
    }
    // Commands that are fed standard input pass through untouched; only the other overload
    // recognizes an unpacking.
    ShellCommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::string& standardInput, double timeout) override {
        return real_.run(executable, arguments, standardInput, timeout);
    }

private:
    ProcessCommandRunner real_;
    // Number of 1 MiB blocks, kept as text because it is pasted into the shell script.
    std::string count_;
};

// Each test gets a fresh scratch folder with a 2.6.0 program in it. Helpers describe releases
// truthfully, and tests then falsify single fields, so a helper that computed a wrong size or
// digest would make refusals pass for the wrong reason.
class UpdatePackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        UpdateSources::Endpoints endpoints;
        endpoints.githubWebRoot = server.root();
        UpdateSources::use(endpoints);
        makeDirectories(apps);
        makeProgramBundle(installed, "2.6.0");
        // Taken once the bundle is complete, since later checks compare against this value to tell
        // whether the program was replaced.
        installedIdentity = GitHubUpdatePackage::identity(installed);
    }
    // The endpoints are set without any object of the fixture, so they would outlast it; resetting
    // them keeps this server's address from reaching later tests in the same process.
    void TearDown() override { UpdateSources::use({}); }

    // A release of `bundle` published as a release-host asset of that archive.
    AppUpdateInfo githubRelease(const std::string& archive, const std::string& name = "Moorwick-2.7.0.zip") {
        // The path depends on the name alone. Two releases with the same name share one route,
        // which lets a test describe one archive and then serve another in its place.
        const std::string path = "/quorlen/Moorwick/releases/download/v2.7.0/" + name;
        server.route(path, {{"file", archive}});
        AppUpdateInfo u;
        u.version = "2.7.0";
        u.source = AppUpdateInfo::Source::github;
        // Size and digest are computed from the archive itself, so a bundle altered before packing
        // still passes the download checks and must be caught later. The digest carries a
        // `sha256:` prefix here, while the mirror's checksum is bare hex.
        u.githubAsset = GitHubUpdateAsset{name, static_cast<int64_t>(fsys::file_size(archive)), server.url(path),
                                          "sha256:" + fileSha256(archive)};
        return u;
    }
    AppUpdateInfo mirrorRelease(const std::string& image) {
        server.route("/d/Moorwick2.7.0.dmg", {{"file", image}});
        AppUpdateInfo u;
        u.version = "2.7.0";
        u.source = AppUpdateInfo::Source::official;
        // The mirror's checksum is given twice, in the update and in its asset. Both start out
        // equal, and a test breaks the agreement by changing only this one.
        u.sha256 = fileSha256(image);
        u.domesticAsset = AppUpdatePackageAsset{"Moorwick2.7.0.dmg", static_cast<int64_t>(fsys::file_size(image)),
                                                server.url("/d/Moorwick2.7.0.dmg"), *u.sha256};
        return u;
    }
    // A signed (or otherwise made) 2.7.0 packed as a zip.
    std::string release(const std::string& version = "2.7.0", const std::string& team = "MWTEST0001",
                        const std::function<void(const std::string&)>& alter = {}) {
        // The counter gives every release its own folder, so several archives can be built in one
        // test without overwriting each other.
        const std::string dir = scratch / ("r" + std::to_string(++serial));
        makeDirectories(dir);
        makeProgramBundle(dir + "/Moorwick.app", version, team);
        // Runs between making the bundle and packing it. What it changes is therefore in the zip,
        // and in the size and digest computed from the zip, but not in the signature made before.
        if (alter) alter(dir + "/Moorwick.app");
        packBundle(dir + "/Moorwick.app", dir + "/Moorwick.zip");
        return dir + "/Moorwick.zip";
    }

    PreparedAppUpdate prepare(const AppUpdateInfo& u, std::vector<double>* reports = nullptr) {
        // The runner is read through the pointer at each call, so a test can exchange it between
        // two preparations.
        GitHubUpdatePackage package(*commands, session);
        return package.prepare(u, installed, [&](double p) {
            if (reports) reports->push_back(p);
        });
    }
    // Lists the preparation folders left beside the program. `rfind(prefix, 0) == 0` holds only
    // when the name starts with the prefix, so Moorwick.app itself is not counted.
    std::vector<std::string> workspaces() const {
        std::vector<std::string> found;
        for (const auto& e : fsys::directory_iterator(apps))
            if (e.path().filename().string().rfind(".Moorwick-update-", 0) == 0) found.push_back(e.path());
        return found;
    }
    // Prepares an update that must fail with an `E` that `matches` accepts. Success or another
    // standard exception is recorded as a test failure without throwing, so the checks after the
    // try block run in these cases too. No workspace may exist afterwards, not even one from an
    // earlier success, so a test must delete those before it calls this.
    template <typename E>
    void expectRefused(const AppUpdateInfo& u, std::function<bool(const E&)> matches, const std::string& what) {
        SCOPED_TRACE(what);
        try {
            prepare(u);
            ADD_FAILURE() << "prepared";
        } catch (const E& e) {
            EXPECT_TRUE(matches(e)) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "other failure: " << e.what();
        }
        // Version text alone would not notice another 2.6.0 bundle put in this place, so the
        // identity is compared as well.
        EXPECT_EQ(GitHubUpdatePackage::identity(installed), installedIdentity) << "the installed program is untouched";
        EXPECT_EQ(readFile(installed + "/Contents/Resources/version.txt"), "2.6.0");
        EXPECT_TRUE(workspaces().empty()) << "the workspace is removed";
    }
    // Narrows expectRefused to AppUpdateError and one failure case, so a refusal for a different
    // reason fails the test.
    void expectCase(const AppUpdateInfo& u, AppUpdateError::Case c, const std::string& what) {
        expectRefused<AppUpdateError>(u, [c](const AppUpdateError& e) { return e.failureCase() == c; }, what);
    }

    // Members are built in the order they are declared, and several initializers use earlier ones:
    // the session needs the server's certificates, `commands` needs `runner`, and `installed`
    // needs `apps`, which needs `scratch`. Reordering them would read objects that are not yet
    // built.
    ReleaseServer server;
    UpdateSession session{{server.certificates()}};
    ProcessCommandRunner runner;
    ShellCommandRunning* commands = &runner;
    TempDir scratch;
    std::string apps = scratch / "Applications";
    std::string installed = apps + "/Moorwick.app";
    // Must be taken again by a test that rebuilds the installed bundle, or expectRefused compares
    // with a bundle that is gone.
    std::string installedIdentity;
    int serial = 0;
};

}  // namespace

TEST_F(UpdatePackageTest, SignedReleaseIsStagedBesideTheInstalledProgram) {
    std::vector<double> reports;
    const PreparedAppUpdate prepared = prepare(githubRelease(release()), &reports);
    EXPECT_EQ(prepared.destination, installed);
    EXPECT_EQ(prepared.originalIdentity, installedIdentity);
    EXPECT_EQ(prepared.version, "2.7.0");
    // A workspace in the same folder as the program lets a rename move the staged bundle there
    // without copying it.
    EXPECT_EQ(fsys::path(prepared.workspace).parent_path(), apps);
    EXPECT_EQ(prepared.stagedIdentity, GitHubUpdatePackage::identity(prepared.workspace + "/Moorwick.app"));
    EXPECT_EQ(readFile(prepared.workspace + "/Moorwick.app/Contents/Resources/version.txt"), "2.7.0");
    // The download stays in the workspace after a success; nothing but the caller removes it.
    EXPECT_TRUE(fsys::exists(prepared.workspace + "/update.zip"));
    struct stat st{};
    ASSERT_EQ(::stat(prepared.workspace.c_str(), &st), 0);
    // The mask drops the file type bits, so a folder's 040700 compares as 0700: its owner alone
    // may list or enter it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An assertion rather than an expectation, because `back()` on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    // Equal neighbours are allowed, so 0.2, 0.2, 1.0 passes, while any step backwards fails. The
    // last report must be exactly 1.0.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), 1.0);
    EXPECT_EQ(readFile(installed + "/Contents/Resources/version.txt"), "2.6.0") << "nothing is installed yet";
    EXPECT_EQ(server.requests().back()["headers"]["User-Agent"], "Moorwick-Updater");
}

TEST_F(UpdatePackageTest, MirrorImageIsAttachedCopiedAndDetached) {
    const std::string zip = release();
    const std::string image = scratch / "Moorwick2.7.0.dmg";
    // The image is a copy of the zip under the mirror's file name, so it holds the same signed
    // application.
    fsys::copy_file(zip, image);
    const PreparedAppUpdate prepared = prepare(mirrorRelease(image));
    EXPECT_EQ(readFile(prepared.workspace + "/Moorwick.app/Contents/Resources/version.txt"), "2.7.0");
    // `is_empty` throws for a missing path, so this also proves that the mount folder itself is
    // still there.
    EXPECT_TRUE(fsys::is_empty(prepared.workspace + "/mount")) << "the image is detached";

    // An image whose application is a link elsewhere is refused and detached.
    const std::string linked = scratch / "linked";
    makeDirectories(linked);
    makeProgramBundle(linked + "/Real.app", "2.7.0");
    // The link is relative and its target is packed with it, so it still resolves inside the
    // image; the refusal is about the link and not about a missing application.
    makeLink(linked + "/Moorwick.app", "Real.app");
    const std::string linkedImage = scratch / "linked.dmg";
    // `-y` stores the link as a link. Without it zip would follow the link and pack an ordinary
    // folder, and the case would test nothing.
    ASSERT_EQ(shell("cd '" + linked + "' && zip -qry '" + linkedImage + "' Moorwick.app Real.app"), 0);
    // The successful preparation above left its workspace, which expectCase would otherwise report
    // as a leftover.
    for (const auto& w : workspaces()) fsys::remove_all(w);
    expectCase(mirrorRelease(linkedImage), AppUpdateError::Case::application, "linked application in the image");

    AppUpdateInfo noSum = mirrorRelease(image);
    // The asset still has its own checksum, so this shows that one without the other is not
    // enough.
    noSum.sha256.reset();
    expectCase(noSum, AppUpdateError::Case::domesticPackage, "no announced checksum");
    AppUpdateInfo otherSum = mirrorRelease(image);
    // Sixty-four hex digits have the form of a SHA-256, so the refusal comes from the disagreement
    // and not from a malformed value.
    otherSum.sha256 = std::string(64, 'a');
    expectCase(otherSum, AppUpdateError::Case::domesticPackage, "announced checksum differs from the asset's");
}

TEST_F(UpdatePackageTest, OnlyTheProgramsOwnSignatureIsAccepted) {
    struct Case {
        const char* name;
        std::string archive;
        // The rows for 2.6.0 and 2.5.0 announce their own version, so archive and announcement
        // agree and only the comparison with the installed 2.6.0 can refuse them. The 2.7.1 row
        // keeps the default and fails because it is not the 2.7.0 that was announced.
        std::string announced = "2.7.0";
    };
    // Every archive is built here, before the loop prepares the first one. All are signed by the
    // program's own team unless the row says otherwise.
    const std::vector<Case> cases{
        {"unsigned", release("2.7.0", "")},
        {"signed by another developer", release("2.7.0", "MWTEST0002")},
        {"signed under an untrusted root", release("2.7.0", "MWUNTRUST1")},
        {"changed after signing", release("2.7.0", "MWTEST0001",
                                          [](const std::string& app) {
                                              writeFile(app + "/Contents/Resources/version.txt", "evil");
                                          })},
        {"a nested framework rewritten after signing",
         release("2.7.0", "MWTEST0001",
                 [](const std::string& app) {
                     addSignedFramework(app);
                     // Mode 0755 keeps the file executable, so what differs from the signed
                     // framework is its content.
                     writeFile(app + "/Contents/Frameworks/Lib.framework/Lib", "rewritten code", 0755);
                 })},
        {"a file added inside a nested framework",
         release("2.7.0", "MWTEST0001",
                 [](const std::string& app) {
                     addSignedFramework(app);
                     // No recorded file changes here. The addition shows only if the framework's
                     // contents are compared with the list in its seal, not if the listed files
                     // alone are checked.
                     writeFile(app + "/Contents/Frameworks/Lib.framework/Resources/added", "x");
                 })},
        {"a file beside the seal",
         release("2.7.0", "MWTEST0001",
                 [](const std::string& app) { writeFile(app + "/Contents/_CodeSignature/CodeSignature", "x"); })},
        {"a file beside a nested framework's seal",
         release("2.7.0", "MWTEST0001",
                 [](const std::string& app) {
                     addSignedFramework(app);
                     // The signature folder is a place of its own: a file next to the seal must be
                     // refused like one among the resources.
                     writeFile(app + "/Contents/Frameworks/Lib.framework/_CodeSignature/extra", "x");
                 })},
        {"an empty folder its seal does not record",
         release("2.7.0", "MWTEST0001", [](const std::string& app) { makeDirectories(app + "/Contents/Resources/hollow"); })},
        {"an empty folder inside a nested framework",
         release("2.7.0", "MWTEST0001",
                 [](const std::string& app) {
                     addSignedFramework(app);
                     // These folders hold no files, so a walk that looks at files alone would pass
                     // over them.
                     makeDirectories(app + "/Contents/Frameworks/Lib.framework/Resources/hollow/deeper");
                 })},
        {"another program", release("2.7.0", "MWTEST0001",
                                    [](const std::string& app) {
                                        fsys::remove_all(app);
                                        // The replacement is validly signed by the same team and
                                        // has the announced version; only its identifier tells it
                                        // from the program being updated.
                                        makeProgramBundle(app, "2.7.0", "MWTEST0001", "com.example.Other");
                                    })},
        {"the installed version again", release("2.6.0"), "2.6.0"},
        {"an older version", release("2.5.0"), "2.5.0"},
        {"another version than announced", release("2.7.1")},
    };
    for (const auto& c : cases) {
        AppUpdateInfo u = githubRelease(c.archive);
        // Set after the release is described, so the asset's name and address still say 2.7.0
        // whatever version is announced.
        u.version = c.announced;
        expectCase(u, AppUpdateError::Case::application, c.name);
    }
}

// `good` keeps the size and digest of the intact zip throughout. The later cases either copy it
// and falsify one field, or change what the server returns at the same path.
TEST_F(UpdatePackageTest, DownloadsAreProvedBeforeAnythingIsUnpacked) {
    const std::string zip = release();
    const AppUpdateInfo good = githubRelease(zip);

    AppUpdateInfo noDigest = good;
    noDigest.githubAsset->digest.reset();
    // The count before and after shows that the missing digest stops the preparation ahead of any
    // request, which the failure case alone would not show.
    const size_t before = server.requests().size();
    expectCase(noDigest, AppUpdateError::Case::package, "no digest");
    EXPECT_EQ(server.requests().size(), before) << "nothing is downloaded without an expected digest";

    AppUpdateInfo wrongDigest = good;
    wrongDigest.githubAsset->digest = "sha256:" + std::string(64, '0');
    expectCase(wrongDigest, AppUpdateError::Case::checksum, "one digest for another file");
    AppUpdateInfo shorter = good;
    // The digest still fits the served file, so the size by itself must cause the refusal: the
    // body ends one byte before the announced length.
    shorter.githubAsset->size += 1;
    server.route("/quorlen/Moorwick/releases/download/v2.7.0/Moorwick-2.7.0.zip", {{"file", zip}});
    expectCase(shorter, AppUpdateError::Case::checksum, "a file shorter than announced");

    const std::string changed = scratch / "changed.zip";
    std::string bytes = readFile(zip);
    // Flips the lowest bit of the middle byte. The length stays the same, so only the digest can
    // reveal the change.
    bytes[bytes.size() / 2] ^= 1;
    writeFile(changed, bytes);
    AppUpdateInfo tampered = good;
    server.route("/quorlen/Moorwick/releases/download/v2.7.0/Moorwick-2.7.0.zip", {{"file", changed}});
    expectCase(tampered, AppUpdateError::Case::checksum, "one changed byte");

    AppUpdateInfo larger = good;
    // The server sends ten bytes more than announced. The expected failure is a cancelled transfer
    // and not a checksum mismatch, so the surplus must end the download itself.
    larger.githubAsset->size -= 10;
    server.route("/quorlen/Moorwick/releases/download/v2.7.0/Moorwick-2.7.0.zip", {{"file", zip}});
    expectRefused<URLLoadingError>(larger, [](const URLLoadingError& e) { return e.code() == URLLoadingError::cancelled; },
                                   "more bytes than announced");

    server.route("/quorlen/Moorwick/releases/download/v2.7.0/Moorwick-2.7.0.zip", {{"file", zip}, {"truncate", 100}});
    // Any loading error is accepted, since the rule is only that the transfer fails, not with
    // which code.
    expectRefused<URLLoadingError>(good, [](const URLLoadingError&) { return true; }, "a truncated download");

    // A second server without TLS has its own request log, which shows whether the redirect was
    // followed. It offers the correct zip, so neither size nor digest would stop a client that did
    // follow it.
    ReleaseServer plain(false);
    plain.route("/p.zip", {{"file", zip}});
    server.route("/quorlen/Moorwick/releases/download/v2.7.0/Moorwick-2.7.0.zip", {{"redirect", plain.url("/p.zip")}});
    expectRefused<URLLoadingError>(
        good, [](const URLLoadingError& e) { return e.code() == URLLoadingError::unsupportedURL; },
        "a redirect to plain http");
    EXPECT_TRUE(plain.requests().empty()) << "the redirect down to plain http was followed";
}

TEST_F(UpdatePackageTest, ArchivesMayHoldOnlyTheApplication) {
    const std::string base = readFile(release());
    struct Case {
        const char* name;
        // Pairs of entry name and content, written as they stand, so names that a packing tool
        // would not produce can be tried.
        std::vector<std::pair<std::string, std::string>> entries;
    };
    const std::vector<Case> cases{
        {"an extra top-level file", {{"Moorwick.app/Contents/Info.plist", "x"}, {"README", "x"}}},
        {"a parent component", {{"Moorwick.app/../../evil", "x"}}},
        {"an absolute name", {{"/tmp/evil", "x"}}},
    };
    for (const auto& c : cases) {
        const std::string archive = scratch / (std::string("hostile-") + std::to_string(++serial) + ".zip");
        writeZip(archive, c.entries);
        // Size and digest match these archives, and the expected case is `package` rather than
        // `application`: the entry names must be refused before any signature matters.
        expectCase(githubRelease(archive), AppUpdateError::Case::package, c.name);
    }
    EXPECT_FALSE(fsys::exists(scratch / "evil"));
    EXPECT_FALSE(fsys::exists("/tmp/evil"));
}

TEST_F(UpdatePackageTest, InstalledBundleMustBeReplaceableAndStayTheSame) {
    const std::string zip = release();
    // Swapped while the download runs: refused at the end.
    {
        // Calls the package directly because the swap has to happen inside the progress callback,
        // which the fixture's helper does not expose.
        GitHubUpdatePackage package(runner, session);
        bool swapped = false;
        try {
            package.prepare(githubRelease(zip), installed, [&](double) {
                // Later reports must not repeat the swap: it would move the new bundle away as
                // well, onto a path that is already taken.
                if (swapped) return;
                swapped = true;
                fsys::rename(installed, scratch / "Old.app");
                // The substitute has the same version and the same path, so only the identity
                // recorded at the start can tell the two apart.
                makeProgramBundle(installed, "2.6.0");
            });
            ADD_FAILURE() << "prepared";
        } catch (const AppUpdateError& e) {
            EXPECT_EQ(e.failureCase(), AppUpdateError::Case::changed);
        }
        EXPECT_TRUE(workspaces().empty());
    }

    struct Case {
        const char* name;
        std::string bundle;
    };
    makeDirectories(scratch / "Real");
    makeProgramBundle(scratch / "Real/Moorwick.app", "2.6.0");
    // The bundle at the end of this path is a real one; only a parent folder is a link. Looking at
    // the last component alone would accept it.
    makeLink(scratch / "Linked", scratch / "Real");
    makeDirectories(scratch / "Locked");
    // The bundle is made before the folder loses its write permission with 0555, since nothing
    // could be created in it afterwards. The 0755 at the end of the test lets its contents be
    // deleted again.
    makeProgramBundle(scratch / "Locked/Moorwick.app", "2.6.0");
    ::chmod((scratch / "Locked").c_str(), 0555);
    makeDirectories(scratch / "Other");
    makeProgramBundle(scratch / "Other/Moorwick.app", "2.6.0", "", "com.example.Other");
    const std::vector<Case> cases{
        {"reached through a link", scratch / "Linked/Moorwick.app"},
        {"on an external volume", "/Volumes/Disk/Moorwick.app"},
        {"in a folder the user cannot write", scratch / "Locked/Moorwick.app"},
        {"another program", scratch / "Other/Moorwick.app"},
        {"not an application", scratch / "Real"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Needs only a path and neither a session nor a download, so each location is judged
            // on its own.
            GitHubUpdatePackage::validateDestination(c.bundle);
            ADD_FAILURE() << "accepted";
        } catch (const AppUpdateError& e) {
            EXPECT_EQ(e.failureCase(), AppUpdateError::Case::location);
        }
    }
    ::chmod((scratch / "Locked").c_str(), 0755);
}

TEST_F(UpdatePackageTest, TheInstalledProgramIsTrustedOnlyWithItsNestedCodeWhole) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> installedAs;
        // Whether the update is expected to be prepared with the installed program in this state.
        bool prepared;
    };
    const std::vector<Case> cases{
        {"its framework whole", [](const std::string& app) { addSignedFramework(app); }, true},
        {"its framework rewritten after signing",
         [](const std::string& app) {
             addSignedFramework(app);
             writeFile(app + "/Contents/Frameworks/Lib.framework/Lib", "rewritten code", 0755);
         },
         false},
    };
    // Both rows get the same good release, so the state of the installed program alone decides the
    // outcome.
    const std::string archive = release("2.7.0", "MWTEST0001", [](const std::string& app) { addSignedFramework(app); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each row, so the framework of the row before does not remain.
        fsys::remove_all(installed);
        makeProgramBundle(installed, "2.6.0");
        c.installedAs(installed);
        installedIdentity = GitHubUpdatePackage::identity(installed);
        if (c.prepared) {
            const PreparedAppUpdate prepared = prepare(githubRelease(archive));
            EXPECT_EQ(readFile(prepared.workspace + "/Moorwick.app/Contents/Frameworks/Lib.framework/Lib"),
                      "the library's code");
            fsys::remove_all(prepared.workspace);
        } else {
            expectCase(githubRelease(archive), AppUpdateError::Case::application, c.name);
        }
    }
}

// A zip names each entry twice: in a local header before its data and in the central directory at
// the end. A listing shows the second, while an unpacking may follow the first, so names checked
// in the listing do not prove where the files land.
TEST_F(UpdatePackageTest, AnArchiveIsJudgedByWhatItUnpacksNotByItsListing) {
    const std::string dir = scratch / "named";
    makeDirectories(dir);
    makeProgramBundle(dir + "/Moorwick.app", "2.7.0");

    // Written byte by byte with one name in both places, the release unpacks.
    const std::string plain = scratch / "plain.zip";
    // Shows that the hand-written zip format is accepted when both names agree, so the refusals
    // below come from the planted entry and not from the way the archive is written.
    writeZipBytes(plain, zipEntriesOf(dir + "/Moorwick.app"));
    const PreparedAppUpdate prepared = prepare(githubRelease(plain));
    EXPECT_EQ(readFile(prepared.workspace + "/Moorwick.app/Contents/Resources/version.txt"), "2.7.0");
    fsys::remove_all(prepared.workspace);

    // One entry listed inside the application whose own header names a place
    // beside it in the workspace.
    for (const char* local : {"launched", "Previous.app/Contents/Info.plist", "mount/x", "install.sh"}) {
        SCOPED_TRACE(local);
        auto entries = zipEntriesOf(dir + "/Moorwick.app");
        // The fields are the local header's name, the central directory's name and the content.
        // For "mount/x" the listing shows a file in the application's resources, while the header
        // points into the workspace's mount folder.
        entries.push_back({local, "Moorwick.app/Contents/Resources/notes.txt", "planted"});
        const std::string archive = scratch / ("named-" + std::to_string(++serial) + ".zip");
        writeZipBytes(archive, entries);
        // `-Z1` prints one name per line and `grep -x` wants the whole line to match, so status 0
        // proves that the harmless name is listed. Without this the case could pass on an archive
        // that shows its real target.
        ASSERT_EQ(shell("/usr/bin/unzip -Z1 '" + archive + "' | grep -qx Moorwick.app/Contents/Resources/notes.txt"), 0)
            << "the listing shows only the central directory's name";
        expectCase(githubRelease(archive), AppUpdateError::Case::package, local);
    }
}

TEST_F(UpdatePackageTest, AnArchiveUnpacksNoMoreThanARelease) {
    const std::string dir = scratch / "bomb";
    makeDirectories(dir);
    makeProgramBundle(dir + "/Moorwick.app", "2.7.0");
    // Past the most any release unpacks to, however small its package.
    constexpr int64_t bomb = GitHubUpdatePackage::maximumUnpackedBytes + (int64_t{64} << 20);
    const std::string honestBomb = scratch / "bomb.zip";
    packBomb(dir + "/Moorwick.app", honestBomb, bomb);
    // Below 4 MiB, so the size of the download gives no reason to refuse it.
    ASSERT_LT(fsys::file_size(honestBomb), 4u << 20) << "a small package";
    const std::string plain = release();
    // An unpacking tool that writes what the entries' data hold rather than
    // the sizes the archive declares: after unpacking, zeros keep coming.
    OverflowingUnpacker overflowing(bomb);

    // What lies beside the installed program, the workspace included.
    const auto bytesBeside = [&] {
        int64_t total = 0;
        // The workspace is deleted while this walk may be inside it. The error_code overloads turn
        // a vanished entry into an early end or a skipped file; an exception leaving the watcher
        // thread would end the whole process.
        std::error_code error;
        for (fsys::recursive_directory_iterator it(apps, error), end; !error && it != end; it.increment(error)) {
            std::error_code sizeError;
            if (it->is_regular_file(sizeError)) {
                const auto size = it->file_size(sizeError);
                if (!sizeError) total += static_cast<int64_t>(size);
            }
        }
        return total;
    };
    struct Case {
        const char* name;
        std::string archive;
        ShellCommandRunning* commands;
        AppUpdateError::Case refusal;
    };
    // The first archive can be refused from the sizes it declares. The second declares the small
    // sizes of a normal release, so only watching the unpacking itself can catch it, and the
    // failure is `package` instead of `tooLarge`.
    const std::vector<Case> cases{
        {"a bomb that declares its size", honestBomb, &runner, AppUpdateError::Case::tooLarge},
        {"an unpacking past what the archive declares", plain, &overflowing, AppUpdateError::Case::package},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commands = c.commands;
        std::atomic<bool> done{false};
        std::atomic<int64_t> most{0};
        // Samples the folder while the preparation runs, because the workspace is gone once it has
        // failed and a late look would find nothing. Only this thread writes `most`, so a separate
        // load and store lose no update.
        std::thread watcher([&] {
            while (!done) {
                most = std::max(most.load(), bytesBeside());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        expectCase(githubRelease(c.archive), c.refusal, c.name);
        // The watcher loops until this is set, so it must come before the join. A thread still
        // joinable when destroyed would terminate the process.
        done = true;
        watcher.join();
        // A quarter of the bomb leaves room for the installed program and for what is written
        // before the unpacking is stopped, yet an unpacking that ran to its end would go well past
        // it.
        EXPECT_LT(most.load(), bomb / 4) << "unpacked far past what a release of that package holds";
    }
    // `overflowing` is local to this test, so the fixture must not keep pointing to it.
    commands = &runner;
}

namespace {

// A signed release packed with `count` more entries below its resources:
// empty folders, or files of one byte.
void packWithEntries(const std::string& bundle, const std::string& archive, const char* kind, int count) {
    // Copies the bundle's files and then adds the numbered entries, such as d00000/ or f00000. A
    // folder entry ends with a slash and carries a directory's mode in the upper 16 bits of its
    // attributes, with the DOS directory flag below, so unpacking makes a folder and not an empty
    // file.
    const std::string script = R"(import os, sys, zipfile
bundle, archive, kind, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
top = os.path.basename(bundle)
z = zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED)
for root, dirs, files in os.walk(bundle):
    for f in files:
        path = os.path.join(root, f)
        z.write(path, os.path.join(top, os.path.relpath(path, bundle)))
for i in range(count):
    if kind == 'folders':
        info = zipfile.ZipInfo(top + '/Contents/Resources/d%05d/' % i)
        info.external_attr = (0o40755 << 16) | 0x10
        z.writestr(info, '')
    else:
        z.writestr(top + '/Contents/Resources/f%05d' % i, 'x')
z.close()
)";
    writeFile(archive + ".py", script);
    // A failed packing ends the test here, so that a partial archive is not refused later for the
    // wrong reason.
    if (shell("/usr/bin/python3 '" + archive + ".py' '" + bundle + "' '" + archive + "' " + kind + " " +
              std::to_string(count)) != 0)
        throw std::runtime_error("cannot pack " + archive);
}

// What the entries below a folder take of its volume, their blocks counted.
int64_t blocksBelow(const std::string& folder) {
    int64_t total = 0;
    std::error_code error;
    for (fsys::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        struct stat st {};
        // `st_blocks` counts units of 512 bytes whatever the volume's block size. A one-byte file
        // that occupies a 4096-byte block has 8 of them and counts as 4096, where its file size
        // would add 1. `lstat` measures a link itself and not its target.
        if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<int64_t>(st.st_blocks) * 512;
    }
    return total;
}

}  // namespace

// However well a release compresses, it is judged by what it takes once
// unpacked: a genuine release of one repeated byte installs; a package of
// tens of thousands of empty folders or one-byte files, small as it is, is
// refused as too large before it fills the disk beside the program.
TEST_F(UpdatePackageTest, AReleaseIsBoundedByWhatItTakesNotByHowWellItCompresses) {
    const std::string dir = scratch / "dense";
    makeDirectories(dir);
    // The empty team leaves the bundle unsigned, so the padding can be added first and then be
    // covered by the signature made below.
    makeProgramBundle(dir + "/Moorwick.app", "2.7.0", "");
    writeFile(dir + "/Moorwick.app/Contents/Resources/padding.bin", std::string(8u << 20, 'a'));
    codesigning::SigningRequest request;
    request.identity = &testIdentity("MWTEST0001");
    codesigning::signCode(dir + "/Moorwick.app", request);
    packBundle(dir + "/Moorwick.app", dir + "/Moorwick.zip");
    // The zip must be under a hundredth of 8388608 bytes, so at most 83886 bytes. A limit on the
    // compression ratio would refuse such a release, although it is genuine.
    ASSERT_LT(fsys::file_size(dir + "/Moorwick.zip") * 100, 8u << 20) << "a package far smaller than its content";
    const PreparedAppUpdate prepared = prepare(githubRelease(dir + "/Moorwick.zip"));
    EXPECT_EQ(fsys::file_size(prepared.workspace + "/Moorwick.app/Contents/Resources/padding.bin"), 8u << 20);
    fsys::remove_all(prepared.workspace);

    const std::string signedRelease = scratch / "sealed";
    makeDirectories(signedRelease);
    makeProgramBundle(signedRelease + "/Moorwick.app", "2.7.0");
    struct Case {
        const char* name;
        const char* kind;
        int count;
    };
    // One folder more than the limit is already too many. The files go a quarter beyond it: a
    // limit of 20000 would give 25000. The multiplication comes before the division, so little is
    // lost to rounding.
    const std::vector<Case> cases{
        {"empty folders", "folders", static_cast<int>(GitHubUpdatePackage::maximumUnpackedEntries) + 1},
        {"files of one byte", "files", static_cast<int>(GitHubUpdatePackage::maximumUnpackedEntries) * 5 / 4},
    };
    for (const auto& c : cases) {
        const std::string archive = scratch / (std::string(c.kind) + ".zip");
        packWithEntries(signedRelease + "/Moorwick.app", archive, c.kind, c.count);
        std::atomic<bool> done{false};
        std::atomic<int64_t> most{0};
        std::thread watcher([&] {
            while (!done) {
                // Blocks are measured here instead of file sizes, since empty folders have no file
                // bytes and would count as nothing.
                most = std::max(most.load(), blocksBelow(apps));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        expectCase(githubRelease(archive), AppUpdateError::Case::tooLarge, c.name);
        done = true;
        watcher.join();
        // With 4096-byte blocks, 32 MiB is reached by 8192 one-byte files, so unpacking tens of
        // thousands of them before refusing would show here.
        EXPECT_LT(most.load(), int64_t{32} << 20) << c.name << ": unpacked past the bounds of a release";
    }
}
