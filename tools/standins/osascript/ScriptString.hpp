#pragma once
// Double-quoted strings of the scripts the stand-in accepts.
#include <optional>
#include <string>

namespace moorwick::standin {

// Reads a double-quoted script string at `pos` (backslash escapes \" and \\
// only) and moves `pos` past it; nullopt for anything else.
std::optional<std::string> quotedScriptString(const std::string& script, size_t& pos);

}  // namespace moorwick::standin
