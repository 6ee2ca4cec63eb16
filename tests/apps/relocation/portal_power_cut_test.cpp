// The power fails at each step of a portal's life: the process dies at the
// step, then both disks (the internal one holding the Applications folder and
// the journal, and the external one receiving the application) stop without
// writing what they held in memory and come back as after a restart. The next
// attempt converges: the application is whole on one side, its old place
// holds it or a stub whose signature verifies and which leads to it, and no
// stage stays behind. What a finished move returned from survives a cut.
#include "platform/codesigning/StaticCode.hpp"
#include "tests/apps/relocation/PortalFixture.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/WorldDisks.hpp"

#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;
using Kind = AppMigrationService::LocalPortalKind;

namespace {

// Drives a real move of a sample application between the Applications folder and an attached
// volume, stops it at named steps and checks both sides. In most tests the parent prepares the
// places, runKilledAt starts this same test binary as a child that dies at the fault, and powerCut
// then drops what the disks had not written. Parent and child share just the environment and the
// paths in Places. The child must be reaped before the cut, and the state right after it must be
// checked before converge, which repairs it.
constexpr const char* kDisk = "Portal Cut";
constexpr const char* kMode = "MOORWICK_PORTAL_CUT_MODE";

// The places of one round: the Applications folder and the journal on the
// internal disk (the home folder's own image), the library on the external disk.
struct Places {
    // home comes first because members are initialised in declaration order and the paths below
    // are built from it.
    std::string home = std::getenv("HOME");
    std::string local = home + "/Applications";
    std::string journal = home + "/Library/Application Support/Moorwick Portal Cut/transfers";
    std::string volume = "/Volumes/" + std::string(kDisk);
    std::string app() const { return local + "/Editor.app"; }
    std::string moved() const { return volume + "/Editor.app"; }
};

// The options keep the store's address, so the store must outlive the service. No running
// applications, no Homebrew routing and a Dock updater that reports 0 changes keep the outcome
// independent of the machine the test runs on.
AppMigrationService serviceFor(AppTransferStore& store) {
    AppMigrationService::Options o;
    o.transferStore = &store;
    o.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
    o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
    o.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
    o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
    return AppMigrationService(o);
}

// The variables are set after the fork, so they exist in the child alone; in the parent, kMode
// stays unset and SetUp keeps preparing rounds. The child replaces itself with a fresh run of the
// test binary, filtered down to DISABLED_Child. If that start fails it exits with 127, which the
// callers' SIGKILL check rejects.
int runKilledAt(const std::string& fault, const std::string& mode) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
        ::setenv(kMode, mode.c_str(), 1);
        ::execl("/proc/self/exe", "portal-cut-child", "--gtest_filter=PortalPowerCut.DISABLED_Child",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Starting at 0 means that a failed wait reads as a normal exit, which the callers also
    // reject.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, to be read with WIFSIGNALED and WTERMSIG, not an exit code.
    return status;
}

// Both disks are cut because a move spreads its state over them: the journal and the stub on one,
// the moved application on the other.
void powerCut() {
    worldHost({"disk", "power-cut", "Macintosh HD"});
    worldHost({"disk", "power-cut", kDisk});
}

// The short circuit matters: code is filled by a successful create, so it may be dereferenced only
// after that test.
bool stubVerifies(const std::string& stub) {
    std::optional<codesigning::StaticCode> code;
    return codesigning::StaticCode::create(stub, code) == codesigning::status::ok &&
           code->checkValidity(25).status == codesigning::status::ok;
}

class PortalPowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(kMode)) return;  // the child works on what its parent set up
        // The skip returns from SetUp, so nothing is attached or erased outside a sandbox world.
        if (!worldCanAttachDisks()) GTEST_SKIP() << "power cuts need a sandbox world";
        // Static, so the volume is attached once per process and shared by the tests after it;
        // reset therefore has to clear what an earlier round left there.
        static bool attached = false;
        if (!attached) attachWorldDisk(kDisk, "128M");
        attached = true;
        reset();
    }
    // A fresh round: the sample application in the Applications folder, nothing elsewhere.
    void reset() {
        // Most rounds lack some of these paths, so removal errors are dropped instead of thrown.
        std::error_code ignored;
        for (const auto& path : {p.local, p.journal, p.moved()}) std::filesystem::remove_all(path, ignored);
        for (const auto& name : leftovers(p.volume)) std::filesystem::remove_all(p.volume + "/" + name, ignored);
        makeDirectories(p.local);
        fixture.makeApp(p.local, "Editor.app", "com.example.editor");
        // Without this flush the cut could take away the sample application itself, and the round
        // would fail for its set-up and not for the move.
        flushVolumesOf({p.home, p.volume});
    }
    // Finishes as the program would after a restart: the pending record, or the move again.
    void converge(bool back, const std::string& context) {
        AppTransferStore store{p.journal};
        AppMigrationService service = serviceFor(store);
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The journal is read again on each pass. A pending record goes first, since starting
            // a second move over an unfinished one would bypass its recovery; a new move starts
            // only if the old place is not yet in the wanted state, and otherwise there is nothing
            // to do.
            auto pending = store.inventory().records;
            AppTransferResult result;
            if (!pending.empty()) result = service.retryTransfer(pending.front().operationID, false);
            else if (back && AppMigrationService::localPortalKind(p.app(), p.moved()))
                result = service.moveBack(appItem(p.moved()), p.app()).transferResult;
            else if (!back && !AppMigrationService::localPortalKind(p.app()))
                result = service.moveAndLink(appItem(p.app()), p.moved(), {});
            else return;
            EXPECT_TRUE(result.isSwitchComplete) << context << ": " << result.pendingMessage().value_or("");
            // A completed switch is not enough to stop: tasks such as clean-up may still be
            // pending, and then another pass retries the record.
            if (result.pendingTasks.empty() && store.inventory().records.empty()) return;
        }
        ADD_FAILURE() << context << ": still pending after three attempts";
    }
    // Checks the link between the two sides as well as each side: the stub must verify, name the
    // moved path exactly, and that path must hold the original icon and identifier.
    void expectMovedOut(const std::string& context) {
        EXPECT_EQ(AppMigrationService::localPortalKind(p.app(), p.moved()), Kind::stubPortal) << context;
        EXPECT_TRUE(stubVerifies(p.app())) << context << ": the stub's signature verifies";
        EXPECT_EQ(readFile(p.app() + "/Contents/Resources/real_app_path.txt"), p.moved()) << context;
        EXPECT_EQ(readFile(p.moved() + "/Contents/Resources/AppIcon.icns"), "icns-of-1.0") << context;
        EXPECT_EQ(readPlist(p.moved() + "/Contents/Info.plist").string("CFBundleIdentifier"), "com.example.editor")
            << context;
        EXPECT_TRUE(leftovers(p.local).empty()) << context;
        EXPECT_TRUE(leftovers(p.volume).empty()) << context;
    }
    // A portal could also show the right icon and identifier, so the absence of a portal is
    // checked first. What remains on the volume is not examined here.
    void expectBack(const std::string& context) {
        EXPECT_FALSE(AppMigrationService::localPortalKind(p.app())) << context << ": the application is back";
        EXPECT_EQ(readFile(p.app() + "/Contents/Resources/AppIcon.icns"), "icns-of-1.0") << context;
        EXPECT_EQ(readPlist(p.app() + "/Contents/Info.plist").string("CFBundleIdentifier"), "com.example.editor")
            << context;
        EXPECT_TRUE(leftovers(p.local).empty()) << context;
    }

    PortalFixture fixture;  // its stub launcher and resources
    // Built from HOME and constants alone, so the child's own copy names the same places as its
    // parent's.
    Places p;
};

}  // namespace

// The prefix keeps this out of ordinary runs, and the mode check covers a run that includes
// disabled tests by hand.
TEST_F(PortalPowerCut, DISABLED_Child) {
    const char* mode = std::getenv(kMode);
    if (!mode) GTEST_SKIP() << "run by the power-cut tests only";
    AppTransferStore store{p.journal};
    AppMigrationService service = serviceFor(store);
    const std::string m = mode;
    // Results are ignored because the process is expected to die inside the call. If it returns,
    // the child ends normally and the parent reports that the fault was not reached. Any mode
    // other than refresh or back, such as "out", moves out.
    if (m == "refresh") service.refreshExistingStubPortal(p.app(), p.moved(), true);
    else if (m == "back") service.moveBack(appItem(p.moved()), p.app());
    else service.moveAndLink(appItem(p.app()), p.moved(), {});
}

TEST_F(PortalPowerCut, AMoveOutCutAtEachPortalStepConverges) {
    for (const char* fault : {"portal.stage.signed", "portal.stage.installing", "transfer.destinationPublished",
                              "transfer.portalPrepared", "transfer.entrySwitched", "transfer.committed",
                              "treecopy.removal.renamed", "transfer.afterCleanup"}) {
        reset();
        int status = runKilledAt(fault, "out");
        // Requiring SIGKILL guards against a misspelt or removed fault name, with which the move
        // would simply finish and the round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << fault << ": the fault point was not reached";
        powerCut();
        // Right after the restart the old place holds the original or a working stub.
        if (AppMigrationService::localPortalKind(p.app(), p.moved())) {
            EXPECT_TRUE(stubVerifies(p.app())) << fault;
            EXPECT_EQ(readFile(p.moved() + "/Contents/Resources/AppIcon.icns"), "icns-of-1.0") << fault;
        } else {
            EXPECT_EQ(readFile(p.app() + "/Contents/Resources/AppIcon.icns"), "icns-of-1.0") << fault;
        }
        converge(false, fault);
        expectMovedOut(fault);
    }
}

TEST_F(PortalPowerCut, AMoveBackCutWhileThePortalIsReplacedConverges) {
    for (const char* fault : {"transfer.verified", "transfer.entrySwitched", "transfer.beforeCleanup",
                              "treecopy.removal.renamed", "transfer.afterCleanup"}) {
        reset();
        {
            // The block closes the store before the child opens the same journal.
            AppTransferStore store{p.journal};
            // No flush follows this move, so the later cut also tests that its result had reached
            // the disks.
            ASSERT_TRUE(serviceFor(store).moveAndLink(appItem(p.app()), p.moved(), {}).isSwitchComplete) << fault;
        }
        int status = runKilledAt(fault, "back");
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << fault << ": the fault point was not reached";
        powerCut();
        converge(true, fault);
        expectBack(fault);
    }
}

TEST_F(PortalPowerCut, AStubRebuildCutMidwayLeavesAWholeSignedStub) {
    for (const char* fault : {"portal.refresh.signed", "portal.refresh.swapped"}) {
        reset();
        {
            AppTransferStore store{p.journal};
            ASSERT_TRUE(serviceFor(store).moveAndLink(appItem(p.app()), p.moved(), {}).isSwitchComplete) << fault;
        }
        int status = runKilledAt(fault, "refresh");
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << fault << ": the fault point was not reached";
        powerCut();
        // No converge comes before these checks: a rebuild must leave a usable stub at either
        // fault without any recovery.
        EXPECT_EQ(AppMigrationService::localPortalKind(p.app(), p.moved()), Kind::stubPortal) << fault;
        EXPECT_TRUE(stubVerifies(p.app())) << fault << ": the live stub is the old or the new one, whole";
        EXPECT_EQ(readFile(p.app() + "/Contents/Resources/real_app_path.txt"), p.moved()) << fault;
        // A later rebuild must succeed over whatever the interrupted one left behind.
        AppTransferStore store{p.journal};
        EXPECT_TRUE(serviceFor(store).refreshExistingStubPortal(p.app(), p.moved(), true)) << fault;
    }
}

// No child and no flush here: the moves run to their end in this process, so what survives is what
// they made durable before returning.
TEST_F(PortalPowerCut, WhatAFinishedMoveReturnedFromSurvivesACut) {
    AppTransferStore store{p.journal};
    ASSERT_TRUE(serviceFor(store).moveAndLink(appItem(p.app()), p.moved(), {}).isSwitchComplete);
    powerCut();
    expectMovedOut("after the move out");
    // A newly made store reads the journal as the disk kept it, not what the earlier object may
    // hold.
    EXPECT_TRUE(AppTransferStore{p.journal}.inventory().records.empty());
    ASSERT_TRUE(serviceFor(store).moveBack(appItem(p.moved()), p.app()).transferResult.isSwitchComplete);
    powerCut();
    expectBack("after the move back");
}
