#pragma once
// The binary property-list form ("bplist00"), read and written by our own
// code so that every value, dates before 2001 included, comes back exactly as
// it was written.
#include "platform/plist/PropertyList.hpp"

#include <string>

namespace moorwick::plist::binary {

bool looksBinary(const void* bytes, size_t length);
// Throws moorwick::Error (cocoa fileReadCorruptFile) on malformed input.
Value decode(const void* bytes, size_t length);
std::string encode(const Value& value);

}  // namespace moorwick::plist::binary
