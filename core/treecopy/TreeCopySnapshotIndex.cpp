/*
 * Turns an entry list into a table in which each folder's children form one run sorted by name,
 * and answers lookups by binary search in those runs. The constructor's steps depend on their
 * order: parents are settled first, then runs are laid out, then sorted, and the last check
 * searches the sorted runs. Path lookups descend from the root one name at a time and turn to the
 * orphans only when that descent fails. Nothing here changes after construction; the one position
 * that moves during a walk belongs to the caller.
 */
#include "core/treecopy/TreeCopySnapshotIndex.hpp"

#include "core/fs/TreeCopyError.hpp"
#include "core/treecopy/TreeCopyConstants.hpp"

#include <algorithm>

namespace moorwick {
namespace {

using tree_copy_constants::kNone;

// "a/b/c" gives "a/b", and "a" gives the empty path, which is the root's own, so a top-level entry
// is filed under the root when there is one.
std::string_view parentPathOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

TreeCopySnapshotIndex::TreeCopySnapshotIndex(const TreeCopyEntryList& entries) : entries_(&entries) {
    buildChildren(fileUnplacedEntries());
    sortChildrenByName();
    requireOrphansApart();
}

std::unordered_map<uint32_t, uint32_t> TreeCopySnapshotIndex::fileUnplacedEntries() {
    const TreeCopyEntryList& entries = *entries_;
    const size_t n = entries.size();
    // Entries filed under their whole path (a list not in path order) find
    // their parent by path; a list in path order has none.
    std::unordered_map<uint32_t, uint32_t> filedParent;
    std::vector<uint32_t> unfiled;
    for (size_t i = 0; i < n; ++i) {
        if (entries.parent(i) != kNone) continue;
        if (entries.name(i).empty()) {
            if (root_) throw TreeCopyError::verificationFailed("");
            root_ = static_cast<uint32_t>(i);
        } else {
            unfiled.push_back(static_cast<uint32_t>(i));
        }
    }
    // A list whose entries are all placed stops here without paying for a map of every path; its
    // duplicates surface later as twins within one folder.
    if (unfiled.empty()) return filedParent;
    std::unordered_map<std::string, uint32_t> byPath;
    byPath.reserve(n);
    // Placed entries go in as well, since an unplaced entry's parent may be of either kind.
    for (size_t i = 0; i < n; ++i)
        if (!byPath.emplace(entries.path(i), static_cast<uint32_t>(i)).second)
            throw TreeCopyError::verificationFailed(entries.path(i));
    for (uint32_t i : unfiled) {
        const std::string_view whole = entries.name(i);
        auto parent = byPath.find(std::string(parentPathOf(whole)));
        if (parent != byPath.end()) filedParent.emplace(i, parent->second);
        else orphans_.emplace(std::string(whole), i);
    }
    return filedParent;
}

void TreeCopySnapshotIndex::buildChildren(const std::unordered_map<uint32_t, uint32_t>& filedParent) {
    const TreeCopyEntryList& entries = *entries_;
    const size_t n = entries.size();
    auto parentOf = [&](size_t i) -> uint32_t {
        const uint32_t p = entries.parent(i);
        if (p != kNone || filedParent.empty()) return p;
        auto it = filedParent.find(static_cast<uint32_t>(i));
        return it == filedParent.end() ? kNone : it->second;
    };
    // Counts go one slot ahead so that the running sum turns them into run starts. With three
    // entries, the last two children of entry 0, the counts 0,2,0,0 become 0,2,2,2: entry 0 owns
    // slots 0 and 1, the others none.
    first_.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i)
        if (uint32_t p = parentOf(i); p != kNone) ++first_[p + 1];
    for (size_t i = 0; i < n; ++i) first_[i + 1] += first_[i];
    children_.resize(first_[n]);
    // The write positions advance in a copy because first_ must keep the run starts.
    std::vector<uint32_t> fill(first_.begin(), first_.end() - 1);
    for (size_t i = 0; i < n; ++i)
        if (uint32_t p = parentOf(i); p != kNone) children_[fill[p]++] = static_cast<uint32_t>(i);
}

void TreeCopySnapshotIndex::sortChildrenByName() {
    const size_t n = entries_->size();
    for (size_t p = 0; p < n; ++p) {
        auto begin = children_.begin() + first_[p], end = children_.begin() + first_[p + 1];
        if (end - begin < 2) continue;
        std::sort(begin, end, [&](uint32_t a, uint32_t b) { return nameOf(a) < nameOf(b); });
        // Sorting has made equal names neighbours, so comparing adjacent pairs finds any
        // duplicate.
        auto twin = std::adjacent_find(begin, end, [&](uint32_t a, uint32_t b) { return nameOf(a) == nameOf(b); });
        if (twin != end) throw TreeCopyError::verificationFailed(entries_->path(*twin));
    }
}

// find tries the descent first, so an orphan whose path also resolved that way could never be
// reached.
void TreeCopySnapshotIndex::requireOrphansApart() const {
    if (!root_) return;
    for (const auto& [path, position] : orphans_) {
        uint32_t at = *root_;
        bool found = true;
        for (size_t i = 0; i <= path.size() && found;) {
            size_t end = path.find('/', i);
            if (end == std::string::npos) end = path.size();
            auto next = child(at, std::string_view(path).substr(i, end - i));
            if (next) at = *next;
            else found = false;
            i = end + 1;
        }
        if (found) throw TreeCopyError::verificationFailed(path);
    }
}

std::string_view TreeCopySnapshotIndex::nameOf(uint32_t position) const {
    std::string_view name = entries_->name(position);
    // An entry given its parent by path still has no parent position in the list, so its stored
    // name is the whole path and must be cut: "a/b" becomes "b".
    if (entries_->parent(position) != kNone) return name;
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::span<const uint32_t> TreeCopySnapshotIndex::children(uint32_t position) const {
    // first_ has one slot more than there are entries; a default-constructed index has none, so
    // every position yields an empty range.
    if (position + 1 >= first_.size()) return {};
    return {children_.data() + first_[position], children_.data() + first_[position + 1]};
}

std::optional<uint32_t> TreeCopySnapshotIndex::child(uint32_t parent, std::string_view name) const {
    auto range = children(parent);
    auto it = std::lower_bound(range.begin(), range.end(), name,
                               [&](uint32_t position, std::string_view key) { return nameOf(position) < key; });
    // The search stops at the first name not less than the key, which may be a different one.
    if (it == range.end() || nameOf(*it) != name) return std::nullopt;
    return *it;
}

// A miss leaves next alone, so the walk keeps its place. With children a, b, d and next 1, "b"
// moves it to 2, "c" finds nothing, and "d" is then met directly at slot 2.
std::optional<uint32_t> TreeCopySnapshotIndex::childFrom(uint32_t parent, std::string_view name, uint32_t& next) const {
    auto range = children(parent);
    if (next < range.size() && nameOf(range[next]) == name) return range[next++];
    auto it = std::lower_bound(range.begin(), range.end(), name,
                               [&](uint32_t position, std::string_view key) { return nameOf(position) < key; });
    if (it == range.end() || nameOf(*it) != name) return std::nullopt;
    next = static_cast<uint32_t>(it - range.begin()) + 1;
    return *it;
}

std::optional<uint32_t> TreeCopySnapshotIndex::find(std::string_view path) const {
    if (path.empty()) return root_;
    if (root_) {
        uint32_t at = *root_;
        bool found = true;
        // The bound includes path.size(), so the empty name after a trailing slash is looked up,
        // not ignored.
        for (size_t i = 0; i <= path.size() && found;) {
            size_t end = path.find('/', i);
            if (end == std::string_view::npos) end = path.size();
            auto next = child(at, path.substr(i, end - i));
            if (next) at = *next;
            else found = false;
            i = end + 1;
        }
        if (found) return at;
    }
    if (orphans_.empty()) return std::nullopt;
    auto it = orphans_.find(std::string(path));
    if (it == orphans_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> TreeCopySnapshotIndex::childrenOf(const std::string& path) const {
    std::vector<std::string> out;
    auto position = find(path);
    if (!position) return out;
    auto range = children(*position);
    // Runs are in name order; sorting the positions themselves brings back entry order.
    std::vector<uint32_t> inEntryOrder(range.begin(), range.end());
    std::sort(inEntryOrder.begin(), inEntryOrder.end());
    out.reserve(inEntryOrder.size());
    for (uint32_t child : inEntryOrder) out.push_back(path.empty() ? std::string(nameOf(child)) : path + "/" + std::string(nameOf(child)));
    return out;
}

}  // namespace moorwick
