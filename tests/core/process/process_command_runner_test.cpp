/*
 * Runs real child processes, mostly small /bin/sh scripts, and checks what the runner reports
 * about them: exit code or signal, both output streams, deadlines, cancellation and output limits.
 * The sh helper covers the common case, while noZombieChildren confirms after the hard endings
 * that the child was reaped. Cancellation is not an argument of run; it reaches the runner through
 * the task context bound to the calling thread.
 */
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace moorwick;

namespace {

// The limit is the number of output bytes to keep; without one the whole output is captured.
ShellCommandResult sh(const std::string& script, double timeout = 10, std::optional<long> limit = std::nullopt) {
    return ProcessCommandRunner(limit).run("/bin/sh", {"-c", script}, timeout);
}

bool noZombieChildren() {
    // Any child of ours that has ended and is not reaped would be returned here.
    siginfo_t info{};
    info.si_pid = 0;
    // WNOWAIT leaves an ended child waitable, so the check does not reap what it looks for. With
    // WNOHANG, a result of 0 and si_pid still 0 means no child has ended; a failing call means
    // there are no children at all.
    int r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    return r != 0 || info.si_pid == 0;
}

}  // namespace

TEST(ProcessCommandRunner, SeparatesExitCodeAndSignalAndKeepsBothStreams) {
    auto exited = sh("printf out; printf err >&2; exit 3");
    EXPECT_EQ(exited.status, 3);
    EXPECT_EQ(exited.exitCode, 3);
    EXPECT_FALSE(exited.terminationSignal);
    EXPECT_EQ(exited.standardOutput, "out");
    EXPECT_EQ(exited.standardError, "err");
    EXPECT_FALSE(exited.timedOut);

    // $$ is the shell's own pid, so the direct child dies by the signal. status then holds the
    // signal number, and only terminationSignal and exitCode tell it from an ordinary exit code.
    auto signalled = sh("kill -USR1 $$");
    EXPECT_EQ(signalled.status, SIGUSR1);
    EXPECT_EQ(signalled.terminationSignal, SIGUSR1);
    EXPECT_FALSE(signalled.exitCode);
}

TEST(ProcessCommandRunner, ArgumentsArePassedVerbatimWithoutAShell) {
    auto r = ProcessCommandRunner().run("/bin/echo", {"a b", "$HOME", "'q'"}, 5);
    EXPECT_EQ(r.stdoutText(), "a b $HOME 'q'\n");
}

TEST(ProcessCommandRunner, AnExpiredDeadlineStartsNothing) {
    // NaN compares false with every number, so a plain "timeout <= 0" test would let it through;
    // it has to count as expired too.
    for (double timeout : {0.0, -1.0, std::nan("")}) {
        test::TempDir dir;
        auto r = ProcessCommandRunner().run("/bin/sh", {"-c", "touch '" + (dir / "ran") + "'"}, timeout);
        EXPECT_EQ(r.status, -1);
        EXPECT_TRUE(r.timedOut);
        EXPECT_TRUE(r.standardOutput.empty());
        EXPECT_NE(::access((dir / "ran").c_str(), F_OK), 0) << "the program must not start when the deadline has passed";
    }
}

TEST(ProcessCommandRunner, StandardInputUpTo4096BytesIsDeliveredAndMoreIsRefused) {
    ProcessCommandRunner runner;
    auto exact = runner.run("/bin/sh", {"-c", "wc -c"}, std::string(4096, 'x'), 5);
    EXPECT_EQ(std::stoi(exact.stdoutText()), 4096);
    try {
        runner.run("/bin/sh", {"-c", "wc -c"}, std::string(4097, 'x'), 5);
        FAIL() << "oversized standard input must be refused";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isCocoa(cocoaFileWriteInvalidFileName));
    }
    // Present but empty input is a closed pipe, not the null device.
    auto empty = runner.run("/bin/sh", {"-c", "if [ -p /dev/stdin ]; then echo pipe; else echo other; fi"},
                            std::string(), 5);
    EXPECT_EQ(empty.stdoutText(), "pipe\n");
    auto none = runner.run("/bin/sh", {"-c", "if [ -p /dev/stdin ]; then echo pipe; else echo other; fi"}, 5);
    EXPECT_EQ(none.stdoutText(), "other\n");
}

TEST(ProcessCommandRunner, CaptureLimitKeepsTheLastBytes) {
    // 100 KiB of numbered lines; the last 65,536 bytes must be kept exactly.
    std::string script = "i=0; while [ $i -lt 12800 ]; do printf '%07d\\n' $i; i=$((i+1)); done";
    // Each line is seven digits and a newline, 8 bytes, so 12,800 lines make 102,400 bytes.
    auto full = sh(script);
    ASSERT_EQ(full.standardOutput.size(), 102400u);
    auto capped = sh(script, 20, 65536);
    EXPECT_TRUE(capped.outputWasTruncated);
    EXPECT_EQ(capped.standardOutput, full.standardOutput.substr(102400 - 65536));

    // Output of exactly the limit loses nothing and must not be marked as truncated.
    auto exact = sh("head -c 65536 /dev/zero", 10, 65536);
    EXPECT_EQ(exact.standardOutput.size(), 65536u);
    EXPECT_FALSE(exact.outputWasTruncated);

    // A limit of zero or less keeps nothing, and the one byte printed then counts as truncated.
    for (long limit : {0L, -5L}) {
        auto nothing = sh("printf x", 10, limit);
        EXPECT_TRUE(nothing.standardOutput.empty());
        EXPECT_TRUE(nothing.outputWasTruncated);
    }
}

TEST(ProcessCommandRunner, AChildIgnoringTerminateIsKilledAndNotLeftAsZombie) {
    auto started = std::chrono::steady_clock::now();
    auto r = sh("trap '' TERM; while :; do sleep 0.05; done", 0.3);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(took, 10.0) << "the child loops for ever";
    // SIGKILL cannot be ignored: the child is gone well before the 1 s give-up.
    EXPECT_FALSE(r.runningProcess);
    EXPECT_EQ(r.terminationSignal, SIGKILL);
    EXPECT_TRUE(noZombieChildren());
}

TEST(ProcessCommandRunner, ADescendantHoldingTheOutputKeepsTheRunUntilTheDeadline) {
    // The background subshell inherits the output pipe, so the pipe stays open after the shell has
    // exited with 4. The run therefore ends by the deadline, yet still reports the shell's own
    // exit status and the output received so far.
    auto r = sh("(sleep 30) & echo started; exit 4", 0.5);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.stdoutText(), "started\n");
    EXPECT_TRUE(noZombieChildren());
}

TEST(ProcessCommandRunner, CancellationEndsTheChildWithTheCancellationError) {
    test::TempDir dir;
    const std::string running = dir / "running";
    auto token = TaskCancellation::make();
    // Cancelled once the child runs: a cancellation before the start is the case checked last.
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([token, running, &cancelledAt] {
        test::eventually([&] { return ::access(running.c_str(), F_OK) == 0; });
        cancelledAt = std::chrono::steady_clock::now();
        token->cancel();
    });
    // The binding lasts to the end of the test, so the final run below sees the same token, by
    // then cancelled.
    TaskBinding<std::shared_ptr<TaskCancellation>> scope(&TaskContext::cancellation, token);
    try {
        // The 90 s deadline lies beyond the 60 s sleep, so a timeout cannot be what ends this run
        // early.
        sh("touch '" + running + "'; sleep 60", 90);
        FAIL() << "a cancelled run must not return a result";
    } catch (const Error& e) {
        EXPECT_TRUE(CancellationError::matches(e)) << e.what();
    }
    // Joining first makes the canceller's write to cancelledAt visible here without a lock.
    canceller.join();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelledAt).count(), 20.0)
        << "the child ends soon after the cancellation, not when its sleep would have";
    // Already cancelled: nothing starts.
    EXPECT_THROW(sh("true"), CancellationError);
}

TEST(ProcessCommandRunner, InvalidUTF8IsReplaced) {
    auto r = sh("printf 'a\\377b'");
    // Octal 377 is the byte 0xFF, which never occurs in UTF-8; it becomes U+FFFD, encoded EF BF
    // BD. The literal is split because "b" is a hex digit and would otherwise be read as part of
    // the last escape.
    EXPECT_EQ(r.stdoutText(), "a\xEF\xBF\xBD" "b");
}

TEST(ProcessCommandRunner, ProcessReferencesSurvivePidReuseAndStore) {
    // Without a start time only the pid can be compared; the start time added below is what makes
    // the same pid name a different process.
    ShellCommandProcessReference self{static_cast<int32_t>(::getpid()), std::nullopt, std::nullopt};
    EXPECT_TRUE(ProcessCommandRunner::isRunning(self));
    self.startSeconds = 1;
    self.startMicroseconds = 2;
    EXPECT_FALSE(ProcessCommandRunner::isRunning(self)) << "a different start time names another process";
    // This pid lies above the largest one Linux hands out, so no process can have it.
    ShellCommandProcessReference gone{999999999, std::nullopt, std::nullopt};
    EXPECT_FALSE(ProcessCommandRunner::isRunning(gone));

    auto stored = self.encoded();
    EXPECT_EQ(ShellCommandProcessReference::decode(stored), self);
    plist::Value noStart;
    noStart.set("processIdentifier", 12);
    noStart.set("other", "ignored");
    EXPECT_EQ(ShellCommandProcessReference::decode(noStart).startSeconds, std::nullopt);
    plist::Value badStart = noStart;
    // A missing start time is accepted, but one of the wrong type, here text instead of a number,
    // is an error, as is a value without a pid.
    badStart.set("startSeconds", "1");
    EXPECT_THROW(ShellCommandProcessReference::decode(badStart), Error);
    EXPECT_THROW(ShellCommandProcessReference::decode(plist::Value()), Error);
}

TEST(ProcessCommandRunner, ALaunchFailureIsThrown) {
    // No child ever ran, so there is no status to return; the caller gets an exception instead of
    // a result.
    EXPECT_THROW(ProcessCommandRunner().run("/nonexistent/tool", {}, 5), Error);
}
