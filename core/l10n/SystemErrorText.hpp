#pragma once
// What a person reads of a failure that the system described in its own
// words ("Permission denied", "Operation not permitted" and the path it
// came with): a sentence in the interface language that names the item in
// the person's terms and says what to do. The error itself keeps the
// system's words, which the log records.
#include "platform/portable/Error.hpp"

#include <optional>
#include <string>

namespace moorwick {

namespace system_error_text {

// The plain sentence for an error whose text is the system's own, or
// nullopt for an error that the program worded itself.
std::optional<std::string> plainText(const Error& error);

// A path as the person knows it: a folder set aside under its hidden name
// while it is moved (".moorwick-migration-backup-<name>-<operation>") is
// named by the folder's own name, in the same place.
std::string personPath(const std::string& path);

}  // namespace system_error_text

}  // namespace moorwick
