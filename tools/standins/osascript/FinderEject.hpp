#pragma once
// The stand-in's Finder eject of one volume,
//
//   tell application id "com.apple.finder" to eject (POSIX file "<path>" as alias)
//
// which ejects the whole physical drive (or the disk image) that holds the
// volume mounted at <path>: every volume of it unmounted, then the device
// gone, as the world's orderly eject does. A volume in use stops the eject.
// It needs the user's Automation consent for the Finder (FinderConsent.hpp).
#include <optional>
#include <string>

namespace moorwick::standin {

// The path of a script in exactly that form, escapes undone; nullopt otherwise.
std::optional<std::string> parseFinderEject(const std::string& script);

// Ejects the drive; returns the exit status after printing what the runner
// prints (nothing, or an execution error).
int finderEject(const std::string& path);

}  // namespace moorwick::standin
