#pragma once
// The verified copier of one directory tree and the type-level operations the
// whole subsystem shares: recording a tree as a snapshot through directory
// descriptors (scan and node capture), proving a tree unchanged or a copy
// faithful (comparison), proving what an interrupted copy left (partial copy
// snapshot), and removing a tree only as far as it still matches its record.
//
// Every object is reached relative to an open parent descriptor and
// re-identified by device and inode before it is trusted, so a path component
// swapped in between is detected rather than followed.
#include "core/fs/DurableFileIO.hpp"
#include "core/fs/FileContentHasher.hpp"
#include "core/jobs/DataTransferStage.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "core/treecopy/TreeCopySnapshotIndex.hpp"
#include "core/treecopy/TreeScanSink.hpp"
#include "data/records/DataPathIdentity.hpp"
#include "platform/portable/Error.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/metadata/NodeStatus.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace moorwick {

class MountOwnershipFacts;

class TreeCopySession {
public:
    using Entry = TreeCopySnapshot::Entry;
    using Identity = TreeCopySnapshot::Identity;

    // MARK: shared types

    // Which side of a copy a verified tree is: the recorded tree itself, or a
    // copy made from the recording (compared in its destination form).
    enum class OwnershipRole { source, destination };

    // Lookup structure of one entry list (children by name, paths from the root).
    using SnapshotIndex = TreeCopySnapshotIndex;

    // One owned file descriptor, closed exactly once when the last copy goes.
    class Descriptor {
    public:
        Descriptor() = default;
        explicit Descriptor(int fd);
        int value() const { return owned_ ? owned_->fd : -1; }
        explicit operator bool() const { return owned_ != nullptr; }

    private:
        struct Owned {
            int fd;
            ~Owned();
        };
        std::shared_ptr<const Owned> owned_;
    };

    // An object captured while it provably did not change: its status before
    // the accepted attempt and its entry.
    struct CapturedNode {
        NodeStatus before;
        Entry entry;
    };

    // One regular file or named pipe met during a scan, by identity.
    struct ScannedHardlinks {
        uint64_t reportedCount = 0;  // link count the platform reported
        int64_t count = 0;           // paths of the scanned tree that lead to it
        std::string canonicalPath;   // the smallest of those paths
        bool canSeparate = true;     // every path is a regular file not named ".DS_Store"
    };

    // One regular file waiting in a parallel scan batch, opened and read by
    // one of the batch's readers.
    struct ScanRead {
        std::string name;
        std::string path;
        Descriptor descriptor;  // set by the reader that opened it
        NodeStatus opened;      // read right after opening: the descriptor's own status
    };

    // The outcomes of one parallel batch, one slot per item: the captured
    // node, the failure, or nothing when the object turned out not to be a
    // regular file (it is then captured by the scanning thread).
    class ScanReadResults {
    public:
        using Outcome = std::variant<CapturedNode, std::exception_ptr, std::monostate>;
        explicit ScanReadResults(size_t count) : values(count) {}
        void set(Outcome outcome, size_t index) {
            std::lock_guard guard(lock);
            values[index] = std::move(outcome);
        }
        std::mutex lock;
        std::vector<std::optional<Outcome>> values;
        size_t nextIndex = 0;
    };

    // This object must be captured outside a parallel batch (it has a
    // resource fork, which only the scanning thread reads).
    struct SerialCaptureRequired : std::exception {
        const char* what() const noexcept override { return "serial capture required"; }
    };

    // The extended-attribute call that failed, named in attribute errors.
    struct MetadataOperation {
        enum class Kind {
            removeExtendedAttribute,
            writeExtendedAttribute,
            readExtendedAttributeSize,
            readExtendedAttribute,
            listExtendedAttributes,
        };
        Kind kind;
        std::string attributeName;  // empty for listExtendedAttributes

        static MetadataOperation removeExtendedAttribute(std::string name) { return {Kind::removeExtendedAttribute, std::move(name)}; }
        static MetadataOperation writeExtendedAttribute(std::string name) { return {Kind::writeExtendedAttribute, std::move(name)}; }
        static MetadataOperation readExtendedAttributeSize(std::string name) { return {Kind::readExtendedAttributeSize, std::move(name)}; }
        static MetadataOperation readExtendedAttribute(std::string name) { return {Kind::readExtendedAttribute, std::move(name)}; }
        static MetadataOperation listExtendedAttributes() { return {Kind::listExtendedAttributes, {}}; }
        std::string localizedDescription() const;
    };

    // Attributes the system sets and changes by itself: never recorded,
    // compared, removed or written by the copier.
    static const std::set<std::string>& systemManagedAttributes();
    // The map without the resource fork and the system-managed attributes.
    static std::map<std::string, TreeCopySnapshot::Bytes> portableAttributes(
        const std::map<std::string, TreeCopySnapshot::Bytes>& attributes);

    // MARK: task-bound settings

    // Requested number of parallel readers of a scan (default 4) and width of
    // the small-file copy batches (default 4), bound for the running task.
    static int concurrentScanReads() { return TaskContext::current().concurrentScanReads; }
    static int concurrentSmallFileCopies() { return TaskContext::current().concurrentSmallFileCopies; }
    static TaskBinding<int> bindConcurrentScanReads(int value) {
        return TaskBinding<int>(&TaskContext::concurrentScanReads, value);
    }
    static TaskBinding<int> bindConcurrentSmallFileCopies(int value) {
        return TaskBinding<int>(&TaskContext::concurrentSmallFileCopies, value);
    }
    static bool isParallelScanRead() { return TaskContext::current().isParallelScanRead; }

    // MARK: errors and identity guards

    // The error with a context line added: TreeCopyError gets it in front of
    // its details (node and metadata cases), a POSIX error in front of its
    // description; any other error is returned unchanged.
    static std::exception_ptr copyDiagnosticError(std::exception_ptr error, const std::string& context);
    // Rethrows the exception being handled with a context line added.
    [[noreturn]] static void rethrowWithCopyContext(const std::string& context);
    // The recorded resource fork of an entry (from its summary or an older
    // raw attribute), or none. Inconsistent data is verificationFailed.
    static std::optional<TreeCopySnapshot::ResourceFork> recordedResourceFork(const Entry& entry);

    // The POSIX error of the call that just failed, carrying `path`.
    static Error posix(const std::string& path);
    // The absolute path of a descriptor (plus `child`), or `fallback`.
    static std::string diagnosticPath(int fd, const std::optional<std::string>& child, const std::string& fallback);
    // `name` under `parent` must still be the object with `expected` identity
    // and carry no flag a copy cannot preserve.
    static void requireNamedIdentity(int parent, const std::string& name, const Identity& expected);
    // The same for everything that tells objects apart here: device, inode,
    // file type and, where the file system keeps one, birth time (an inode
    // number reused by a new object of another type or age does not pass).
    static void requireNamedIdentity(int parent, const std::string& name, const Entry& expected);
    static void requireNamedIdentity(int parent, const std::string& name, const NodeStatus& expected);
    // Whether `status` is the object `entry` recorded (as above).
    static bool isRecordedObject(const NodeStatus& status, const Entry& entry, const std::string& path);
    static bool isSameObject(const NodeStatus& a, const NodeStatus& b);
    // The logged POSIX error of a failed attribute call (errno read first).
    static Error metadataPOSIXError(int fd, const std::string& path, const MetadataOperation& operation);
    // The snapshot form of a device number (refuses one that does not fit).
    static int32_t snapshotDevice(uint64_t device, const std::string& path);

    // MARK: node capture

    // `opened`: the descriptor's status read right after it was opened, when
    // the caller has it; the capture then starts from it instead of reading
    // it again (a change since then only makes the capture stricter).
    static CapturedNode captureStableNode(int fd, int parent, const std::string& name, const std::string& path,
                                          const std::optional<std::string>& hardlinkGroup, TreeCopyProfile profile,
                                          FileContentHasher* contentHasher, const NodeStatus* opened = nullptr);
    static Entry captureOnce(int fd, int parent, const std::string& name, const std::string& path,
                             const std::optional<std::string>& hardlinkGroup, TreeCopyProfile profile,
                             FileContentHasher* contentHasher);
    // One attempt from a status just read (`initial`); `final` is the status
    // it ended with, which it has already compared with `initial`.
    static Entry captureFrom(int fd, int parent, const std::string& name, const std::string& path,
                             const std::optional<std::string>& hardlinkGroup, TreeCopyProfile profile,
                             FileContentHasher* contentHasher, const NodeStatus& initial, NodeStatus& final);
    // The attribute names of one listing, which also tells whether an ACL is present.
    static std::vector<std::string> listedAttributes(int fd, const std::string& path, bool isLink, bool& hasAcl);
    static std::vector<std::string> attributeNamesOf(const std::string& list, int fd, const std::string& path);
    // `descriptor` is the object itself without `child`, else its directory.
    static void validateFlags(const NodeStatus& status, const std::string& path, int descriptor,
                              const std::optional<std::string>& child);
    static std::vector<std::string> extendedAttributeNames(int fd, const std::string& path);
    static std::map<std::string, TreeCopySnapshot::Bytes> extendedAttributes(int fd, const std::vector<std::string>& names,
                                                                           const std::string& path);
    static std::optional<std::string> aclText(int fd, const std::string& path);
    // Cancellation of the bound parallel batch, then the job's checkpoint.
    static void scanReadCheckpoint();

    // MARK: tree scan

    static TreeCopySnapshot scanContents(const std::string& root, const std::set<std::string>& exclusions,
                                         TreeCopyProfile profile, bool includeFinderMetadata,
                                         bool permitsExternalFileHardlinks, int expectedItems);
    // The same scan, handing every object to `sink` instead of keeping it.
    static TreeScanFacts scanInto(const std::string& root, const std::set<std::string>& exclusions,
                                  TreeCopyProfile profile, bool includeFinderMetadata,
                                  bool permitsExternalFileHardlinks, int expectedItems, TreeScanSink& sink);
    // Opens (as openNode, with `expectedDevice` and `parentMount`) and
    // captures the items of one batch of `parent` on up to `workerCount` readers.
    static std::shared_ptr<ScanReadResults> captureBatch(std::vector<ScanRead>& batch, int parent,
                                                         TreeCopyProfile profile, int workerCount,
                                                         int32_t expectedDevice, std::optional<uint64_t> parentMount);
    // Opens a child for reading its status, attributes and content without
    // following a link (a link is opened as a path).
    static Descriptor openNode(int parent, const std::string& name, std::optional<int32_t> expectedDevice);
    // The same, giving the status read from the opened descriptor; a caller
    // that knows the parent's mount passes it instead of having it read again.
    static Descriptor openNode(int parent, const std::string& name, std::optional<int32_t> expectedDevice,
                               NodeStatus& opened, std::optional<uint64_t> parentMount);
    // Names without "." and "..", in ascending standard text order. With
    // `regularFiles`, also whether the folder's listing calls each a regular
    // file (a hint only: the object is checked when it is opened).
    static std::vector<std::string> directoryNames(int fd, std::vector<bool>* regularFiles = nullptr);
    static void validateExcludedEntries(int parent, const std::vector<std::string>& names);
    // The open directory that holds the node at `relativePath` under `root`,
    // and the node's name there.
    static std::pair<Descriptor, std::string> openParent(const std::string& relativePath, const std::string& root);

    // The standard text ordering of paths and names (Unicode scalar values of
    // the canonically composed texts).
    static bool standardOrderLess(const std::string& a, const std::string& b);
    // The parent path with symbolic links resolved, plus the last component.
    static std::string canonicalLocation(const std::string& path);

    // MARK: comparison and verification

    static void verifyUnchanged(const std::string& at, const TreeCopySnapshot& against, TreeCopyProfile profile,
                                DataTransferVerification purpose);
    static void verifyUnchanged(const std::string& at, const TreeCopySnapshot& against,
                                const std::string& expectedVolumeUUID, TreeCopyProfile profile,
                                DataTransferVerification purpose);
    static TreeCopySnapshot verifiedCopySnapshot(const std::string& at, const TreeCopySnapshot& against,
                                                 TreeCopyProfile profile, DataTransferVerification purpose);
    // The same check without keeping the copy's snapshot: each object is
    // compared as the scan reaches it.
    static void verifyCopy(const std::string& at, const TreeCopySnapshot& against, TreeCopyProfile profile,
                           DataTransferVerification purpose);
    static void compare(const TreeCopySnapshot& observed, const TreeCopySnapshot& recorded, bool identities,
                        OwnershipRole ownershipRole, const std::string& rootPath, TreeCopyProfile profile);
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

    // MARK: ownership guards

    // Throws ownershipDisabled for `path` when the descriptor's volume ignores
    // ownership and that is not allowed.
    static void requireOwnership(int fd, const std::string& path, bool allowingIgnored);
    static bool ignoresOwnership(const std::string& path);

    // MARK: partial copy snapshot

    // Proves that what an interrupted copy left at `at` is, node by node, a
    // prefix of the unchanged source, and returns its snapshot.
    static TreeCopySnapshot partialCopySnapshot(const std::string& at, const std::string& source,
                                                const TreeCopySnapshot& against,
                                                const std::optional<std::string>& sourceVolumeUUID);

    // MARK: verified removal

    static constexpr const char* removalNamePrefix = ".moorwick-deleting-";
    // Where the tree at `at` currently is: its own place, the retained
    // removal location of `removalID`, or nowhere.
    static std::optional<std::string> retainedRemovalURL(const std::string& at, const std::string& removalID);
    static void removeVerifiedCopy(const std::string& at, const TreeCopySnapshot& against, OwnershipRole ownershipRole,
                                   bool allowPartialRemoval, const std::optional<std::string>& expectedVolumeUUID,
                                   const std::optional<std::string>& removalID, bool requireSourceIdentity,
                                   TreeCopyProfile profile, const std::function<void()>& prepareForRemoval = {},
                                   const std::function<void()>& willRemove = {});
    static void compareRemovalRemainder(const TreeCopySnapshot& remainder, const TreeCopySnapshot& recorded,
                                        const std::string& root, const std::optional<std::string>& expectedVolumeUUID,
                                        const std::string& removalID, TreeCopyProfile profile);
    static void removeNode(int fd, int parent, const std::string& name, const std::string& path,
                           const TreeCopySnapshot& snapshot, const SnapshotIndex& index, bool ownershipIsIgnored,
                           const std::optional<std::string>& removalID, TreeCopyProfile profile);
    // The checks and removals after the scan of `location`.
    static void removeScanned(const std::string& location, const TreeCopySnapshot& scan,
                              const TreeCopySnapshot& against, OwnershipRole ownershipRole, bool allowPartialRemoval,
                              const std::optional<std::string>& expectedVolumeUUID,
                              const std::optional<std::string>& removalID, bool requireSourceIdentity,
                              TreeCopyProfile profile, const std::function<void()>& prepareForRemoval,
                              const std::function<void()>& willRemove);
    // The folder that held a tree whose removal has finished must be there,
    // on the expected volume when one is given.
    static void requireRemovalParent(const std::string& location, const std::optional<std::string>& expectedVolumeUUID);
    // After a resumed removal stopped: files still under the temporary name
    // get their recorded names back and folders an earlier attempt opened up
    // their recorded modes, each only while it is still the scanned object.
    static void putBackInterruptedRemoval(const std::string& location, const TreeCopySnapshot& scan,
                                          const TreeCopySnapshot& recorded, const std::string& removalID);

    // =====================================================================
    // MARK: copy session (the copier, its context and the node copy)
    // Members of the copying side go below this line.
    // =====================================================================
    // ---- The copying side ----
    using ExtentSeek = std::function<int64_t(int fd, int64_t offset, int whence)>;
    struct CopyContext;
    enum class MetadataOwnership { apply, skip };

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
        std::function<void(const TreeCopySnapshot&)> preparedHandler;
        std::function<void(const DataPathIdentity&)> destinationCreatedHandler;
        std::function<void(const FileCopyProgress&)> progressHandler;
    };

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
    // The absolute path `path` resolves to when the tree's recorded links
    // stand at `root`.
    static std::string projectedResolution(const std::string& path, const std::string& root,
                                           const std::unordered_map<std::string, std::string>& linkTargets,
                                           int depth);

    // The mounts of the two open parent folders of a node being copied, read
    // once per folder: an open folder stays on the mount it was opened on,
    // and a node created through it is on that mount too.
    struct ParentMounts {
        std::optional<uint64_t> source;
        std::optional<uint64_t> target;
    };
    // The node at `position` of the context's baseline, whose path is `path`.
    static void copyNodeContents(uint32_t position, const std::string& path, int sourceParent,
                                 const std::string& sourceName, int targetParent, const std::string& targetName,
                                 CopyContext& context, const ParentMounts& parentMounts = {});
    static void createNamedPipeUsingSystemUtility(int parent, const std::string& name);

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
    };
    static void applyMetadata(const TreeCopySnapshot::Entry& entry, int fd, MetadataOwnership ownership,
                              TreeCopyProfile profile, const KnownNodeFacts* known = nullptr);
    static void applyRootMetadata(const std::string& url, const TreeCopySnapshot& snapshot,
                                  OwnershipRole ownershipRole, TreeCopyProfile profile);

private:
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
    };
    using CopyContextProgress = std::function<void(const FileCopyProgress&)>;
    // The node-by-node copy of the prepared baseline.
    CopiedTree copyTree(const std::shared_ptr<const TreeCopySnapshot>& baseline, const std::string& source,
                        const std::string& destination, const CopyContextProgress& progress,
                        const CopyOptions& options);
    // Forces the copied tree to storage and runs the re-checks the options
    // ask for, the two side by side (see the definition).
    void forceAndRecheck(const CopiedTree& copied, const TreeCopySnapshot& baseline, const std::string& source,
                         const std::string& destination, const CopyOptions& options);
    // `sourceFlags`: the source's status flags when the caller has read them
    // already; `dense`: the source is known to hold no hole worth keeping.
    static void copyFileData(int sourceFD, int targetFD, const TreeCopySnapshot::Entry& entry,
                             const std::string& targetName, CopyContext& context,
                             std::optional<uint32_t> sourceFlags = std::nullopt, bool dense = false);
    // `mounts`: the mounts of the two folders, read once for all their children.
    static void copyChildren(uint32_t position, const std::string& path, int sourceDirectory, int targetDirectory,
                             CopyContext& context, const ParentMounts& mounts);
    static void reuseExistingRoot(int rootFD, const std::string& targetName, const CopyContext& context);
    static void applyLegacyRootOwnership(TreeCopySnapshot& baseline, const std::string& source,
                                         const TreeCopySnapshot::Ownership& ownership);

    TreeCopyProfile profile_;
    ExtentSeek extentSeek_;
};

}  // namespace moorwick
