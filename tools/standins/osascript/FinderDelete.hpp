#pragma once
// The stand-in's third script: the Finder's delete of one item,
//
//   tell application "Finder" to delete POSIX file "<path>"
//
// which moves the item to the Trash: ~/.Trash for an item on the home
// folder's volume, "<volume>/.Trashes/<uid>" for one on another volume. A
// name already in the Trash gets " 2", " 3"... before its extension, as the
// Finder does; nothing is ever replaced.
//
// Sending the Finder Apple events needs the user's Automation consent (see
// FinderConsent.hpp).
#include <optional>
#include <string>

namespace moorwick::standin {

// The path of a script in exactly that form, escapes undone; nullopt otherwise.
std::optional<std::string> parseFinderDelete(const std::string& script);

// Moves the item to the Trash; returns the exit status after printing what
// the runner prints (the item's Trash reference, or an execution error).
int finderDelete(const std::string& path);

}  // namespace moorwick::standin
