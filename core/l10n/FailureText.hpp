#pragma once
// The one place a caught failure becomes the text a person reads, for a
// warning, a sheet or a record that keeps why a step stopped: the program's
// error in its translated words, any other standard exception in its own
// message. What is no standard exception has no text and goes on to the
// caller.
#include <exception>
#include <string>

namespace moorwick {

// Empty for no failure.
std::string failureText(const std::exception_ptr& failure);
std::string failureText(const std::exception& failure);

}  // namespace moorwick
