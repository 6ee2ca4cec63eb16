/*
 * Runs one command under a deadline and an output cap, and turns the outcome into its standard
 * output or an error. The output callback and the periodic check share two flags: the callback
 * records an overrun, the check answers whether to stop, and the flags pick the error once
 * supervision ends. An overrun is reported before a time-out, and both before the exit status,
 * because the status of a stopped command says only that it was stopped.
 */
#include "core/diagnostics/DiagnosticCommand.hpp"

#include "platform/processes/ChildProcess.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdint>

namespace moorwick {
namespace {

// A command that overruns its time or output is terminated, killed after
// this long, and no longer waited for after twice this long.
constexpr double stopStepSeconds = 0.2;

// The exit status, or 128 + the signal that ended the command; -1 when the
// status was lost to another reaper.
int exitStatus(const ChildProcess& child) {
    // As -1 is not zero, run reports a lost status as an unsuccessful exit.
    if (!child.statusKnown()) return -1;
    int status = child.waitStatus();
    // A command ended by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Steady time, so a change of the system clock neither shortens nor extends a deadline.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

DiagnosticCommandError::DiagnosticCommandError(Kind kind, int status, std::string text, std::vector<std::string> args)
    : Error(domain, static_cast<int>(kind), std::move(text), std::move(args)), kind_(kind), status_(status) {}

DiagnosticCommandError DiagnosticCommandError::unsuccessfulExit(int status) {
    return DiagnosticCommandError(Kind::unsuccessfulExit, status, "诊断命令以状态 %@ 结束", {std::to_string(status)});
}

DiagnosticCommandError DiagnosticCommandError::timedOut() {
    return DiagnosticCommandError(Kind::timedOut, 0, "诊断命令超时");
}

DiagnosticCommandError DiagnosticCommandError::outputLimitExceeded() {
    return DiagnosticCommandError(Kind::outputLimitExceeded, 0, "诊断命令输出超出上限");
}

std::string DiagnosticCommand::run(const std::string& executable, const std::vector<std::string>& arguments,
                                   double timeoutSeconds, int64_t maximumOutputBytes) {
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0) throw DiagnosticCommandError::timedOut();
    // Zero is a valid cap: a command that prints nothing still succeeds.
    if (maximumOutputBytes < 0) throw DiagnosticCommandError::outputLimitExceeded();

    double deadline = monotonicSeconds() + timeoutSeconds;
    ChildProcess::Options options;
    options.captureError = false;
    options.ownProcessGroup = false;
    ChildProcess child = ChildProcess::start(executable, arguments, options);

    std::string output;
    bool overLimit = false, timedOut = false;
    ChildProcess::Supervision supervision;
    supervision.onOutput = [&](const char* chunk, size_t n) {
        if (overLimit) return;
        // A chunk that would cross the cap is dropped whole: with a cap of 10 and 8 bytes held, 2
        // more are accepted, but 3 set the flag.
        if (static_cast<int64_t>(output.size() + n) > maximumOutputBytes) overLimit = true;
        else output.append(chunk, n);
    };
    supervision.check = [&](bool stopRequested) {
        if (stopRequested || overLimit) return true;
        timedOut = monotonicSeconds() >= deadline;
        return timedOut;
    };
    supervision.checkInterval = 0.05;
    supervision.killAfter = stopStepSeconds;
    supervision.giveUpAfter = 2 * stopStepSeconds;
    child.supervise(supervision);

    if (overLimit) throw DiagnosticCommandError::outputLimitExceeded();
    // A child still running here outlasted the supervision and counts as timed out.
    if (timedOut || child.isRunning()) throw DiagnosticCommandError::timedOut();
    if (int status = exitStatus(child); status != 0) throw DiagnosticCommandError::unsuccessfulExit(status);
    return output;
}

}  // namespace moorwick
