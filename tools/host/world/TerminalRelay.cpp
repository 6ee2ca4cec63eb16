#include "tools/host/world/TerminalRelay.hpp"

#include "tools/host/client/HostError.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace moorwick::host {

namespace {

// Input the world has not taken yet is held up to this much; the caller's
// terminal is read again once it has taken some.
constexpr size_t pendingInputBound = 64 * 1024;
// Once the child has ended, what the world still writes (the world's own
// last words) is copied until its side has been quiet this long, or for
// this long at most (a process left behind in a joined world may write on).
constexpr int drainQuietMilliseconds = 100;
constexpr auto drainBound = std::chrono::seconds(2);

bool inForeground(int fd) { return ::tcgetpgrp(fd) == ::getpgrp(); }

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd out{fd, POLLOUT, 0};
            ::poll(&out, 1, 1000);
            continue;
        }
        return;  // the caller's terminal is gone: what the world writes is lost
    }
}

void copyWindowSize(int from, int to) {
    winsize size{};
    if (::ioctl(from, TIOCGWINSZ, &size) == 0) ::ioctl(to, TIOCSWINSZ, &size);
}

}  // namespace

TerminalRelay TerminalRelay::forCaller() {
    TerminalRelay relay;
    relay.stdinIsTerminal_ = ::isatty(0) == 1;
    const int output = ::isatty(1) == 1 ? 1 : ::isatty(2) == 1 ? 2 : -1;
    // Input is relayed only to a command that also writes to the terminal,
    // and only from the foreground: a run whose output goes elsewhere (a
    // test under CTest, whose input is the terminal) takes nothing of it.
    relay.interactive_ = relay.stdinIsTerminal_ && output == 1 && inForeground(0);
    if (output < 0) return relay;
    relay.callerOutput_ = output;
    relay.master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (relay.master_ < 0 || ::unlockpt(relay.master_) != 0)
        throw systemFailure("cannot open a pseudo-terminal for the world", errno);
    relay.slave_ = ::ioctl(relay.master_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (relay.slave_ < 0) throw systemFailure("cannot open the world's side of its pseudo-terminal", errno);
    // The world's terminal starts as the caller's is: its line editing,
    // its characters for interrupt and end of input, its size.
    const int model = relay.interactive_ ? 0 : output;
    termios modes{};
    if (::tcgetattr(model, &modes) == 0) {
        // Without the relay's raw mode the caller's terminal still turns
        // line ends into what it shows; they must not be turned twice.
        if (!relay.interactive_) modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(relay.slave_, TCSANOW, &modes);
    }
    copyWindowSize(model, relay.master_);
    return relay;
}

TerminalRelay::TerminalRelay(TerminalRelay&& other) noexcept
    : master_(other.master_),
      slave_(other.slave_),
      callerOutput_(other.callerOutput_),
      stdinIsTerminal_(other.stdinIsTerminal_),
      interactive_(other.interactive_),
      raw_(other.raw_),
      saved_(other.saved_) {
    other.master_ = -1;
    other.slave_ = -1;
    other.raw_ = false;
}

TerminalRelay::~TerminalRelay() {
    restoreModes();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

void TerminalRelay::leaveCallersTerminal() const {
    ::setsid();
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::isatty(fd) != 1) continue;
        const int replacement = fd == 0 && !interactive_ ? nothing : slave_;
        if (replacement >= 0) ::dup2(replacement, fd);
        else ::close(fd);
    }
    if (nothing >= 0) ::close(nothing);
    // A terminal handed down on any other descriptor goes too, the
    // pseudo-terminal's own descriptors with it: the world holds its
    // terminal on the standard descriptors only.
    std::vector<int> terminals;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(fds);
        while (dirent* entry = ::readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != own && ::isatty(fd) == 1) terminals.push_back(fd);
        }
        ::closedir(fds);
    }
    for (int fd : terminals) ::close(fd);
}

void TerminalRelay::dropWorldsEnd() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
}

void TerminalRelay::takeRawMode() {
    if (!interactive_ || raw_ || !inForeground(0) || ::tcgetattr(0, &saved_) != 0) return;
    // The caller's terminal passes every byte on as it is typed; the
    // world's pseudo-terminal does the line editing and the signals.
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw_ = ::tcsetattr(0, TCSADRAIN, &raw) == 0;
}

void TerminalRelay::restoreModes() {
    if (!raw_) return;
    // Restored even from the background, where the terminal would stop
    // this process for it.
    struct sigaction ignore{}, before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTTOU, &ignore, &before);
    ::tcsetattr(0, TCSADRAIN, &saved_);
    ::sigaction(SIGTTOU, &before, nullptr);
    raw_ = false;
}

int TerminalRelay::relayUntilExit(pid_t child) {
    int status = 0;
    if (master_ < 0) {
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        return status;
    }
    sigset_t watched, before;
    sigemptyset(&watched);
    for (int signal : {SIGCHLD, SIGWINCH, SIGCONT}) sigaddset(&watched, signal);
    ::sigprocmask(SIG_BLOCK, &watched, &before);
    const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    takeRawMode();

    bool ended = ::waitpid(child, &status, WNOHANG) == child;
    auto endedAt = std::chrono::steady_clock::now();
    bool worldOpen = true;       // some process of the world still holds its side
    bool inputOpen = interactive_;
    std::string pending;         // the caller's input the world has not taken yet
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {signals, POLLIN, 0};
        const nfds_t world = count;
        fds[count++] = {master_, static_cast<short>((worldOpen ? POLLIN : 0) | (pending.empty() ? 0 : POLLOUT)), 0};
        nfds_t input = 0;
        if (inputOpen && pending.size() < pendingInputBound) {
            input = count;
            fds[count++] = {0, POLLIN, 0};
        }
        const int ready = ::poll(fds, count, ended ? drainQuietMilliseconds : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;  // the world has ended and said its last
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                if (info.ssi_signo == SIGWINCH) copyWindowSize(0, master_);
                if (info.ssi_signo == SIGCONT) takeRawMode();
            }
            if (!ended && ::waitpid(child, &status, WNOHANG) == child) {
                ended = true;
                endedAt = std::chrono::steady_clock::now();
            }
        }
        if (fds[world].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(master_, buffer.data(), buffer.size());
            if (n > 0) writeAll(callerOutput_, buffer.data(), static_cast<size_t>(n));
            // EIO: no process holds the world's side any more.
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) worldOpen = false;
        }
        if ((fds[world].revents & POLLOUT) && !pending.empty()) {
            const ssize_t n = ::write(master_, pending.data(), pending.size());
            if (n > 0) pending.erase(0, static_cast<size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR) pending.clear();
        }
        if (input && (fds[input].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(0, buffer.data(), std::min(buffer.size(), pendingInputBound - pending.size()));
            if (n > 0) pending.append(buffer.data(), static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) inputOpen = false;  // hung up
        }
        if (ended && (!worldOpen || std::chrono::steady_clock::now() - endedAt > drainBound)) break;
    }
    restoreModes();
    ::close(signals);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (!ended) while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

void startOwnSession() {
    ::setsid();
    for (int fd = 0; fd <= 2; ++fd)
        if (::isatty(fd) == 1) {
            ::ioctl(fd, TIOCSCTTY, 0);
            return;
        }
}

}  // namespace moorwick::host
