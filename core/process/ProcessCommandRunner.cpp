#include "core/process/ProcessCommandRunner.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/process/SpawnedChild.hpp"
#include "platform/processes/ProcessStartTime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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

constexpr size_t readBufferSize = 65536;
constexpr double killAfter = 0.25;
constexpr double giveUpAfter = 1.0;

// Writes the whole input with SIGPIPE held back on this thread: a child that
// closes its input early must not end our process.
void writeStandardInput(int fd, const std::string& bytes) {
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    size_t written = 0;
    bool sawPipeError = false;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) sawPipeError = true;
        break;
    }
    if (sawPipeError) {
        struct timespec zero{};
        ::sigtimedwait(&block, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

struct Capture {
    std::string buffer;
    bool atEnd = false;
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

void drain(int fd, Capture& stream, std::vector<char>& buffer, std::optional<long> limit, bool& truncated) {
    spawned::readAvailable(fd, stream.atEnd, buffer,
                           [&](const char* chunk, size_t n) { capture(stream, chunk, n, limit, truncated); });
}

struct Pipes {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int error[2] = {-1, -1};
    ~Pipes() {
        for (int* p : {input, output, error}) {
            spawned::closeQuietly(p[0]);
            spawned::closeQuietly(p[1]);
        }
    }
};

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
    Pipes pipes;
    if (standardInput) spawned::makePipe(pipes.input);
    spawned::makePipe(pipes.output);
    spawned::makePipe(pipes.error);
    spawned::setNonBlocking(pipes.output[0]);
    spawned::setNonBlocking(pipes.error[0]);

    spawned::Child child =
        spawned::start(executable, arguments, standardInput ? pipes.input[0] : -1, pipes.output[1], pipes.error[1]);
    ShellCommandProcessReference reference{child.pid, std::nullopt, std::nullopt};
    if (auto start = process_start::startTime(child.pid)) {
        reference.startSeconds = start->seconds;
        reference.startMicroseconds = start->microseconds;
    }
    if (standardInput) {
        spawned::closeQuietly(pipes.input[0]);
        writeStandardInput(pipes.input[1], *standardInput);
        spawned::closeQuietly(pipes.input[1]);
    }
    spawned::closeQuietly(pipes.output[1]);
    spawned::closeQuietly(pipes.error[1]);

    std::vector<char> buffer(readBufferSize);
    Capture out, err;
    bool truncated = false, timedOut = false, terminationRequested = false;
    double requestedAt = 0;
    for (;;) {
        drain(pipes.output[0], out, buffer, captureLimit, truncated);
        drain(pipes.error[0], err, buffer, captureLimit, truncated);
        double now = systemUptime();
        if (!terminationRequested) {
            bool stop = false;
            if (now >= deadline) {
                timedOut = true;
                stop = true;
            } else if (cancellation.isCancelled()) {
                stop = true;
            }
            if (stop) {
                if (child.isRunning()) child.signal(SIGTERM);
                terminationRequested = true;
                requestedAt = now;
            }
        }
        bool running = child.isRunning();
        if (!running && out.atEnd && err.atEnd) break;
        if (terminationRequested) {
            if (!running) break;
            double elapsed = now - requestedAt;
            if (elapsed >= killAfter) child.signal(SIGKILL);
            if (elapsed >= giveUpAfter) break;
        }
        struct pollfd fds[2] = {{out.atEnd ? -1 : pipes.output[0], POLLIN, 0},
                                {err.atEnd ? -1 : pipes.error[0], POLLIN, 0}};
        ::poll(fds, 2, 20);
        if (out.atEnd || err.atEnd) ::usleep(5000);
    }
    bool stillRunning = child.isRunning();
    if (stillRunning) child.abandon();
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
    } else if (!child.statusKnown) {
        result.status = -1;
    } else if (WIFEXITED(child.waitStatus)) {
        result.status = WEXITSTATUS(child.waitStatus);
        result.exitCode = result.status;
    } else if (WIFSIGNALED(child.waitStatus)) {
        result.status = WTERMSIG(child.waitStatus);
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
