#include "core/diagnostics/DiagnosticCommand.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

extern char** environ;

namespace moorwick {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The child process and its pipe; whatever way the run ends, the child is
// stopped and reaped (terminate, then kill) and both pipe ends are closed.
class CommandChild {
public:
    ~CommandChild() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGTERM);
            if (!waitUntil(SteadyClock::now() + std::chrono::milliseconds(200))) {
                ::kill(pid_, SIGKILL);
                waitUntil(SteadyClock::now() + std::chrono::milliseconds(200));
            }
        }
        if (readFD_ >= 0) ::close(readFD_);
        if (writeFD_ >= 0) ::close(writeFD_);
    }

    void openPipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw lastPosixError();
        readFD_ = fds[0];
        writeFD_ = fds[1];
        // Neither end may leak into other children; the spawned command gets
        // the write end through its own dup2.
        ::fcntl(readFD_, F_SETFD, FD_CLOEXEC);
        ::fcntl(writeFD_, F_SETFD, FD_CLOEXEC);
        int flags = ::fcntl(readFD_, F_GETFL);
        if (flags < 0 || ::fcntl(readFD_, F_SETFL, flags | O_NONBLOCK) < 0) throw lastPosixError();
    }

    void start(const std::string& executable, const std::vector<std::string>& arguments) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeFD_, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(executable.c_str()));
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            throw posixError(rc, executable);
        }
        ::close(writeFD_);
        writeFD_ = -1;
    }

    int readFD() const { return readFD_; }

    // True once the child has exited (and been reaped) before the deadline.
    bool waitUntil(SteadyClock::time_point deadline) {
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            if (r < 0 && errno != EINTR) {
                reaped_ = true;
                status_ = -1;
                return true;
            }
            if (SteadyClock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int readFD_ = -1;
    int writeFD_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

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
    if (maximumOutputBytes < 0) throw DiagnosticCommandError::outputLimitExceeded();

    CommandChild child;
    child.openPipe();
    auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(timeoutSeconds));
    child.start(executable, arguments);

    std::string output;
    std::vector<char> buffer(65536);
    while (SteadyClock::now() < deadline) {
        ssize_t n = ::read(child.readFD(), buffer.data(), buffer.size());
        if (n > 0) {
            if (static_cast<int64_t>(output.size()) + n > maximumOutputBytes)
                throw DiagnosticCommandError::outputLimitExceeded();
            output.append(buffer.data(), static_cast<size_t>(n));
        } else if (n == 0) {
            if (!child.waitUntil(deadline)) throw DiagnosticCommandError::timedOut();
            if (child.status() != 0) throw DiagnosticCommandError::unsuccessfulExit(child.status());
            return output;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now()).count();
            int waitMs = static_cast<int>(std::min<int64_t>(50, std::max<int64_t>(0, (left + 999) / 1000)));
            pollfd p{child.readFD(), POLLIN | POLLHUP, 0};
            if (::poll(&p, 1, waitMs) < 0 && errno != EINTR) throw lastPosixError();
        } else {
            throw lastPosixError();
        }
    }
    throw DiagnosticCommandError::timedOut();
}

}  // namespace moorwick
