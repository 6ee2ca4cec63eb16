#pragma once
// Named fault points for crash tests. When the environment variable
// MOORWICK_FAULT names a step ("name", or "name@N" for its N-th pass), the
// process ends with SIGKILL at that point, exactly as a crash or a pulled
// plug would end it: no destructor, no flush.
#include <string_view>

namespace moorwick {

void faultPoint(std::string_view step);

// MOORWICK_FAULT_FAIL works the same way but makes faultCheck() return true,
// so that a step can take its failure path instead of dying.
bool faultCheck(std::string_view step);

// MOORWICK_FAULT_PAUSE works the same way but stops the process (SIGSTOP) at
// that point of faultPoint(), as a debugger would: its parent changes what
// it wants while nothing of the process runs, then lets it go on (SIGCONT).

}  // namespace moorwick
