// Taking the legacy login re-signing agent away: its script made harmless
// first, its job unloaded and its processes waited for, the files deleted
// only then, and every doubt ending in "still running" with nothing deleted.
#include "core/agents/AutoResignInstaller.hpp"
#include "core/agents/LaunchAgentTools.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/plist/PropertyList.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using Resign = AutoResignInstaller;
using StillRunning = AutoResignInstaller::InstallError;

namespace {

// launchctl as the legacy job's state makes it answer; `onRun` sees each
// command as it runs.
struct FakeLaunchctl : ShellCommandRunning {
    std::map<std::string, ShellCommandResult> answers;  // by first argument
    std::vector<std::vector<std::string>> calls;
    std::function<void(const std::vector<std::string>&)> onRun;
    std::mutex lock;
    ShellCommandResult run(const std::string&, const std::vector<std::string>& arguments, double) override {
        if (onRun) onRun(arguments);
        std::lock_guard guard(lock);
        calls.push_back(arguments);
        auto it = answers.find(arguments.front());
        if (it == answers.end()) return ok("");
        return it->second;
    }
    ShellCommandResult run(const std::string& e, const std::vector<std::string>& a, const std::string&, double t) override {
        return run(e, a, t);
    }
    static ShellCommandResult ok(std::string out) {
        ShellCommandResult r;
        r.status = 0;
        r.standardOutput = std::move(out);
        return r;
    }
    static ShellCommandResult failed(int status, std::string err) {
        ShellCommandResult r;
        r.status = status;
        r.standardError = std::move(err);
        return r;
    }
    std::vector<std::string> verbs() {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            std::string joined;
            for (const auto& a : c) {
                if (a.rfind("gui/", 0) == 0) continue;
                joined += (joined.empty() ? "" : " ") + a;
            }
            out.push_back(joined);
        }
        return out;
    }
};

std::string logText() {
    AppLogger::shared().drain();
    const std::string file = AppLogger::shared().settings().fileSet().mainCurrent;
    return ::access(file.c_str(), F_OK) == 0 ? test::readFile(file) : std::string();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class LegacyAgentRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        test::makeDirectories(dir / "home/Library/LaunchAgents");
        test::makeDirectories(dir / "home/Library/Application Support/Moorwick");
    }
    // The removal with this runner and probe, a limit of half a second.
    void remove(FakeLaunchctl& launchctl, Resign::ProcessGroupIsRunning probe = [](int32_t) { return false; }) {
        Resign::disableIfUnsupported(15, defaults, plist, script,
                                     [&] { Resign::stopLoadedTask(launchctl, probe, 0.5); });
    }
    test::TempDir dir;
    UserDefaults defaults{dir / "defaults.plist"};
    const std::string plist = Resign::agentPlistPath(dir / "home");
    const std::string script = Resign::scriptPath(dir / "home");
};

}  // namespace

TEST_F(LegacyAgentRemoval, NothingInstalledOnlyTurnsTheOldSwitchOff) {
    for (const char* text : {"Could not find service \"com.quorlen.Moorwick.re-sign\" in domain", "could NOT find SERVICE"}) {
        FakeLaunchctl launchctl;
        launchctl.answers["print"] = FakeLaunchctl::failed(113, text);
        defaults.set(Resign::autoResignAtLoginKey, false);
        defaults.set(Resign::systemPolicyErrorKey, "earlier failure");
        const size_t logged = count(logText(), "开机自动重签名已停用");
        EXPECT_NO_THROW(remove(launchctl));
        EXPECT_EQ(launchctl.verbs(), std::vector<std::string>{"print"});
        EXPECT_EQ(defaults.boolean(Resign::autoResignAtLoginKey), false);
        EXPECT_EQ(defaults.object(Resign::systemPolicyErrorKey), std::nullopt) << "the old failure is cleared";
        EXPECT_EQ(count(logText(), "开机自动重签名已停用"), logged) << "nothing to tell";
    }
}

TEST_F(LegacyAgentRemoval, TheScriptIsMadeHarmlessBeforeTheJobIsStoppedThenBothGo) {
    test::writeFile(script, "#!/bin/bash\ncodesign --force --sign - /Applications/*.app\n", 0755);
    test::writeFile(plist, "<plist/>");
    FakeLaunchctl launchctl;
    launchctl.answers["print"] = FakeLaunchctl::ok("gui/501/com.quorlen.Moorwick.re-sign = {\n\tstate = running\n\tpid = 1\n}\n");
    launchctl.answers["help"] = FakeLaunchctl::ok("Usage: launchctl bootout [--wait] <service-target>");
    std::string scriptAtStop;
    mode_t modeAtStop = 0;
    launchctl.onRun = [&](const std::vector<std::string>& args) {
        if (args.front() != "print" || !scriptAtStop.empty()) return;
        scriptAtStop = test::readFile(script);
        struct stat st {};
        ::stat(script.c_str(), &st);
        modeAtStop = st.st_mode & 07777;
    };
    defaults.set(Resign::autoResignAtLoginKey, true);
    const size_t logged = count(logText(), "开机自动重签名已停用，旧登录任务及其子进程已停止并卸载");
    remove(launchctl);
    EXPECT_EQ(scriptAtStop, Resign::replacementScript);
    EXPECT_EQ(scriptAtStop.size(), 69u);
    EXPECT_EQ(modeAtStop, 0755u);
    EXPECT_EQ(launchctl.verbs(), (std::vector<std::string>{"print", "help bootout", "bootout --wait"}))
        << "a pid of 1 is no group to wait for";
    EXPECT_FALSE(exists(plist));
    EXPECT_FALSE(exists(script));
    EXPECT_EQ(count(logText(), "开机自动重签名已停用，旧登录任务及其子进程已停止并卸载"), logged + 1);
}

TEST_F(LegacyAgentRemoval, ALinkInTheScriptsPlaceIsRemovedWithoutTouchingWhatItLeadsTo) {
    // Neither written through nor opened to every reader: the file the link
    // leads to keeps its content and its mode.
    const std::string secret = dir / "secret";
    test::writeFile(secret, "private", 0600);
    ASSERT_EQ(::symlink(secret.c_str(), script.c_str()), 0);
    test::writeFile(plist, "<plist/>");
    FakeLaunchctl launchctl;
    launchctl.answers["print"] = FakeLaunchctl::failed(113, "Could not find service");
    EXPECT_NO_THROW(remove(launchctl));
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::readFile(secret), "private");
    EXPECT_FALSE(exists(script));
    EXPECT_FALSE(exists(plist));
}

TEST_F(LegacyAgentRemoval, AnyDoubtThatTheJobEndedKeepsTheFiles) {
    struct Case {
        const char* name;
        std::map<std::string, ShellCommandResult> answers;
        bool groupLingers;
        std::vector<std::string> verbs;
    };
    ShellCommandResult timedOut = FakeLaunchctl::failed(-1, "");
    timedOut.timedOut = true;
    const auto loaded = FakeLaunchctl::ok("\tpid = 4321\n");
    const auto unknown = FakeLaunchctl::failed(113, "Could not find service");
    const Case cases[] = {
        {"print times out", {{"print", timedOut}}, false, {"print"}},
        {"print fails otherwise", {{"print", FakeLaunchctl::failed(5, "Input/output error")}}, false, {"print"}},
        {"the group outlives the limit", {{"print", loaded}}, true, {"print", "help bootout", "bootout"}},
        {"the unload times out", {{"print", loaded}, {"bootout", timedOut}}, false, {"print", "help bootout", "bootout"}},
        {"the unload fails and the job is still known", {{"print", loaded}, {"bootout", FakeLaunchctl::failed(5, "")}},
         false, {"print", "help bootout", "bootout", "print"}},
    };
    for (const auto& c : cases) {
        test::writeFile(script, "old", 0755);
        test::writeFile(plist, "<plist/>");
        FakeLaunchctl launchctl;
        launchctl.answers = c.answers;
        std::vector<int32_t> probed;
        EXPECT_THROW(remove(launchctl,
                            [&](int32_t group) {
                                probed.push_back(group);
                                return c.groupLingers;
                            }),
                     StillRunning)
            << c.name;
        EXPECT_EQ(launchctl.verbs(), c.verbs) << c.name;
        if (c.groupLingers) EXPECT_EQ(probed.front(), 4321) << "the job's process group is waited for";
        EXPECT_TRUE(exists(plist)) << c.name;
        EXPECT_EQ(test::readFile(script), Resign::replacementScript) << c.name << ": harmless all the same";
        EXPECT_TRUE(defaults.string(Resign::systemPolicyErrorKey).has_value()) << c.name;
    }
    // The unload fails, but the job is gone by the next look: unloaded.
    FakeLaunchctl gone;
    int prints = 0;
    gone.answers["bootout"] = FakeLaunchctl::failed(5, "");
    gone.onRun = [&](const std::vector<std::string>& args) {
        if (args.front() == "print" && ++prints == 2) gone.answers["print"] = unknown;
    };
    gone.answers["print"] = loaded;
    EXPECT_NO_THROW(remove(gone));
    EXPECT_FALSE(exists(plist));
}

TEST_F(LegacyAgentRemoval, TwoCallersShareOneStop) {
    FakeLaunchctl launchctl;
    launchctl.answers["print"] = FakeLaunchctl::failed(113, "Could not find service");
    std::atomic<bool> entered{false};
    std::promise<void> both;
    auto bothFuture = both.get_future().share();
    launchctl.onRun = [&](const std::vector<std::string>&) {
        // The first stop waits in its launchctl until the second caller asked too.
        entered = true;
        bothFuture.wait_for(std::chrono::seconds(5));
    };
    auto stop = [&] { Resign::stopBackgroundTask(launchctl, [](int32_t) { return false; }, 5); };
    auto first = std::async(std::launch::async, stop);
    ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
    auto second = std::async(std::launch::async, stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    both.set_value();
    first.get();
    second.get();
    EXPECT_EQ(launchctl.calls.size(), 1u) << "one launchctl sequence for both";
}

TEST_F(LegacyAgentRemoval, TheWorldsLoadedLegacyJobAndItsProcessesAreStopped) {
    const char* sandbox = std::getenv("MOORWICK_SANDBOX");
    if (!sandbox || std::string(sandbox) != "1") GTEST_SKIP() << "the world's launchd is needed";
    // The legacy job as it was installed: its script runs at load, and
    // leaves a helper of its own behind in its process group.
    const std::string home = dir / "legacy-home";
    test::makeDirectories(home + "/Library/LaunchAgents");
    test::makeDirectories(home + "/Library/Application Support/Moorwick");
    const std::string legacyScript = Resign::scriptPath(home);
    const std::string legacyPlist = Resign::agentPlistPath(home);
    test::writeFile(legacyScript, "#!/bin/bash\nsleep 600 &\nwait\n", 0755);
    test::writeFile(legacyPlist, plist::Value(plist::Dictionary{{"Label", Resign::label},
                                                                {"ProgramArguments", plist::Array{"/bin/bash", legacyScript}},
                                                                {"RunAtLoad", true}})
                                     .serialize(plist::Format::xml));
    ASSERT_EQ(LaunchAgentTools::runLaunchctl({"bootstrap", LaunchAgentTools::userDomain(), legacyPlist}),
              0);
    std::optional<int32_t> job;
    ASSERT_TRUE(test::eventually([&] { return (job = LaunchAgentTools::runningServicePID(Resign::label)).has_value(); }));
    Resign::removeLegacyAgent(home);
    EXPECT_FALSE(Resign::processGroupIsRunning(*job)) << "the job and what it started have ended";
    EXPECT_FALSE(exists(legacyPlist));
    EXPECT_FALSE(exists(legacyScript));
    EXPECT_EQ(LaunchAgentTools::runLaunchctl({"print", LaunchAgentTools::serviceTarget(Resign::label)}),
              LaunchAgentTools::notLoadedStatus);
}
