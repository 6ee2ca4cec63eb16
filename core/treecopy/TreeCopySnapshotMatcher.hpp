#pragma once
// The comparison of a tree with its recorded snapshot, one observed object
// at a time: each object is looked up in the recording by its folder and
// name and compared at once, and only the first differences are kept. A
// re-check of a copy therefore never holds a second snapshot of the tree.
// When everything has been observed, `finish` throws exactly what the
// comparison of two whole snapshots throws (SnapshotComparison::compare, which
// runs through this too): ownership facts first, then the first path only
// one side has, then the first entry that differs.
#include "core/treecopy/TreeCopyBasics.hpp"
#include "core/treecopy/TreeCopySnapshotIndex.hpp"
#include "core/treecopy/TreeScanSink.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class TreeCopySnapshotMatcher : public TreeScanSink {
public:
    struct Rules {
        bool identities = false;  // device and inode must match
        TreeCopyBasics::OwnershipRole role = TreeCopyBasics::OwnershipRole::source;
        TreeCopyProfile profile = TreeCopyProfile::strictData;
        bool sameInodes = false;  // inodes must match even where identities are not compared
        // The observed tree lies on a volume that keeps no modes (FAT,
        // exFAT): every node of a kind shows the one mode the volume gives
        // that kind, which stands in for the recorded mode; the first node of
        // the kind observed tells it, and every other must show the same.
        bool modesLost = false;
    };

    // `index`: the index of `recorded`'s entries when another re-check of the
    // same recording shares it; the matcher makes its own without one.
    TreeCopySnapshotMatcher(const TreeCopySnapshot& recorded, Rules rules,
                            std::shared_ptr<const TreeCopySnapshotIndex> index = nullptr);

    uint32_t add(uint32_t parent, std::string_view name, const NodeStatus& status, TreeCopyEntry&& entry) override;
    // Every entry of a whole observed snapshot.
    void addAll(const TreeCopySnapshot& observed);
    // Throws the first difference, if any. `rootPath` names the tree in errors.
    void finish(const TreeScanFacts& observed, const std::string& rootPath);
    // With `sameInodes`, after `finish`: the first object whose inode is not
    // the recorded one is sourceChanged.
    void requireSameInodes() const;

    // The identity of the observed root, once it was added.
    const std::optional<TreeCopyIdentity>& observedRoot() const { return observedRoot_; }

private:
    struct Deferred {
        uint32_t recorded;
        TreeCopyEntry entry;
    };
    void observe(uint32_t recorded, TreeCopyEntry&& entry);
    // Once the root is seen: on a volume that keeps no numbers of its files
    // an inode names nothing from one scan to the next, so none is compared.
    void observeRootDevice(int32_t device);
    // The recorded entry as it must look where it was observed.
    TreeCopyEntry expectedEntry(uint32_t recorded, const TreeCopyEntry& observed);
    bool isRecordedContent(uint32_t position) const;
    std::string firstDifferingPath() const;

    const TreeCopySnapshot& recorded_;
    const std::shared_ptr<const TreeCopySnapshotIndex> indexStorage_;
    const TreeCopySnapshotIndex& index_;
    Rules rules_;
    bool compareOwnership_ = true;
    std::vector<bool> seen_;
    // For each recorded folder, the slot of its children where the next
    // name a walk meets is looked for first (TreeCopySnapshotIndex::childFrom).
    std::vector<uint32_t> nextChild_;
    size_t observedCount_ = 0;
    std::optional<std::string> firstExtra_;
    std::optional<uint32_t> mismatch_;
    std::optional<TreeCopyEntry> mismatchObserved_;
    std::optional<uint32_t> otherInode_;
    std::vector<Deferred> deferred_;
    std::optional<TreeCopyIdentity> observedRoot_;
    // With `modesLost`: the mode the volume shows each kind of node.
    std::map<TreeCopyEntry::Kind, uint16_t> lostModes_;
    // A whole observed list out of standard order, compared as it stands.
    const TreeCopySnapshot* observedUnordered_ = nullptr;
};

}  // namespace moorwick
