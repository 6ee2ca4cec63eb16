#pragma once
// The property list a bundle describes itself with, as every reader of a
// bundle wants it: read as a small file (never a FIFO, never unbounded).
#include "platform/plist/PropertyList.hpp"

#include <optional>
#include <string>

namespace moorwick::bundle_info {

// The bundle's own "Contents/Info.plist"; nullopt when it is missing,
// unreadable, not a property list, or not a dictionary.
std::optional<plist::Value> infoDictionary(const std::string& bundle);

// The identifier the bundle's Info.plist names; nullopt when it has none or
// no readable description.
std::optional<std::string> identifier(const std::string& bundle);

}  // namespace moorwick::bundle_info
