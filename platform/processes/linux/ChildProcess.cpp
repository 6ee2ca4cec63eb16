#include "platform/processes/ChildProcess.hpp"

#include "platform/portable/Error.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

extern char** environ;

namespace moorwick {
namespace {

constexpr size_t readBufferSize = 65536;
// Reads per stream and wake-up: a child that writes without pause on one
// stream must not keep the other from being read.
constexpr int readsPerWake = 16;

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The pipes' ends belong to the process object, which closes each one at the
// moment its stream ends, not only when it goes.
void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe whose descriptors do not leak into children started meanwhile by other threads.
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

struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        closeQuietly(fds[0]);
        closeQuietly(fds[1]);
    }
};

// The process descriptor that becomes readable when the child ends; -1 when
// the kernel has none to give (the loop then sees the end at its next check).
int openEndedWatch(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

int pollMilliseconds(double seconds) {
    if (!(seconds > 0)) return 0;
    return static_cast<int>(std::min(std::ceil(seconds * 1000.0), 60000.0));
}

}  // namespace

ChildProcess ChildProcess::start(const std::string& executable, const std::vector<std::string>& arguments,
                                 const Options& options) {
    Pipe input, output, error;
    if (options.pipeInput) makePipe(input.fds);
    if (options.captureOutput) makePipe(output.fds);
    if (options.captureError) makePipe(error.fds);
    if (options.captureOutput) setNonBlocking(output.fds[0]);
    if (options.captureError) setNonBlocking(error.fds[0]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeInput) posix_spawn_file_actions_adddup2(&actions, input.fds[0], STDIN_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.captureOutput) posix_spawn_file_actions_adddup2(&actions, output.fds[1], STDOUT_FILENO);
    else if (options.outputDescriptor >= 0) posix_spawn_file_actions_adddup2(&actions, options.outputDescriptor, STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (options.captureError) posix_spawn_file_actions_adddup2(&actions, error.fds[1], STDERR_FILENO);
    else if (options.outputDescriptor >= 0) posix_spawn_file_actions_adddup2(&actions, options.outputDescriptor, STDERR_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A descriptor already under its number is duplicated away first: dup2
    // onto itself would leave it closed on exec.
    std::vector<UniqueFd> copies;
    for (const auto& [descriptor, number] : options.inheritedDescriptors) {
        int source = descriptor;
        if (source == number) {
            source = ::fcntl(descriptor, F_DUPFD_CLOEXEC, number + 1);
            if (source < 0) {
                const int e = errno;
                posix_spawn_file_actions_destroy(&actions);
                throw posixError(e, executable);
            }
            copies.emplace_back(source);
        }
        posix_spawn_file_actions_adddup2(&actions, source, number);
    }
    if (options.workingDirectory >= 0) {
        if (int rc = posix_spawn_file_actions_addfchdir_np(&actions, options.workingDirectory); rc != 0) {
            posix_spawn_file_actions_destroy(&actions);
            throw posixError(rc, executable);
        }
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, empty;
    sigemptyset(&empty);
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.ownSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.ownProcessGroup) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> environment;
    if (options.environment) {
        for (const auto& e : *options.environment) environment.push_back(const_cast<char*>(e.c_str()));
        environment.push_back(nullptr);
    }
    ChildProcess child;
    int err = ::posix_spawn(&child.pid_, executable.c_str(), &actions, &attributes, argv.data(),
                            options.environment ? environment.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    copies.clear();  // the child has its own copies now
    posix_spawnattr_destroy(&attributes);
    if (err != 0) {
        child.pid_ = -1;
        throw posixError(err, executable);
    }
    child.ownGroup_ = options.ownProcessGroup || options.ownSession;
    child.endedWatch_ = openEndedWatch(child.pid_);
    // The parent keeps only its own ends, so that each pipe reaches its end
    // once the child (and whatever it started) has closed it.
    std::swap(child.input_, input.fds[1]);
    std::swap(child.output_, output.fds[0]);
    std::swap(child.error_, error.fds[0]);
    child.buffer_.resize(readBufferSize);
    return child;
}

ChildProcess ChildProcess::runToItsEnd(const std::string& executable, const std::vector<std::string>& arguments) {
    Options options;
    options.captureOutput = false;
    options.captureError = false;
    options.ownProcessGroup = false;
    ChildProcess child = start(executable, arguments, options);
    // Nothing to check and no time limit: the child's end wakes the loop.
    Supervision untilItEnds;
    untilItEnds.checkInterval = 3600;
    child.supervise(untilItEnds);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ownGroup_(other.ownGroup_),
      ended_(other.ended_),
      statusKnown_(other.statusKnown_),
      waitStatus_(other.waitStatus_),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      error_(std::exchange(other.error_, -1)),
      endedWatch_(std::exchange(other.endedWatch_, -1)),
      buffer_(std::move(other.buffer_)) {}

ChildProcess::~ChildProcess() {
    closeQuietly(input_);
    closeQuietly(output_);
    closeQuietly(error_);
    closeQuietly(endedWatch_);
    if (pid_ <= 0 || ended_) return;
    pid_t target = pid_;
    std::thread([target] {
        int status = 0;
        while (::waitpid(target, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

void ChildProcess::writeInput(const std::string& bytes) {
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    size_t written = 0;
    bool sawPipeError = false;
    while (input_ >= 0 && written < bytes.size()) {
        ssize_t n = ::write(input_, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) sawPipeError = true;
        break;
    }
    if (sawPipeError) {
        // The SIGPIPE raised for this thread is taken here, so that it is not
        // delivered once the mask is restored.
        struct timespec zero{};
        ::sigtimedwait(&block, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    closeQuietly(input_);
}

bool ChildProcess::isRunning() {
    if (ended_ || pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        ended_ = true;
        statusKnown_ = true;
        waitStatus_ = status;
    } else if (r < 0 && errno == ECHILD) {
        ended_ = true;
    }
    return !ended_;
}

void ChildProcess::signal(int sig) const {
    if (pid_ <= 0) return;
    if (ownGroup_) ::kill(-pid_, sig);
    if (!ended_) ::kill(pid_, sig);
}

void ChildProcess::drain(int& fd, const std::function<void(const char*, size_t)>& deliver) {
    for (int attempt = 0; fd >= 0 && attempt < readsPerWake; ++attempt) {
        ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
        if (n > 0) {
            if (deliver) deliver(buffer_.data(), static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            closeQuietly(fd);
            return;
        }
        if (errno == EINTR) continue;
        return;
    }
}

void ChildProcess::closeEndedWatch() { closeQuietly(endedWatch_); }

void ChildProcess::supervise(const Supervision& s) {
    bool stopRequested = false;
    double requestedAt = 0;
    for (;;) {
        drain(output_, s.onOutput);
        drain(error_, s.onError);
        bool stop = s.check ? s.check(stopRequested) : false;
        double now = monotonicSeconds();
        if (stop && !stopRequested) {
            if (isRunning()) signal(SIGTERM);
            stopRequested = true;
            requestedAt = now;
        }
        bool running = isRunning();
        // An ended child's descriptor stays readable: it would wake every poll.
        if (!running) closeEndedWatch();
        if (!running && output_ < 0 && error_ < 0) break;
        double sleep = s.checkInterval;
        if (stopRequested) {
            if (!running) break;
            double elapsed = now - requestedAt;
            if (elapsed >= s.killAfter) signal(SIGKILL);
            if (elapsed >= s.giveUpAfter) break;
            sleep = std::min(sleep, (elapsed < s.killAfter ? s.killAfter : s.giveUpAfter) - elapsed);
        }
        struct pollfd fds[3] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}, {endedWatch_, POLLIN, 0}};
        if (::poll(fds, 3, pollMilliseconds(sleep)) < 0 && errno != EINTR) {
            // Nothing to wait on that poll accepts: the next check comes after the interval.
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, sleep)));
        }
    }
    drain(output_, s.onOutput);
    drain(error_, s.onError);
}

}  // namespace moorwick
