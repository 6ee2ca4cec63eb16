#pragma once
// The recorded baseline of one directory tree: one entry per object under a
// root, with identity, ownership, permissions, flags, times, attributes,
// resource-fork summary, ACL, size, content digest, link target and hard-link
// grouping, plus the ownership and outside-link facts of the tree. Journals
// keep it as a binary property list, so its stored form is a file format that
// every later run must read back exactly.
#include "platform/portable/Error.hpp"
#include "platform/plist/PropertyList.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

// The rule set of a copy: data folders get the strict rules, application
// bundles the tolerances of the comparison (both keep content digests).
enum class TreeCopyProfile { strictData, appBundle };

struct TreeCopySnapshot {
    using Bytes = std::vector<uint8_t>;

    struct Identity {
        int32_t device = 0;
        uint64_t inode = 0;
        bool operator==(const Identity&) const = default;
        auto operator<=>(const Identity&) const = default;
    };

    struct Timestamp {
        int64_t seconds = 0;
        int64_t nanoseconds = 0;
        bool operator==(const Timestamp&) const = default;
    };

    struct Ownership {
        uint32_t uid = 0;
        uint32_t gid = 0;
        bool operator==(const Ownership&) const = default;
    };

    struct OwnershipCompatibility {
        bool sourceIgnoresOwnership = false;
        bool destinationIgnoresOwnership = false;
        std::optional<Ownership> projectedSourceOwner;
        bool operator==(const OwnershipCompatibility&) const = default;
    };

    struct ResourceFork {
        int64_t size = 0;
        Bytes digest;  // SHA-256 of the fork, 32 bytes
        bool operator==(const ResourceFork&) const = default;
    };

    struct Entry {
        enum class Kind { directory, file, symbolicLink, namedPipe };
        static std::string rawValue(Kind kind);
        static std::optional<Kind> kindFromRawValue(const std::string& raw);

        std::string path;  // relative to the root, "" for the root itself
        Kind kind = Kind::file;
        Identity identity;
        uint16_t mode = 0;    // permission bits (07777)
        uint32_t uid = 0;
        uint32_t gid = 0;
        uint32_t flags = 0;   // only UF_NODUMP and UF_HIDDEN are recorded
        Timestamp birthTime;
        Timestamp modificationTime;
        std::map<std::string, Bytes> extendedAttributes;
        std::optional<ResourceFork> resourceFork;
        std::optional<std::string> acl;
        int64_t size = 0;
        std::optional<Bytes> digest;
        std::optional<std::string> linkTarget;
        std::optional<std::string> hardlinkGroup;

        // Bytes a copy of this object moves: content plus resource fork.
        int64_t logicalBytes() const;
        bool operator==(const Entry&) const = default;
    };

    std::optional<Ownership> restoredRootOwnership;
    std::optional<OwnershipCompatibility> ownershipCompatibility;
    std::optional<std::map<std::string, int64_t>> externalFileHardlinks;
    std::vector<Entry> entries;
    std::set<std::string> excludedRootEntries;

    bool operator==(const TreeCopySnapshot&) const = default;

    // The entry as it must look at the destination of a copy: the restored
    // root owner for the root, else the projected owner, else unchanged.
    Entry destinationEntry(const Entry& entry) const;
    int64_t logicalBytes() const;

    // The keyed record of the stored form, and back. Decoding throws
    // TreeCopySnapshotDecodingError (and CancellationError while a large
    // historical fork is hashed in a cancelled task).
    plist::Value encoded() const;
    static TreeCopySnapshot decoded(const plist::Value& record);
    // The stored form: a binary property list.
    std::string binaryPropertyList() const;
    static TreeCopySnapshot fromPropertyList(const std::string& bytes);
};

// A stored snapshot that cannot be read: a missing or mistyped key, an
// integer out of its field's range, an unknown kind, or a resource-fork
// summary that is invalid or disagrees with the raw fork kept beside it. The
// record holding it is unreadable; `key` names the offending key.
class TreeCopySnapshotDecodingError : public Error {
public:
    TreeCopySnapshotDecodingError(std::string key, std::string description);
    const std::string& key() const { return key_; }
    const std::string& reason() const { return reason_; }

private:
    std::string key_;
    std::string reason_;
};

// The attribute under which older stored forms kept the raw resource fork.
inline constexpr const char* kResourceForkAttribute = "com.apple.ResourceFork";

}  // namespace moorwick
