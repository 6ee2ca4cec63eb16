/*
 * Carries one JSON request to the root service over a Unix socket and waits for its one-line
 * answer. A refusal by the service comes back as an Answer with ok false; transport trouble and
 * unreadable replies are thrown as POSIX errors. Each call opens its own connection.
 */
#include "platform/metadata/linux/SandboxRootService.hpp"

#include "platform/portable/Error.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace moorwick::sandbox_root_service {

std::optional<std::string> socketPath() {
    // A variable that is set but empty counts as unset.
    if (const char* socket = std::getenv("MOORWICK_HOST_SOCKET"); socket && *socket) return std::string(socket);
    if (const char* state = std::getenv("MOORWICK_SANDBOX_STATE"); state && *state) return std::string(state) + "/broker.sock";
    return std::nullopt;
}

Answer call(const nlohmann::json& request) {
    auto path = socketPath();
    if (!path) throw posixError(ENOTSUP);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) throw lastPosixError(*path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108 bytes of sun_path the longest path is 107.
    if (path->size() >= sizeof(address.sun_path)) throw posixError(ENAMETOOLONG, *path);
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) throw lastPosixError(*path);
    // dump() without indentation escapes line breaks inside strings, so the newline added here is
    // the only one.
    std::string line = request.dump() + "\n";
    for (size_t done = 0; done < line.size();) {
        // send may take only part of the line. MSG_NOSIGNAL turns a closed peer into an EPIPE
        // error instead of a signal that would end the process.
        ssize_t n = ::send(fd.fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw lastPosixError(*path);
        done += static_cast<size_t>(n);
    }
    std::string reply;
    char buffer[4096];
    while (reply.find('\n') == std::string::npos) {
        ssize_t n = ::recv(fd.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw lastPosixError(*path);
        // If the peer closes early, what arrived is still parsed; an empty or cut reply ends as
        // EPROTO.
        if (n == 0) break;
        reply.append(buffer, static_cast<size_t>(n));
        if (reply.size() > (1u << 20)) throw posixError(EMSGSIZE, *path);
    }
    Answer answer;
    try {
        auto json = nlohmann::json::parse(reply.substr(0, reply.find('\n')));
        answer.ok = json.value("ok", false);
        if (answer.ok) {
            answer.result = json.value("result", nlohmann::json());
        } else {
            answer.code = json.value("code", "");
            answer.message = json.value("message", "");
        }
    } catch (const nlohmann::json::exception&) {
        throw posixError(EPROTO, *path);
    }
    return answer;
}

}  // namespace moorwick::sandbox_root_service
