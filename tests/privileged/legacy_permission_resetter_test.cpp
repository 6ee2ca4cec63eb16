// Resetting stale privacy grants after the program's signing identity
// changed: the launch evaluation, the prompt carried over a relaunch, the
// manual reset, the reset script's output, and the world's privacy tool.
#include "core/jobs/CancellationError.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "core/shared/AppInstallationLocationFailure.hpp"
#include "platform/privacy/PrivacyPreflight.hpp"
#include "privileged/exchange/AppManagementPermission.hpp"
#include "privileged/LegacyPermissionResetter.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Resetter = LegacyPermissionResetter;
using Kind = Resetter::PermissionKind;
using FDA = LaunchReadinessChecker::FullDiskAccessState;
using AM = AppManagementPermission::State;

namespace {

// One pretended installation. Its fields are the answers the resetter gets and its vectors record
// what it did. The closures read the fields when they are called, so a test can change a grant or
// the identity between two launches.
struct World {
    TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in the order of
    // their declaration.
    UserDefaults defaults{dir / "defaults.plist"};
    bool welcome = true;
    bool allowed = true;
    std::optional<std::string> identifier = "com.quorlen.Moorwick";
    std::optional<std::string> identity = "cert:aaaa";
    FDA fullDiskAccess = FDA::granted;
    AM appManagement = AM::granted;
    int permissionQueries = 0;
    std::vector<std::vector<std::string>> resets;
    // Handed back whole as the answer to a reset, whatever services were asked for; empty unless a
    // test fills it.
    std::map<std::string, bool> resetResult;
    std::function<bool(const std::string&)> administrator = [](const std::string&) { return true; };
    std::vector<std::string> administratorResets;

    // Each call makes a new resetter over the same defaults, which acts as another launch of the
    // program: only what was stored survives. The closures point at this object, so it must stay
    // in place while a resetter is in use.
    Resetter resetter() {
        Resetter::Dependencies d;
        d.hasCompletedWelcome = [this] { return welcome; };
        d.isAllowedLocation = [this] { return allowed; };
        d.bundleIdentifier = [this] { return identifier; };
        d.bundlePath = [] { return std::string("/Applications/Moorwick.app"); };
        d.signingIdentity = [this] { return identity; };
        d.fullDiskAccessState = [this] {
            ++permissionQueries;
            return fullDiskAccess;
        };
        d.appManagementState = [this] {
            ++permissionQueries;
            return appManagement;
        };
        d.resetTCC = [this](const std::vector<std::string>& services, const std::string& bundle,
                            const std::optional<std::string>& relaunch) {
            EXPECT_EQ(bundle, "com.quorlen.Moorwick");
            EXPECT_EQ(relaunch, "/Applications/Moorwick.app");
            // This is the moment to observe the stored prompt, because it is removed again once
            // the reset returns.
            EXPECT_TRUE(defaults.object(Resetter::pendingPromptKey)) << "the prompt is stored before a reset may end the process";
            resets.push_back(services);
            return resetResult;
        };
        d.resetTCCWithAdministrator = [this](const std::string& service, const std::string&) {
            administratorResets.push_back(service);
            return administrator(service);
        };
        d.store = Resetter::Store::over(defaults);
        return Resetter(d);
    }
};

}  // namespace

TEST(LegacyPermissionResetter, ResetOutputLines) {
    auto parsed = Resetter::parseResetOutput("SystemPolicyAllFiles = 1\nSystemPolicyAppBundles=0\n\nno equals sign\n");
    EXPECT_EQ(parsed, (std::map<std::string, bool>{{"SystemPolicyAllFiles", true}, {"SystemPolicyAppBundles", false}}));
    // Leading equals signs are skipped, the name ends at the next one, and the rest is the value.
    // So "==S=1" gives S and "1", while "S==1" leaves "=1", which is not "1" and reads as false.
    // Only "1" after trimming means success: "01" and "true" don't. A line without both a name and
    // a value gives no entry.
    struct Case {
        const char* line;
        std::optional<bool> value;
    } cases[] = {{"S=1 ", true}, {"S=true", false}, {"S=01", false}, {"S=", std::nullopt}, {"=S", std::nullopt},
                 {"S==1", false}, {" \t=1", std::nullopt}, {"==S=1", true}};
    for (const auto& c : cases) {
        auto r = Resetter::parseResetOutput(c.line);
        if (!c.value) {
            EXPECT_TRUE(r.empty()) << c.line;
        } else {
            EXPECT_EQ(r["S"], *c.value) << c.line;
        }
    }
    // A lone carriage return ends a line too; read as one line, the value would be "0\rS=1" and
    // count as false.
    EXPECT_EQ(Resetter::parseResetOutput("S=0\rS=1")["S"], true) << "a later line replaces an earlier one";
}

TEST(LegacyPermissionResetter, AnIdentityIsHandledOnceAndOnlyMissingGrantsAreReset) {
    World w;
    EXPECT_FALSE(w.resetter().evaluateAndResetOnLaunchIfNeeded()) << "everything granted";
    // The identity is recorded even though nothing had to be reset, which is what makes the next
    // launch stop early.
    EXPECT_EQ(w.defaults.string(Resetter::handledIdentityKey), "cert:aaaa");
    EXPECT_TRUE(w.resets.empty());
    const int queries = w.permissionQueries;
    // App Management is now missing, but the recorded identity must end the evaluation before any
    // permission is queried; the unchanged counter shows that.
    w.appManagement = AM::unknown;
    EXPECT_FALSE(w.resetter().evaluateAndResetOnLaunchIfNeeded());
    EXPECT_EQ(w.permissionQueries, queries) << "the same identity is not even examined again";

    w.identity = "cert:bbbb";
    // The two permissions treat unknown differently: App Management is reset when unknown, Full
    // Disk Access only when denied. That is why a single service is requested below.
    w.fullDiskAccess = FDA::unknown;
    w.resetResult = {{"SystemPolicyAppBundles", true}};
    auto prompt = w.resetter().evaluateAndResetOnLaunchIfNeeded();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->permissions, std::vector<Kind>{Kind::appManagement}) << "an unknown Full Disk Access is no denial";
    EXPECT_EQ(prompt->resetSucceeded, std::vector<Kind>{Kind::appManagement});
    EXPECT_EQ(w.resets, (std::vector<std::vector<std::string>>{{"SystemPolicyAppBundles"}}));
    EXPECT_FALSE(w.defaults.object(Resetter::pendingPromptKey)) << "the reset returned: no prompt stays behind";
}

TEST(LegacyPermissionResetter, NothingHappensWhereTheProgramMayNotReset) {
    struct Case {
        const char* name;
        std::function<void(World&)> change;
    } cases[] = {
        {"welcome not completed", [](World& w) { w.welcome = false; }},
        {"another identifier", [](World& w) { w.identifier = "com.example.other"; }},
        {"outside the Applications folders", [](World& w) { w.allowed = false; }},
        {"empty identity", [](World& w) { w.identity = ""; }},
        {"unsigned", [](World& w) { w.identity = std::nullopt; }},
    };
    for (const auto& c : cases) {
        World w;
        // With this denial a reset would be due, so each case shows that its own change alone
        // prevents it.
        w.appManagement = AM::denied;
        c.change(w);
        EXPECT_FALSE(w.resetter().evaluateAndResetOnLaunchIfNeeded()) << c.name;
        // The identity must not be marked as handled here, or a later launch under proper
        // conditions would skip the reset.
        EXPECT_FALSE(w.defaults.object(Resetter::handledIdentityKey)) << c.name;
        EXPECT_TRUE(w.resets.empty()) << c.name;
    }
}

TEST(LegacyPermissionResetter, APromptSurvivesTheRelaunchThatTheResetCaused) {
    World w;
    w.appManagement = AM::denied;
    w.fullDiskAccess = FDA::denied;
    // The reset ends the process before it can return: the stored prompt is what remains.
    w.defaults.set(Resetter::handledIdentityKey, std::string("cert:aaaa"));
    // Holds the permissions, those whose reset succeeded, and the identity. Both lists name both
    // kinds, and Full Disk Access is granted before the launch, so it has to be filtered out of
    // each.
    const std::string stored = Resetter::ResetPrompt{{Kind::appManagement, Kind::fullDiskAccess},
                                                     {Kind::fullDiskAccess, Kind::appManagement}, "cert:aaaa"}
                                   .encoded();
    // Stored as binary data, the form the resetter reads back; the plain string further down is a
    // value of the wrong type.
    w.defaults.set(Resetter::pendingPromptKey, plist::Data(stored.begin(), stored.end()));
    w.fullDiskAccess = FDA::granted;
    auto prompt = w.resetter().evaluateAndResetOnLaunchIfNeeded();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->permissions, std::vector<Kind>{Kind::appManagement}) << "only what is still missing";
    EXPECT_EQ(prompt->resetSucceeded, std::vector<Kind>{Kind::appManagement});
    // Reading the prompt consumes it, and the handled identity keeps a new evaluation from
    // producing another.
    EXPECT_FALSE(w.resetter().evaluateAndResetOnLaunchIfNeeded()) << "shown once";

    w.defaults.set(Resetter::pendingPromptKey, plist::Data(stored.begin(), stored.end()));
    w.appManagement = AM::granted;
    EXPECT_FALSE(w.resetter().evaluateAndResetOnLaunchIfNeeded()) << "granted since: nothing to show";
    // The prompt is removed even when nothing in it is left to show; otherwise it would return if
    // the grant were lost later.
    EXPECT_FALSE(w.defaults.object(Resetter::pendingPromptKey));
    w.defaults.set(Resetter::pendingPromptKey, std::string("not a prompt"));
    // An unreadable prompt counts as none and must not make the launch throw.
    EXPECT_FALSE(w.resetter().evaluateAndResetOnLaunchIfNeeded());
}

TEST(LegacyPermissionResetter, ManualResets) {
    World w;
    w.resetResult = {{"SystemPolicyAppBundles", true}};
    w.administrator = [](const std::string&) { return false; };
    // The request names three kinds, one of them twice and in another order; the outcome lists
    // each kind once, App Management first. That one succeeds through the ordinary reset, while
    // the administrator's refusal puts Full Disk Access among the failures.
    auto outcome = w.resetter().resetManually({Kind::fullDiskAccess, Kind::appManagement, Kind::appManagement});
    EXPECT_EQ(outcome.attempted, (std::vector<Kind>{Kind::appManagement, Kind::fullDiskAccess}));
    EXPECT_EQ(outcome.succeeded, std::vector<Kind>{Kind::appManagement});
    EXPECT_EQ(outcome.failed, std::vector<Kind>{Kind::fullDiskAccess});
    EXPECT_EQ(w.administratorResets, std::vector<std::string>{"SystemPolicyAllFiles"}) << "Full Disk Access needs root";

    w.administrator = [](const std::string&) -> bool { throw CancellationError(); };
    // Cancelling is passed on to the caller, not counted as a failed reset, and the prompt stored
    // beforehand is cleared on the way out.
    EXPECT_THROW(w.resetter().resetManually({Kind::fullDiskAccess}), CancellationError);
    EXPECT_FALSE(w.defaults.object(Resetter::pendingPromptKey)) << "a dismissed prompt leaves no pending prompt";

    w.identifier = "com.example.other";
    // A foreign identifier gives an empty outcome, with nothing attempted, and no exception.
    EXPECT_EQ(w.resetter().resetManually({Kind::appManagement}), Resetter::ManualResetOutcome{});
    w.allowed = false;
    // The identifier is still the foreign one, so the exception shows that the location is checked
    // before it.
    EXPECT_THROW(w.resetter().resetManually({Kind::appManagement}), AppInstallationLocationFailure);
}

namespace {

constexpr const char* lsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";

// The built program's bundle, entered in the world's application registry as
// launching it on a Mac would.
void registerTheProgram(ShellCommandRunning& runner) {
    std::string bundle = MOORWICK_PROGRAM;
    // Removes three path components, the executable's name, MacOS and Contents, which leaves the
    // bundle directory.
    for (int i = 0; i < 3; ++i) bundle = bundle.substr(0, bundle.rfind('/'));
    // A failing ASSERT returns from this helper only, and the calling test carries on; it also
    // requires the helper to return void.
    ASSERT_EQ(runner.run(lsregister, {"-f", bundle}, 30).status, 0) << bundle;
}

}  // namespace

TEST(LegacyPermissionResetter, TheResetScriptAgainstTheWorldsPrivacyTool) {
    if (!std::getenv("MOORWICK_SANDBOX")) GTEST_SKIP() << "needs the world's privacy tool";
    ProcessCommandRunner runner;
    // Registration has to come first, because the tool refuses a bundle identifier the system
    // doesn't know.
    registerTheProgram(runner);
    // App Management turned off for the program, and another choice beside it.
    const std::string decisions = privacy::decisionsFile();
    shell("mkdir -p \"$(dirname '" + decisions + "')\"");
    // The camera line is there to show that a reset removes just the service it names.
    writeFile(decisions, "kTCCServiceSystemPolicyAppBundles deny\nkTCCServiceCamera allow\n");
    ASSERT_EQ(AppManagementPermission::currentState(), AppManagementPermission::State::denied);
    // One service that exists and one that doesn't: a refusal must mark its own entry false
    // without spoiling the other.
    auto results = Resetter::runNonPrivilegedReset({"SystemPolicyAppBundles", "NoSuchService"}, "com.quorlen.Moorwick",
                                                   "/Applications/Moorwick.app", runner);
    EXPECT_EQ(results, (std::map<std::string, bool>{{"SystemPolicyAppBundles", true}, {"NoSuchService", false}}));
    EXPECT_TRUE(Resetter::runAdministratorReset("SystemPolicyAllFiles", "com.quorlen.Moorwick"));

    std::ifstream in("/private/tmp/tccutil-requests.jsonl");
    std::vector<nlohmann::json> requests;
    for (std::string line; std::getline(in, line);) requests.push_back(nlohmann::json::parse(line));
    // Two requests come from the script and one from the administrator's reset. The log is read as
    // a whole, so the count holds only if nothing asked the tool before this test.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["arguments"], (std::vector<std::string>{"reset", "SystemPolicyAppBundles", "com.quorlen.Moorwick"}));
    // The script runs the tool as the current user, so the recorded user must be the test's own.
    EXPECT_EQ(requests[0]["uid"], ::getuid());
    EXPECT_EQ(requests[2]["arguments"][1], "SystemPolicyAllFiles");
    EXPECT_EQ(requests[2]["uid"], 0) << "Full Disk Access is reset as root";
    EXPECT_EQ(AppManagementPermission::currentState(), AppManagementPermission::State::unknown)
        << "the reset forgets the choice: the question is open again";
    EXPECT_EQ(readFile(decisions), "kTCCServiceCamera allow\n");
    ::unlink(decisions.c_str());
}

TEST(LegacyPermissionResetter, ARunnerFailureCountsAsNoResetAtAll) {
    // Fails in two ways: by default the command can't be started and the call throws; with timeOut
    // set it returns a result marked as timed out.
    class Failing : public ShellCommandRunning {
    public:
        bool timeOut = false;
        ShellCommandResult run(const std::string&, const std::vector<std::string>&, double) override {
            if (!timeOut) throw Error(error_domain::posix, ENOENT, "无法启动");
            ShellCommandResult r;
            r.timedOut = true;
            // The output claims success on purpose: after a timeout it must be ignored, so the
            // result has to be empty all the same.
            r.standardOutput = "SystemPolicyAppBundles=1\n";
            return r;
        }
        ShellCommandResult run(const std::string& e, const std::vector<std::string>& a, const std::string&,
                               double t) override {
            // Forwards to the other overload, so the failure is the same whichever one the caller
            // picks.
            return run(e, a, t);
        }
    } runner;
    EXPECT_TRUE(Resetter::runNonPrivilegedReset({}, "com.quorlen.Moorwick", std::nullopt, runner).empty());
    // The exception doesn't reach the caller. The result is an empty map, with no entry even for
    // the requested service.
    EXPECT_TRUE(Resetter::runNonPrivilegedReset({"SystemPolicyAppBundles"}, "com.quorlen.Moorwick", std::nullopt, runner).empty());
    runner.timeOut = true;
    EXPECT_TRUE(Resetter::runNonPrivilegedReset({"SystemPolicyAppBundles"}, "com.quorlen.Moorwick", std::nullopt, runner).empty());
    AppLogger::shared().drain();
    const std::string log = readFile(AppLogger::shared().logFilePath());
    EXPECT_NE(log.find("LEGACY-TCC-RESET-FAILED"), std::string::npos);
    // The text is the message logged for the timeout, which tells it apart from a command that
    // never started.
    EXPECT_NE(log.find("重置旧版权限记录超时"), std::string::npos);
}

// The privacy tool refuses an identifier the system does not know, as a Mac's
// does; every reset of it counts as failed and the next launch tries again.
TEST(LegacyPermissionResetter, AnUnregisteredBundleIsRefusedByTheWorldsPrivacyTool) {
    if (!std::getenv("MOORWICK_SANDBOX")) GTEST_SKIP() << "needs the world's privacy tool";
    ProcessCommandRunner runner;
    // Calls the tool directly first, to pin down its exit status and message before the resetter's
    // reading of them is tested.
    ShellCommandResult refused = runner.run("/usr/bin/tccutil", {"reset", "SystemPolicyAppBundles", "com.example.Unknown"}, 30);
    EXPECT_EQ(refused.status, 70);
    EXPECT_EQ(refused.stderrText(), "tccutil: No such bundle identifier \"com.example.Unknown\": The operation couldn\u2019t be "
                                    "completed. (OSStatus error -10814.)\n");
    // The script itself ran and reported a refusal, so the service has an entry that says false;
    // an empty map would mean the script gave no usable result.
    EXPECT_EQ(Resetter::runNonPrivilegedReset({"SystemPolicyAppBundles"}, "com.example.Unknown", std::nullopt, runner),
              (std::map<std::string, bool>{{"SystemPolicyAppBundles", false}}));
    EXPECT_FALSE(Resetter::runAdministratorReset("SystemPolicyAllFiles", "com.example.Unknown"));

    registerTheProgram(runner);
    // The bundle is registered with a capital M and asked for here in lower case. It is accepted
    // only because the registration above came first.
    EXPECT_EQ(runner.run("/usr/bin/tccutil", {"reset", "SystemPolicyAppBundles", "com.quorlen.moorwick"}, 30).status, 0)
        << "identifiers are compared without regard to case";
}
