#pragma once
// Random identifiers in the canonical upper-case 36-character text form that
// file names, journal records and log entries carry.
#include <string>

namespace moorwick::uuid_text {

// A new random (version 4) identifier, upper case.
std::string random();
// Whether `text` is a UUID text (either letter case).
bool isValid(const std::string& text);
// The canonical upper-case form of a valid UUID text; the input unchanged otherwise.
std::string canonical(const std::string& text);

}  // namespace moorwick::uuid_text
