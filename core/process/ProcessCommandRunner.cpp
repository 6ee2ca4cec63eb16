#include "core/process/ProcessCommandRunner.hpp"

#include "core/process/CommandCancellation.hpp"
#include "platform/ProcessStartTime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace moorwick {

double systemUptime() {
    struct timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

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
constexpr int readsPerCycle = 16;
constexpr double killAfter = 0.25;
constexpr double giveUpAfter = 1.0;

void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Pipe descriptors carry close-on-exec so that a child started at the same
// time by another thread cannot inherit them and hold our streams open.
void makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw lastPosixError();
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        int err = errno;
        throw posixError(err > 0 ? err : EIO);
    }
}

// The child we started, reaped at most once.
struct Child {
    pid_t pid = -1;
    bool ended = false;
    int waitStatus = 0;

    bool isRunning() {
        if (ended || pid <= 0) return false;
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            waitStatus = status;
        } else if (r < 0 && errno == ECHILD) {
            ended = true;
        }
        return !ended;
    }
    // Signals the child's process group (so that helpers it started go too)
    // and the child itself.
    void signal(int sig) const {
        if (pid <= 0) return;
        ::kill(-pid, sig);
        if (!ended) ::kill(pid, sig);
    }
};

// A child we stop waiting for is still reaped when it finally ends, so that no
// zombie stays behind for the life of the program.
void reapLater(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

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
    if (stream.atEnd || fd < 0) return;
    for (int attempt = 0; attempt < readsPerCycle; ++attempt) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            capture(stream, buffer.data(), static_cast<size_t>(n), limit, truncated);
            continue;
        }
        if (n == 0) {
            stream.atEnd = true;
            return;
        }
        if (errno == EINTR) continue;
        return;
    }
}

struct Pipes {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int error[2] = {-1, -1};
    ~Pipes() {
        for (int* p : {input, output, error}) {
            closeQuietly(p[0]);
            closeQuietly(p[1]);
        }
    }
};

pid_t spawn(const std::string& executable, const std::vector<std::string>& arguments, Pipes& pipes, bool hasInput) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (hasInput) posix_spawn_file_actions_adddup2(&actions, pipes.input[0], STDIN_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes.output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes.error[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that a time-out ends what the child started too;
    // default signal handling, whatever this process ignores.
    sigset_t defaults, empty;
    sigemptyset(&empty);
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) throw posixError(err, executable);
    return pid;
}

}  // namespace

ShellCommandResult ProcessCommandRunner::execute(const std::string& executable,
                                                 const std::vector<std::string>& arguments,
                                                 const std::optional<std::string>& standardInput, double deadline,
                                                 CancellationState& cancellation, std::optional<long> captureLimit) {
    if (cancellation.isCancelled()) throw CommandCancelledError();
    if (deadline <= systemUptime()) {
        ShellCommandResult refused;
        refused.timedOut = true;
        return refused;
    }
    Pipes pipes;
    if (standardInput) makePipe(pipes.input);
    makePipe(pipes.output);
    makePipe(pipes.error);
    setNonBlocking(pipes.output[0]);
    setNonBlocking(pipes.error[0]);

    Child child;
    child.pid = spawn(executable, arguments, pipes, standardInput.has_value());
    ShellCommandProcessReference reference{child.pid, std::nullopt, std::nullopt};
    if (auto start = process_start::startTime(child.pid)) {
        reference.startSeconds = start->seconds;
        reference.startMicroseconds = start->microseconds;
    }
    if (standardInput) {
        closeQuietly(pipes.input[0]);
        writeStandardInput(pipes.input[1], *standardInput);
        closeQuietly(pipes.input[1]);
    }
    closeQuietly(pipes.output[1]);
    closeQuietly(pipes.error[1]);

    std::vector<char> buffer(readBufferSize);
    Capture out, err;
    bool truncated = false, timedOut = false, terminationRequested = false;
    double requestedAt = 0;
    bool gaveUp = false;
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
            if (elapsed >= giveUpAfter) {
                gaveUp = true;
                break;
            }
        }
        struct pollfd fds[2] = {{out.atEnd ? -1 : pipes.output[0], POLLIN, 0},
                                {err.atEnd ? -1 : pipes.error[0], POLLIN, 0}};
        ::poll(fds, 2, 20);
        if (out.atEnd || err.atEnd) ::usleep(5000);
    }
    (void)gaveUp;
    bool stillRunning = child.isRunning();
    if (stillRunning) reapLater(child.pid);
    if (cancellation.isCancelled()) {
        if (stillRunning) throw ShellCommandUnconfirmedTermination(reference);
        throw CommandCancelledError();
    }
    ShellCommandResult result;
    result.standardOutput = std::move(out.buffer);
    result.standardError = std::move(err.buffer);
    result.timedOut = timedOut;
    result.outputWasTruncated = truncated;
    if (stillRunning) {
        result.status = -1;
        result.runningProcess = reference;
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
    CancellationState state;
    state.setExternalCheck(CommandCancellation::currentExternalCheck());
    auto token = CommandCancellation::current();
    uint64_t handler = 0;
    if (token) handler = token->addHandler([&state] { state.cancel(); });
    struct Unregister {
        std::shared_ptr<CommandCancellation> token;
        uint64_t id;
        ~Unregister() {
            if (token) token->removeHandler(id);
        }
    } unregister{token, handler};
    if (state.isCancelled()) throw CommandCancelledError();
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
