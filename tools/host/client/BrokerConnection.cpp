/*
 * Moves newline-terminated messages over a stream socket and carries descriptors beside them as
 * SCM_RIGHTS control data. Reads append whatever arrives to `pending_`, and `readLine` cuts one
 * line at a time from its front, so bytes after a line feed wait for the next call. A descriptor
 * that comes along is parked in `received_` until `takeDescriptor` hands it out or the destructor
 * closes it.
 */
#include "tools/host/client/BrokerConnection.hpp"

#include "tools/host/client/HostError.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace moorwick::host {

namespace {
constexpr size_t maximumLine = 16u << 20;
}

BrokerConnection::~BrokerConnection() {
    if (fd_ >= 0) ::close(fd_);
    if (received_ >= 0) ::close(received_);
}

// Leaves -1 behind, so the destructor does not close what the caller now owns.
int BrokerConnection::takeDescriptor() { return std::exchange(received_, -1); }

bool BrokerConnection::readLine(std::string& line) {
    return readLine(line, maximumLine, std::chrono::steady_clock::time_point::max());
}

bool BrokerConnection::readLine(std::string& line, size_t maximum, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Looks at the buffer before reading, since one receive may bring several lines. With
        // "a\nbc" pending, the line is "a" and "bc" stays for the next call.
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            if (end > maximum) break;
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        // Without a line feed yet, the line is already longer than allowed, so reading on could
        // not help.
        if (pending_.size() > maximum) break;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The cast drops fractions, so less than one millisecond left already counts as
            // expired.
            if (left.count() <= 0)
                throw HostError(HostErrorCode::invalidRequest, "the request did not arrive in time");
            pollfd fd{fd_, POLLIN, 0};
            // Waits at most a minute at a time, which keeps a distant deadline within poll's int
            // range. A timeout or a signal returns to the top, where the time left is worked out
            // anew.
            int rc = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
            if (rc < 0 && errno != EINTR) throw systemFailure("cannot wait for the broker connection", errno);
            if (rc <= 0) continue;
        }
        char buffer[8192];
        iovec part{buffer, sizeof(buffer)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
        // After a failed receive the control data is not filled in, hence the test of `n`.
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); n >= 0 && c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // `cmsg_len` includes the header. Two descriptors give 8 bytes beyond it, and 8 / 4 =
            // 2.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (received_ < 0) received_ = passed;
                else ::close(passed);
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemFailure("cannot read from the broker connection", errno);
        }
        // At end of stream an unfinished line is not handed out.
        if (n == 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
    throw HostError(HostErrorCode::invalidRequest, "message longer than " + std::to_string(maximum) + " bytes");
}

void BrokerConnection::writeLine(const std::string& line, int descriptor) {
    const std::string message = line + "\n";
    iovec part{const_cast<char*>(message.data()), message.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
    // Retries only when nothing was sent, so the descriptor goes out once. After a partial send
    // the remainder is passed on without its line feed, which the plain `writeLine` adds again:
    // for "abcd" with n = 2 it gets "cd".
    ssize_t n;
    do n = ::sendmsg(fd_, &header, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw systemFailure("cannot write to the broker connection", errno);
    // The descriptor went with the first bytes; the rest follows plainly.
    if (static_cast<size_t>(n) < message.size()) writeLine(message.substr(static_cast<size_t>(n), message.size() - n - 1));
}

void BrokerConnection::writeLine(const std::string& line) {
    std::string message = line + "\n";
    const char* data = message.data();
    size_t left = message.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        ssize_t n = ::send(fd_, data, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemFailure("cannot write to the broker connection", errno);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace moorwick::host
