#pragma once
// The recorded baseline of one directory tree: one entry per object under a
// root, with identity, ownership, permissions, flags, times, attributes,
// resource-fork summary, ACL, size, content digest, link target and hard-link
// grouping, plus the ownership and outside-link facts of the tree. Journals
// keep it as a binary property list, so its stored form is a file format that
// every later run must read back exactly.
#include "core/treecopy/TreeCopyEntryList.hpp"
#include "platform/portable/Error.hpp"
#include "platform/plist/PropertyList.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick::plist::binary {
class StreamWriter;
class Document;
}  // namespace moorwick::plist::binary

namespace moorwick {

struct TreeCopySnapshot {
    using Bytes = TreeCopyBytes;
    using Identity = TreeCopyIdentity;
    using Timestamp = TreeCopyTimestamp;
    using ResourceFork = TreeCopyResourceFork;
    using Entry = TreeCopyEntry;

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

    std::optional<Ownership> restoredRootOwnership;
    std::optional<OwnershipCompatibility> ownershipCompatibility;
    std::optional<std::map<std::string, int64_t>> externalFileHardlinks;
    TreeCopyEntryList entries;
    std::set<std::string> excludedRootEntries;
    // The files' content digests are not in it yet: a copy that hashes the
    // source as it reads it records the tree's shape before its first node
    // and the digests once it has read every file. Such a snapshot proves a
    // tree's status and metadata unchanged, never that a copy holds its
    // content.
    bool contentDigestsPending = false;

    bool operator==(const TreeCopySnapshot&) const = default;

    // The entry as it must look at the destination of a copy: the restored
    // root owner for the root, else the projected owner, else unchanged.
    Entry destinationEntry(const Entry& entry) const;
    // The owner an entry must carry at the destination, when it differs
    // from the recorded one (see destinationEntry).
    std::optional<Ownership> destinationOwner(bool isRoot) const;
    int64_t logicalBytes() const;

    // The keyed record of the stored form, and back. Decoding throws
    // TreeCopySnapshotDecodingError (and CancellationError while a large
    // historical fork is hashed in a cancelled task).
    plist::Value encoded() const;
    static TreeCopySnapshot decoded(const plist::Value& record);
    // The stored form: a binary property list.
    std::string binaryPropertyList() const;
    static TreeCopySnapshot fromPropertyList(const std::string& bytes);
    // The same, read in place from a record's bytes: a large folder's stored
    // form is not copied whole to be read.
    static TreeCopySnapshot fromPropertyList(const plist::Data& bytes);
    // The same record as one object of a larger binary list, written and
    // read entry by entry: the objects it adds to a writer (at most), the
    // record itself, and the record read back from its object.
    uint64_t binaryObjectBound() const;
    uint64_t writeBinary(plist::binary::StreamWriter& writer) const;
    static TreeCopySnapshot fromBinary(const plist::binary::Document& document, uint64_t record);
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

}  // namespace moorwick
