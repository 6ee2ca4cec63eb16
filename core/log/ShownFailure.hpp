#pragma once
// What a person reads of a caught failure. A failure of the program's own
// domains says it in its translated words; anything else is a programmer's
// message (a standard library's what()) and is never shown: it goes to the
// log with the folder it concerned, and the person reads that the program
// failed there, that the data is untouched and what to do.
#include <exception>
#include <string>

namespace moorwick::shown_failure {

// `folder`: the folder the failed work was about (empty: none to name).
std::string describe(const std::exception& error, const std::string& folder = {});
std::string describe(const std::exception_ptr& error, const std::string& folder = {});

}  // namespace moorwick::shown_failure
