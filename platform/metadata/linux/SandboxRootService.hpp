#pragma once
// The root service of the sandbox world the program runs in: what a Mac lets
// an ordinary owner do but Linux leaves to root (the owner's immutable flag)
// is asked of it. One JSON request per connection on its Unix socket, one
// line of answer.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace moorwick::sandbox_root_service {

// The socket of the world this process runs in ($MOORWICK_HOST_SOCKET, else
// the broker socket under $MOORWICK_SANDBOX_STATE); nullopt outside a world.
std::optional<std::string> socketPath();

struct Answer {
    bool ok = false;
    nlohmann::json result;
    std::string code;     // the refusal's code ("not-permitted", ...) when not ok
    std::string message;
};

// Throws moorwick::Error (POSIX) when the service cannot be reached.
Answer call(const nlohmann::json& request);

}  // namespace moorwick::sandbox_root_service
