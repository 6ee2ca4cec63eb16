// The application-transfer mode as root, end to end in the world: a
// transaction moves an application that belongs to root, and the steps it
// cannot take itself (the swap, the removal of the old copy) run through the
// administrator prompt in this executable started again as root. The root
// side refuses whatever changed after the launching side looked.
#include "apps/model/AppItem.hpp"
#include "core/elevation/AdministratorAuthorization.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/l10n/Localization.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/processes/RunningProcesses.hpp"
#include "platform/system/UserPaths.hpp"
#include "privileged/PrivilegedAppTransfer.hpp"
#include "privileged/exchange/PrivilegedLaunch.hpp"
#include "tests/apps/transfer/TransferFixture.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FolderListing.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;
namespace pat = moorwick::PrivilegedAppTransfer;
using Action = pat::Request::Action;

namespace {

// Presence alone counts: a MOORWICK_SANDBOX set to an empty value still gives true, because getenv
// returns null just for an unset name.
bool inWorld() { return std::getenv("MOORWICK_SANDBOX") != nullptr; }

// MOORWICK_HOST has to be set, as its value goes to the runner unchecked. A non-zero exit is
// recorded with EXPECT, so the calling test fails and shows the command's stderr but runs on.
ShellCommandResult host(const std::vector<std::string>& arguments) {
    ProcessCommandRunner runner;
    auto r = runner.run(std::getenv("MOORWICK_HOST"), arguments, 120);
    EXPECT_EQ(r.status, 0) << r.stderrText();
    return r;
}

// Runs a command as root through the world's prompt, outside the program.
void asRoot(const std::vector<std::string>& command) {
    std::vector<std::string> arguments{"elevate", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    host(arguments);
}

// Looks in the user's temporary folder by name prefix. The tests expect an empty list after a
// finished transfer, so a request folder left behind by a launch makes them fail.
std::vector<std::string> exchangeFolders() {
    return listedNamesStartingWith(user_paths::temporary(), pat::exchange::folderPrefix);
}

// Turns a thrown Error into a value the test can inspect; nullopt means that f returned normally.
// Other exception types are not caught here and go on to the test framework.
template <typename F>
std::optional<Error> errorOf(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// The sample application in /Applications, owned by root as an application
// installed by an administrator is; its executable is a real program that
// stays running. It moves to an external disk, which ignores ownership as
// external disks do, so the user can copy it there.
struct RootOwnedSample {
    TempDir dir;
    std::string name;
    std::string app;
    std::string external;
    std::string moved;
    // Members are initialized in the order they are declared, so dir has to stay above store,
    // whose path is built from it. Each sample gets a journal of its own this way.
    AppTransferStore store{dir / "journal"};

    explicit RootOwnedSample(const std::string& disk) {
        // Shared by the samples of one process, so they become Sample1, Sample2 and so on. A
        // bundle or link that an earlier test left in /Applications does not collide with the next
        // one.
        static int count = 0;
        name = "Sample" + std::to_string(++count);
        app = "/Applications/" + name + ".app";
        external = "/Volumes/" + disk + "/Applications";
        moved = external + "/" + name + ".app";
        // The paths are in single quotes because a volume name may hold a space, as "Admin Disk"
        // does. The folders must exist before the files below are written into them.
        shell("mkdir -p '" + external + "' '" + app + "/Contents/MacOS' '" + app + "/Contents/Resources/en.lproj'");
        writeFile(app + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.example." + name + "</string>"
                  "<key>CFBundleExecutable</key><string>Sample</string></dict></plist>");
        writeFile(app + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";\n");
        // The sample program is looked up beside the host program: with MOORWICK_HOST at /x/host
        // it would be /x/moorwick-sample-app.
        const std::string sample = path_components::parent(std::getenv("MOORWICK_HOST")) + "/moorwick-sample-app";
        shell("cp '" + sample + "' '" + app + "/Contents/MacOS/Sample'");
        // Signing follows the last write, since a file changed afterwards would no longer match
        // the signature. The change of owner comes last of all: from then on the bundle belongs to
        // root, and changing it takes the administrator prompt.
        codesigning::signCode(app, {});
        asRoot({"/bin/chown", "-R", "0:0", app});
    }

    AppTransferRequest out() const {
        AppTransferRequest r;
        r.app.name = name;
        r.app.path = app;
        r.destination = moved;
        r.portalKind = "wholeAppSymlink";
        return r;
    }
};

class RootApplication : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies can use f without
        // checking it for null.
        if (!inWorld()) GTEST_SKIP() << "needs the world's administrator prompt";
        host({"policy", "elevation", "approve"});
        // The framework builds a new fixture object for each test, so the flag is static: the disk
        // is attached once per process, by whichever test gets here first.
        static bool attached = false;
        if (!attached) host({"disk", "attach", "Admin Disk", "--size", "512M", "--backing", "ext4"});
        attached = true;
        f = std::make_unique<RootOwnedSample>("Admin Disk");
    }

    // A transaction whose administrator steps run this executable (or
    // `program`) as root; `before` sees each request just before the launch.
    AppTransferTransaction transaction(std::function<void(pat::Request&)> before = {}, std::string program = {}) {
        AppTransferTransaction::Configuration c = linkPortalConfiguration(f->store);
        // The launching side is told that nothing runs. When a test does start the application,
        // the refusal therefore has to come from the root side and not from this list.
        c.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
        c.administrator = [this, before, program](const pat::Request& request) {
            // Noted before the hook and the launch, so a request that root then refuses is in the
            // list too. The lambda holds this, so the fixture must outlive the transaction.
            requests.push_back(request.action);
            pat::Request copy = request;
            if (before) before(copy);
            pat::LaunchSettings settings;
            // With an empty program the setting keeps its default and the root side is this test
            // executable, which main prepares for.
            if (!program.empty()) settings.executable = [program] { return std::optional<std::string>(program); };
            pat::authorize(copy, pat::appTransferSwitch, {}, {}, settings);
        };
        return AppTransferTransaction(std::move(c));
    }

    std::unique_ptr<RootOwnedSample> f;
    std::vector<Action> requests;
};

}  // namespace

TEST_F(RootApplication, MovesThroughThePrivilegedHelper) {
    AppTransferResult result = transaction().start(f->out());
    EXPECT_TRUE(result.isSwitchComplete);
    EXPECT_EQ(requests, (std::vector<Action>{Action::exchange, Action::remove}))
        << "the swap and the removal of root's copy need the helper";
    EXPECT_EQ(linkTarget(f->app), f->moved) << "the portal stands in the application's place";
    EXPECT_TRUE(isDirectory(f->moved));
    EXPECT_TRUE(hiddenItems("/Applications").empty()) << "root removed the old copy and the portal stage went";
    EXPECT_TRUE(exchangeFolders().empty());
}

TEST_F(RootApplication, TheProgramItselfPlaysTheRootSide) {
    // As in the application: the built program, started as root, finds its
    // role on its command line before anything else runs.
    AppTransferResult result = transaction({}, MOORWICK_PROGRAM).start(f->out());
    EXPECT_TRUE(result.isSwitchComplete);
    EXPECT_EQ(requests, (std::vector<Action>{Action::exchange, Action::remove}));
    EXPECT_EQ(linkTarget(f->app), f->moved);
    EXPECT_TRUE(isDirectory(f->moved + "/Contents/MacOS"));
    EXPECT_TRUE(hiddenItems("/Applications").empty());
    EXPECT_TRUE(exchangeFolders().empty());
}

TEST_F(RootApplication, AChangeAfterTheFingerprintsMakesRootRefuse) {
    auto error = errorOf([&] {
        transaction([&](pat::Request& request) {
            // The hook runs when the request already carries its fingerprints but root has not
            // started, so the added line makes the file differ from what was recorded. The write
            // needs root because the bundle belongs to root.
            if (request.action == Action::exchange)
                asRoot({"/bin/sh", "-c", "echo tampered >> '" + f->app + "/Contents/Resources/en.lproj/Localizable.strings'"});
        }).start(f->out());
    });
    ASSERT_TRUE(error);
    EXPECT_NE(localizedDescription(*error).find(f->app), std::string::npos) << localizedDescription(*error);
    EXPECT_TRUE(isDirectory(f->app)) << "nothing was swapped";
    EXPECT_EQ(linkTarget(f->app), "");
}

TEST_F(RootApplication, ARunningApplicationKeepsItsPlace) {
    pid_t app = 0;
    auto error = errorOf([&] {
        transaction([&](pat::Request& request) {
            // Once the parent has a child, app is non-zero, so a further request does not start a
            // second copy.
            if (request.action != Action::exchange || app) return;
            app = ::fork();
            if (app == 0) {
                const std::string executable = f->app + "/Contents/MacOS/Sample";
                ::execl(executable.c_str(), executable.c_str(), nullptr);
                // Reached when execl fails. The child must leave at once with _exit: returning
                // would run the rest of the test a second time, and exit would run the handlers
                // inherited from the parent.
                _exit(127);
            }
            // Running once the kernel shows its executable inside the bundle.
            EXPECT_TRUE(test::eventually([&] {
                return running_processes::executablePath(app).value_or("") == f->app + "/Contents/MacOS/Sample";
            })) << "the application never ran";
        }).start(f->out());
    });
    // Done before the assertions, because a failed ASSERT returns from the test and would leave
    // the child running. The check matters too: with app still 0, kill would signal the test's own
    // process group.
    if (app) {
        ::kill(app, SIGTERM);
        ::waitpid(app, nullptr, 0);
    }
    ASSERT_TRUE(error);
    EXPECT_NE(localizedDescription(*error).find(localizedDescription(BrackwellError::appIsRunning())), std::string::npos)
        << localizedDescription(*error);
    EXPECT_TRUE(isDirectory(f->app));
}

TEST_F(RootApplication, RequestsThatDoNotDescribeAMoveOutAreMalformed) {
    std::optional<pat::Request> captured;
    AppTransferTransaction::Configuration c = linkPortalConfiguration(f->store);
    c.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
    c.administrator = [&](const pat::Request& request) {
        captured = request;
        // Throwing here stops the transaction at its first administrator step, so nothing is
        // launched and the captured request is a genuine one to vary below.
        throw Error("Test", 1, "停在启动之前");
    };
    EXPECT_TRUE(errorOf([&] { AppTransferTransaction(std::move(c)).start(f->out()); }));
    ASSERT_TRUE(captured);
    ASSERT_EQ(captured->action, Action::exchange);
    // Relies on the map holding at least one entry. The key is used twice: erased in one case, and
    // given another value at the end.
    const std::string fingerprinted = captured->contentFingerprints.begin()->first;

    // Each entry spoils one property of the captured request. For the dotted source,
    // /Applications/Sample1.app becomes /Applications/Sample1.app/../Sample.app, which still leads
    // into /Applications but is not a plain path.
    struct Case {
        const char* name;
        std::function<void(pat::Request&)> change;
    } cases[] = {
        {"a move back", [](pat::Request& r) { r.record.direction = AppTransferRecord::Direction::restore; }},
        {"no switch intent", [](pat::Request& r) { r.record.switchIntentRecorded = false; }},
        {"another portal stage", [](pat::Request& r) { r.record.portalStagePath = *r.record.portalStagePath + "x"; }},
        {"a dotted source", [](pat::Request& r) { r.record.sourcePath = r.record.sourcePath + "/../Sample.app"; }},
        {"outside the applications and the library",
         [](pat::Request& r) {
             r.record.destinationPath = "/Users/tester/Sample.app";
         }},
        {"source inside destination",
         [](pat::Request& r) { r.record.destinationPath = path_components::parent(r.record.sourcePath); }},
        {"a fingerprint too many", [](pat::Request& r) { r.contentFingerprints["/elsewhere"] = "0"; }},
        {"a fingerprint missing", [&](pat::Request& r) { r.contentFingerprints.erase(fingerprinted); }},
        {"an exchange without the portal's baseline", [](pat::Request& r) { r.portalBaseline.reset(); }},
        {"a climbing signature check", [](pat::Request& r) { r.record.signatureChecks["../.."] = true; }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that the changes do not add up and each refusal has a
        // single cause.
        pat::Request request = *captured;
        c.change(request);
        // Runs the root side's work directly in this process, under the user's own id. The allowed
        // roots come from the unchanged record, so a changed path cannot bring its own root with
        // it.
        auto error = errorOf([&] { pat::perform(request, ::getuid(), pat::defaultAllowedRoots(captured->record)); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_TRUE(error->isCocoa(cocoa_code::fileReadCorruptFile)) << c.name << ": " << error->description();
    }
    // A content change after the fingerprints were taken.
    pat::Request request = *captured;
    // The set of paths stays complete, so the request keeps its valid form and gets as far as the
    // comparison with the files. That is why the error comes from the TreeCopyError domain and not
    // as a corrupt file.
    request.contentFingerprints[fingerprinted] = std::string(64, '0');
    auto changed = errorOf([&] { pat::perform(request, ::getuid(), pat::defaultAllowedRoots(captured->record)); });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->domain(), TreeCopyError::domain);
    EXPECT_TRUE(isDirectory(f->app));
}

int main(int argc, char** argv) {
    // Has to come first: started again as the helper, this process must do the requested work and
    // leave, not run the tests as root.
    if (pat::runIfRequested(processArguments())) return 0;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
