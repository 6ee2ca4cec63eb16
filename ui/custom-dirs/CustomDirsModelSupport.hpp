#pragma once
// Small text and path helpers of the custom folder screen.
#include <string>

namespace moorwick::custom_dirs_support {

// Lexically standardized, as the screen compares paths (links not followed).
std::string standardized(const std::string& path);
// White space and line ends removed at both ends.
std::string trimmed(const std::string& text);
// Whether `text` contains `query`, letter case ignored as the user's language does.
bool containsIgnoringCase(const std::string& text, const std::string& query);

}  // namespace moorwick::custom_dirs_support
