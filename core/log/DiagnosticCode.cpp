/*
 * Walks from the outermost error inward, so a wrapper's own code wins over the code of the error
 * it wraps.
 */
#include "core/log/DiagnosticCode.hpp"

namespace moorwick {

std::string firstDiagnosticCode(const Error& error) {
    const Error* current = &error;
    for (int depth = 0; current && depth < 6; ++depth, current = current->underlying()) {
        auto it = current->diagnosticFields().find("diagnostic_code");
        if (it != current->diagnosticFields().end()) return it->second;
    }
    return "OPERATION-FAILED";
}

}  // namespace moorwick
