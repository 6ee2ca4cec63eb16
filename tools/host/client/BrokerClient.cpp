/*
 * Sends one request to the sandbox broker over a fresh Unix stream socket and turns the one-line
 * JSON answer into a value or an exception. The connection lives only inside `call`, so its
 * destructor closes the socket on every way out, thrown errors included. The client itself keeps
 * nothing but the socket path. A caller that ran an elevated command passes the returned result on
 * to `elevatedCommandOf`, which checks its shape and decodes the output.
 */
#include "tools/host/client/BrokerClient.hpp"

#include "tools/host/client/BrokerConnection.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "platform/portable/Base64.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace moorwick::host {

BrokerClient::BrokerClient(std::string socketPath) : socketPath_(std::move(socketPath)) {}

BrokerClient::BrokerClient() : socketPath_(world_paths::brokerSocketPath()) {}

nlohmann::json BrokerClient::call(const nlohmann::json& request) const { return call(request, -1); }

nlohmann::json BrokerClient::call(const nlohmann::json& request, int descriptor) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the copy below includes through `+ 1`.
    // With the 108 bytes Linux gives `sun_path`, 107 characters fit and 108 are refused.
    if (socketPath_.size() >= sizeof(address.sun_path))
        throw HostError(HostErrorCode::invalidRequest, "broker socket path too long: " + socketPath_);
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

    BrokerConnection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.valid()) throw systemFailure("cannot create a socket", errno);
    if (::connect(connection.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Taken at once, because building the message strings below may change errno.
        int err = errno;
        // ENOENT means there is no socket file, ECONNREFUSED that nobody listens on it. Both count
        // as no running world, and other errors stay system failures.
        if (err == ENOENT || err == ECONNREFUSED)
            throw HostError(HostErrorCode::notInWorld,
                            "no sandbox world answers at " + socketPath_ + " (is this running inside one?)");
        throw systemFailure("cannot reach the sandbox broker at " + socketPath_, err);
    }
    // Zero is a valid descriptor, so only negative values mean that none is sent.
    if (descriptor >= 0) connection.writeLine(request.dump(), descriptor);
    else connection.writeLine(request.dump());
    std::string line;
    if (!connection.readLine(line))
        throw HostError(HostErrorCode::systemFailure, "the sandbox broker closed the connection without an answer");
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
        throw HostError(HostErrorCode::systemFailure, std::string("unreadable broker answer: ") + e.what());
    }
    // An answer without `ok` counts as a refusal, and a success without `result` returns JSON
    // null.
    if (answer.value("ok", false)) return answer.value("result", nlohmann::json());
    throw HostError(hostErrorCodeFromName(answer.value("code", "system-failure")),
                    answer.value("message", "the sandbox broker refused the request"));
}

ElevatedCommand elevatedCommandOf(const nlohmann::json& result) {
    // A missing key and a value that is not a string both leave `decoded` empty and end in the
    // same error.
    auto bytes = [&](const char* key) {
        auto it = result.find(key);
        std::optional<std::string> decoded;
        if (it != result.end() && it->is_string()) decoded = base64::decoded(it->get_ref<const std::string&>());
        if (!decoded) throw HostError(HostErrorCode::systemFailure, std::string("the sandbox broker's answer has no ") + key);
        return *decoded;
    };
    ElevatedCommand command;
    // The order matters: `operator[]` on a const object requires the key to exist, so `contains`
    // has to come first.
    if (!result.is_object() || !result.contains("status") || !result["status"].is_number_integer())
        throw HostError(HostErrorCode::systemFailure, "the sandbox broker's answer has no status");
    command.status = result["status"].get<int>();
    command.output = bytes("stdout");
    command.errors = bytes("stderr");
    // Optional, unlike the fields above: a missing or non-boolean value reads as not cut.
    auto cut = result.find("truncated");
    command.cut = cut != result.end() && cut->is_boolean() && cut->get<bool>();
    return command;
}

}  // namespace moorwick::host
