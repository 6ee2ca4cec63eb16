#pragma once
#include <string>

namespace moorwick::host {

// A random (version 4) UUID in upper case, as volume UUIDs are shown on a Mac.
std::string randomUUID();

}  // namespace moorwick::host
