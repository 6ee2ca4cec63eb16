#pragma once
// Random identifiers of the log: session identifiers, export identifiers and
// the names of temporary folders.
#include <string>

namespace moorwick::log_ids {

// Canonical text form of a new random UUID, upper-case hexadecimal with hyphens (36 characters).
std::string randomUUIDText();

}  // namespace moorwick::log_ids
