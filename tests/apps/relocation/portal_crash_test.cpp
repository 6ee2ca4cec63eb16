// The process dies at each step of a portal's life in a move: while the stub
// is staged and signed, while it is installed in the transfer's stage, at
// the publication of the copy, at the swap with the application, and while
// the old copy (or, on the way back, the portal) is removed. The next attempt
// always converges: the application is whole somewhere, its old place holds
// the original or a working portal, and no hidden stage stays behind.
#include "tests/apps/relocation/PortalFixture.hpp"

#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;
using Kind = AppMigrationService::LocalPortalKind;

namespace {

constexpr const char* kRoot = "MOORWICK_PORTAL_CRASH_ROOT";
constexpr const char* kBack = "MOORWICK_PORTAL_CRASH_BACK";
constexpr const char* kRefresh = "MOORWICK_PORTAL_CRASH_REFRESH";

int runKilledAt(const std::string& root, const std::string& fault, bool back, bool refresh = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
        ::setenv(kRoot, root.c_str(), 1);
        if (back) ::setenv(kBack, "1", 1);
        if (refresh) ::setenv(kRefresh, "1", 1);
        ::execl("/proc/self/exe", "portal-crash-child", "--gtest_filter=PortalCrash.DISABLED_ChildMoves",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// A fixture living in a given folder, so that the child works on the parent's files.
struct Paths {
    std::string root;
    std::string local() const { return root + "/Applications"; }
    std::string external() const { return root + "/External"; }
    std::string app() const { return local() + "/Editor.app"; }
    std::string moved() const { return external() + "/Editor.app"; }
};

AppMigrationService serviceAt(const Paths& p, AppTransferStore& store) {
    AppMigrationService::Options o;
    o.transferStore = &store;
    o.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
    o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
    o.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
    o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
    return AppMigrationService(o);
}

// Finishes as the program would: the pending record by its id, or the move again.
void converge(const Paths& p, AppTransferStore& store, bool back, const std::string& context) {
    AppMigrationService service = serviceAt(p, store);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto pending = store.inventory().records;
        AppTransferResult result;
        if (!pending.empty()) result = service.retryTransfer(pending.front().operationID, false);
        else if (back && AppMigrationService::localPortalKind(p.app(), p.moved())) result = service.moveBack(appItem(p.moved()), p.app()).transferResult;
        else if (!back && !AppMigrationService::localPortalKind(p.app())) result = service.moveAndLink(appItem(p.app()), p.moved(), {});
        else return;
        EXPECT_TRUE(result.isSwitchComplete) << context << ": " << result.pendingMessage().value_or("");
        if (result.pendingTasks.empty() && store.inventory().records.empty()) return;
    }
    ADD_FAILURE() << context << ": still pending after three attempts";
}

}  // namespace

TEST(PortalCrash, DISABLED_ChildMoves) {
    const char* root = std::getenv(kRoot);
    if (!root) GTEST_SKIP() << "run by the crash tests only";
    Paths p{root};
    ::setenv("MOORWICK_RESOURCES_DIR", (p.root + "/Resources").c_str(), 1);
    AppTransferStore store{p.root + "/journal"};
    AppMigrationService service = serviceAt(p, store);
    if (std::getenv(kRefresh)) service.refreshExistingStubPortal(p.app(), p.moved(), true);
    else if (std::getenv(kBack)) service.moveBack(appItem(p.moved()), p.app());
    else service.moveAndLink(appItem(p.app()), p.moved(), {});
}

TEST(PortalCrash, KilledAtEveryPortalStepOfAMoveOutConverges) {
    const char* const faults[] = {
        "portal.stage.filled",      "portal.stage.signed",  "portal.stage.installing", "transfer.destinationPublished",
        "transfer.portalPrepared",  "transfer.entrySwitched", "transfer.committed",    "treecopy.removal.renamed",
        "transfer.afterCleanup",
    };
    for (const char* fault : faults) {
        PortalFixture f;
        Paths p{f.dir.path()};
        f.makeApp(f.local, "Editor.app", "com.example.editor");
        int status = runKilledAt(p.root, fault, false);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << fault << ": the fault point was not reached";
        // The old place holds the original or a portal that leads to a whole copy.
        if (auto kind = AppMigrationService::localPortalKind(p.app(), p.moved())) {
            EXPECT_EQ(*kind, Kind::stubPortal) << fault;
            EXPECT_TRUE(isDirectory(p.moved() + "/Contents")) << fault;
        } else {
            EXPECT_EQ(readPlist(p.app() + "/Contents/Info.plist").string("CFBundleIdentifier"), "com.example.editor")
                << fault << ": the original stays in place";
        }
        converge(p, f.store, false, fault);
        EXPECT_EQ(AppMigrationService::localPortalKind(p.app(), p.moved()), Kind::stubPortal) << fault;
        EXPECT_EQ(readFile(p.moved() + "/Contents/Resources/AppIcon.icns"), "icns-of-1.0") << fault;
        EXPECT_TRUE(f.store.inventory().records.empty()) << fault;
        EXPECT_TRUE(leftovers(f.local).empty()) << fault << ": " << (leftovers(f.local).empty() ? "" : leftovers(f.local)[0]);
        EXPECT_TRUE(leftovers(f.external).empty()) << fault;
    }
}

TEST(PortalCrash, KilledWhileThePortalIsRemovedOnTheWayBackConverges) {
    const char* const faults[] = {"transfer.verified", "transfer.entrySwitched", "transfer.beforeCleanup",
                                  "treecopy.removal.renamed", "transfer.afterCleanup"};
    for (const char* fault : faults) {
        PortalFixture f;
        Paths p{f.dir.path()};
        f.makeApp(f.local, "Editor.app", "com.example.editor");
        ASSERT_TRUE(f.service().moveAndLink(appItem(p.app()), p.moved(), {}).isSwitchComplete);
        int status = runKilledAt(p.root, fault, true);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << fault << ": the fault point was not reached";
        converge(p, f.store, true, fault);
        EXPECT_FALSE(AppMigrationService::localPortalKind(p.app())) << fault << ": the application is back";
        EXPECT_EQ(readFile(p.app() + "/Contents/Resources/AppIcon.icns"), "icns-of-1.0") << fault;
        EXPECT_TRUE(f.store.inventory().records.empty()) << fault;
        EXPECT_TRUE(leftovers(f.local).empty()) << fault;
    }
}

TEST(PortalCrash, KilledWhileAStubIsRebuiltLeavesAWholeWorkingStub) {
    for (const char* fault : {"portal.refresh.signed", "portal.refresh.swapped"}) {
        PortalFixture f;
        Paths p{f.dir.path()};
        f.makeApp(f.local, "Editor.app", "com.example.editor");
        ASSERT_TRUE(f.service().moveAndLink(appItem(p.app()), p.moved(), {}).isSwitchComplete);
        int status = runKilledAt(p.root, fault, false, true);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << fault << ": the fault point was not reached";
        // The live path always holds a complete stub: the old one or the rebuilt one.
        EXPECT_EQ(AppMigrationService::localPortalKind(p.app(), p.moved()), Kind::stubPortal) << fault;
        EXPECT_TRUE(AppMigrationService::hasRealStubStorage(p.app())) << fault;
        EXPECT_EQ(readFile(p.app() + "/Contents/Resources/real_app_path.txt"), p.moved()) << fault;
        // The next refresh works again.
        EXPECT_TRUE(f.service().refreshExistingStubPortal(p.app(), p.moved(), true)) << fault;
    }
}
