#pragma once
// What every part of the verified tree copy shares: the types of a recorded
// object and of an open one, the task-bound settings, the errors with their
// context lines, the identity and ownership guards every destructive or
// trusting step passes, and the standard order of names.
//
// Every object is reached relative to an open parent descriptor and
// re-identified by device and inode before it is trusted, so a path component
// swapped in between is detected rather than followed.
#include "core/fs/TreeCopyError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "core/treecopy/TreeCopySnapshotIndex.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/metadata/NodeStatus.hpp"
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace moorwick {

class TreeCopyBasics {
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
    // description; any other error is returned unchanged (and one that is not
    // a std::exception is thrown on as it is).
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
    // The same, giving the status the look read.
    static void requireNamedIdentity(int parent, const std::string& name, const Entry& expected, NodeStatus& status);
    static void requireNamedIdentity(int parent, const std::string& name, const NodeStatus& expected);
    // Whether `status` is the object `entry` recorded (as above).
    static bool isRecordedObject(const NodeStatus& status, const Entry& entry, const std::string& path);
    static bool isSameObject(const NodeStatus& a, const NodeStatus& b);
    // The logged POSIX error of a failed attribute call (errno read first).
    static Error metadataPOSIXError(int fd, const std::string& path, const MetadataOperation& operation);
    // Refuses a status whose flags a copy cannot keep (logged with the
    // object's health); `descriptor` is the object itself without `child`,
    // else its directory.
    static void validateFlags(const NodeStatus& status, const std::string& path, int descriptor,
                              const std::optional<std::string>& child);
    // The snapshot form of a device number (refuses one that does not fit).
    static int32_t snapshotDevice(uint64_t device, const std::string& path);
    // What the digest memory keeps a file's digest against, from its status.
    static content_digest_memo::FileStamp fileStamp(const NodeStatus& status) {
        return {status.device, status.inode, status.size, status.modificationTime, status.changeTime};
    }

    // While it lives, the calling thread's task knows whether the digests of
    // files on the file system of the open root `rootFD` (its status
    // `rootStatus`) are remembered; the caller keeps `rootFD` open as long.
    // Nothing is asked when no digest is remembered, or the root's mount is
    // not known.
    class HeldTreeFileSystem {
    public:
        HeldTreeFileSystem(int rootFD, const NodeStatus& rootStatus);
        HeldTreeFileSystem(const HeldTreeFileSystem&) = delete;
        HeldTreeFileSystem& operator=(const HeldTreeFileSystem&) = delete;

    private:
        std::optional<TaskBinding<std::optional<TaskContext::HeldFileSystem>>> binding_;
    };
    // What the tree's held file system answered, for an object of status
    // `status` reached through its device and mount; none for any other.
    static std::optional<bool> heldFileSystemRemembers(const NodeStatus& status);

    // MARK: ownership guards

    // Throws ownershipDisabled for `path` when the descriptor's volume ignores
    // ownership and that is not allowed.
    static void requireOwnership(int fd, const std::string& path, bool allowingIgnored);
    static bool ignoresOwnership(const std::string& path);
    // Whether the object at `path` lies on a volume that keeps no modes; a
    // volume that cannot be told is a POSIX error, never a guess either way.
    static bool keepsNoModes(const std::string& path);

    // The standard text ordering of paths and names (Unicode scalar values of
    // the canonically composed texts).
    static bool standardOrderLess(const std::string& a, const std::string& b);
    // The parent path with symbolic links resolved, plus the last component.
    static std::string canonicalLocation(const std::string& path);
};

}  // namespace moorwick
