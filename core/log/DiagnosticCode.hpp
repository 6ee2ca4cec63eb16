#pragma once
// The code a failure is logged and summarised under.
#include "platform/portable/Error.hpp"

#include <string>

namespace moorwick {

// The first "diagnostic_code" along the error and its underlying errors (six
// at most), else "OPERATION-FAILED".
std::string firstDiagnosticCode(const Error& error);

}  // namespace moorwick
