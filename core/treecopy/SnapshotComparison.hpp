#pragma once
// Proving a tree unchanged since its recording, or a copy faithful to it:
// the tree is scanned again and every object compared with its record as the
// scan reaches it.
#include "core/jobs/DataTransferStage.hpp"
#include "core/treecopy/TreeScanner.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace moorwick {

class SnapshotComparison : public TreeCopyBasics {
public:
    // MARK: comparison and verification

    // `index`: an index of `against`'s entries that another re-check of the
    // same recording shares (TreeCopySnapshotMatcher), else none. Returns
    // whether every name of the tree took part in the comparison (none was
    // a plain Finder file, which a comparison passes over): only then has
    // the tree been shown to hold nothing but what was recorded.
    static bool verifyUnchanged(const std::string& at, const TreeCopySnapshot& against, TreeCopyProfile profile,
                                DataTransferVerification purpose,
                                std::shared_ptr<const SnapshotIndex> index = nullptr);
    static bool verifyUnchanged(const std::string& at, const TreeCopySnapshot& against,
                                const std::string& expectedVolumeUUID, TreeCopyProfile profile,
                                DataTransferVerification purpose);
    static TreeCopySnapshot verifiedCopySnapshot(const std::string& at, const TreeCopySnapshot& against,
                                                 TreeCopyProfile profile, DataTransferVerification purpose);
    // The same check without keeping the copy's snapshot: each object is
    // compared as the scan reaches it.
    static void verifyCopy(const std::string& at, const TreeCopySnapshot& against, TreeCopyProfile profile,
                           DataTransferVerification purpose, std::shared_ptr<const SnapshotIndex> index = nullptr);
    // The check of an unchanged source and the proof of its copy that a
    // switch waits for, side by side (the two trees usually lie on two
    // volumes): the source's on a thread of its own with the job's context,
    // its progress left to the copy's. Both run to their end; the source's
    // failure is the one reported when both fail, as when it was checked
    // first. `sourceChecks`: what must hold of the source before it is
    // checked (its writers, its identity), run first on the source's thread:
    // the copy's proof needs none of it, and its failure is the source's.
    static void verifySourceAndCopy(const std::string& source, const std::string& copy,
                                    const TreeCopySnapshot& against, TreeCopyProfile profile,
                                    const std::function<void()>& sourceChecks = {});
    // The source's check (as unchanged) on a thread of its own with the
    // job's context, its progress left to the copy's, beside the copy's
    // proof for `copyPurpose` on this thread; both run to their end. Their
    // failures, the source's first.
    static std::pair<std::exception_ptr, std::exception_ptr> checkSideBySide(const std::string& source,
                                                                             const std::string& copy,
                                                                             const TreeCopySnapshot& against,
                                                                             TreeCopyProfile profile,
                                                                             DataTransferVerification copyPurpose,
                                                                             const std::function<void()>& sourceChecks = {});
    // `modesLost`: the observed tree lies on a volume that keeps no modes
    // (TreeCopySnapshotMatcher::Rules).
    static void compare(const TreeCopySnapshot& observed, const TreeCopySnapshot& recorded, bool identities,
                        OwnershipRole ownershipRole, const std::string& rootPath, TreeCopyProfile profile,
                        bool modesLost = false);
    static void compareEntry(const Entry& observed, const Entry& recorded, bool identities, bool compareOwnership,
                             TreeCopyProfile profile);
    // Whether compareEntry passes, without its log entry.
    static bool entryMatches(const Entry& observed, const Entry& recorded, bool identities, bool compareOwnership,
                             TreeCopyProfile profile);
    static bool permitsProjectedOwnership(const TreeCopySnapshot& snapshot, OwnershipRole role);
    static std::vector<Entry> contentEntries(const TreeCopySnapshot& snapshot);
    static std::map<uint64_t, int64_t> externalLinkCountsByInode(const TreeCopySnapshot& snapshot);
    static std::map<uint64_t, int64_t> externalLinkCountsByInode(const TreeCopySnapshot& snapshot,
                                                                 const SnapshotIndex& index);
    static void requireVolumeUUID(const std::string& expected, const std::string& at);
};

}  // namespace moorwick
