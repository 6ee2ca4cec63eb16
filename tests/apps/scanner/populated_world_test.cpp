// A scan of the sample world as a person sees it: every kind of application
// the scans tell apart, in /Applications, /System/Applications and on an
// external disk, one of them running for real.
#include "apps/model/AppStatus.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/workspace/RunningApplications.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tools/host/samples/SamplePopulation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;
namespace status = app_status;
using Kind = AppUpdateRoute::Kind;

namespace {

// What one row of a list should show. For folder rows `route` is filler, since `expectRows`
// compares routes of applications only.
struct Expected {
    const char* name;
    const char* status;
    AppContainerKind kind;
    Kind route;
    bool running;
};

// Rows are keyed by their name in the list, such as "TextPad.app" or, for a folder, "Toolbox". Of
// two rows with one name the later is kept.
std::map<std::string, AppItem> byName(const std::vector<AppItem>& rows) {
    std::map<std::string, AppItem> out;
    for (const auto& r : rows) out[r.name] = r;
    return out;
}

// Checks the named rows and ignores any others, so additional applications in the world don't
// break it. `pane` only labels the messages. A missing row ends this function but not the calling
// test, so the expectations after it in the table go unchecked while the test runs on.
void expectRows(const std::map<std::string, AppItem>& rows, const std::vector<Expected>& expected, const char* pane) {
    for (const auto& e : expected) {
        auto it = rows.find(e.name);
        // `find` reports a missing row as missing; the map is const, so indexing isn't possible
        // anyway.
        ASSERT_NE(it, rows.end()) << e.name << " is missing from the " << pane << " list";
        const AppItem& row = it->second;
        EXPECT_EQ(row.status, e.status) << pane << ": " << e.name;
        EXPECT_EQ(row.containerKind, e.kind) << pane << ": " << e.name;
        if (!row.isFolder) EXPECT_EQ(row.updateRoute.kind(), e.route) << pane << ": " << e.name << " route "
                                                                       << row.updateRoute.caseName();
        EXPECT_EQ(row.isRunning, e.running) << pane << ": " << e.name;
    }
}

}  // namespace

// The steps build on each other: the disk must be attached before it is populated, TextPad must be
// seen running before the first scan, and it must have ended before the scan that expects it
// stopped. The disk is detached last, because the external scan and the linked rows need it.
TEST(PopulatedWorld, EverySampleIsListedWithWhatAPersonExpects) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    const std::string volume = attachWorldDisk("Sample Disk");
    worldHost({"populate", "--external", volume});
    const std::string library = volume + "/" + host::SamplePopulation::externalLibraryName;

    // TextPad runs, as a person left it open.
    pid_t pid = 0;
    // Kept in a non-const string because `argv` takes writable character pointers; the array ends
    // with a null pointer, as `posix_spawn` requires.
    std::string executable = "/Applications/TextPad.app/Contents/MacOS/TextPad";
    char* argv[] = {executable.data(), nullptr};
    // `posix_spawn` returns the error number itself, so 0 means that the process was started. It
    // doesn't mean that the application is already known to the workspace.
    ASSERT_EQ(::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, environ), 0);
    std::vector<AppRunningState::RunningApplication> running;
    // Waits for the application to show up in the workspace's list, at most 600 times 50 ms, about
    // 30 seconds. If it never does, the loop just ends and the scan below fails on TextPad's
    // expected running state.
    for (int i = 0; i < 600; ++i) {
        running = AppRunningState::workspaceApplications();
        bool seen = false;
        for (const auto& app : running) seen |= app.bundleIdentifier == "com.example.TextPad";
        if (seen) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Starts with an empty set of inspections instead of `nullopt`, so that the scan records what
    // it finds; TextPad's row is checked for that below.
    AppScanner scanner(std::nullopt, AppScanner::UpdateInspections{});
    auto local = byName(scanner.scanLocalApps("/Applications", {}, library, running));
    using C = AppContainerKind;
    // TextPad is pendingMoveOut because the library holds a copy as well, which the external list
    // shows again as unlinked. The last four rows are portals onto the disk, the last of them a
    // whole suite folder.
    expectRows(local,
               {{"TextPad.app", status::pendingMoveOut, C::standaloneApp, Kind::unknown, true},
                {"Sparkly Notes.app", status::local, C::standaloneApp, Kind::sparkle, false},
                {"Chatterbox.app", status::local, C::standaloneApp, Kind::shipIt, false},
                {"Tauri Board.app", status::local, C::standaloneApp, Kind::independent, false},
                {"Numbers Deluxe.app", status::local, C::standaloneApp, Kind::appStore, false},
                {"Pocket Quest.app", status::local, C::standaloneApp, Kind::unknown, false},
                {"Orbit Suite", status::local, C::appSuiteFolder, Kind::unknown, false},
                {"Brewed Tool.app", status::local, C::standaloneApp, Kind::unknown, false},
                {"Admin Console.app", status::local, C::standaloneApp, Kind::unknown, false},
                {"Writer's Desk.app", status::local, C::standaloneApp, Kind::unknown, false},
                {"Relocated Notes.app", status::linked, C::standaloneApp, Kind::unknown, false},
                {"Stubbed Maps.app", status::linked, C::standaloneApp, Kind::unknown, false},
                {"Hidden Player.app", status::linked, C::standaloneApp, Kind::unknown, false},
                {"Toolbox", status::linked, C::appSuiteFolder, Kind::unknown, false}},
               "local");
    // Traits that the route alone doesn't tell: Pocket Quest, for one, has an unknown route like
    // many others and is set apart only by its flag.
    EXPECT_TRUE(local["Chatterbox.app"].isElectronApp);
    EXPECT_TRUE(local["Sparkly Notes.app"].needsLock);
    EXPECT_TRUE(local["Numbers Deluxe.app"].isAppStoreApp);
    EXPECT_TRUE(local["Pocket Quest.app"].isIOSApp);
    EXPECT_EQ(local["Orbit Suite"].appCount, 2);
    EXPECT_EQ(local["Admin Console.app"].bundleIsLocked, false);
    EXPECT_TRUE(local["TextPad.app"].updateInspection) << "inspections are recorded for the next scan";

    // The system folder is scanned without an external library, so there are no copies to compare
    // with. The ASSERT comes first because indexing the map would otherwise create the row it
    // looks for.
    auto system = byName(scanner.scanLocalApps("/System/Applications", {}, std::nullopt, running));
    ASSERT_TRUE(system.count("Calculator.app"));
    EXPECT_TRUE(system["Calculator.app"].isSystemApp);

    // The same portals seen from the other side: the library is listed, and /Applications is
    // searched for what leads into it. TextPad has a copy in both places but no portal between
    // them, so it is unlinked. It also isn't marked running here, although the same process list
    // is passed in: the process belongs to the copy in /Applications.
    auto external = byName(scanner.scanExternalApps(library, "/Applications", AppScanner::ExternalGrouping::byIdentity,
                                                    {}, running));
    expectRows(external,
               {{"Relocated Notes.app", status::linked, C::standaloneApp, Kind::unknown, false},
                {"Stubbed Maps.app", status::linked, C::standaloneApp, Kind::unknown, false},
                {"Hidden Player.app", status::linked, C::standaloneApp, Kind::unknown, false},
                {"Unlinked Paint.app", status::unlinked, C::standaloneApp, Kind::unknown, false},
                {"Boxed Editor", status::unlinked, C::singleAppContainer, Kind::unknown, false},
                {"Toolbox", status::linked, C::appSuiteFolder, Kind::unknown, false},
                {"TextPad.app", status::unlinked, C::standaloneApp, Kind::unknown, false},
                {"Store Puzzle.app", status::unlinked, C::standaloneApp, Kind::appStore, false}},
               "external");
    EXPECT_TRUE(external["Store Puzzle.app"].isMASExternal);

    // Quitting goes to the very process that was seen running.
    bool quit = false;
    // Matches by process ID, not by identifier, so that only the process started above is asked to
    // quit. If it is no longer listed, `quit` stays false and the check fails.
    for (const auto& app : workspace::runningApplications())
        if (app.processID == pid) quit = workspace::terminate(app) == 0;
    EXPECT_TRUE(quit);
    int waitStatus = 0;
    // Blocks until the process has ended and collects it, so that the next scan can't meet it half
    // gone. The status is meaningful only if this very process was returned, hence the ASSERT.
    ASSERT_EQ(::waitpid(pid, &waitStatus, 0), pid);
    // True for an exit of its own accord and false for death by a signal, so a killed application
    // doesn't pass as one that quit.
    EXPECT_TRUE(WIFEXITED(waitStatus)) << "the sample application ends when asked to quit";
    // Asks the workspace for a new list; the one in `running` still contains TextPad.
    auto after = byName(scanner.scanLocalApps("/Applications", {}, library, AppRunningState::workspaceApplications()));
    EXPECT_FALSE(after["TextPad.app"].isRunning);

    detachWorldDisk("Sample Disk");
    // The library went away with the disk, so none is passed. The portals themselves lie in
    // /Applications and must still be listed, now as unavailable.
    after = byName(scanner.scanLocalApps("/Applications", {}, std::nullopt, {}));
    for (const char* portal : {"Relocated Notes.app", "Stubbed Maps.app", "Hidden Player.app", "Toolbox"})
        EXPECT_EQ(after[portal].status, status::unavailable) << portal << " with its drive pulled";
}

// Applications of a Mac come signed: the scanner's signature probe, the
// program's own codesign command line, reads each sample's seal as one of a
// developer, not ad hoc and not missing.
TEST(PopulatedWorld, SamplesCarryASealTheSignatureProbeReads) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    worldHost({"populate"});
    for (const char* bundle : {"/Applications/TextPad.app", "/Applications/Sparkly Notes.app", "/Applications/Chatterbox.app",
                               "/Applications/Numbers Deluxe.app", "/Applications/Orbit Suite/Orbit Writer.app",
                               "/System/Applications/Calculator.app"}) {
        // The answer has three values: true for ad hoc, false for a developer's seal, and
        // `nullopt` when the probe can't tell, as for an unsigned bundle. Comparing with an
        // engaged false keeps the last from passing as the second.
        EXPECT_EQ(AppScanner::probeAdHocSignature(bundle), std::optional<bool>(false)) << bundle;
    }
}

// The team the bundle's seal names, as the program's signature reader finds it.
std::string teamOf(const std::string& bundle) {
    // Each way to fail gives its own text in parentheses. None of them can equal a team, so a
    // comparison fails with the reason in its message instead of stopping the test.
    std::optional<codesigning::StaticCode> code;
    // Both the returned status and the optional are checked, because `code` is dereferenced below.
    if (codesigning::StaticCode::create(bundle, code) != 0 || !code) return "(no code)";
    codesigning::StaticCode::SigningInformation info;
    if (code->signingInformation(info) != 0) return "(unreadable seal)";
    return info.teamIdentifier.value_or("(no team)");
}

// Most samples are the first test team's; a vendor's suite and one more are
// the second's, so that re-signing and restoring can be tried with an
// official copy of another team, as the signing tests do.
TEST(PopulatedWorld, SomeSamplesAreSealedByTheSecondTeam) {
    if (!worldCanAttachDisks()) GTEST_SKIP() << "no sandbox world here";
    worldHost({"populate"});
    // The suite's two applications are listed one by one, since each bundle carries its own seal.
    const std::pair<const char*, const char*> cases[] = {
        {"/Applications/TextPad.app", "MWTEST0001"},
        {"/Applications/Sparkly Notes.app", "MWTEST0001"},
        {"/Applications/Orbit Suite/Orbit Writer.app", "MWTEST0002"},
        {"/Applications/Orbit Suite/Orbit Sheets.app", "MWTEST0002"},
        {"/Applications/Writer's Desk.app", "MWTEST0002"},
    };
    for (const auto& [bundle, team] : cases) EXPECT_EQ(teamOf(bundle), team) << bundle;
}
