#pragma once
// The verified copier of one directory tree. The operations the copy builds
// on are classes of their own, and a TreeCopySession offers the few of them
// its callers need: TreeCopyBasics (shared types, errors, identity and ownership guards),
// TreeScanner (scan and node capture), SnapshotComparison (proving a tree
// unchanged or a copy faithful), PartialCopyProof (what an interrupted copy
// left) and VerifiedRemoval (removing a tree only as far as it matches).
#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/DataTransferStage.hpp"
#include "core/treecopy/PartialCopyProof.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/treecopy/VerifiedRemoval.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "records/DataPathIdentity.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace moorwick {

class EarlyReadBack;
struct CopiedSourceDigests;

class MountOwnershipFacts;

// Its face is the copy and the checks and removals its callers build on; the
// steps below them stay inside.
class TreeCopySession : private TreeScanner,
                        private SnapshotComparison,
                        private PartialCopyProof,
                        private VerifiedRemoval {
public:
    using Entry = TreeCopySnapshot::Entry;
    using Identity = TreeCopySnapshot::Identity;
    using OwnershipRole = TreeCopyBasics::OwnershipRole;
    // Defined in the copy's own header: the helpers of its node steps share it.
    struct CopyContext;

    // Every option of one copy, passed explicitly by each caller.
    struct CopyOptions {
        std::set<std::string> excludingRootEntries;
        std::optional<std::string> finalDestination;
        std::optional<std::string> logicalSourceRoot;
        std::optional<TreeCopySnapshot::Ownership> legacyRootOwnership;
        bool validateRelocatedLinks = true;
        bool separatesExternalFileHardlinks = false;
        // Both on unless a caller turns them off: a copy nobody re-checks may
        // hold a change made to the source while it was read.
        bool verifySourceAfterCopy = true;
        bool verifyDestinationAfterCopy = true;
        // The copy's large files are read back beside its making, under the
        // caller's ContentDigestMemo scope, for the checks the caller makes
        // of the copy afterwards: those take the digests instead of reading
        // it again. Implied by verifyDestinationAfterCopy.
        bool readBackWhileCopying = false;
        // The source's files are hashed from the bytes the copy reads, not
        // by a scan before it: the tree is read once to copy and hash it.
        // The baseline is then complete only once the copy has read every
        // file, and `preparedHandler` is called at that moment (before the
        // forced write and the re-checks) instead of before the first node
        // is made. A caller whose record must hold the whole baseline before
        // the copy starts (to prove what an interrupted copy left) turns it off.
        bool hashSourceWhileCopying = true;
        std::function<void(const TreeCopySnapshot&)> preparedHandler;
        // With hashSourceWhileCopying: called before the first node is made
        // with the baseline as scanned, its content digests pending, for a
        // caller that records the tree it is about to copy (an interrupted
        // copy is proven against it and the unchanged source).
        std::function<void(const TreeCopySnapshot&)> scannedHandler;
        std::function<void(const DataPathIdentity&)> destinationCreatedHandler;
        std::function<void(const FileCopyProgress&)> progressHandler;
        // The caller's own checks of the finished copy, on the caller's
        // thread, with the whole baseline, while the copy is forced to
        // storage (after the re-checks and the read-back): the device writes
        // while they read what the file system holds either way. The copy is
        // handed back only once both are done, and the errors keep the order
        // of a check made after the copy: the forced write's first, then the
        // mount facts, then the re-checks' and the caller's.
        std::function<void(const TreeCopySnapshot&)> besideForcedWrite;

        // `check` as besideForcedWrite, its failure kept in `failure`: for a
        // caller that sorts the copy's own failures and lets its check's
        // leave as thrown, once the copy is done.
        void checkBesideForcedWrite(std::function<void(const TreeCopySnapshot&)> check, std::exception_ptr& failure) {
            besideForcedWrite = [check = std::move(check), &failure](const TreeCopySnapshot& copied) {
                try {
                    check(copied);
                } catch (...) {
                    failure = std::current_exception();
                }
            };
        }
    };
    using ExtentSeek = std::function<int64_t(int fd, int64_t offset, int whence)>;

    // `extentSeek` defaults to lseek.
    explicit TreeCopySession(TreeCopyProfile profile, ExtentSeek extentSeek = {});
    TreeCopyProfile profile() const { return profile_; }

    // Copies the tree at `from` to `to` and returns the prepared baseline.
    TreeCopySnapshot copy(const std::string& from, const std::string& to, const CopyOptions& options);

    // Fails with relativeLinkChangesTarget for the first relative link of the
    // snapshot that would reach another object once the tree lives at
    // `finalDestination` instead of `source`.
    static void validateLinks(const TreeCopySnapshot& snapshot, const std::string& source,
                              const std::string& finalDestination);

    // Scans, proofs and removals a caller of the copy builds on.
    using TreeScanner::copyDiagnosticError;
    using TreeScanner::scanContents;
    using SnapshotComparison::compare;
    using SnapshotComparison::verifiedCopySnapshot;
    using SnapshotComparison::verifyUnchanged;
    using SnapshotComparison::verifySourceAndCopy;
    using PartialCopyProof::partialCopySnapshot;
    using PartialCopyProof::partialCopyOfChangedSourceSnapshot;
    using VerifiedRemoval::removalNamePrefix;
    using VerifiedRemoval::removeVerifiedCopy;
    using VerifiedRemoval::forgetLiveCopyDigests;
    using VerifiedRemoval::retainedRemovalPath;
    using VerifiedRemoval::removeUnclaimedRoot;

    // Removes the tree at `at`, a copy the caller recorded as `recorded`,
    // as one operation: with `continuing` false what is there must equal
    // the recording; with `continuing` true the tree may already lie under
    // the retained removal name of `removalID`, and what is left must be a
    // part of the recording (on `expectedVolumeUUID` when given). The root
    // folder must hold exactly the names scanned. Every check runs before
    // the first deletion; the deletion keeps the retained name until the last
    // node is gone, and stops at the first node that no longer matches.
    static void removeRetainedCopy(const std::string& at, const TreeCopySnapshot& recorded, const std::string& removalID,
                                   const std::optional<std::string>& expectedVolumeUUID, bool continuing,
                                   TreeCopyProfile profile);

    // Gives the root of the tree at `url` the owner, mode, flags, times,
    // attributes and access list the snapshot recorded for its root: a
    // relocated tree whose root gained a file (the link marker) keeps the
    // root metadata it was verified with.
    static void applyRootMetadata(const std::string& url, const TreeCopySnapshot& snapshot,
                                  OwnershipRole ownershipRole, TreeCopyProfile profile);

private:
    // The tree copy's own tests reach the node steps through this peer.
    friend struct TreeCopySessionInternals;

    enum class MetadataOwnership { apply, skip };

    // The mounts of the two open parent folders of a node being copied, read
    // once per folder: an open folder stays on the mount it was opened on,
    // and a node created through it is on that mount too.
    struct ParentMounts {
        std::optional<uint64_t> source;
        std::optional<uint64_t> target;
    };
    // The absolute path `path` resolves to when the tree's recorded links
    // stand at `root`.
    static std::string projectedResolution(const std::string& path, const std::string& root,
                                           const std::unordered_map<std::string, std::string>& linkTargets,
                                           int depth);
    // The node at `position` of the context's baseline, whose path is `path`.
    static void copyNodeContents(uint32_t position, const std::string& path, int sourceParent,
                                 const std::string& sourceName, int targetParent, const std::string& targetName,
                                 CopyContext& context, const ParentMounts& parentMounts = {});

    // One node of a folder being copied: its baseline position and path.
    struct CopyChild {
        uint32_t position;
        std::string path;
    };
    static bool canBatchSmallFile(uint32_t position, const CopyContext& context);
    static void copySmallFileBatch(const std::vector<CopyChild>& batch, int sourceParent, int targetParent,
                                   CopyContext& context, const ParentMounts& parentMounts = {});

    static void copyResourceFork(const TreeCopySnapshot::Entry& entry, int sourceFD, int sourceParent,
                                 const std::string& sourceName, int targetFD, int targetParent,
                                 const std::string& targetName, CopyContext& context);

    // What a caller already knows of a node it has just made, so the
    // metadata step need not ask again: its kind, and the attribute listing
    // of a node nothing has written attributes to since it was taken.
    struct KnownNodeFacts {
        std::optional<bool> isSymbolicLink;
        std::optional<xattr::Listing> listing;
        // Made by this copy just now (no set-id bit, no capability): an
        // owner it already has as recorded is not given to it again.
        bool madeNow = false;
    };
    static void applyMetadata(const TreeCopySnapshot::Entry& entry, int fd, MetadataOwnership ownership,
                              TreeCopyProfile profile, const KnownNodeFacts* known = nullptr);
    // What the node copy could not keep, for the copy's warning.
    struct CopyCounters {
        int separatedHardlinks = 0;
        int droppedResourceForks = 0;
    };
    // A tree whose nodes are all made, not yet forced to storage: how to
    // force it and the mount facts its nodes were checked against.
    struct CopiedTree {
        CopyCounters counters;
        std::shared_ptr<MountOwnershipFacts> mounts;
        bool destinationIgnoresOwnership = false;
        TreeSyncBarrier barrier = TreeSyncBarrier::everyFile;
        // The files still being read back, finished beside the forced write.
        std::shared_ptr<EarlyReadBack> readBack;
        // The digests the copy took of the source's files, when it hashed them.
        std::shared_ptr<CopiedSourceDigests> sourceDigests;
        // Opened on the destination's volume before the copy wrote to it: its
        // forced write is told through it of every write the device refused.
        UniqueFd destinationVolume;
    };
    using CopyContextProgress = std::function<void(const FileCopyProgress&)>;
    TreeCopySnapshot prepareBaseline(const std::string& source, const std::string& destination,
                                     const std::string& finalPlace, const CopyOptions& options);
    // The node-by-node copy of the prepared baseline.
    // The copy's digests of the source's files go into `baseline` itself.
    CopiedTree copyTree(const std::shared_ptr<TreeCopySnapshot>& baseline, const std::string& source,
                        const std::string& destination, const CopyContextProgress& progress,
                        const CopyOptions& options);
    // Forces the copied tree to storage and runs the re-checks the options
    // ask for, the two side by side (see the definition).
    void forceAndRecheck(const CopiedTree& copied, const TreeCopySnapshot& baseline, const std::string& source,
                         const std::string& destination, const CopyOptions& options);
    void recheckSideBySide(const TreeCopySnapshot& baseline, const std::string& source,
                           const std::string& destination) const;
    // `sourceFlags`: the source's status flags when the caller has read them
    // already; `dense`: the source is known to hold no hole worth keeping.
    // `hashes`: gives back the SHA-256 of the bytes it copied.
    static std::optional<Sha256::Digest> copyFileData(int sourceFD, int targetFD, const TreeCopySnapshot::Entry& entry,
                                                      const std::string& targetName, CopyContext& context,
                                                      std::optional<uint32_t> sourceFlags = std::nullopt,
                                                      bool dense = false, bool hashes = false);
    // The file at `position` of the baseline, copied and hashed from one
    // reading; `opened`: the source's status read when it was opened.
    static void copyHashingFileData(uint32_t position, int sourceFD, const NodeStatus& opened, int targetFD,
                                    const TreeCopySnapshot::Entry& entry, const std::string& targetName,
                                    CopyContext& context);
    // Gives every file of `baseline` the digest the copy took of it, reading
    // again (under the scan's proof) each file the copy could not vouch for.
    void completeSourceDigests(TreeCopySnapshot& baseline, const CopiedSourceDigests& digests,
                               const std::string& source) const;
    // `mounts`: the mounts of the two folders, read once for all their children.
    static void copyChildren(uint32_t position, const std::string& path, int sourceDirectory, int targetDirectory,
                             CopyContext& context, const ParentMounts& mounts);
    static void reuseExistingRoot(int rootFD, const std::string& targetName, const CopyContext& context);

    // The steps of copyNodeContents. Where a node is made: its open folder,
    // its name there, its relative path and the folder's mount when known.
    struct NodeTarget {
        int parent;
        const std::string& name;
        const std::string& path;
        std::optional<uint64_t> parentMount;
        uint32_t position = 0;  // in the baseline
    };
    // A node just made: its descriptor, its mount when known (and whether
    // its ownership was checked already), and the attribute listing taken
    // when it was made.
    struct MadeNode {
        Descriptor descriptor;
        std::optional<uint64_t> mount;
        bool mountChecked = false;
        std::optional<xattr::Listing> listing;
    };
    static void announceRoot(int targetFD, const NodeTarget& node, CopyContext& context);
    // Makes the folder (or takes over an empty existing root) and copies its children.
    static MadeNode makeDirectory(uint32_t position, const TreeCopySnapshot::Entry& entry, int sourceFD,
                                  const NodeStatus& sourceStatus, const NodeTarget& node, CopyContext& context);
    // Links a file of a hard-link group to its earlier copy; false when this
    // is the group's first copy, or when the volume keeps no hard links and
    // the copy may separate them.
    static bool linkToEarlierCopy(const TreeCopySnapshot::Entry& entry, const NodeTarget& node, CopyContext& context);
    static MadeNode makeFileOrPipe(const TreeCopySnapshot::Entry& entry, int sourceFD, const NodeStatus& sourceStatus,
                                   const NodeTarget& node, CopyContext& context);
    static MadeNode makeSymbolicLink(const TreeCopySnapshot::Entry& entry, const NodeTarget& node);
    static void finishNode(const TreeCopySnapshot::Entry& entry, int sourceFD, int sourceParent,
                           const std::string& sourceName, const NodeTarget& node, MadeNode made, CopyContext& context);
    static void applyLegacyRootOwnership(TreeCopySnapshot& baseline, const std::string& source,
                                         const TreeCopySnapshot::Ownership& ownership);

    TreeCopyProfile profile_;
    ExtentSeek extentSeek_;
};

}  // namespace moorwick
