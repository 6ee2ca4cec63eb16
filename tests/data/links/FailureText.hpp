#pragma once
// The description of what a step threw, so a test can compare it with the
// message a person would read; "no failure" when it threw nothing.
#include "platform/portable/Error.hpp"

#include <exception>
#include <string>

namespace moorwick::test {

template <typename Body>
std::string failureText(Body&& body) {
    try {
        body();
    } catch (const Error& error) {
        return error.description();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

}  // namespace moorwick::test
