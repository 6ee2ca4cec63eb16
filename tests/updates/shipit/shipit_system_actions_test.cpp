// The takeover's system actions: the signature checks that refuse anything
// but a valid build of the application's own developer, the probe of ShipIt
// and the application, the quit request, the portal refresh and the
// clearing of ShipIt's preference values.
#include "apps/relocation/AppMigrationService.hpp"
#include "core/agents/LaunchAgentTools.hpp"
#include "platform/codesigning/CodeSigningStatus.hpp"
#include "platform/processes/RunningProcesses.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/updates/support/ShipItWorld.hpp"
#include "updates/shipit/ShipItRecoverySupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

using Recovery = ShipItUpdateRecovery;
using Activity = Recovery::Activity;

// Looks for the sample program beside the host named in the environment: a host at /x/host gives
// /x/moorwick-sample-app. Without the variable the result is empty, and the probe test skips
// itself on that.
std::string sampleExecutable() {
    const char* host = std::getenv("MOORWICK_HOST");
    return host ? path_components::parent(host) + "/moorwick-sample-app" : std::string();
}

// Starts an executable and waits until the process runs it.
pid_t start(const std::string& executable) {
    // The child replaces itself with the executable at once, while the parent goes on to wait for
    // it.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(executable.c_str(), executable.c_str(), nullptr);
        // Reached only when execl fails. _exit ends the child without running the exit handlers
        // inherited from the test process, which would otherwise run a second time.
        _exit(127);
    }
    // Between fork and exec the child still runs the test's own executable. Waiting until its path
    // equals the requested one keeps a probe from looking too early.
    EXPECT_TRUE(test::eventually([&] { return running_processes::executablePath(pid).value_or("") == executable; }))
        << executable << " never ran";
    return pid;
}

// Waiting after the kill reaps the child, so it is gone, and not left as a zombie, when the next
// probe looks at the processes.
void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Gives the code of a thrown Error, or nothing when the call succeeds; the domain is written only
// when an Error was caught. A bare truth test on the result asks whether an error came, not which,
// so even code 0 would count.
std::optional<int> errorCode(const std::function<void()>& call, std::string* domain = nullptr) {
    try {
        call();
    } catch (const Error& e) {
        if (domain) *domain = e.domain();
        return e.code();
    }
    return std::nullopt;
}

// An application bundle whose executable is the world's sample program.
std::string runnableApp(const std::string& path, const std::string& identifier) {
    // The bundle is built first with the executable's name set, then the sample program is copied
    // over that file. The returned path is the one start compares with the running process.
    BundleSpec spec{identifier};
    spec.executable = "Chatterbox";
    makeBundle(path, spec);
    shell("cp '" + sampleExecutable() + "' '" + path + "/Contents/MacOS/Chatterbox'");
    return path + "/Contents/MacOS/Chatterbox";
}

}  // namespace

TEST(ShipItSystemActions, OnlyAValidDeveloperBuildWithThatExactIdentifierValidates) {
    TempDir dir;
    const std::string app = dir / "Chatterbox.app";
    ShipItWorld::makeApp(app, "1.0", "100", "MWTEST0001");
    EXPECT_NO_THROW(shipit_actions::validateApplication(app, ShipItWorld::identifier));
    // The application stays valid throughout, so each refusal is due to the identifier alone:
    // empty, with a space, with quotes, with a non-ASCII letter, and lastly well formed but
    // belonging to another application.
    for (const char* identifier : {"", "com.example.chat terbox", "com.example.\"x\"", "com.example.caf\xc3\xa9",
                                   "com.example.other"})
        EXPECT_EQ(errorCode([&] { shipit_actions::validateApplication(app, identifier); }), cocoa_code::fileReadCorruptFile)
            << identifier;
    makeLink(dir / "Link.app", app);
    EXPECT_EQ(errorCode([&] { shipit_actions::validateApplication(dir / "Link.app", ShipItWorld::identifier); }),
              cocoa_code::fileReadCorruptFile)
        << "a link to a valid bundle is no bundle";
    // The file changes after signing, so the signature no longer matches its resources. This
    // refusal carries a code signing status and its own domain, unlike the Cocoa code expected
    // above.
    writeFile(app + "/Contents/Resources/part0.dat", "tampered");
    std::string domain;
    EXPECT_EQ(errorCode([&] { shipit_actions::validateApplication(app, ShipItWorld::identifier); }, &domain),
              codesigning::status::badResource);
    EXPECT_EQ(domain, shipit_support::osStatusDomain);
    // Signing anew also covers the tampered file, so what remains to refuse is the ad hoc
    // identity. The check asks only for some error, not a particular code.
    ShipItWorld::sign(app, "-");
    EXPECT_TRUE(errorCode([&] { shipit_actions::validateApplication(app, ShipItWorld::identifier); }))
        << "an ad hoc signature is no developer's";
}

TEST(ShipItSystemActions, TheSameDeveloperMeansTheOldBuildsDesignatedRequirement) {
    TempDir dir;
    ShipItWorld::makeApp(dir / "Old.app", "1.0", "100", "MWTEST0001");
    ShipItWorld::makeApp(dir / "New.app", "2.0", "200", "MWTEST0001");
    // Differs from New.app in the developer alone, so version and build cannot explain the
    // different outcome.
    ShipItWorld::makeApp(dir / "Foreign.app", "2.0", "200", "MWTEST0002");
    EXPECT_NO_THROW(shipit_actions::requireSameDeveloper(dir / "Old.app", dir / "New.app"));
    std::string domain;
    EXPECT_EQ(errorCode([&] { shipit_actions::requireSameDeveloper(dir / "Old.app", dir / "Foreign.app"); }, &domain),
              codesigning::status::requirementFailed);
    EXPECT_EQ(domain, shipit_support::osStatusDomain);
    // The same pair passed above. Only the old build's signature changes, and the code differs
    // from a failed requirement, which keeps the two refusals apart.
    ShipItWorld::sign(dir / "Old.app", "-");
    EXPECT_EQ(errorCode([&] { shipit_actions::requireSameDeveloper(dir / "Old.app", dir / "New.app"); }),
              cocoa_code::fileReadCorruptFile)
        << "an old build without a developer identity proves nothing";
}

TEST(ShipItSystemActions, TheProbeTellsShipItFromTheApplicationFromNothing) {
    if (sampleExecutable().empty()) GTEST_SKIP() << "needs the world's sample application";
    TempDir dir;
    const std::string target = dir / "Chatterbox.app";
    runnableApp(target, "com.example.probe");
    // The bundle exists at the target but no process runs from it, so its presence alone must not
    // count as activity.
    EXPECT_EQ(shipit_actions::activity("com.example.probe", target), Activity::idle);

    // Any ShipIt process of the user, whichever application it serves.
    shell("cp '" + sampleExecutable() + "' '" + dir.path() + "/ShipIt'");
    pid_t shipIt = start(dir / "ShipIt");
    EXPECT_EQ(shipit_actions::activity("com.example.probe", target), Activity::updaterRunning);
    // Ended before the application starts, so the next probe sees only the application.
    stop(shipIt);

    // An instance of the same application started from another place.
    const std::string elsewhere = runnableApp(dir / "Elsewhere/Chatterbox.app", "com.example.probe");
    // Kept running through the quit request, as the second instance with the same identifier that
    // must survive it.
    pid_t app = start(elsewhere);
    EXPECT_EQ(shipit_actions::activity("com.example.probe", target), Activity::applicationRunning);

    // Only the instance at the target is asked to quit.
    const std::string atTarget = target + "/Contents/MacOS/Chatterbox";
    pid_t own = start(atTarget);
    shipit_actions::requestQuit("com.example.probe", target);
    int status = 0;
    // Blocks until the instance at the target has ended and collects its status, so the checks
    // below need no polling.
    EXPECT_EQ(::waitpid(own, &status, 0), own);
    // A normal exit passes, and so does an end by another signal such as SIGTERM; only SIGKILL
    // counts as forced.
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "an ordinary quit request, never a forced one";
    // With WNOHANG, waitpid returns 0 while the child is still running and its process number once
    // it has ended.
    EXPECT_EQ(::waitpid(app, &status, WNOHANG), 0) << "the instance elsewhere is left alone";
    stop(app);
}

TEST(ShipItSystemActions, ThePortalRefreshLeavesOtherPortalsAloneAndNeverWaitsForAnotherChange) {
    ShipItWorld w;
    if (!w.ready()) GTEST_SKIP() << "needs a world that can attach an external disk";
    w.makeApp(w.target, "1.0", "100", "MWTEST0001");
    makeLink(w.portal, w.target);
    w.records.record("Chatterbox", w.portal, w.target, true, true);
    const auto record = w.records.loadRecords().at(0);
    EXPECT_NO_THROW(shipit_actions::refreshPortal(record)) << "a link portal follows the copy by itself";
    // The stub is created at the same path, so the link has to go first.
    std::filesystem::remove(w.portal);
    w.relocation().createMacOSStubPortal(w.portal, w.target, false);
    // This thread holds the change slot itself and releases it only after the call below. A
    // refresh that waited for the slot would therefore never return; it has to fail at once.
    AppMigrationService::mutationCoordinator().beginSynchronously();
    EXPECT_EQ(errorCode([&] { shipit_actions::refreshPortal(record); }), cocoa_code::fileWriteUnknown);
    AppMigrationService::mutationCoordinator().end();
}

TEST(ShipItSystemActions, ShipItsPreferenceValuesAreClearedOnlyForThisRequestAndTarget) {
    ShipItWorld w;
    if (!w.ready()) GTEST_SKIP() << "needs a world that can attach an external disk";
    w.moveOut();
    auto staged = w.offerUpdate();
    auto candidate = w.candidate(*w.service());
    const std::string domain = std::string(ShipItWorld::identifier) + ".ShipIt";
    auto preferences = ApplicationPreferences::currentHost(domain);
    // A key outside the two that clearing deals with, checked again at the very end.
    preferences.setValue("SQRLUnrelated", plist::Value("kept"));

    // Ownership of another bundle: both values stay.
    preferences.setValue("SQRLInstallerOwnedBundle", shipit_updater::ownershipRecord(w.library + "/Other.app"));
    EXPECT_EQ(errorCode([&] { ShipItInstallerState::clear(candidate); }), cocoa_code::fileReadCorruptFile);
    // The attempts must still be there, which means ownership is checked before anything is
    // removed, not between the two removals.
    EXPECT_TRUE(preferences.copyValue("SQRLShipItInstallationAttempts"));

    // A rewritten request: nothing is touched.
    shipit_updater::writePreferences(ShipItWorld::identifier, w.target, 1);
    // One added space is enough for a refusal, so the request is compared byte for byte with what
    // the candidate holds. The ownership record matches the target again at this point, and the
    // error code differs from the one for foreign ownership.
    writeFile(staged.state, candidate.requestBytes + " ");
    EXPECT_EQ(errorCode([&] { ShipItInstallerState::clear(candidate); }), cocoa_code::fileReadUnknown);
    EXPECT_TRUE(preferences.copyValue("SQRLInstallerOwnedBundle"));
    // Puts the exact bytes back, so the last part starts from a request that matches.
    writeFile(staged.state, candidate.requestBytes);

    // Without an ownership record the attempts alone are removed.
    preferences.setValue("SQRLInstallerOwnedBundle", std::nullopt);
    EXPECT_NO_THROW(ShipItInstallerState::clear(candidate));
    EXPECT_FALSE(preferences.copyValue("SQRLShipItInstallationAttempts"));
    EXPECT_EQ(preferences.copyValue("SQRLUnrelated"), plist::Value("kept")) << "no other key is touched";
}

TEST(ShipItSystemActions, ShipItsJobIsBootedOutOnlyWhenIdleAndForThisRequest) {
    if (::access("/bin/launchctl", X_OK) != 0) GTEST_SKIP() << "needs the world's launchd";
    TempDir dir;
    // Built by hand, with the bundle identifier and the state path filled in; no update is staged
    // for this test.
    Recovery::Candidate c;
    c.request.bundleIdentifier = "com.example.jobtest";
    c.statePath = dir / "com.example.jobtest.ShipIt/ShipItState.plist";
    const std::string target = LaunchAgentTools::serviceTarget("com.example.jobtest.ShipIt");
    // Loads a job whose label is the same each time. The state path among its arguments tells
    // which request it serves, and the linger flag decides whether its process stays alive.
    auto load = [&](const std::string& stateArgument, bool linger) {
        const std::string shipIt = dir / "ShipIt";
        shell("cp '" + std::string(MOORWICK_SAMPLE_SHIPIT) + "' '" + shipIt + "'");
        plist::Dictionary job{{"Label", plist::Value("com.example.jobtest.ShipIt")},
                              {"ProgramArguments", plist::Value(plist::Array{plist::Value(shipIt), plist::Value("install"),
                                                                             plist::Value(stateArgument)})},
                              {"RunAtLoad", plist::Value(true)}};
        if (linger)
            job["EnvironmentVariables"] = plist::Value(plist::Dictionary{{"MOORWICK_SHIPIT_LINGER", plist::Value("60")}});
        writeFile(dir / "job.plist", plist::Value(job).serialize(plist::Format::xml), 0644);
        ASSERT_EQ(shell("launchctl bootstrap " + LaunchAgentTools::userDomain() + " '" + dir.path() +
                        "/job.plist'"),
                  0);
    };
    // launchctl print succeeds only while the service is loaded, whether or not it has a process.
    // The next helper looks for a pid line in the same output, so loaded and idle can be told
    // apart.
    auto loaded = [&] { return shell("launchctl print " + target + " >/dev/null 2>&1") == 0; };
    auto running = [&] { return shell("launchctl print " + target + " 2>/dev/null | grep -q 'pid = '") == 0; };
    auto errorCase = [&] {
        try {
            shipit_actions::stopInstallerJob(c);
        } catch (const Recovery::RollbackError& e) {
            return std::optional(e.errorCase());
        }
        // Spelled out in full so that both returns of the lambda have the same type.
        return std::optional<Recovery::RollbackError::Case>();
    };

    EXPECT_EQ(errorCase(), std::nullopt) << "no job: nothing to stop";
    // Label and program match the candidate and only the state path differs, so a job may not be
    // removed on the strength of its name.
    load(dir / "another/ShipItState.plist", false);
    EXPECT_EQ(errorCase(), Recovery::RollbackError::Case::changed) << "a job for another request";
    EXPECT_TRUE(loaded());
    // Clears the label, which must be free before the next job can be loaded under it.
    shell("launchctl bootout " + target);

    makeDirectories(dir / "com.example.jobtest.ShipIt");
    load(c.statePath, true);
    // Loading can return before the process is up; checking earlier might find the job idle and
    // remove it.
    ASSERT_TRUE(eventually(running));
    EXPECT_EQ(errorCase(), Recovery::RollbackError::Case::busy) << "a running installer is never booted out";
    EXPECT_TRUE(loaded());
    // Waits until the lingering job is really gone, since the next load uses the same label.
    shell("launchctl bootout --wait " + target);

    load(c.statePath, false);
    // Without the linger value the process ends by itself while the job stays loaded, which is the
    // idle state needed here.
    ASSERT_TRUE(eventually([&] { return loaded() && !running(); }));
    EXPECT_EQ(errorCase(), std::nullopt);
    EXPECT_FALSE(loaded()) << "the idle job of this request was removed";
}

TEST(ShipItSystemActions, TheJobsPrintedStateIsReadAcrossEveryKindOfLineBreak) {
    using Case = Recovery::RollbackError::Case;
    const std::string state = "/Users/me/Library/Caches/com.example.jobtest.ShipIt/ShipItState.plist";
    // What launchd prints for the job, its lines joined by `br`.
    auto printed = [&](const std::string& br, const std::string& stateArgument, bool running) {
        // A space follows the state path on purpose, so the reader has to trim each argument
        // before comparing. A running job differs in its state line and in the pid line added
        // further down.
        std::string out = "gui/501/com.example.jobtest.ShipIt = {" + br + "\tstate = " +
                          (running ? "running" : "not running") + br + br + "\tprogram = /tmp/ShipIt" + br +
                          "\targuments = {" + br + "\t\t/tmp/ShipIt" + br + "\t\tinstall" + br + "\t\t" +
                          stateArgument + " " + br + "\t}" + br + br;
        if (running) out += "\tpid = 812" + br;
        return out + "\tlast exit code = (never exited)" + br + "}" + br;
    };
    // The carriage return with line feed yields an empty line if split one character at a time,
    // and the last three breaks are several bytes long, so splitting on single bytes would miss
    // them.
    for (const std::string br : {"\n", "\r", "\r\n", "\v", "\f", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
        SCOPED_TRACE(::testing::PrintToString(br));
        EXPECT_EQ(shipit_actions::installerJobObstacle(printed(br, state, false), state), std::nullopt)
            << "the idle job of this request";
        EXPECT_EQ(shipit_actions::installerJobObstacle(printed(br, state, true), state), Case::busy);
        // The longer path begins with the expected one, so comparing only the start or searching
        // for the text would wrongly accept it; the whole argument must match.
        EXPECT_EQ(shipit_actions::installerJobObstacle(printed(br, state + ".old", false), state), Case::changed);
    }
    // The state path must be an argument, not text elsewhere in the output.
    const std::string outside = "\tpath = " + state + "\n\targuments = {\n\t\t/tmp/ShipIt\n\t}\n\t\t" + state + "\n";
    EXPECT_EQ(shipit_actions::installerJobObstacle(outside, state), Case::changed);
    EXPECT_EQ(shipit_actions::installerJobObstacle("\t" + state + "\n", state), Case::changed) << "no arguments block";
}
