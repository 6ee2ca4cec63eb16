#pragma once
// A value shown on its own (a heading's folder, a name in a list), held as a
// value filled into a sentence by `localizedFormat` is: in a language
// written right to left, a path keeps its slashes at its own ends and a name
// its own direction. Unchanged left to right.
#include <string>

namespace moorwick {

class LocalizationBundle;

// In the interface language.
std::string isolatedValue(const std::string& value);
std::string isolatedValue(const std::string& value, const std::string& language, const LocalizationBundle& bundle);

}  // namespace moorwick
