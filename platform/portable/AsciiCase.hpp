#pragma once
// Letter case of identifiers, UUIDs and tool output, byte by byte: texts the
// program compares ignoring case are ASCII; other bytes stay as they are.
#include <cctype>
#include <string>

namespace moorwick::ascii_case {

inline std::string uppercased(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

inline std::string lowercased(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace moorwick::ascii_case
