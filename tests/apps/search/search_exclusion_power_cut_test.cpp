// The power fails while an application moves into the non-indexed library:
// the process dies at a step, then the external disk (holding the
// application, the library and the journal) and the internal one (holding
// the portal and the records) stop without writing what they held in
// memory, and come back under new device numbers. The next maintenance
// pass finds the journal and finishes or undoes the move: the portal leads
// to where the application is, whole, and nothing of the run stays.
#include "apps/search/AppSearchExclusionService.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "tests/apps/relocation/PortalFixture.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/WorldDisks.hpp"

#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;
using Kind = AppMigrationService::LocalPortalKind;

namespace {

// One name serves to attach the disk, to form its path under /Volumes and to cut its power, so the
// three cannot drift apart.
constexpr const char* kDisk = "Exclusion Cut";
// Set only in the child's environment. It makes SetUp leave the disk alone and lets the otherwise
// skipped child test run.
constexpr const char* kChild = "MOORWICK_EXCLUSION_CUT_CHILD";

struct Places {
    // The paths come from HOME and not from a temporary folder, so the child process, which shares
    // no memory with its parent, arrives at the same ones. HOME must be set.
    std::string home = std::getenv("HOME");
    std::string local = home + "/Applications";
    std::string support = home + "/Library/Application Support/Moorwick Exclusion Cut";
    std::string journal = support + "/transfers";
    std::string records = support + "/app-search-records.json";
    std::string volume = "/Volumes/" + std::string(kDisk);
    std::string library = volume + "/Moorwick.noindex";
    std::string stub() const { return local + "/Editor.app"; }
    std::string moved() const { return volume + "/Editor.app"; }
    std::string excluded() const { return library + "/Editor.app"; }
};

AppMigrationService serviceFor(AppTransferStore& store) {
    AppMigrationService::Options o;
    // The service gets a pointer, so the store has to outlive it.
    o.transferStore = &store;
    o.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
    o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
    o.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
    o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
    return AppMigrationService(o);
}

// The order of the && matters: `code` is dereferenced only after create has reported success.
bool stubVerifies(const std::string& stub) {
    std::optional<codesigning::StaticCode> code;
    return codesigning::StaticCode::create(stub, code) == codesigning::status::ok &&
           code->checkValidity(25).status == codesigning::status::ok;
}

// A round runs reset(), then runKilledAt() with a fault point, then the power cut of both disks,
// the maintenance pass and expectConsistent().
class ExclusionPowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(kChild)) return;  // the child works on what its parent set up
        if (!worldCanAttachDisks()) GTEST_SKIP() << "power cuts need a sandbox world";
        // Static, because each test gets a new fixture object while the disk stays attached for
        // the whole process.
        static bool attached = false;
        if (!attached) attachWorldDisk(kDisk, "128M");
        attached = true;
    }
    // A fresh round: the application moved out with its stub portal, nothing in the library.
    void reset() {
        std::error_code ignored;
        // Includes the transfers and records under `support`, so no journal or record of an
        // earlier round reaches this one. Errors are ignored, as a path may not exist yet.
        for (const auto& path : {p.local, p.support, p.moved(), p.library})
            std::filesystem::remove_all(path, ignored);
        makeDirectories(p.local);
        fixture.makeApp(p.local, "Editor.app", "com.example.editor");
        AppTransferStore store{p.journal};
        ASSERT_TRUE(serviceFor(store).moveAndLink(appItem(p.stub()), p.moved(), {}).isSwitchComplete);
        AppSearchRecordStore{p.records}.record("Editor.app", p.stub(), p.moved(), true, true);
        // Everything set up so far must be on the disks, or the cut could take away the starting
        // state along with the run's own writes.
        flushVolumesOf({p.home, p.volume});
    }
    int runKilledAt(const std::string& fault) {
        // The child replaces itself with a fresh run of this binary, told by its environment where
        // to die. The raw wait status is returned, so a failed exec, which exits with 127, is not
        // mistaken for a kill.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
            ::setenv(kChild, "1", 1);
            ::execl("/proc/self/exe", "exclusion-cut-child", "--gtest_filter=ExclusionPowerCut.DISABLED_Child",
                    "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
    void expectConsistent(const std::string& context) {
        // Finished and undone are both accepted; whichever place holds the application decides
        // what the portal, its target file and the records must name.
        const bool inLibrary = lexists(p.excluded());
        const std::string app = inLibrary ? p.excluded() : p.moved();
        // Unequal truth values mean exactly one place: an application in both or in neither fails.
        EXPECT_NE(inLibrary, lexists(p.moved())) << context << ": the application lies in exactly one place";
        EXPECT_EQ(readFile(app + "/Contents/Resources/AppIcon.icns"), "icns-of-1.0") << context;
        EXPECT_EQ(readPlist(app + "/Contents/Info.plist").string("CFBundleIdentifier"), "com.example.editor") << context;
        EXPECT_EQ(AppMigrationService::localPortalKind(p.stub(), app), Kind::stubPortal) << context;
        EXPECT_EQ(readFile(p.stub() + "/Contents/Resources/real_app_path.txt"), app) << context;
        EXPECT_TRUE(stubVerifies(p.stub())) << context << ": the stub's signature verifies";
        for (const auto& r : AppSearchRecordStore{p.records}.loadRecords()) EXPECT_EQ(r.externalPath, app) << context;
        EXPECT_TRUE(leftovers(p.local).empty()) << context;
        // An undone move may leave no library folder, and then there is nothing to list.
        if (isDirectory(p.library)) EXPECT_TRUE(AppSearchExclusionService::journalFiles(p.library).empty()) << context;
    }

    PortalFixture fixture;  // its stub launcher and resources
    Places p;
};

}  // namespace

// The DISABLED_ prefix keeps this out of ordinary runs, and the variable guards it when disabled
// tests are run by hand.
TEST_F(ExclusionPowerCut, DISABLED_Child) {
    if (!std::getenv(kChild)) GTEST_SKIP() << "run by the power-cut tests only";
    AppTransferStore store{p.journal};
    serviceFor(store).excludeFromSearch(appItem(p.moved()), p.volume, {p.stub()}, AppSearchRecordStore{p.records});
}

TEST_F(ExclusionPowerCut, ACutAtEachStepIsFinishedOrUndoneByTheNextPass) {
    for (const char* fault : {"exclusion.prepared", "exclusion.moved", "exclusion.externalMoved", "exclusion.staged",
                              "exclusion.setAside", "exclusion.switched", "exclusion.portalsInstalled",
                              "exclusion.committed", "exclusion.completed"}) {
        reset();
        const int status = runKilledAt(fault);
        // A child that ended in any other way never reached the step, and the round would prove
        // nothing.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << fault << ": the fault point was not reached";
        worldHost({"disk", "power-cut", "Macintosh HD"});
        worldHost({"disk", "power-cut", kDisk});
        // Opened after both cuts, so the pass works from what the disks kept.
        AppTransferStore store{p.journal};
        AppSearchRecordStore records{p.records};
        EXPECT_TRUE(serviceFor(store).finishInterruptedSearchExclusions(p.volume, records).empty()) << fault;
        expectConsistent(fault);
    }
}

TEST_F(ExclusionPowerCut, WhatAFinishedExclusionReturnedFromSurvivesACut) {
    reset();
    AppTransferStore store{p.journal};
    AppSearchRecordStore records{p.records};
    ASSERT_EQ(serviceFor(store).excludeFromSearch(appItem(p.moved()), p.volume, {p.stub()}, records).destination,
              p.excluded());
    worldHost({"disk", "power-cut", "Macintosh HD"});
    worldHost({"disk", "power-cut", kDisk});
    // No maintenance pass runs in between: what excludeFromSearch wrote must already be on both
    // disks when it returns.
    expectConsistent("after the cut");
    // expectConsistent would also accept an undone move, which is ruled out here.
    EXPECT_TRUE(lexists(p.excluded()));
}
