#pragma once
// Facts about a file or its volume that the platform reads with calls of its
// own: file flags in the platform's bit values, extended ACLs, the creation
// time, and the volume a path lies on.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace moorwick::file_facts {

// The platform's file flag bits (UF_*/SF_*), read without following a final
// link; 0 when there are none or they cannot be read.
uint32_t fileFlags(const std::string& path);
// True when the item itself (not a link's target) carries an extended ACL.
bool hasExtendedACL(const std::string& path);
// Birth time of the item, when the file system records it.
std::optional<std::chrono::system_clock::time_point> creationTime(const std::string& path);

struct VolumeFacts {
    std::optional<std::string> name;
    std::optional<int64_t> totalCapacity;
    std::optional<int64_t> availableCapacity;
    std::optional<std::string> formatDescription;
    std::optional<bool> removable;
    std::optional<bool> ejectable;
    std::string mountPoint;
};
// Throws moorwick::Error when the path cannot be examined.
VolumeFacts volumeFacts(const std::string& path);

}  // namespace moorwick::file_facts
