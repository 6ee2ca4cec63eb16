/*
 * Runs real child processes through an administrator prompt wrapper and checks what comes back:
 * exit status, both output streams, timeouts, progress bytes and cancellation. The command and its
 * caller also talk through files in a temporary folder: a ready marker made by the command once it
 * is authorized, a cancel marker made on the caller's side, and a progress file. Until the ready
 * marker exists, the password wait or a cancellation ends the command; afterwards it may finish,
 * or gets a grace period to stop by itself. The scripts rely on real time, so their short sleeps
 * and upper limits belong together.
 */
#include "core/elevation/AdministratorAuthorization.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/process/DiskUtilityFailure.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Runs the command text with /bin/sh in place of the password dialog.
AdministratorAuthorization shellAuthorization(int* attention = nullptr) {
    return AdministratorAuthorization(
        [](const std::string& command) {
            // The whole text is one argument after -c, so the shell parses the quotes,
            // redirections and traps that the tests write into it.
            return std::make_pair(std::string("/bin/sh"), std::vector<std::string>{"-c", command});
        },
        [attention] {
            // The pointer is captured by value, so the counter must outlive the returned object;
            // with the default nullptr the call does nothing.
            if (attention) ++*attention;
        });
}

AdministratorAuthorization::Options quickOptions(double wait = 10) {
    AdministratorAuthorization::Options o;
    o.passwordWaitTimeout = wait;
    o.postAuthorizationCancelGrace = 3;
    return o;
}

// The steady clock cannot jump when the system time is set, so the limits below measure elapsed
// time only.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(AdministratorAuthorization, TheCommandTravelsAsARunArgumentOnly) {
    auto [executable, arguments] = AdministratorAuthorization::defaultLauncher("'/usr/sbin/diskutil' 'unmount' 'x'");
    EXPECT_EQ(executable, "/usr/bin/osascript");
    // The command stands after "--" as data and is read back as item 1 of argv, so quotes inside
    // it cannot change the script text.
    EXPECT_EQ(arguments, (std::vector<std::string>{"-e", "on run argv", "-e",
                                                   "do shell script (item 1 of argv) with administrator privileges",
                                                   "-e", "end run", "--", "'/usr/sbin/diskutil' 'unmount' 'x'"}));
}

TEST(AdministratorAuthorization, CollectsLargeOutputAndReportsTheExitStatus) {
    int attention = 0;
    // Both amounts exceed the usual 65536-byte Linux pipe buffer. A reader that drained one stream
    // to its end before touching the other could leave the child blocked in a write for good.
    auto result = shellAuthorization(&attention).run(
        "head -c 100000 /dev/zero | tr '\\0' a; head -c 70000 /dev/zero | tr '\\0' b >&2; exit 1", quickOptions());
    EXPECT_EQ(attention, 1);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardOutput, std::string(100000, 'a'));
    EXPECT_EQ(result.standardError, std::string(70000, 'b'));
    EXPECT_FALSE(result.timedOut);
}

TEST(AdministratorAuthorization, ACancelledPasswordDialogIsReportedAsCancelled) {
    // The second text is in capitals and has no number, so the cancellation must be recognised
    // without -128 and without regard to case.
    for (const char* text : {"execution error: User canceled. (-128)", "USER CANCELED"}) {
        try {
            shellAuthorization().run(std::string("echo '") + text + "' >&2; exit 1", quickOptions());
            FAIL() << text;
        } catch (const DiskUtilityFailure& e) {
            EXPECT_EQ(e.failureCase(), DiskUtilityFailure::Case::administratorPromptCancelled);
            EXPECT_EQ(e.command(), std::string("echo '") + text + "' >&2; exit 1");
        }
    }
}

TEST(AdministratorAuthorization, ADialogLeftOpenTimesOut) {
    auto start = std::chrono::steady_clock::now();
    // The ignored TERM is inherited by sleep, so a polite stop ends neither process. Coming back
    // within 20 of the 60 seconds takes a stronger signal.
    auto result = shellAuthorization().run("trap '' TERM; sleep 60", quickOptions(0.3));
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, -1);
    EXPECT_LT(secondsSince(start), 20.0);
    // A negative wait times out at once unless the ready marker exists.
    result = shellAuthorization().run("sleep 30", quickOptions(-5));
    EXPECT_TRUE(result.timedOut);
}

TEST(AdministratorAuthorization, AnAuthorizedCommandIsNotCutOffByThePasswordWait) {
    TempDir dir;
    auto options = quickOptions(0.3);
    options.readyMarkerPath = dir / "authorized";
    int authorized = 0;
    options.onAuthorized = [&] { ++authorized; };
    // The marker is made first and must appear within the 0.3 wait; the following sleep of 1 then
    // outlasts that wait. The / operator binds tighter than +, so the path is complete before the
    // strings are joined.
    auto result = shellAuthorization().run("touch '" + dir / "authorized" + "'; sleep 1; echo done", options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.stdoutText(), "done\n");
    EXPECT_EQ(authorized, 1);
}

TEST(AdministratorAuthorization, AReadyMarkerMadeAtTheEndStillCountsOnce) {
    TempDir dir;
    auto options = quickOptions();
    options.readyMarkerPath = dir / "authorized";
    int authorized = 0;
    options.onAuthorized = [&] { ++authorized; };
    // Both outputs are closed at the start, so their end is seen while the process still runs. The
    // marker comes 0.1 seconds later, just before the exit, and is missed unless it is looked for
    // after the streams have ended.
    shellAuthorization().run("exec >&- 2>&-; sleep 0.1; touch '" + dir / "authorized" + "'", options);
    EXPECT_EQ(authorized, 1);
}

TEST(AdministratorAuthorization, ProgressIsPassedOnOncePerNewContent) {
    TempDir dir;
    auto options = quickOptions();
    options.progressPath = dir / "progress.json";
    std::vector<std::string> seen;
    options.onProgress = [&](const std::string& bytes) { seen.push_back(bytes); };
    std::string p = dir / "progress.json";
    // The file goes through empty, 1, 1 again and 2, yet only "1" and "2" are passed on: empty
    // content and a rewrite of the same bytes are not news. Each pause leaves time for the state
    // to be noticed.
    shellAuthorization().run(": > '" + p + "'; sleep 0.3; printf 1 > '" + p + "'; sleep 0.3; printf 1 > '" + p +
                                 "'; sleep 0.3; printf 2 > '" + p + "'; sleep 0.3",
                             options);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));

    // A link in place of the progress file is never followed.
    TempDir other;
    writeFile(other / "target", "secret");
    ::unlink(p.c_str());
    // An existing name makes symlink fail with EEXIST, which is why the old progress file is
    // unlinked first.
    ASSERT_EQ(::symlink((other / "target").c_str(), p.c_str()), 0);
    seen.clear();
    shellAuthorization().run("sleep 0.3", options);
    EXPECT_TRUE(seen.empty());
}

TEST(AdministratorAuthorization, CancellationBeforeAuthorizationEndsTheCommandAtOnce) {
    TempDir dir;
    auto options = quickOptions();
    options.readyMarkerPath = dir / "authorized";
    options.cancelMarkerPath = dir / "cancelled";
    auto token = TaskCancellation::make();
    const std::string running = dir / "running";
    // Cancelled once the command runs, still waiting for its password.
    std::chrono::steady_clock::time_point cancelledAt;
    // The time is written by this thread and read only after join, so it needs no lock.
    std::thread canceller([token, running, &cancelledAt] {
        eventually([&] { return ::access(running.c_str(), F_OK) == 0; });
        cancelledAt = std::chrono::steady_clock::now();
        token->cancel();
    });
    // The binding lasts to the end of the test, so the second run below meets the same cancelled
    // token.
    TaskBinding<std::shared_ptr<TaskCancellation>> scope(&TaskContext::cancellation, token);
    EXPECT_THROW(shellAuthorization().run("touch '" + running + "'; sleep 30", options), CancellationError);
    canceller.join();
    // The limit of 2 is below the grace of 3, so this also shows that no grace is given before
    // authorization.
    EXPECT_LT(secondsSince(cancelledAt), 2.0);
    EXPECT_EQ(::access((dir / "cancelled").c_str(), F_OK), 0) << "the cancel marker is created";
    EXPECT_THROW(shellAuthorization().run("true", options), CancellationError) << "nothing starts once cancelled";
}

TEST(AdministratorAuthorization, AfterAuthorizationThePrivilegedSideGetsItsGrace) {
    TempDir dir;
    auto options = quickOptions();
    options.readyMarkerPath = dir / "authorized";
    options.cancelMarkerPath = dir / "cancelled";
    options.postAuthorizationCancelGrace = 3;
    // The job is stopped from outside (the task center's test), not the task itself.
    std::atomic<bool> stop{false};
    const std::string authorized = dir / "authorized";
    // Stopped once the privileged side has started: before that, a stop ends the command at once.
    std::thread canceller([&stop, authorized] {
        eventually([&] { return ::access(authorized.c_str(), F_OK) == 0; });
        stop = true;
    });
    auto scope = MigrationExecution::bindExternalCancellationCheck([&stop] { return stop.load(); });
    // The privileged side stops by itself when it sees the marker, and finishes cleanly.
    std::string script = "touch '" + dir / "authorized" + "'; while [ ! -e '" + dir / "cancelled" +
                         "' ]; do sleep 0.05; done; exit 0";
    // The script's loop ends only when the cancel marker appears, so status 0 proves that the
    // external check led to the marker and that the command was not killed during its grace.
    auto result = shellAuthorization().run(script, options);
    canceller.join();
    EXPECT_EQ(result.status, 0);
}
