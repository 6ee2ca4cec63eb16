// The user's launchd of a world, driven through /bin/launchctl as the
// program drives it: what it loads and refuses, and that the keys of a
// definition (RunAtLoad, WatchPaths, StartInterval, KeepAlive, ExitTimeOut)
// really start and stop the job.
#include "tests/host/HostTool.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/world/LaunchAgentSupervisor.hpp"
#include "tools/host/world/Subprocess.hpp"
#include "platform/plist/PropertyList.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <map>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::host;
using moorwick::test::eventually;
using moorwick::test::TempDir;

namespace {

// Loads small shell jobs into the world user's launchd and judges them by the lines they append to
// files in a temporary folder. The fixture writes each definition, remembers its label and boots
// it out after the test. The tests mostly compare launchctl's exit status, then poll the files
// until the job has left its trace, since jobs run apart from the test. The login test instead
// forks a supervisor of its own, which the fixture's clean-up does not reach.
const std::string domain = "gui/501";

ToolResult launchctl(std::vector<std::string> args) {
    args.insert(args.begin(), "/bin/launchctl");
    SubprocessResult r = runSubprocess(args);
    return {r.status, r.stdoutText, r.stderrText};
}

// A file that cannot be opened gives an empty vector, so a test can poll a log before the job has
// first written it.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The offset 7 is the length of the searched text, tab included; stoi then stops at the first
// character that is no digit, so "\tpid = 4312\n" gives 4312. A job with no process has no such
// line and gives nullopt.
std::optional<int> printedPID(const std::string& printed) {
    const auto at = printed.find("\tpid = ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoi(printed.substr(at + 7));
}

class LaunchAgents : public ::testing::Test {
protected:
    void SetUp() override {
        if (!world_paths::insideWorld()) GTEST_SKIP() << "not inside a sandbox world";
    }
    // Runs after a failed ASSERT too. Labels that were never loaded or are already booted out just
    // make launchctl fail, which is ignored. --wait matters because dir_ is removed afterwards,
    // and a job still running could write into it.
    void TearDown() override {
        for (const auto& label : labels_) launchctl({"bootout", "--wait", domain + "/" + label});
    }

    // A definition of `label` in the test's folder running `script` with
    // /bin/sh; `keys` add to or replace the defaults.
    std::string agent(const std::string& label, const std::string& script, plist::Dictionary keys = {}) {
        // The short throttle lets a job start again after about a second, so tests that wait for
        // several runs stay quick.
        plist::Dictionary d{{"Label", label},
                            {"ProgramArguments", plist::Array{"/bin/sh", "-c", script}},
                            {"ThrottleInterval", 1}};
        // Replaces whole values. A Label given here would no longer match the file name or the
        // label that TearDown boots out.
        for (auto& [key, value] : keys) d[key] = value;
        const std::string path = dir_ / (label + ".plist");
        // The mode counts: a definition that everyone may write is refused, as a later test shows
        // with 0666.
        test::writeFile(path, plist::Value(d).serialize(plist::Format::xml), 0644);
        // Noted before anything is loaded, so the job is booted out even if the test stops right
        // after its bootstrap.
        labels_.push_back(label);
        return path;
    }
    // Gives the path only; the file appears when a job's script first appends to it.
    std::string log(const std::string& name) const { return dir_ / name; }

    TempDir dir_;
    std::vector<std::string> labels_;
};

}  // namespace

TEST_F(LaunchAgents, BootstrapPrintAndBootoutAnswerAsLaunchctlDoes) {
    const std::string target = domain + "/com.example.sleeper";
    ToolResult missing = launchctl({"print", target});
    EXPECT_EQ(missing.status, 113);
    EXPECT_NE(missing.err.find("Could not find service"), std::string::npos) << missing.err;

    // exec turns the shell into sleep under the same process id, so the job is one process, and it
    // outlasts the test unless it is stopped.
    const std::string path = agent("com.example.sleeper", "exec sleep 600", {{"RunAtLoad", true}});
    ASSERT_EQ(launchctl({"bootstrap", domain, path}).status, 0);
    ToolResult loaded = launchctl({"print", target});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    const auto pid = printedPID(loaded.out);
    ASSERT_TRUE(pid) << "a running job shows its process: " << loaded.out;
    // Signal 0 sends nothing; it only tells whether the process exists and may be signalled.
    EXPECT_EQ(::kill(*pid, 0), 0) << "the process print names is the job's";

    ToolResult again = launchctl({"bootstrap", domain, path});
    EXPECT_EQ(again.status, 5) << "a loaded service is not bootstrapped twice";
    EXPECT_NE(again.err.find("Bootstrap failed: 5"), std::string::npos);

    EXPECT_EQ(launchctl({"bootout", "--wait", target}).status, 0);
    // An ended process that nobody has reaped would still answer signal 0, so this also needs its
    // parent to have collected it.
    EXPECT_NE(::kill(*pid, 0), 0) << "bootout --wait returns once the job's process is gone";
    EXPECT_EQ(launchctl({"print", target}).status, 113);
    EXPECT_EQ(launchctl({"bootout", target}).status, 3) << "there is nothing left to boot out";
    EXPECT_NE(launchctl({"help", "bootout"}).out.find("--wait"), std::string::npos);
}

TEST_F(LaunchAgents, RunAtLoadWatchPathsAndStartIntervalStartTheJob) {
    // Each run notes its start; a run lasts long enough for a second trigger
    // to arrive while it runs, which must not start a second instance.
    const std::string runs = log("runs");
    // The log lies beside this folder, not in it; otherwise the job's own writes would change the
    // watched folder and start it again without end.
    const std::string watched = dir_ / "watched";
    ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
    const std::string script = "echo start >> '" + runs + "'; sleep 0.5; echo end >> '" + runs + "'";
    ASSERT_EQ(launchctl({"bootstrap", domain,
                         agent("com.example.watcher", script,
                               {{"RunAtLoad", true}, {"WatchPaths", plist::Array{watched}}})})
                  .status,
              0);
    // Two lines are one complete run. Waiting for its "end" makes the write below a trigger that
    // arrives while the job is idle.
    ASSERT_TRUE(eventually([&] { return lines(runs).size() == 2; })) << "RunAtLoad starts the job once";

    test::writeFile(watched + "/a", "x");
    ASSERT_TRUE(eventually([&] { return lines(runs).size() >= 2 * 2; })) << "a change of a watched folder starts it";
    // The writes come faster than runs can end, so they may share a run. The wait below asks for
    // three complete runs in all, six lines, not for one run per file.
    for (int i = 0; i < 3; ++i) test::writeFile(watched + "/b" + std::to_string(i), "x");
    ASSERT_TRUE(eventually([&] {
        auto l = lines(runs);
        return l.size() % 2 == 0 && l.size() >= 6;
    }));
    const auto seen = lines(runs);
    // Two overlapping runs would give start, start, end, end and fail at index 1, where "end" is
    // expected.
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], i % 2 == 0 ? "start" : "end") << "runs never overlap: " << testing::PrintToString(seen);

    const std::string ticks = log("ticks");
    ASSERT_EQ(launchctl({"bootstrap", domain,
                         agent("com.example.ticker", "echo tick >> '" + ticks + "'", {{"StartInterval", 1}})})
                  .status,
              0);
    // Read as soon as bootstrap has returned, before the first interval can have passed.
    EXPECT_TRUE(lines(ticks).empty()) << "without RunAtLoad the interval waits for its first second";
    EXPECT_TRUE(eventually([&] { return lines(ticks).size() >= 3; })) << "StartInterval starts it every second";
}

TEST_F(LaunchAgents, KeepAliveWithSuccessfulExitFalseRestartsOnlyAfterAFailure) {
    struct Case {
        const char* label;
        int status;
        bool restarted;
    } cases[] = {{"com.example.fails", 3, true}, {"com.example.succeeds", 0, false}};
    for (const auto& c : cases) {
        // Each job has its own log, named by its label, so their runs are counted apart.
        const std::string runs = log(c.label);
        const std::string script = "echo run >> '" + runs + "'; exit " + std::to_string(c.status);
        ASSERT_EQ(launchctl({"bootstrap", domain,
                             agent(c.label, script,
                                   {{"RunAtLoad", true}, {"KeepAlive", plist::Dictionary{{"SuccessfulExit", false}}}})})
                      .status,
                  0);
    }
    // The first run comes from RunAtLoad, so three lines mean at least two restarts. This wait
    // also gives the succeeding job, with the same throttle, time to be restarted wrongly before
    // its log is counted below.
    EXPECT_TRUE(eventually([&] { return lines(log("com.example.fails")).size() >= 3; }))
        << "a job that fails is started again, throttled";
    ToolResult succeeded = launchctl({"print", domain + "/com.example.succeeds"});
    EXPECT_EQ(succeeded.status, 0) << "a job that ended stays loaded";
    EXPECT_NE(succeeded.out.find("last exit code = 0"), std::string::npos) << succeeded.out;
    EXPECT_EQ(lines(log("com.example.succeeds")).size(), 1u) << "a successful exit is not restarted";
}

TEST_F(LaunchAgents, BootoutSendsSigtermAndKillsWhatOutlivesItsExitTimeout) {
    // The job notes SIGTERM and takes a second to end: bootout returns at
    // once, bootout --wait only after it ended.
    const std::string notes = log("notes");
    // Each job says when its handler is in place: a SIGTERM before that would end it at once.
    const std::string ready = log("ready");
    // The shell runs a trap only after its foreground command returns, hence the loop of short
    // sleeps. "up" is written after the trap is set, and "term" only a second after the signal, so
    // the end of the job can be told from the signal's arrival.
    const std::string polite = "trap 'sleep 1; echo term >> \"" + notes + "\"; exit 0' TERM; echo up >> '" + ready +
                               "'; while :; do sleep 0.1; done";
    ASSERT_EQ(launchctl({"bootstrap", domain, agent("com.example.polite", polite, {{"RunAtLoad", true}})}).status, 0);
    ASSERT_EQ(launchctl({"bootstrap", domain, agent("com.example.waited", polite, {{"RunAtLoad", true}})}).status, 0);
    ASSERT_TRUE(eventually([&] { return lines(ready).size() == 2; }));
    // Asked before the bootout, since print no longer finds the service afterwards.
    const auto politePID = printedPID(launchctl({"print", domain + "/com.example.polite"}).out);
    ASSERT_TRUE(politePID);

    ASSERT_EQ(launchctl({"bootout", domain + "/com.example.polite"}).status, 0);
    // Holds because the handler sleeps for a second before it exits.
    EXPECT_EQ(::kill(*politePID, 0), 0) << "plain bootout does not wait for the job's end";
    EXPECT_EQ(launchctl({"print", domain + "/com.example.polite"}).status, 113) << "but it is unloaded at once";
    // Waiting for this job's note first means that the second line, checked below, can only come
    // from the other job.
    ASSERT_TRUE(eventually([&] { return lines(notes).size() == 1; })) << "the job got SIGTERM";

    ASSERT_EQ(launchctl({"bootout", "--wait", domain + "/com.example.waited"}).status, 0);
    // Read once, without polling: the note must already be there when bootout returns.
    EXPECT_EQ(lines(notes).size(), 2u) << "bootout --wait returned before the job ended";

    // A job that ignores SIGTERM is killed, with its process group, after ExitTimeOut.
    const std::string stubborn = "trap '' TERM; sleep 600 & echo up >> '" + ready + "'; while :; do sleep 0.1; done";
    // An ignored signal stays ignored in child processes, so the background sleep outlives SIGTERM
    // as well, and killing the shell alone would leave it running.
    ASSERT_EQ(launchctl({"bootstrap", domain,
                         agent("com.example.stubborn", stubborn, {{"RunAtLoad", true}, {"ExitTimeOut", 1}})})
                  .status,
              0);
    const auto stubbornPID = printedPID(launchctl({"print", domain + "/com.example.stubborn"}).out);
    ASSERT_TRUE(stubbornPID);
    // Two lines are left from the jobs above; the third says that this one now ignores SIGTERM.
    ASSERT_TRUE(eventually([&] { return lines(ready).size() == 3; }));
    ASSERT_EQ(launchctl({"bootout", "--wait", domain + "/com.example.stubborn"}).status, 0);
    // A negative id addresses the process group led by the job. It is polled because a killed
    // member still counts until it has been reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(-*stubbornPID, 0) != 0; })) << "nothing of the job's group is left";
}

TEST_F(LaunchAgents, DisabledServicesAndDefinitionsLaunchdRefuses) {
    const std::string path = agent("com.example.switch", "exit 0");
    ASSERT_EQ(launchctl({"disable", domain + "/com.example.switch"}).status, 0);
    ToolResult refused = launchctl({"bootstrap", domain, path});
    EXPECT_EQ(refused.status, 119) << refused.err;
    std::ifstream overrides(world_paths::launchdOverrides);
    // The extra parentheses keep this from being read as the declaration of a function.
    std::string kept((std::istreambuf_iterator<char>(overrides)), std::istreambuf_iterator<char>());
    EXPECT_NE(kept.find("com.example.switch"), std::string::npos) << "the mark outlives the request";
    ASSERT_EQ(launchctl({"enable", domain + "/com.example.switch"}).status, 0);
    // The same unchanged file loads now, so the mark alone caused the refusal.
    EXPECT_EQ(launchctl({"bootstrap", domain, path}).status, 0) << "enable lets it load";

    // Sound in itself but never loaded directly: it serves as the link's target and in the wrong
    // domain, so those refusals cannot come from its content.
    const std::string good = agent("com.example.good", "exit 0");
    const std::string writable = agent("com.example.writable", "exit 0");
    ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);
    const std::string link = dir_ / "link.plist";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    // A plain open of a FIFO for reading blocks until a writer comes, so a loader that opened it
    // that way would hang instead of answering.
    const std::string fifo = dir_ / "fifo.plist";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string garbage = dir_ / "garbage.plist";
    test::writeFile(garbage, "not a property list");
    const std::string unlabelled = dir_ / "unlabelled.plist";
    // A well-formed property list that lacks only its Label; it gets the same status as one that
    // cannot be parsed.
    test::writeFile(unlabelled,
                    plist::Value(plist::Dictionary{{"ProgramArguments", plist::Array{"/bin/true"}}}).serialize(plist::Format::xml));
    const std::string background = agent("com.example.background", "exit 0",
                                         {{"LimitLoadToSessionType", plist::Array{"Background"}}});
    // The statuses tell the causes apart: 2 for an absent file, 122 for the wrong mode or kind of
    // file, 5 for unusable content, 134 for another session type.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"bootstrap", domain, dir_ / "absent.plist"}, 2},
        {{"bootstrap", domain, writable}, 122},
        {{"bootstrap", domain, link}, 122},
        {{"bootstrap", domain, fifo}, 122},
        {{"bootstrap", domain, garbage}, 5},
        {{"bootstrap", domain, unlabelled}, 5},
        {{"bootstrap", domain, background}, 134},
        {{"bootstrap", "gui/0", good}, 1},
        {{"print", "gui/0/com.example.good"}, 113},
        {{"frobnicate"}, 64},
    };
    for (const auto& c : cases) {
        ToolResult r = launchctl(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << ": " << r.err;
    }
    // The link and the gui/0 request both lead to this label, so one look covers them.
    EXPECT_EQ(launchctl({"print", domain + "/com.example.good"}).status, 113) << "nothing refused was loaded";
}

TEST_F(LaunchAgents, AMountOnAnEntryOfAWatchedFolderStartsTheJob) {
    if (!test::worldCanAttachDisks()) GTEST_SKIP() << "this world cannot attach disks";
    // The folder the volume is mounted on exists before the job watches its
    // parent: only the mount table tells of the change.
    const std::string watched = dir_ / "volumes";
    const std::string mountPoint = watched + "/Spare";
    ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    const std::string attached = test::attachWorldDisk("Spare");
    // Unmounted again so that the mount below happens while the job is watching.
    test::worldHost({"volume", "unmount", attached});
    const std::string runs = log("runs");
    ASSERT_EQ(launchctl({"bootstrap", domain,
                         agent("com.example.mounts", "echo run >> '" + runs + "'",
                               {{"RunAtLoad", true}, {"WatchPaths", plist::Array{watched}}})})
                  .status,
              0);
    // The run at load sets the count to one; the mount must add the second.
    ASSERT_TRUE(eventually([&] { return lines(runs).size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the job's throttle
    test::worldHost({"volume", "mount", "Spare", "--mount-point", mountPoint});
    EXPECT_TRUE(eventually([&] { return lines(runs).size() == 2; })) << "the mount started the job";
    // Comes after the count, because an unmount changes the mount table too, and before the
    // temporary folder that holds the mount point is removed.
    test::worldHost({"volume", "unmount", mountPoint});
}

TEST_F(LaunchAgents, ALoginLoadsTheAgentsOfTheUsersFolder) {
    // A second supervisor on a socket of its own, as a new login: it loads
    // what the folder holds, except a definition marked Disabled.
    const std::string folder = dir_ / "LaunchAgents";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string ran = log("ran");
    // Does not use agent(), whose labels are booted out through launchctl: these jobs belong to
    // the second supervisor.
    auto define = [&](const std::string& label, plist::Dictionary extra) {
        plist::Dictionary d{{"Label", label},
                            {"ProgramArguments", plist::Array{"/bin/sh", "-c", "echo " + label + " >> '" + ran + "'"}},
                            {"RunAtLoad", true}};
        for (auto& [k, v] : extra) d[k] = v;
        test::writeFile(folder + "/" + label + ".plist", plist::Value(d).serialize(plist::Format::xml));
    };
    define("com.example.login", {});
    define("com.example.off", {{"Disabled", true}});
    LaunchAgentSupervisor::Options options;
    options.user = WorldUser{};
    // Its own socket, overrides and folder keep this supervisor apart from the launchd that serves
    // the world.
    options.socketPath = dir_ / "launchd.sock";
    options.overridesPath = dir_ / "overrides.json";
    options.agentFolders = {folder};
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t supervisor = ::fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
        ::close(ready[0]);
        // Nothing follows this call in the child, so it must not return; otherwise the child would
        // go on into the parent's checks.
        LaunchAgentSupervisor::run(options, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its copy of the write end, so a supervisor that dies early gives end
    // of file, a read of 0, instead of blocking the test.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the supervisor started";
    ::close(ready[0]);
    EXPECT_TRUE(eventually([&] { return lines(ran) == std::vector<std::string>{"com.example.login"}; }));
    // The first match may come before a wrongly loaded job has written its line; the pause gives
    // it time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(lines(ran), std::vector<std::string>{"com.example.login"}) << "a Disabled definition stays unloaded";
    ::kill(supervisor, SIGTERM);
    // Reaping the supervisor makes sure it has ended before the folder with its socket is removed.
    int status = 0;
    ::waitpid(supervisor, &status, 0);
}

TEST_F(LaunchAgents, TheLaunchdHoldsNoCapabilityAndOpensAJobsOutputWithTheUsersRights) {
    // The job records what its launchd (its parent) holds; its output is
    // named in folders only root of the world may write.
    const std::string status = log("launchd-status");
    const std::vector<std::string> forbidden = {"/Library/LaunchAgents/evil-by-501.plist",
                                                "/Library/Preferences/evil-by-501.log"};
    // The copy is renamed into place in one step, so a log with any lines is a complete one. The
    // job must run even though neither of its output files can be opened.
    ASSERT_EQ(launchctl({"bootstrap", domain,
                         agent("com.example.outputs", "cat /proc/$PPID/status > '" + status + "'.new && mv '" +
                                                          status + "'.new '" + status + "'",
                               {{"RunAtLoad", true},
                                {"StandardOutPath", forbidden[0]},
                                {"StandardErrorPath", forbidden[1]}})})
                  .status,
              0);
    ASSERT_TRUE(eventually([&] { return !lines(status).empty(); })) << "the job did not run";
    std::map<std::string, std::string> sets;
    // Keeps what follows the name and its blanks: "Uid:\t501\t501" is stored as "501\t501", whose
    // first three characters are compared below.
    for (const auto& line : lines(status))
        for (const char* name : {"Uid:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"})
            if (line.rfind(name, 0) == 0) sets[name] = line.substr(line.find_first_not_of(" \t", std::strlen(name)));
    // A line that was not found reads as an empty string, so it fails the comparison rather than
    // passing unnoticed.
    EXPECT_EQ(sets["Uid:"].substr(0, 3), "501") << "the job's parent is the user's launchd";
    for (const char* name : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"})
        EXPECT_EQ(sets[name], "0000000000000000") << "the user's launchd still holds " << name << " " << sets[name];
    for (const auto& path : forbidden) {
        struct stat st{};
        // lstat does not follow links, so even a dangling link left at the path would count as
        // made.
        EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the job's output was made where the user may not write: " << path;
    }
}
