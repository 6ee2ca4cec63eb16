#pragma once
// The lookup structure of one entry list: the children of every entry,
// sorted by name, so that an object is found by its parent and name, and a
// path by its names from the root. Paths must be unique (a duplicate is
// TreeCopyError.verificationFailed naming it). The index keeps positions
// only (8 bytes an entry): the entry list must outlive it unchanged.
#include "core/treecopy/TreeCopyEntryList.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace moorwick {

class TreeCopySnapshotIndex {
public:
    TreeCopySnapshotIndex() = default;
    explicit TreeCopySnapshotIndex(const TreeCopyEntryList& entries);
    TreeCopySnapshotIndex(const TreeCopySnapshotIndex&) = delete;
    TreeCopySnapshotIndex& operator=(const TreeCopySnapshotIndex&) = delete;

    // The root's position (the entry whose path is empty).
    std::optional<uint32_t> root() const { return root_; }
    std::optional<uint32_t> find(std::string_view path) const;
    std::optional<uint32_t> child(uint32_t parent, std::string_view name) const;
    // The same, looking first at the slot `next` of the parent's children,
    // where the name lies when a walk meets them in their order; `next` is
    // then the slot after the one found. Names are unique within a folder,
    // so either way the answer is child's.
    std::optional<uint32_t> childFrom(uint32_t parent, std::string_view name, uint32_t& next) const;
    // The children of an entry, in ascending byte order of their names.
    std::span<const uint32_t> children(uint32_t position) const;
    // An entry's last path component.
    std::string_view nameOf(uint32_t position) const;
    // The children's full relative paths, in entry order.
    std::vector<std::string> childrenOf(const std::string& path) const;

private:
    // Entries with no parent position: the root, and those filed under their
    // whole path (a list not in path order), given the parent their path names
    // or kept apart as orphans. Returns the parents found by path.
    std::unordered_map<uint32_t, uint32_t> fileUnplacedEntries();
    // The children of every entry, then each folder's sorted by name, where
    // two of one name are an error.
    void buildChildren(const std::unordered_map<uint32_t, uint32_t>& filedParent);
    void sortChildrenByName();
    // An entry kept apart under its whole path must not name a filed one.
    void requireOrphansApart() const;

    const TreeCopyEntryList* entries_ = nullptr;
    std::optional<uint32_t> root_;
    std::vector<uint32_t> first_;     // children of entry i: children_[first_[i] .. first_[i + 1])
    std::vector<uint32_t> children_;
    // Entries kept under their whole path whose parent is not in the list:
    // found by path, nobody's child.
    std::unordered_map<std::string, uint32_t> orphans_;
};

}  // namespace moorwick
