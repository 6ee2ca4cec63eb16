#pragma once
// Trimming what commands print around the values the program reads.
#include <string>

namespace moorwick::whitespace {

// `s` without leading and trailing blanks, tabs and line breaks.
inline std::string trimmed(const std::string& s) {
    const char* blanks = " \t\n\r\v\f";
    auto start = s.find_first_not_of(blanks);
    if (start == std::string::npos) return {};
    return s.substr(start, s.find_last_not_of(blanks) - start + 1);
}

}  // namespace moorwick::whitespace
