#pragma once
// Whether this program may update or delete other applications (the App
// Management privacy permission). The one query every reader of that state
// uses; it asks the privacy database's preflight and never prompts.
#include <string>

namespace moorwick::AppManagementPermission {

enum class State { granted, denied, unknown };

State currentState();
// "granted", "denied" or "unknown", as log details carry it.
std::string caseName(State state);

}  // namespace moorwick::AppManagementPermission
