#pragma once
// The stub launcher's one kind of dialog: a modal message with a caution icon
// and one button, shown by the system's script runner so that the launcher
// needs no interface framework of its own.
#include "platform/log/UnifiedLog.hpp"

#include <string>

namespace moorwick::portal_dialog {

inline constexpr const char* scriptRunner = "/usr/bin/osascript";

// A text as a double-quoted script string: backslashes and double quotes
// escaped, line feeds kept.
std::string quoted(const std::string& text);
// The one-line script that shows the dialog.
std::string script(const std::string& message, const std::string& button);

// Shows the dialog and returns once it is closed. A dialog that cannot be
// shown is logged and skipped.
void show(const std::string& message, const std::string& button, UnifiedLogSink& log);

}  // namespace moorwick::portal_dialog
