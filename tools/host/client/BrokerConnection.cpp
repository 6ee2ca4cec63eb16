#include "tools/host/client/BrokerConnection.hpp"

#include "tools/host/client/HostError.hpp"

#include <cerrno>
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
    for (;;) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (pending_.size() > maximumLine)
            throw HostError(HostErrorCode::invalidRequest, "message longer than 16 MiB");
        char buffer[8192];
        ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemFailure("cannot read from the broker connection", errno);
        }
        if (n == 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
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
