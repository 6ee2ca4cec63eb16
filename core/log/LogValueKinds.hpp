#pragma once
// The kinds of the values the program's details hold, by the detail's key.
// A key names what its value is (a path, a count, an error code, an
// operation's identifier); a key the tables do not know holds text from
// outside. A value that does not have the shape of its kind is outside text
// too: the shape is checked when the entry is written and again when a
// share-safe copy reads it.
#include "core/log/LogText.hpp"

#include <string>

namespace moorwick::log_value_kind {

LogPartKind forKey(const std::string& key);
// The text has the shape of the kind (a number is digits, a code has no
// blanks at its ends and none of the marks of running text...). Own words
// and outside text take any shape; a path is one or more lines.
bool conforms(LogPartKind kind, const std::string& text);
// The kind the value is written with: its key's, unless it does not fit.
LogPartKind ofValue(const std::string& key, const std::string& value);
// A key that names a secret (a password, a token, a serial number): its
// value never leaves this machine.
bool isSecretKey(const std::string& key);

// Keys whose values the share-safe copies treat by their own rules.
bool isPathKey(const std::string& key);      // one path
bool isMultiLinePathKey(const std::string& key);
bool isCommaSeparatedPathKey(const std::string& key);
bool isIssueListKey(const std::string& key);
bool isLogFileNameKey(const std::string& key);
bool isTaskTitleKey(const std::string& key);
bool isItemNameKey(const std::string& key);
bool isErrorDescriptionKey(const std::string& key);

}  // namespace moorwick::log_value_kind
