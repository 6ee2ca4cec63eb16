#pragma once
// Whether a text begins or ends with another, byte by byte. Files that want
// the short names bring them in with a using-declaration; one definition
// keeps the files of a library compilable together.
#include <string>

namespace moorwick::text_affix {

inline bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

inline bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace moorwick::text_affix
