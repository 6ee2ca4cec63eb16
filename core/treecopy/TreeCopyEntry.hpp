#pragma once
// One recorded object of a tree, as a value: identity, ownership,
// permissions, flags, times, attributes, resource-fork summary, ACL, size,
// content digest, link target and hard-link grouping. Snapshots keep their
// entries in a compact list (TreeCopyEntryList.hpp) and hand them out as
// these values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// The rule set of a copy: data folders get the strict rules, application
// bundles the tolerances of the comparison (both keep content digests).
enum class TreeCopyProfile { strictData, appBundle };

using TreeCopyBytes = std::vector<uint8_t>;

struct TreeCopyIdentity {
    int32_t device = 0;
    uint64_t inode = 0;
    bool operator==(const TreeCopyIdentity&) const = default;
    auto operator<=>(const TreeCopyIdentity&) const = default;
};

struct TreeCopyTimestamp {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    bool operator==(const TreeCopyTimestamp&) const = default;
};

struct TreeCopyResourceFork {
    int64_t size = 0;
    TreeCopyBytes digest;  // SHA-256 of the fork, 32 bytes
    bool operator==(const TreeCopyResourceFork&) const = default;
};

struct TreeCopyEntry {
    enum class Kind { directory, file, symbolicLink, namedPipe };
    static std::string rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(const std::string& raw);

    std::string path;  // relative to the root, "" for the root itself
    Kind kind = Kind::file;
    TreeCopyIdentity identity;
    uint16_t mode = 0;    // permission bits (07777)
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t flags = 0;   // only UF_NODUMP and UF_HIDDEN are recorded
    TreeCopyTimestamp birthTime;
    TreeCopyTimestamp modificationTime;
    std::map<std::string, TreeCopyBytes> extendedAttributes;
    std::optional<TreeCopyResourceFork> resourceFork;
    std::optional<std::string> acl;
    int64_t size = 0;
    std::optional<TreeCopyBytes> digest;
    std::optional<std::string> linkTarget;
    std::optional<std::string> hardlinkGroup;

    // Bytes a copy of this object moves: content plus resource fork.
    int64_t logicalBytes() const;
    bool operator==(const TreeCopyEntry&) const = default;
};

// The attribute under which older stored forms kept the raw resource fork.
inline constexpr const char* kResourceForkAttribute = "com.apple.ResourceFork";

}  // namespace moorwick
