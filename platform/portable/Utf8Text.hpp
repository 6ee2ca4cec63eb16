#pragma once
// Names and link texts read from disk are bytes; the bundle-tree operations
// need to know whether they are UTF-8, and the fingerprint reads attribute
// names with invalid sequences repaired.
#include <string>

namespace moorwick::utf8_text {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValid(const std::string& bytes);
// The text with every ill-formed sequence replaced by U+FFFD.
std::string repaired(const std::string& bytes);
// The canonically composed form (NFC) of the text, repaired first; two names
// with the same composed form are one name to a file system that normalizes.
std::string composed(const std::string& bytes);
// The canonically decomposed form (NFD), repaired first: what a file system
// that stores names decomposed compares.
std::string decomposed(const std::string& bytes);

}  // namespace moorwick::utf8_text
