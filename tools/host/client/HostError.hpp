#pragma once
// Errors of the sandbox host. The broker answers every refused or failed
// request with one of these codes; the stand-in commands map them to the
// messages and exit statuses of the macOS tools they replace.
#include "platform/portable/Error.hpp"

#include <string>

namespace moorwick::host {

inline constexpr const char* hostErrorDomain = "com.quorlen.Moorwick.SandboxHost";

enum class HostErrorCode {
    invalidRequest = 1,   // malformed or incomplete request
    notPermitted = 2,     // the caller may not do this (peer, path or owner check)
    notFound = 3,         // no such disk, volume or mount
    alreadyExists = 4,    // a disk or volume of that name exists
    busy = 5,             // a volume is in use and cannot be unmounted
    locked = 6,           // an encrypted volume is locked
    wrongPassphrase = 7,  // the passphrase does not unlock the volume
    notSupported = 8,     // the format or option is not available here
    systemFailure = 9,    // a system call or helper failed
    userCancelled = 10,   // the elevation prompt was cancelled
    notInWorld = 11,      // no sandbox world is running
};

std::string hostErrorCodeName(HostErrorCode code);
HostErrorCode hostErrorCodeFromName(const std::string& name);

class HostError : public Error {
public:
    HostError(HostErrorCode code, const std::string& message);
    HostErrorCode hostCode() const { return static_cast<HostErrorCode>(code()); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// A HostError for a failed system call, with the errno text appended.
HostError systemFailure(const std::string& what, int err);

}  // namespace moorwick::host
