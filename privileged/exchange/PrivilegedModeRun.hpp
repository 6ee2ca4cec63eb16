#pragma once
// The root side of a launch, shared by both privileged modes: the command
// line (program, mode switch, request file, the launching user's id), the
// validation of the exchange folder and of the request file before a byte
// of it is trusted, the ready marker, the progress record published every
// 0.2 seconds, and the cancellation check that every checkpoint of the
// mode's work passes. A failure ends the process with status 1 and the
// error's text on standard error; success ends it with status 0.
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::PrivilegedAppTransfer {

// What was proven of the exchange before the request is decoded. The
// exchange folder stays open: markers and progress are made relative to it.
struct ValidatedExchange {
    uid_t owner = 0;
    std::string directory;
    std::string requestPath;
    dev_t requestDevice = 0;
    ino_t requestInode = 0;
    std::shared_ptr<UniqueFd> folder;
};

template <typename Request>
struct ValidatedRequest {
    Request request;
    ValidatedExchange exchange;
};

// Every refusal is a POSIX error (EPERM or EACCES); the file's bytes come
// back only when every check on the open descriptor passed.
ValidatedExchange readValidatedRequestFile(const std::vector<std::string>& arguments, std::string& bytes);

// Any request that decodes itself by key (`static Request decode(const plist::Value&)`).
template <typename Request>
ValidatedRequest<Request> readValidatedRequest(const std::vector<std::string>& arguments) {
    std::string bytes;
    ValidatedExchange exchange = readValidatedRequestFile(arguments, bytes);
    Request request = Request::decode(plist::Value::parse(bytes));
    return {std::move(request), std::move(exchange)};
}

// Runs `body` announced by the ready marker, with the run's progress object
// and cancellation check bound to the calling thread; publishing stops
// before this returns or rethrows the body's error.
void runWithExchange(const ValidatedExchange& exchange, const std::function<void()>& body);

template <typename Request>
void runValidated(const std::vector<std::string>& arguments, const std::function<void(const Request&)>& body) {
    auto validated = readValidatedRequest<Request>(arguments);
    runWithExchange(validated.exchange, [&] { body(validated.request); });
}

// When the second command-line entry is `modeSwitch`, runs the mode and
// returns true after success; after a failure writes its text and a line
// feed to standard error and ends the process with status 1. Otherwise
// returns false at once.
bool runModeIfRequested(const std::vector<std::string>& arguments, const std::string& modeSwitch,
                        const std::function<void(const std::vector<std::string>&)>& run);

}  // namespace moorwick::PrivilegedAppTransfer
