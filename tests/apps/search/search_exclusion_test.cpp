// Keeping relocated applications out of the search index: an application on
// the external side moves into the non-indexed library beside it and every
// local portal follows; a failure undoes everything; a process killed at any
// step leaves a journal from which the next pass finishes or undoes the
// move, and every portal then leads to where the application really is.
#include "apps/search/AppSearchExclusionService.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "tests/apps/relocation/PortalFixture.hpp"

#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;
using Kind = AppMigrationService::LocalPortalKind;
using Outcome = AppSearchExclusionReport::Outcome;
using Journal = AppSearchExclusionService::Journal;

namespace {

// Runs real exclusions on a temporary tree and compares what is on disk afterwards with what the
// service reports. The fixture first relocates Editor.app, so a stub portal, a link portal and two
// records lead to one external copy, and each test then excludes, fails, refuses or is killed from
// that state. expectConsistent is the shared check: it finds where the application lies and
// requires portals and records to agree. For the kill tests the binary starts itself again as a
// child, which works on the same folder through the path in this environment variable. The parent
// then inspects what the child left and resolves it.
constexpr const char* kRoot = "MOORWICK_EXCLUSION_ROOT";

AppItem item(const std::string& path) { return appItem(path, "外置"); }

// One round's places: a stub portal in the Applications folder and a link
// portal in a second scan folder, both for the application on the external side.
struct Places {
    std::string root;
    std::string local() const { return root + "/Applications"; }
    std::string local2() const { return root + "/More Apps"; }
    std::string external() const { return root + "/External"; }
    std::string library() const { return external() + "/Moorwick.noindex"; }
    std::string stub() const { return local() + "/Editor.app"; }
    std::string link() const { return local2() + "/Editor.app"; }
    std::string moved() const { return external() + "/Editor.app"; }
    std::string excluded() const { return library() + "/Editor.app"; }
    std::string records() const { return root + "/app-search-records.json"; }
    std::string journal() const { return root + "/journal"; }
};

// Builds a service that does not depend on the machine running the tests: no application counts as
// running, there is no Homebrew routing, and the Dock updaters change nothing and return zero.
AppMigrationService serviceAt(AppTransferStore& store) {
    AppMigrationService::Options o;
    // The options keep a pointer, so the store has to outlive the service. Callers therefore name
    // the store in a local variable before they call this.
    o.transferStore = &store;
    o.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
    o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
    o.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
    o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
    return AppMigrationService(o);
}

// Returns the description of a thrown Error, or an empty string when the step went through. Other
// exception types pass through and fail the test.
std::string errorText(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& e) {
        return e.description();
    }
    return {};
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, since it would match at
    // each position and the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class SearchExclusion : public ::testing::Test {
protected:
    // Brings the tree to the state after an ordinary relocation: the real application lies at
    // p.moved(), a stub stands at p.stub() and a link at p.link(), with one record for each
    // portal. The stub comes from the service itself, while the link is made by hand to cover the
    // second portal kind.
    void SetUp() override {
        makeDirectories(p.local2());
        f.makeApp(f.local, "Editor.app", "com.example.editor");
        AppTransferStore store{p.journal()};
        ASSERT_TRUE(serviceAt(store).moveAndLink(item(p.stub()), p.moved(), {}).isSwitchComplete);
        makeLink(p.link(), p.moved());
        records.record("Editor.app", p.stub(), p.moved(), true, true);
        records.record("Editor.app", p.link(), p.moved(), true, true);
    }
    // The report on the application wherever it lies.
    AppSearchExclusionReport inspect() { return inspect(isDirectory(p.excluded()) ? p.excluded() : p.moved()); }
    // Takes the application's path explicitly for tests where it must not be derived from the
    // disk. Both portals are passed as leading to that path.
    AppSearchExclusionReport inspect(const std::string& app) {
        return AppSearchExclusionService::inspect({item(app)}, p.external(), {{p.stub(), app}, {p.link(), app}}, records,
                                                  [](const std::string&, const std::string&) { return false; });
    }
    // Starts from p.moved(), so it fits only while the application is still outside the library.
    // Tests that may find it inside build their own item from the current place.
    AppSearchExclusionService::Result exclude(const std::string& root) {
        AppTransferStore store{p.journal()};
        return serviceAt(store).excludeFromSearch(item(p.moved()), root, {p.stub(), p.link()}, records);
    }
    // Every portal leads to the application wherever it now lies, whole, and nothing of a run stays behind.
    void expectConsistent(const std::string& context) {
        const bool inLibrary = lexists(p.excluded());
        const std::string app = inLibrary ? p.excluded() : p.moved();
        // Fails when the application exists in both places, and also when it exists in neither.
        EXPECT_NE(inLibrary, lexists(p.moved())) << context << ": the application lies in exactly one place";
        EXPECT_EQ(readFile(app + "/Contents/Resources/AppIcon.icns"), "icns-of-1.0") << context;
        EXPECT_EQ(AppMigrationService::localPortalKind(p.stub(), app), Kind::stubPortal) << context;
        EXPECT_EQ(readFile(p.stub() + "/Contents/Resources/real_app_path.txt"), app) << context;
        EXPECT_EQ(linkTarget(p.link()), app) << context;
        for (const auto& r : records.loadRecords()) EXPECT_EQ(r.externalPath, app) << context << ": " << r.localPath;
        for (const auto& folder : {p.local(), p.local2(), p.external()})
            EXPECT_TRUE(leftovers(folder).empty()) << context << ": " << folder;
        // The library may not exist if no exclusion got that far, so journals are looked for only
        // when the folder is there.
        if (isDirectory(p.library())) {
            EXPECT_TRUE(AppSearchExclusionService::journalFiles(p.library()).empty()) << context;
        }
    }

    // Declaration order matters here: p takes its root from f.dir, and records takes its file path
    // from p, so each must be initialised after the one it reads.
    PortalFixture f;
    Places p{f.dir.path()};
    AppSearchRecordStore records{p.records()};
};

}  // namespace

// Follows one application through the whole cycle: pending, excluded, excluded again without a
// further move, and finally moved back to the local folder.
TEST_F(SearchExclusion, TheApplicationMovesIntoTheLibraryAndEveryPortalFollows) {
    auto before = inspect();
    ASSERT_EQ(before.entries.size(), 1u);
    EXPECT_EQ(before.entries[0].outcome, Outcome::pending) << before.entries[0].message;

    const auto result = exclude(p.external());
    EXPECT_EQ(result.destination, p.excluded());
    EXPECT_TRUE(result.dockSynchronized);
    expectConsistent("after the exclusion");
    EXPECT_TRUE(lexists(p.excluded()));
    EXPECT_TRUE(AppPortalMaintenance::targetIdentityMatches(p.stub(), p.excluded()));

    // Shown as done, also for a root that is the library itself; a second run only looks at the Dock.
    AppItem excluded = item(p.excluded());
    auto after = AppSearchExclusionService::inspect({excluded}, p.external(), {}, records,
                                                    [](const std::string&, const std::string&) { return false; });
    ASSERT_EQ(after.entries.size(), 1u);
    EXPECT_EQ(after.entries[0].outcome, Outcome::completed) << after.entries[0].message;
    AppTransferStore store{p.journal()};
    // The root passed here is the library itself, yet the destination stays p.excluded(): no
    // second Moorwick.noindex is nested inside the first.
    EXPECT_EQ(serviceAt(store).excludeFromSearch(excluded, p.library(), {p.stub()}, records).destination, p.excluded());

    // And back home: the application leaves the library for its old place.
    ASSERT_TRUE(serviceAt(store).moveBack(excluded, p.stub()).transferResult.isSwitchComplete);
    // No portal kind is found because the real bundle has replaced the stub, which the icon read
    // on the next line confirms.
    EXPECT_FALSE(AppMigrationService::localPortalKind(p.stub()));
    EXPECT_EQ(readFile(p.stub() + "/Contents/Resources/AppIcon.icns"), "icns-of-1.0");
    EXPECT_FALSE(lexists(p.excluded()));
}

TEST_F(SearchExclusion, TheStubOfAnExcludedApplicationStartsItInTheLibrary) {
    if (!builtLauncher()) GTEST_SKIP() << "the stub launcher was not built";
    const std::string started = f.dir / "started";
    // The fake executable writes its own path, $0, to a .part file and renames it. The poll below
    // waits for the final name and so cannot read a half-written path.
    writeFile(p.moved() + "/Contents/MacOS/Editor",
              "#!/bin/sh\nprintf '%s' \"$0\" > '" + started + ".part' && mv '" + started + ".part' '" + started +
                  "'\nexec sleep 1\n",
              0755);
    exclude(p.external());
    auto run = ProcessCommandRunner().run(p.stub() + "/Contents/MacOS/launcher", {}, 120);
    EXPECT_EQ(run.status, 0) << run.stderrText();
    bool seen = false;
    // Polls because the launcher may return before the application has written its file. The limit
    // is 6000 waits of 20 ms, about 120 seconds.
    for (int i = 0; i < 6000 && !seen; ++i) {
        seen = lexists(started);
        if (!seen) ::usleep(20000);
    }
    ASSERT_TRUE(seen) << "the real application was not started";
    EXPECT_EQ(readFile(started), p.excluded() + "/Contents/MacOS/Editor");
}

TEST_F(SearchExclusion, AFailureBeforeTheRecordsFollowUndoesEverything) {
    // The second portal's switch fails after the first was switched.
    for (const char* fault : {"exclusion.stage@2", "exclusion.switch@2"}) {
        ::setenv("MOORWICK_FAULT_FAIL", fault, 1);
        // The fault is set in this process and cleared right after the call, so that the checks
        // below and the next round run without it. The second round also needs the first to have
        // been undone completely, since it starts from p.moved() again.
        EXPECT_NE(errorText([&] { exclude(p.external()); }), "") << fault;
        ::unsetenv("MOORWICK_FAULT_FAIL");
        EXPECT_FALSE(lexists(p.excluded())) << fault;
        expectConsistent(fault);
        EXPECT_EQ(inspect().entries.at(0).outcome, Outcome::pending) << fault;
    }
}

// Each request is built to break one condition, and the exact message shows which check refused
// it. Obstacles are removed or kept apart from the shared records, so that one refusal does not
// hide the next.
TEST_F(SearchExclusion, RefusalsChangeNothing) {
    // Something already stands in the library under the application's name.
    makeDirectories(p.library());
    // A dangling link is enough to occupy the name, so the check has to look at the entry itself
    // and not at what it leads to. The expected message reports a conflicting or changed storage
    // path.
    makeLink(p.excluded(), "/nowhere");
    EXPECT_EQ(errorText([&] { exclude(p.external()); }), "应用存储路径存在冲突或已改变，未执行操作。");
    EXPECT_EQ(inspect(p.moved()).entries.at(0).outcome, Outcome::failed);
    ::unlink(p.excluded().c_str());
    // A record that remembers another bundle for the copy.
    AppSearchRecordStore other{p.root + "/other.json"};
    other.record("Editor.app", p.stub(), p.moved(), true, true);
    // The identifier is changed directly in the saved file, in a separate store, so p.records()
    // stays correct for the final check. The expected message says that the application's identity
    // could not be confirmed.
    writeFile(p.root + "/other.json",
              replaceAll(readFile(p.root + "/other.json"), "com.example.editor", "com.example.other"));
    AppTransferStore store{p.journal()};
    EXPECT_EQ(errorText([&] { serviceAt(store).excludeFromSearch(item(p.moved()), p.external(), {p.stub()}, other); }),
              "无法确认真实应用身份，未更改存储位置。");
    // A local item that is not a portal of this application.
    const std::string stranger = p.local2() + "/Stranger.app";
    f.makeApp(p.local2(), "Stranger.app", "com.example.stranger");
    EXPECT_EQ(errorText([&] { serviceAt(store).excludeFromSearch(item(p.moved()), p.external(), {stranger}, records); }),
              "本地入口并未指向当前外部应用，无法自动覆盖");
    // An application in a subfolder of the external folder.
    f.makeApp(p.external() + "/Sub", "Editor.app", "com.example.editor");
    // The bundle identifier and name match the real application, so the subfolder is what makes
    // the difference. The message says that a suite folder may contain documents and is not
    // excluded automatically.
    EXPECT_EQ(errorText([&] {
                  serviceAt(store).excludeFromSearch(item(p.external() + "/Sub/Editor.app"), p.external(), {}, records);
              }),
              "套件目录可能包含文档，暂不自动排除。");
    EXPECT_TRUE(lexists(p.moved()));
    expectConsistent("after the refusals");
}

// --- A process killed at each step ------------------------------------------------------

namespace {

struct Interruption {
    // The fault point at which the child is killed. A suffix such as @2 picks the second time the
    // point is reached, here the second portal.
    const char* fault;
    const char* failure;  // a step that fails first, so that the kill hits the undoing
};

class SearchExclusionKilled : public SearchExclusion, public ::testing::WithParamInterface<Interruption> {};

// Runs the exclusion in a fresh copy of this binary and returns the raw wait status. The variables
// are set after the fork, so the parent's environment stays as it was. If exec fails the child
// exits with 127, which the callers' SIGKILL check rejects.
int runKilledAt(const Places& p, const Interruption& at) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_FAULT", at.fault, 1);
        if (at.failure) ::setenv("MOORWICK_FAULT_FAIL", at.failure, 1);
        ::setenv(kRoot, p.root.c_str(), 1);
        ::execl("/proc/self/exe", "exclusion-child", "--gtest_filter=SearchExclusionChild.DISABLED_Exclude",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace

// The child's half of a kill test. It uses no fixture, because a fixture would create a new tree;
// the stores are opened on the parent's folder instead. If the fault point is not reached it ends
// normally, and the parent notices that no signal arrived.
TEST(SearchExclusionChild, DISABLED_Exclude) {
    const char* root = std::getenv(kRoot);
    if (!root) GTEST_SKIP() << "run by the interruption tests only";
    Places p{root};
    AppTransferStore store{p.journal()};
    AppSearchRecordStore records{p.records()};
    serviceAt(store).excludeFromSearch(item(p.moved()), p.external(), {p.stub(), p.link()}, records);
}

TEST_P(SearchExclusionKilled, TheNextPassOrExclusionFinishesOrUndoesIt) {
    const auto at = GetParam();
    const int status = runKilledAt(p, at);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << at.fault << ": the fault point was not reached";
    // Until it is resolved the journal blocks the application.
    ASSERT_TRUE(isDirectory(p.library()));
    ASSERT_EQ(AppSearchExclusionService::journalFiles(p.library()).size(), 1u) << at.fault;
    EXPECT_EQ(inspect().entries.at(0).outcome, Outcome::failed) << at.fault;

    AppTransferStore store{p.journal()};
    // An empty result means that the pass had nothing left to report. Whether it finished or undid
    // the move depends on the step, so the next check accepts both.
    EXPECT_TRUE(serviceAt(store).finishInterruptedSearchExclusions(p.external(), records).empty()) << at.fault;
    expectConsistent(std::string(at.fault) + ", after the maintenance pass");

    // The exclusion can then run (again) to its end.
    AppItem current = item(lexists(p.excluded()) ? p.excluded() : p.moved());
    EXPECT_EQ(serviceAt(store).excludeFromSearch(current, p.external(), {p.stub(), p.link()}, records).destination,
              p.excluded());
    expectConsistent(std::string(at.fault) + ", after the next exclusion");
    EXPECT_TRUE(lexists(p.excluded()));
}

// Here no maintenance pass runs in between: the exclusion meets the journal first and must still
// end with the application in the library.
TEST_P(SearchExclusionKilled, TheNextExclusionResolvesTheJournalItself) {
    const auto at = GetParam();
    const int status = runKilledAt(p, at);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << at.fault << ": the fault point was not reached";
    AppItem current = item(lexists(p.excluded()) ? p.excluded() : p.moved());
    AppTransferStore store{p.journal()};
    EXPECT_EQ(serviceAt(store).excludeFromSearch(current, p.external(), {p.stub(), p.link()}, records).destination,
              p.excluded());
    expectConsistent(at.fault);
    EXPECT_TRUE(lexists(p.excluded()));
}

// Fourteen interruptions, each run through both tests above. The last two let the second portal's
// switch fail first, so the kill lands in the rollback.
INSTANTIATE_TEST_SUITE_P(
    EachStep, SearchExclusionKilled,
    ::testing::Values(Interruption{"exclusion.prepared", nullptr}, Interruption{"exclusion.moved", nullptr},
                      Interruption{"exclusion.externalMoved", nullptr}, Interruption{"exclusion.staged@1", nullptr},
                      Interruption{"exclusion.staged@2", nullptr}, Interruption{"exclusion.setAside@1", nullptr},
                      Interruption{"exclusion.switched@1", nullptr}, Interruption{"exclusion.setAside@2", nullptr},
                      Interruption{"exclusion.portalsInstalled", nullptr},
                      Interruption{"exclusion.retargeted", nullptr}, Interruption{"exclusion.committed", nullptr},
                      Interruption{"exclusion.completed", nullptr},
                      Interruption{"exclusion.rollback.portalRestored", "exclusion.switch@2"},
                      Interruption{"exclusion.rollback.moved", "exclusion.switch@2"}),
    [](const auto& info) {
        // Drops the ten characters of "exclusion." and replaces what a test name may not contain:
        // "exclusion.staged@1" becomes "staged_1", and "exclusion.rollback.moved" becomes
        // "rollback_moved_undoing". The suffix marks the cases with a forced failure.
        std::string name = std::string(info.param.fault).substr(10) + (info.param.failure ? "_undoing" : "");
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });
