#include "platform/processes/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using namespace moorwick;

namespace {

struct Captured {
    std::string out, err;
    int checks = 0;
    ChildProcess::Supervision supervision;
    Captured() {
        supervision.onOutput = [this](const char* c, size_t n) { out.append(c, n); };
        supervision.onError = [this](const char* c, size_t n) { err.append(c, n); };
    }
};

ChildProcess shell(const std::string& script, ChildProcess::Options options = {}) {
    return ChildProcess::start("/bin/sh", {"-c", script}, options);
}

}  // namespace

TEST(ChildProcess, DrainsBothStreamsWhileTheChildWrites) {
    // Far more than a pipe holds on each stream: a supervisor that read only
    // after the child's end would wait for ever.
    auto child = shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 5");
    Captured run;
    child.supervise(run.supervision);
    EXPECT_EQ(run.out.size(), 3000000u);
    EXPECT_EQ(run.err.size(), 2000000u);
    ASSERT_FALSE(child.isRunning());
    ASSERT_TRUE(child.statusKnown());
    EXPECT_TRUE(WIFEXITED(child.waitStatus()));
    EXPECT_EQ(WEXITSTATUS(child.waitStatus()), 5);
}

TEST(ChildProcess, TheChildsEndWakesTheLoopWithoutItsCheck) {
    // The pipes close first; only the end of the process is left to notice.
    // With the check an hour apart, the loop returns only if that end wakes it.
    auto child = shell("exec >&- 2>&-; sleep 0.2; exit 4");
    Captured run;
    run.supervision.checkInterval = 3600;
    run.supervision.check = [&](bool) {
        ++run.checks;
        return false;
    };
    auto start = std::chrono::steady_clock::now();
    child.supervise(run.supervision);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120)) << "the child's end was not seen";
    EXPECT_EQ(WEXITSTATUS(child.waitStatus()), 4);
}

TEST(ChildProcess, RunToItsEndWaitsForTheEndAndKeepsTheStatus) {
    // Longer than the supervisor's default interval between checks: a run
    // that returned at its first wake-up would find the child still running.
    auto child = ChildProcess::runToItsEnd("/bin/sh", {"-c", "sleep 0.3; exit 6"});
    EXPECT_FALSE(child.isRunning()) << "returned before the child ended";
    ASSERT_TRUE(child.statusKnown());
    EXPECT_TRUE(WIFEXITED(child.waitStatus()));
    EXPECT_EQ(WEXITSTATUS(child.waitStatus()), 6);
}

TEST(ChildProcess, StopsWithTerminateThenKill) {
    struct Case {
        const char* script;
        int signal;  // the signal that ends it
    } cases[] = {
        {"echo ready; exec sleep 60", SIGTERM},
        {"trap '' TERM; echo ready; while :; do sleep 1; done", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = shell(c.script);
        Captured run;
        // Stops once the child has shown it is running (and has set its trap).
        run.supervision.check = [&](bool) { return run.out.find("ready") != std::string::npos; };
        run.supervision.killAfter = 0.2;
        run.supervision.giveUpAfter = 60;
        child.supervise(run.supervision);
        ASSERT_FALSE(child.isRunning());
        ASSERT_TRUE(WIFSIGNALED(child.waitStatus()));
        EXPECT_EQ(WTERMSIG(child.waitStatus()), c.signal);
    }
}

TEST(ChildProcess, InputTheChildDoesNotReadNeitherBlocksNorEndsTheProcess) {
    ChildProcess::Options options;
    options.pipeInput = true;
    auto child = shell("exec <&-; echo closed", options);
    Captured run;
    child.writeInput(std::string(1 << 20, 'x'));  // more than the pipe holds
    child.supervise(run.supervision);
    EXPECT_EQ(run.out, "closed\n");
    EXPECT_EQ(WEXITSTATUS(child.waitStatus()), 0);
}

TEST(ChildProcess, StartsInTheGivenFolderWithTheGivenEnvironment) {
    int folder = ::open("/usr/bin", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ChildProcess::Options options;
    options.workingDirectory = folder;
    options.environment = std::vector<std::string>{"MOORWICK_PROBE=given"};
    auto child = shell("echo \"$(pwd -P)|$MOORWICK_PROBE|$HOME\"", options);
    ::close(folder);
    Captured run;
    child.supervise(run.supervision);
    EXPECT_EQ(run.out, "/usr/bin|given|\n") << "the child did not start where and with what it was given";
}

TEST(ChildProcess, WithoutCapturedStreamsTheChildsEndEndsTheSupervision) {
    // A helper the child leaves behind keeps no pipe open, so the loop does
    // not wait for it (the test's time-out would end a loop that did).
    ChildProcess::Options options;
    options.captureOutput = false;
    options.captureError = false;
    auto child = shell("sleep 600 & echo lost; exit 3", options);
    Captured run;
    child.supervise(run.supervision);
    child.signal(SIGKILL);  // the helper left behind, through the child's group
    EXPECT_EQ(run.out, "");
    ASSERT_TRUE(child.statusKnown());
    EXPECT_EQ(WEXITSTATUS(child.waitStatus()), 3);
}
