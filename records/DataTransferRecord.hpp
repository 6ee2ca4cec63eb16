#pragma once
// The journal entry of one relocation of one data folder: a migration to
// external storage or a restore, by symbolic link or onto a dedicated volume.
// The movers write it before they touch the disk and advance it step by step,
// so that an interrupted transfer can be finished or undone from the record
// alone: its paths, the identity of every object it touches, the snapshots of
// its copies and the checkpoints of its cleanups and rollbacks.
#include "records/ContainerMountRecord.hpp"
#include "records/DataPathIdentity.hpp"
#include "records/DataPathTopology.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace moorwick {

// The stored form of a snapshot a record carries: immutable once made and
// shared by every copy of the record, so that a record of a folder of a
// million files is copied for the price of its other fields. It either holds
// the bytes (a record of an earlier version, or one not yet written) or names
// the file beside the journal that holds them: then the bytes are read from
// that file when a reader asks, proven by the reading each time, and live
// only while some reader holds them.
class SharedSnapshotBytes {
public:
    using Held = std::shared_ptr<const plist::Data>;
    // Reads the named file's bytes and proves them against what the journal
    // names; throws moorwick::Error when the file is not exactly that.
    using Loader = std::function<plist::Data()>;
    // Hands the named file, open for reading, to a reader (its descriptor and
    // name), turning what the reader throws into the failure a damaged file is.
    using FileReader = std::function<void(int fd, const std::string& path)>;
    using Opener = std::function<void(const FileReader& read)>;

    SharedSnapshotBytes() : held_(none()) {}
    SharedSnapshotBytes(plist::Data bytes) : held_(std::make_shared<const plist::Data>(std::move(bytes))) {}
    template <typename Iterator>
    SharedSnapshotBytes(Iterator first, Iterator last) : SharedSnapshotBytes(plist::Data(first, last)) {}
    // Bytes named by `digest` and `byteCount`, read by `load`; `known`, when
    // given, are those bytes as a reader holds them already (shared, not kept).
    static SharedSnapshotBytes referring(std::string digest, int64_t byteCount, Loader load, Opener open,
                                         const Held& known = {}) {
        SharedSnapshotBytes out;
        out.held_.reset();
        auto reference = std::make_shared<Reference>();
        reference->digest = std::move(digest);
        reference->byteCount = byteCount;
        reference->load = std::move(load);
        reference->open = std::move(open);
        reference->cache = known;
        out.reference_ = std::move(reference);
        return out;
    }

    // The bytes, held for as long as the caller keeps the answer. Throws
    // what the loader throws for a named file that is no longer what it was.
    Held load() const {
        if (!reference_) return held_;
        if (Held cached = reference_->cached()) return cached;
        Held read = std::make_shared<const plist::Data>(reference_->load());
        std::lock_guard guard(reference_->mutex);
        if (Held cached = reference_->cache.lock()) return cached;
        reference_->cache = read;
        return read;
    }
    // Has `read` read the named file itself, when no reader holds its bytes
    // (a reader that goes through them once holds none); false, and `read`
    // not called, when the bytes are at hand.
    bool readFile(const FileReader& read) const {
        if (!reference_ || reference_->cached()) return false;
        reference_->open(read);
        return true;
    }
    // The digest the journal names the file by, when the bytes are not held.
    const std::string* referredDigest() const { return reference_ ? &reference_->digest : nullptr; }
    size_t size() const { return reference_ ? static_cast<size_t>(reference_->byteCount) : held_->size(); }
    bool empty() const { return size() == 0; }

    bool operator==(const SharedSnapshotBytes& other) const {
        if (reference_ && other.reference_)
            return reference_ == other.reference_ ||
                   (reference_->digest == other.reference_->digest && reference_->byteCount == other.reference_->byteCount);
        if (!reference_ && !other.reference_ && held_ == other.held_) return true;
        if (size() != other.size()) return false;
        // Bytes a reference was made from, still held, are its bytes.
        if (reference_ && reference_->cached() == other.held_) return true;
        if (other.reference_ && other.reference_->cached() == held_) return true;
        return *load() == *other.load();
    }
    bool operator==(const plist::Data& other) const { return size() == other.size() && *load() == other; }

private:
    struct Reference {
        std::string digest;
        int64_t byteCount = 0;
        Loader load;
        Opener open;
        std::mutex mutex;
        std::weak_ptr<const plist::Data> cache;
        Held cached() {
            std::lock_guard guard(mutex);
            return cache.lock();
        }
    };
    static const Held& none() {
        static const auto* empty = new Held(std::make_shared<const plist::Data>());
        return *empty;
    }
    Held held_;
    std::shared_ptr<Reference> reference_;
};

struct DataTransferRecord {
    enum class Mode { mount, symlink };
    enum class Direction { migrate, restore };
    enum class Phase {
        preparing,
        copying,
        verified,
        switching,
        awaitingUserVerification,
        cleanupRequested,
        needsRecovery
    };
    enum class CleanupDisposition { deferred, keep };

    // Owner and group of a restored root as earlier versions recorded them;
    // the same stored form as a tree snapshot's ownership.
    struct Ownership {
        uint32_t uid = 0;
        uint32_t gid = 0;
        bool operator==(const Ownership&) const = default;
    };

    using Bytes = SharedSnapshotBytes;

    std::string operationID;  // UUID text, upper-case
    std::optional<std::string> migrationTaskID;
    Mode mode = Mode::mount;
    Direction direction = Direction::migrate;
    std::optional<std::string> sourceID;
    std::string appName;
    std::optional<std::string> bundleIdentifier;
    std::string dataDirType;
    std::string originalPath;
    std::string activePath;
    std::string destinationPath;
    std::optional<std::string> backupPath;
    std::optional<std::string> stagingPath;
    DataPathIdentity sourceIdentity;
    std::optional<DataPathIdentity> destinationIdentity;
    std::optional<std::string> destinationVolumeUUID;
    std::optional<DataPathIdentity> backupIdentity;
    std::optional<std::string> createdVolumeUUID;
    std::optional<std::string> priorOperationID;
    plist::Date createdAt{};
    int64_t policyVersion = 1;
    Phase phase = Phase::preparing;
    std::optional<Bytes> baseline;
    std::optional<Bytes> sourceBaseline;
    std::optional<std::string> preparationPath;
    std::optional<DataPathIdentity> preparationParentIdentity;
    std::optional<DataPathIdentity> stagingParentIdentity;
    std::optional<DataPathIdentity> stagingIdentity;
    std::optional<std::string> volumeCreationContainerUUID;
    std::optional<std::string> volumeCreationName;
    std::optional<uint32_t> originalSourceMountFlags;
    std::optional<Bytes> preparationRemovalBaseline;
    std::optional<DataPathIdentity> preparationRemovalParentIdentity;
    std::optional<Ownership> legacyRootOwnership;
    std::optional<uint32_t> legacyMountFlags;
    std::optional<DataPathIdentity> recoveryMountPointIdentity;
    std::optional<DataPathIdentity> cleanupParentIdentity;
    std::optional<std::string> cleanupVolumeContainerUUID;
    std::optional<plist::Date> retainedCopyRemovedAt;
    std::optional<CleanupDisposition> cleanupDisposition;
    std::optional<int64_t> retryFailureCount;
    std::optional<plist::Date> nextAutomaticRetryAt;
    std::optional<ContainerMountRecord> recoveryMountRecord;
    std::optional<plist::Date> rollbackCompletedAt;
    std::optional<bool> candidateActivationAttempted;
    std::optional<DataPathIdentity> candidateRemovalMountPointIdentity;
    std::optional<std::string> recoverableReason;
    // When the transfer was refused (or cancelled) before its switch,
    // journaled before its withdrawal begins: from then on the transfer is
    // only ever withdrawn, never finished or started again, whatever the
    // data holds by the next pass.
    std::optional<plist::Date> refusedAt;
    // The modification time, in nanoseconds since 1970, the folder holding
    // the data folder had when the transfer began; the transfer changes that
    // folder's entries and puts the time back, also when it is resumed.
    std::optional<int64_t> holdingFolderModifiedAt;

    const std::string& id() const { return operationID; }
    bool operator==(const DataTransferRecord&) const = default;

    plist::Value encoded() const;
    // Throws moorwick::Error (cocoa fileReadCorruptFile) naming the failing key.
    static DataTransferRecord decode(const plist::Value& value);
    // The same, taking the snapshots' bytes out of `value` instead of copying them.
    static DataTransferRecord decode(plist::Value&& value);

    static const char* rawValue(Mode mode);
    static const char* rawValue(Direction direction);
    static const char* rawValue(Phase phase);
    static const std::vector<Phase>& allPhases();

    // --- Questions the rest of the system asks instead of reading fields ---

    // The data already lives at its new place.
    bool isDataSwitchComplete() const {
        return phase == Phase::awaitingUserVerification || phase == Phase::cleanupRequested;
    }
    // Nothing verified yet: the attempt can be resumed or undone from its preparation.
    bool isPreparationRecoverable() const;
    // A verified copy exists and the switch to it can be finished or rolled back.
    bool isVerifiedSwitchRecoverable() const;
    // The transfer has recorded nothing beyond its start.
    bool isUnstartedMountRestore() const;
    bool isUnstartedSymlinkRestore() const;
    bool isUnstartedSymlinkMigration() const;
    // A mount migration whose new volume was never mounted in place.
    bool hasNeverActivatedMigrationCandidate() const;
    // Whether this transfer continues the data location that `predecessor` left.
    bool followsLocation(const DataTransferRecord& predecessor) const;

    // The names under which a preparation or staging folder is held while it is deleted.
    std::vector<std::string> preparationQuarantinePaths() const;
    // The leftovers of the transfer on disk, sorted.
    std::vector<std::string> materialPaths() const;
    // The paths the transfer reserves in the journal's overlap checks.
    std::vector<DataPathTopology::Entry> topologyEntries() const;

    // The hidden sibling names a transfer claims beside its paths.
    static std::string deletingName(const std::string& operationID);
    // The local copy a symbolic-link restore builds beside the folder.
    static std::string restoreStagingName(const std::string& operationID);
    // The local copy a volume restore builds beside the folder's mount point.
    static std::string volumeRestoreStagingName(const std::string& operationID);
    static std::string migrationBackupName(const std::string& folderName, const std::string& operationID);
};

}  // namespace moorwick
