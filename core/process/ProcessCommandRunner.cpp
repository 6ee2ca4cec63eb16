#include "core/process/ProcessCommandRunner.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "platform/processes/ChildProcess.hpp"
#include "platform/processes/ProcessStartTime.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

namespace moorwick {

void ProcessCommandRunner::CancellationState::cancel() {
    std::lock_guard lock(lock_);
    cancelled_ = true;
}

bool ProcessCommandRunner::CancellationState::isCancelled() const {
    std::function<bool()> check;
    {
        std::lock_guard lock(lock_);
        if (cancelled_ || !externalCheck_) return cancelled_;
        check = externalCheck_;
    }
    bool answer = check();
    std::lock_guard lock(lock_);
    if (answer) cancelled_ = true;
    return cancelled_;
}

void ProcessCommandRunner::CancellationState::setExternalCheck(std::function<bool()> check) {
    std::lock_guard lock(lock_);
    externalCheck_ = std::move(check);
}

namespace {

constexpr double killAfter = 0.25;
constexpr double giveUpAfter = 1.0;

struct Capture {
    std::string buffer;
};

void capture(Capture& stream, const char* chunk, size_t n, std::optional<long> rawLimit, bool& truncated) {
    if (!rawLimit) {
        stream.buffer.append(chunk, n);
        return;
    }
    size_t limit = *rawLimit < 0 ? 0 : static_cast<size_t>(*rawLimit);
    size_t k = stream.buffer.size();
    if (k + n > limit) truncated = true;
    if (*rawLimit > 0 && n < static_cast<size_t>(*rawLimit)) {
        if (k + n >= limit) stream.buffer.erase(0, std::min(k, k + n - limit));
        stream.buffer.append(chunk, n);
    } else {
        size_t keep = std::min(limit, n);
        stream.buffer.assign(chunk + n - keep, keep);
    }
}

}  // namespace

ShellCommandResult ProcessCommandRunner::execute(const std::string& executable,
                                                 const std::vector<std::string>& arguments,
                                                 const std::optional<std::string>& standardInput, double deadline,
                                                 CancellationState& cancellation, std::optional<long> captureLimit) {
    if (cancellation.isCancelled()) throw CancellationError();
    if (deadline <= systemUptime()) {
        ShellCommandResult refused;
        refused.timedOut = true;
        return refused;
    }
    ChildProcess::Options options;
    options.pipeInput = standardInput.has_value();
    ChildProcess child = ChildProcess::start(executable, arguments, options);
    ShellCommandProcessReference reference{child.pid(), std::nullopt, std::nullopt};
    if (auto start = process_start::startTime(child.pid())) {
        reference.startSeconds = start->seconds;
        reference.startMicroseconds = start->microseconds;
    }
    if (standardInput) child.writeInput(*standardInput);

    Capture out, err;
    bool truncated = false, timedOut = false;
    ChildProcess::Supervision supervision;
    supervision.onOutput = [&](const char* chunk, size_t n) { capture(out, chunk, n, captureLimit, truncated); };
    supervision.onError = [&](const char* chunk, size_t n) { capture(err, chunk, n, captureLimit, truncated); };
    supervision.check = [&](bool stopRequested) {
        if (stopRequested) return true;
        if (systemUptime() >= deadline) {
            timedOut = true;
            return true;
        }
        return cancellation.isCancelled();
    };
    supervision.killAfter = killAfter;
    supervision.giveUpAfter = giveUpAfter;
    child.supervise(supervision);

    bool stillRunning = child.isRunning();
    if (cancellation.isCancelled()) {
        if (stillRunning) throw ShellCommandUnconfirmedTermination(reference);
        throw CancellationError();
    }
    ShellCommandResult result;
    result.standardOutput = std::move(out.buffer);
    result.standardError = std::move(err.buffer);
    result.timedOut = timedOut;
    result.outputWasTruncated = truncated;
    if (stillRunning) {
        result.status = -1;
        result.runningProcess = reference;
    } else if (!child.statusKnown()) {
        result.status = -1;
    } else if (WIFEXITED(child.waitStatus())) {
        result.status = WEXITSTATUS(child.waitStatus());
        result.exitCode = result.status;
    } else if (WIFSIGNALED(child.waitStatus())) {
        result.status = WTERMSIG(child.waitStatus());
        result.terminationSignal = result.status;
    }
    return result;
}

ShellCommandResult ProcessCommandRunner::runCommand(const std::string& executable,
                                                    const std::vector<std::string>& arguments,
                                                    const std::optional<std::string>& standardInput, double timeout) {
    double now = systemUptime();
    double deadline = now + (timeout >= 0 ? timeout : 0);  // NaN compares false: an already-passed deadline
    // The run watches the calling task's cancellation once per cycle.
    CancellationState state;
    if (auto task = TaskContext::current().cancellation)
        state.setExternalCheck([task] { return task->isCancelled(); });
    if (state.isCancelled()) throw CancellationError();
    return execute(executable, arguments, standardInput, deadline, state, captureLimit_);
}

ShellCommandResult ProcessCommandRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                             double timeout) {
    return runCommand(executable, arguments, std::nullopt, timeout);
}

ShellCommandResult ProcessCommandRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                             const std::string& standardInput, double timeout) {
    if (standardInput.size() > maximumStandardInput)
        throw Error(error_domain::cocoa, cocoaFileWriteInvalidFileName, "标准输入过大，已拒绝启动命令。");
    return runCommand(executable, arguments, standardInput, timeout);
}

bool ProcessCommandRunner::isRunning(const ShellCommandProcessReference& process) {
    if (auto start = process_start::startTime(process.processIdentifier)) {
        if (process.startSeconds && process.startMicroseconds)
            return *process.startSeconds == start->seconds && *process.startMicroseconds == start->microseconds;
        return true;
    }
    if (::kill(process.processIdentifier, 0) != 0 && errno == ESRCH) return false;
    int err = errno;
    throw posixError(err > 0 ? err : EIO);
}

}  // namespace moorwick
