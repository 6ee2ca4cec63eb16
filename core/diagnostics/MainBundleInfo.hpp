#pragma once
// What the running program knows about its own application bundle.
#include <optional>
#include <string>

namespace moorwick::main_bundle {

// The bundle folder, or the executable's folder when not run from a bundle.
std::string path();
std::optional<std::string> identifier();
std::optional<std::string> infoString(const std::string& key);

}  // namespace moorwick::main_bundle
