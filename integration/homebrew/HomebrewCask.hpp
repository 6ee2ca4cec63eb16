#pragma once
// Reading a Homebrew cask folder as a routable installation, and the one
// operation that writes to Homebrew's files: pointing the staged application
// link and the explicit application directory of the settings at another
// place, or back. Before each change it proves that Homebrew's files are
// still, byte for byte, what was read; what it cannot prove stays untouched.
#include "apps/relocation/HomebrewCaskRouting.hpp"
#include "platform/portable/Error.hpp"

#include <optional>
#include <string>
#include <utility>

namespace moorwick::homebrew_cask {

// The refusals of the cask code: the platform's file errors.
Error invalidFileName(const std::string& path);  // not a real folder or regular file, or not the recorded one
Error corruptFile(const std::string& path);      // an unusable record or cask
Error fileExists(const std::string& path);       // in the way, or changed underneath

// No link anywhere on the path, and a folder at its end. Never throws.
bool realDirectory(const std::string& path);
// A non-empty name, neither "." nor "..", without "/" or NUL.
bool component(const std::string& name);
// The source and target names of an artifact list that describes exactly
// one application; none otherwise.
std::optional<std::pair<std::string, std::string>> singleApp(const nlohmann::json& artifacts);
// lstat-based: a dangling link exists. Throws errors other than absence.
bool exists(const std::string& path);
// A regular file in a real folder; throws invalidFileName or the POSIX error.
std::string readRegularFile(const std::string& path);

// The installation in a cask folder, or none when it is not a simple
// single-application cask.
std::optional<HomebrewCaskInstallation> load(const std::string& caskDirectory);

// Points the cask at `routed` (or, restoring, back at `original`). A call
// that stopped between the link and the settings is completed by repeating it.
void redirect(const HomebrewCaskInstallation& installation, const std::string& original, const std::string& routed,
              const std::optional<std::string>& originalExplicit, bool restoring,
              const std::optional<std::string>& previousRoute);

}  // namespace moorwick::homebrew_cask
