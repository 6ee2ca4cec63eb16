#pragma once
// The error of a cancelled task or job. It means "cancelled", never "failed":
// callers report it as a cancellation and keep it out of failure counts.
#include "platform/portable/Error.hpp"

#include <exception>

namespace moorwick {

class CancellationError : public Error {
public:
    CancellationError();
    // Whether an error (or any exception) is the cancellation error.
    static bool matches(const Error& error);
    static bool matches(const std::exception& error);
    static bool matches(const std::exception_ptr& error);
};

}  // namespace moorwick
