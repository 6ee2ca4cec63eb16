#include "tools/host/client/HostError.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace moorwick::host {

namespace {
const std::array<std::pair<HostErrorCode, const char*>, 11> codeNames{{
    {HostErrorCode::invalidRequest, "invalid-request"},
    {HostErrorCode::notPermitted, "not-permitted"},
    {HostErrorCode::notFound, "not-found"},
    {HostErrorCode::alreadyExists, "already-exists"},
    {HostErrorCode::busy, "busy"},
    {HostErrorCode::locked, "locked"},
    {HostErrorCode::wrongPassphrase, "wrong-passphrase"},
    {HostErrorCode::notSupported, "not-supported"},
    {HostErrorCode::systemFailure, "system-failure"},
    {HostErrorCode::userCancelled, "user-cancelled"},
    {HostErrorCode::notInWorld, "not-in-world"},
}};
}  // namespace

std::string hostErrorCodeName(HostErrorCode code) {
    for (const auto& [value, name] : codeNames)
        if (value == code) return name;
    return "system-failure";
}

HostErrorCode hostErrorCodeFromName(const std::string& name) {
    for (const auto& [value, text] : codeNames)
        if (name == text) return value;
    return HostErrorCode::systemFailure;
}

// The message is the developer-facing English text of the sandbox (the macOS
// tools it stands in for speak English too); it is the source text as is.
HostError::HostError(HostErrorCode code, const std::string& message)
    : Error(hostErrorDomain, static_cast<int>(code), "%@", {message}), message_(message) {}

HostError systemFailure(const std::string& what, int err) {
    return HostError(HostErrorCode::systemFailure, what + ": " + std::strerror(err));
}

}  // namespace moorwick::host
