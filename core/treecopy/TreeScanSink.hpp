#pragma once
// Where a tree scan puts what it captures: a list being built (the snapshot
// of the tree) or a comparison against a recorded snapshot, which looks at
// each object as it comes and keeps nothing of the ones that match.
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "platform/metadata/NodeStatus.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace moorwick {

class TreeScanSink {
public:
    virtual ~TreeScanSink() = default;
    // One captured object, a folder before anything in it. `parent` is what
    // the sink answered for the object's folder (TreeCopyEntryList::none
    // for the root); the answer is handed to the object's own children.
    // The entry carries its path but not yet its hard-link group, which is
    // known only when the scan has ended.
    virtual uint32_t add(uint32_t parent, std::string_view name, const NodeStatus& status, TreeCopyEntry&& entry) = 0;
};

// What a finished scan knows beyond its entries.
struct TreeScanFacts {
    std::optional<TreeCopySnapshot::OwnershipCompatibility> ownershipCompatibility;
    std::optional<std::map<std::string, int64_t>> externalFileHardlinks;
    // Objects reached by two or more paths of the tree, by identity: the
    // hard-link group they form, named by the smallest of those paths.
    std::map<TreeCopyIdentity, std::string> hardlinkGroups;
    // A plain Finder file was passed over (it comes and goes by itself and
    // takes no part in a snapshot or a comparison): the scan did not reach
    // every name of the tree.
    bool passedOverFinderFiles = false;
};

}  // namespace moorwick
