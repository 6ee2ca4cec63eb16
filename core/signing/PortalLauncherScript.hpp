#pragma once
// The launcher script of an iOS application's stub portal names the real
// application on a line `REAL_APP='<path>'`, with a quote inside the path
// written the shell's way ('\''). Every reader of that script goes through
// here, so a path with an apostrophe reads the same everywhere.
#include <optional>
#include <string>

namespace moorwick::portal_launcher_script {

inline constexpr const char* variablePrefix = "REAL_APP=";

// The value of the first line (spaces and tabs trimmed) that begins with
// "REAL_APP=", when that line is exactly REAL_APP='...' and the value is
// non-empty; nullopt otherwise (later lines are not examined).
std::optional<std::string> realAppPath(const std::string& scriptText);

// Whether some line (spaces and tabs trimmed) begins with "REAL_APP=".
bool hasAssignmentLine(const std::string& scriptText);

// The line that names `path` (the inverse of realAppPath).
std::string assignmentLine(const std::string& path);

}  // namespace moorwick::portal_launcher_script
