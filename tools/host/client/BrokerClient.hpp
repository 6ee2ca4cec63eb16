#pragma once
// Talks to the root broker of a sandbox world over its Unix socket. One
// request per connection: a JSON object on one line, answered by one line.
//
// Request:  {"verb": "<verb>", ...arguments}
// Answer:   {"ok": true, "result": <value>}
//       or  {"ok": false, "code": "<error code>", "message": "<text>"}
#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>

namespace moorwick::host {

// What the broker keeps of each of an elevated command's standard output
// and error; the rest is dropped, and the answer says so.
inline constexpr size_t elevatedOutputLimit = 1u << 20;

// An elevated command's answer (`elevate`): its status and what it printed,
// as the bytes it printed. The broker carries them in base64, since output
// need not be text.
struct ElevatedCommand {
    int status = 1;
    std::string output;
    std::string errors;
    bool cut = false;  // it printed more than elevatedOutputLimit on one of them
};
// Reads an `elevate` result; an answer that is not of that shape throws HostError.
ElevatedCommand elevatedCommandOf(const nlohmann::json& result);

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
