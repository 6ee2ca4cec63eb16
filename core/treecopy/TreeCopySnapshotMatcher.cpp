#include "core/treecopy/TreeCopySnapshotMatcher.hpp"
#include "platform/portable/IgnoreFailure.hpp"

#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeCopyConstants.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <sys/stat.h>

namespace moorwick {
namespace {

using Kind = TreeCopyEntry::Kind;
using tree_copy_constants::kFinderMetadata;
using tree_copy_constants::kNone;

// A plain Finder file takes no part in a comparison (it comes and goes by
// itself); every other entry does.
bool isContent(const TreeCopyEntry& e, std::string_view name) {
    return e.path.empty() || name != kFinderMetadata || e.kind != Kind::file || e.hardlinkGroup;
}

std::string_view lastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

// The paths of the entries that take part in a comparison, in list order.
std::vector<std::string> contentPaths(const TreeCopySnapshot& snapshot) {
    std::vector<std::string> out;
    for (const auto& e : SnapshotComparison::contentEntries(snapshot)) out.push_back(e.path);
    return out;
}

// The first path in which two ordered path lists differ: the one that only
// one side has.
std::string firstDifferingOf(const std::vector<std::string>& seen, const std::vector<std::string>& expected) {
    size_t i = 0;
    while (i < seen.size() && i < expected.size() && seen[i] == expected[i]) ++i;
    if (i >= expected.size()) return i < seen.size() ? seen[i] : std::string();
    if (i >= seen.size()) return expected[i];
    return TreeCopyBasics::standardOrderLess(seen[i], expected[i]) ? seen[i] : expected[i];
}

}  // namespace

TreeCopySnapshotMatcher::TreeCopySnapshotMatcher(const TreeCopySnapshot& recorded, Rules rules,
                                                 std::shared_ptr<const TreeCopySnapshotIndex> index)
    : recorded_(recorded),
      indexStorage_(index ? std::move(index) : std::make_shared<const TreeCopySnapshotIndex>(recorded.entries)),
      index_(*indexStorage_),
      rules_(rules), seen_(recorded.entries.size(), false) {
    // An inconsistent ownership record fails in `finish`, in its turn.
    try {
        compareOwnership_ = !SnapshotComparison::permitsProjectedOwnership(recorded, rules.role);
    } catch (const TreeCopyError&) {
        compareOwnership_ = true;
    }
}

void TreeCopySnapshotMatcher::observeRootDevice(int32_t device) {
    if (!rules_.identities && !rules_.sameInodes) return;
    // The tree is proven by its paths, kinds, sizes and content instead.
    if (volume_facts::deviceKeepsNoFileNumbers(static_cast<uint32_t>(device)).value_or(false)) {
        rules_.identities = false;
        rules_.sameInodes = false;
    }
}

bool TreeCopySnapshotMatcher::isRecordedContent(uint32_t position) const {
    const auto& entries = recorded_.entries;
    return position == index_.root() || index_.nameOf(position) != kFinderMetadata ||
           entries.kind(position) != Kind::file || entries.hardlinkGroup(position).has_value();
}

uint32_t TreeCopySnapshotMatcher::add(uint32_t parent, std::string_view name, const NodeStatus& status,
                                      TreeCopyEntry&& entry) {
    std::optional<uint32_t> recorded;
    if (parent == kNone) {
        recorded = index_.root();
        observedRoot_ = entry.identity;
        observeRootDevice(entry.identity.device);
    } else if (parent != kNone - 1) {
        recorded = index_.child(parent, name);
    }
    // Objects of an unrecorded folder are unrecorded too.
    const uint32_t position = recorded.value_or(kNone - 1);
    // A file with more names than this one belongs to a hard-link group only
    // if another of its names is in the tree, which the end of the scan tells.
    if ((entry.kind == Kind::file || entry.kind == Kind::namedPipe) && status.linkCount > 1) {
        deferred_.push_back({position, std::move(entry)});
        return position;
    }
    observe(position, std::move(entry));
    return position;
}

void TreeCopySnapshotMatcher::addAll(const TreeCopySnapshot& observed) {
    const auto& entries = observed.entries;
    const bool positional = !entries.isOrdered() || !recorded_.entries.isOrdered();
    if (positional) {
        // Lists out of order are compared position by position, as they stand.
        observedUnordered_ = &observed;
    }
    std::vector<uint32_t> recordedOf(entries.size(), kNone - 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t parent = entries.parent(i);
        std::optional<uint32_t> recorded;
        if (parent != kNone) {
            if (recordedOf[parent] != kNone - 1) recorded = index_.child(recordedOf[parent], entries.name(i));
        } else {
            recorded = index_.find(entries.name(i));
        }
        recordedOf[i] = recorded.value_or(kNone - 1);
        if (i == 0) {
            observedRoot_ = entries.identity(0);
            observeRootDevice(entries.identity(0).device);
        }
        observe(recordedOf[i], entries.entry(i));
    }
}

void TreeCopySnapshotMatcher::observe(uint32_t recorded, TreeCopyEntry&& entry) {
    if (!isContent(entry, lastComponent(entry.path))) return;
    ++observedCount_;
    const bool known = recorded < seen_.size() && isRecordedContent(recorded) && !seen_[recorded];
    if (!known) {
        if (!firstExtra_ || TreeCopyBasics::standardOrderLess(entry.path, *firstExtra_)) firstExtra_ = entry.path;
        return;
    }
    seen_[recorded] = true;
    // Only the first difference of each kind is ever reported.
    const bool entryWanted = !mismatch_ || recorded < *mismatch_;
    const bool inodeWanted = rules_.sameInodes && (!otherInode_ || recorded < *otherInode_);
    if (!entryWanted && !inodeWanted) return;
    TreeCopyEntry expected = expectedEntry(recorded, entry);
    if (entryWanted) {
        bool matches = false;
        // Inconsistent fork records count as a mismatch here: the comparison in
        // `finish` throws their error again.
        ignoreFailure<TreeCopyError>([&] {
            matches = SnapshotComparison::entryMatches(entry, expected, rules_.identities, compareOwnership_, rules_.profile);
        });
        if (!matches) {
            mismatch_ = recorded;
            mismatchObserved_ = entry;
        }
    }
    if (inodeWanted && entry.identity.inode != expected.identity.inode) otherInode_ = recorded;
}

TreeCopyEntry TreeCopySnapshotMatcher::expectedEntry(uint32_t recorded, const TreeCopyEntry& observed) {
    TreeCopyEntry expected = recorded_.entries.entry(recorded, observed.path);
    // The owner a copy is expected to show, set in place: destinationEntry
    // would copy the whole entry again for every object compared.
    if (rules_.role == TreeCopyBasics::OwnershipRole::destination)
        if (auto owner = recorded_.destinationOwner(expected.path.empty())) {
            expected.uid = owner->uid;
            expected.gid = owner->gid;
        }
    if (rules_.modesLost) expected.mode = lostModes_.try_emplace(expected.kind, observed.mode).first->second;
    return expected;
}

std::string TreeCopySnapshotMatcher::firstDifferingPath() const {
    std::optional<std::string> missing;
    const auto& entries = recorded_.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (seen_[i] || !isRecordedContent(static_cast<uint32_t>(i))) continue;
        std::string path = entries.path(i);
        if (!missing || TreeCopyBasics::standardOrderLess(path, *missing)) missing = std::move(path);
        if (entries.isOrdered()) break;
    }
    if (!missing) return firstExtra_.value_or("");
    if (!firstExtra_) return *missing;
    return TreeCopyBasics::standardOrderLess(*firstExtra_, *missing) ? *firstExtra_ : *missing;
}

void TreeCopySnapshotMatcher::finish(const TreeScanFacts& observed, const std::string& rootPath) {
    for (auto& d : deferred_) {
        if (auto group = observed.hardlinkGroups.find(d.entry.identity); group != observed.hardlinkGroups.end())
            d.entry.hardlinkGroup = group->second;
        observe(d.recorded, std::move(d.entry));
    }
    deferred_.clear();

    using Role = TreeCopyBasics::OwnershipRole;
    if (rules_.role == Role::source && observed.externalFileHardlinks != recorded_.externalFileHardlinks)
        throw TreeCopyError::sourceChanged(rootPath);
    const bool permitted = SnapshotComparison::permitsProjectedOwnership(recorded_, rules_.role);
    if (!permitted && observed.ownershipCompatibility && observed.ownershipCompatibility->sourceIgnoresOwnership)
        throw TreeCopyError::ownershipDisabled(rootPath);

    // Paths are compared byte for byte: this system keeps names that differ
    // only in normalization apart, so they are different objects. The error
    // names the first object only one side has (added or gone).
    size_t recordedCount = 0;
    for (size_t i = 0; i < seen_.size(); ++i)
        if (isRecordedContent(static_cast<uint32_t>(i))) ++recordedCount;
    const bool sameSet = !firstExtra_ && observedCount_ == recordedCount;
    if (!sameSet) {
        if (observedUnordered_)
            throw TreeCopyError::verificationFailed(
                firstDifferingOf(contentPaths(*observedUnordered_), contentPaths(recorded_)));
        throw TreeCopyError::verificationFailed(firstDifferingPath());
    }
    if (observedUnordered_) {
        auto seen = contentPaths(*observedUnordered_);
        auto expected = contentPaths(recorded_);
        if (seen != expected) throw TreeCopyError::verificationFailed(firstDifferingOf(seen, expected));
    } else if (!recorded_.entries.isOrdered()) {
        // Observed in scan order, which is the standard order.
        auto expected = contentPaths(recorded_);
        auto seen = expected;
        std::stable_sort(seen.begin(), seen.end(), TreeCopyBasics::standardOrderLess);
        if (seen != expected) throw TreeCopyError::verificationFailed(firstDifferingOf(seen, expected));
    }

    if (mismatch_) {
        const TreeCopyEntry expected = expectedEntry(*mismatch_, *mismatchObserved_);
        SnapshotComparison::compareEntry(*mismatchObserved_, expected, rules_.identities, !permitted, rules_.profile);
    }
}

void TreeCopySnapshotMatcher::requireSameInodes() const {
    if (otherInode_) throw TreeCopyError::sourceChanged(recorded_.entries.path(*otherInode_));
}

}  // namespace moorwick
