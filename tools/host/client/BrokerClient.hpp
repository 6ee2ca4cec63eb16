#pragma once
// Talks to the root broker of a sandbox world over its Unix socket. One
// request per connection: a JSON object on one line, answered by one line.
//
// Request:  {"verb": "<verb>", ...arguments}
// Answer:   {"ok": true, "result": <value>}
//       or  {"ok": false, "code": "<error code>", "message": "<text>"}
#include <nlohmann/json.hpp>
#include <string>

namespace moorwick::host {

class BrokerClient {
public:
    explicit BrokerClient(std::string socketPath);
    BrokerClient();  // the socket of the world this process runs in

    // Sends one request and returns its result; a refusal or failure throws
    // HostError with the broker's code and message.
    nlohmann::json call(const nlohmann::json& request) const;
    // The same, handing the broker an open descriptor with the request.
    nlohmann::json call(const nlohmann::json& request, int descriptor) const;

    const std::string& socketPath() const { return socketPath_; }

private:
    std::string socketPath_;
};

}  // namespace moorwick::host
