// A root-owned application moves through the administrator path: the swap
// and the removal of the old copy that the user may not make are done as
// root by the root side, which proves everything again itself; a change made
// after the program fingerprinted the source makes root refuse.
#include "apps/relocation/AppMigrationService.hpp"
#include "privileged/PrivilegedAppTransfer.hpp"
#include "tests/apps/transfer/TransferFixture.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Moves a root-owned sample to an attached disk and lets this test binary, started again as root,
// do the steps that need administrator rights. The transaction calls RootSide through its
// administrator hook; RootSide writes the request to a file and starts the disabled test below,
// which decodes and performs it. These three variables carry the request file, the permitted
// folder and the user's id to that process. A failure there comes back as an exit status and turns
// into an error for the transaction. The last test needs no root and checks which bundles ask for
// administrator rights.
constexpr const char* kRequestVariable = "MOORWICK_TRANSFER_ROOT_REQUEST";
constexpr const char* kRootsVariable = "MOORWICK_TRANSFER_ROOT_ALLOWED";
constexpr const char* kUserVariable = "MOORWICK_TRANSFER_ROOT_USER";

// The link to the running binary, which the root process is started from. readlink adds no
// terminating zero, so the string is built from the returned length; a failure gives an empty
// string.
std::string selfPath() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    return n < 0 ? std::string() : std::string(path, static_cast<size_t>(n));
}

// Needs MOORWICK_HOST to be set, so the tests call rootAvailable() first. The "--" keeps the
// command's own options from being read as options of the host tool.
ShellCommandResult elevate(const std::vector<std::string>& command) {
    std::vector<std::string> arguments{"elevate", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return ProcessCommandRunner().run(std::getenv("MOORWICK_HOST"), arguments, 300);
}

// The administrator operation of the test: the request goes to this test
// binary started again as root, which performs it through the root side.
struct RootSide {
    std::string requestFile;
    std::string allowedRoot;
    // Runs after the request has been written and before root starts, which is the gap where a
    // test can change the source.
    std::function<void()> beforeRoot;
    std::vector<PrivilegedAppTransfer::Request::Action> actions;

    // Notes the action before anything can fail, so a refused request is listed too. The variables
    // travel as arguments of env and therefore do not depend on what the elevation keeps of the
    // environment.
    void operator()(const PrivilegedAppTransfer::Request& request) {
        actions.push_back(request.action);
        writeFile(requestFile, request.encoded().serialize(plist::Format::binary));
        if (beforeRoot) beforeRoot();
        auto r = elevate({"/usr/bin/env", std::string(kRequestVariable) + "=" + requestFile,
                          std::string(kRootsVariable) + "=" + allowedRoot,
                          std::string(kUserVariable) + "=" + std::to_string(::getuid()), selfPath(),
                          "--gtest_filter=AppTransferAdministrator.DISABLED_RootPerformsTheRequest",
                          "--gtest_also_run_disabled_tests"});
        // An exception in the root process fails its test and gives a non-zero exit status. Only
        // that status crosses over, so the transaction sees a general permission error and not
        // root's own reason.
        if (r.status != 0) throw posixError(EPERM, request.record.sourcePath);
    }
};

// The variable is tested first because elevate() cannot run without it.
bool rootAvailable() {
    return std::getenv("MOORWICK_HOST") && elevate({"/bin/true"}).status == 0;
}

}  // namespace

TEST(AppTransferAdministrator, DISABLED_RootPerformsTheRequest) {
    const char* file = std::getenv(kRequestVariable);
    const char* root = std::getenv(kRootsVariable);
    const char* user = std::getenv(kUserVariable);
    if (!file || !root || !user) GTEST_SKIP() << "started by the administrator tests only";
    auto request = PrivilegedAppTransfer::Request::decode(plist::Value::readFile(file));
    // The test's local folder stands in for the Applications folder.
    PrivilegedAppTransfer::perform(request, static_cast<uid_t>(std::stoul(user)),
                                   {root, AppMigrationService::volumeRoot(request.record.destinationPath)});
}

TEST(AppTransferAdministrator, RootOwnedApplicationMovesThroughTheRootSide) {
    if (!rootAvailable()) GTEST_SKIP() << "needs the sandbox's administrator prompt";
    // External disks ignore ownership, so the user can copy a root-owned bundle there.
    auto external = attachDisk("Admin Disk", "ext4");
    ASSERT_TRUE(external);
    Fixture f(*external);
    // Ownership changes after the fixture has built and signed the bundle as the user. From here
    // on the user cannot replace or delete its contents without root.
    ASSERT_EQ(elevate({"/bin/chown", "-R", "0:0", f.app}).status, 0);
    // Shared, because the hook is stored as a copyable function: the actions noted during the
    // transaction have to be visible to the test afterwards.
    auto root = std::make_shared<RootSide>(RootSide{f.dir / "request.plist", f.dir.path(), {}, {}});
    auto transaction = [&] {
        AppTransferTransaction::Configuration c = linkPortalConfiguration(f.store);
        c.hooks = AppTransferHooks::defaults();
        c.hooks.administratorOperation = [root](const PrivilegedAppTransfer::Request& r) { (*root)(r); };
        return AppTransferTransaction(std::move(c));
    };
    auto result = transaction().start(f.out());
    EXPECT_TRUE(result.isSwitchComplete);
    EXPECT_TRUE(result.pendingTasks.empty()) << result.pendingMessage().value_or("");
    // Exactly two requests in this order: the portal takes the old place first, and the old copy
    // is removed after that.
    EXPECT_EQ(root->actions, (std::vector{PrivilegedAppTransfer::Request::Action::exchange,
                                          PrivilegedAppTransfer::Request::Action::remove}));
    EXPECT_EQ(linkTarget(f.app), f.moved);
    EXPECT_TRUE(hiddenItems(f.local).empty()) << "root removed the old copy and the stage went";
}

TEST(AppTransferAdministrator, ChangeAfterFingerprintingMakesRootRefuse) {
    if (!rootAvailable()) GTEST_SKIP() << "needs the sandbox's administrator prompt";
    auto external = attachDisk("Tamper Disk", "ext4");
    ASSERT_TRUE(external);
    Fixture f(*external);
    ASSERT_EQ(elevate({"/bin/chown", "-R", "0:0", f.app}).status, 0);
    std::string file = f.app + "/Contents/Resources/en.lproj/Localizable.strings";
    auto root = std::make_shared<RootSide>(RootSide{f.dir / "request.plist", f.dir.path(), {}, {}});
    // Appends to a resource as root, since the user no longer may. The request was already encoded
    // with the earlier state, so root finds a bundle that differs from it.
    root->beforeRoot = [&] { ASSERT_EQ(elevate({"/bin/sh", "-c", "echo tampered >> '" + file + "'"}).status, 0); };
    AppTransferTransaction::Configuration c = linkPortalConfiguration(f.store);
    c.hooks = AppTransferHooks::defaults();
    c.hooks.administratorOperation = [root](const PrivilegedAppTransfer::Request& r) { (*root)(r); };
    EXPECT_THROW(AppTransferTransaction(std::move(c)).start(f.out()), Error);
    EXPECT_TRUE(isDirectory(f.app)) << "the original stays in its place";
    // The appended text is still there, so the refusal neither replaced the changed source nor put
    // back an earlier version.
    EXPECT_NE(readFile(file).find("tampered"), std::string::npos);
    EXPECT_TRUE(isDirectory(f.moved)) << "the verified copy is kept too";
    // The record remains, so the store still knows of the unfinished move and its kept copy.
    EXPECT_EQ(f.store.inventory().records.size(), 1u);
}

TEST(AppTransferAdministrator, AppStoreAndWrappedApplicationsAskForAdministratorRights) {
    TempDir dir;
    // Builds a minimal bundle and returns its path, so that it can be used inside the table. The
    // optional inner file is created empty together with its parent folders; only its presence
    // matters.
    auto app = [&](const std::string& path, const std::string& inside) {
        shell("mkdir -p '" + path + "/Contents'");
        if (!inside.empty()) shell("mkdir -p \"$(dirname '" + path + "/" + inside + "')\" && touch '" + path + "/" + inside + "'");
        return path;
    };
    struct Case {
        std::string path;
        bool expected;
    };
    // Inner.APP shows that the extension is matched without regard to case, while the hidden
    // .Inner.app does not count. In the suite rows the comma operator builds the bundles first and
    // then yields the enclosing folder as the path to test. A missing path answers false and
    // raises no error.
    const std::vector<Case> cases{
        {app(dir / "Receipt.app", "Contents/_MASReceipt/receipt"), true},
        {app(dir / "Wrapped.app", "WrappedBundle"), true},
        {app(dir / "Wrapper.app", "Wrapper/Inner.APP/x"), true},
        {app(dir / "HiddenOnly.app", "Wrapper/.Inner.app/x"), false},
        {app(dir / "Plain.app", ""), false},
        // A suite folder needs no receipt of its own; one protected application inside counts.
        {(app(dir / "Suite/Plain.app", ""), app(dir / "Suite/Store.app", "Contents/_MASReceipt/receipt"), dir / "Suite"), true},
        {(app(dir / "Tools/Plain.app", ""), dir / "Tools"), false},
        {dir / "Missing", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppTransferTransaction::isProtectedBundleForAuthorization(c.path), c.expected) << c.path;
}
