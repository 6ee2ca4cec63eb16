#include "tools/host/client/BrokerConnection.hpp"

#include "tools/host/client/HostError.hpp"

#include <algorithm>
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
}

bool BrokerConnection::readLine(std::string& line) {
    return readLine(line, maximumLine, std::chrono::steady_clock::time_point::max());
}

bool BrokerConnection::readLine(std::string& line, size_t maximum, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            if (end > maximum) break;
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (pending_.size() > maximum) break;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw HostError(HostErrorCode::invalidRequest, "the request did not arrive in time");
            pollfd fd{fd_, POLLIN, 0};
            int rc = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
            if (rc < 0 && errno != EINTR) throw systemFailure("cannot wait for the broker connection", errno);
            if (rc <= 0) continue;
        }
        char buffer[8192];
        ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemFailure("cannot read from the broker connection", errno);
        }
        if (n == 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
    throw HostError(HostErrorCode::invalidRequest, "message longer than " + std::to_string(maximum) + " bytes");
}

void BrokerConnection::writeLine(const std::string& line) {
    std::string message = line + "\n";
    const char* data = message.data();
    size_t left = message.size();
    while (left > 0) {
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
