#pragma once
// The error of a cancelled task or job. It means "cancelled", never "failed":
// callers report it as a cancellation and keep it out of failure counts.
#include "platform/portable/Error.hpp"

#include <exception>
#include <string>
#include <vector>

namespace moorwick {

class CancellationError : public Error {
public:
    CancellationError();
    // The person dismissed the administrator's password prompt: still a
    // cancellation, whose text says so.
    static CancellationError administratorDeclined();
    // A cancel that came once part of the work was done and stays done: its
    // text (a translation key with its arguments) says which part.
    static CancellationError partway(std::string sourceText, std::vector<std::string> arguments);
    // The text a cancelled job shows for `error`: its own when it tells why
    // the work stopped (a declined password); empty for a plain cancel.
    static std::string reason(const Error& error);
    // Whether an error (or any exception) is the cancellation error.
    static bool matches(const Error& error);
    static bool matches(const std::exception& error);
    static bool matches(const std::exception_ptr& error);

private:
    explicit CancellationError(std::string sourceText, std::vector<std::string> arguments = {});
};

}  // namespace moorwick
