#pragma once
// The data migration journal: one binary property list per user
// (~/Library/Application Support/Moorwick/container-mounts.plist) holding every
// record of a data relocation: volume mounts, legacy cleanups, transfers,
// managed links, preserved materials, remount interventions and manual mount
// pauses, the large snapshots of its transfers in files of their own beside
// it. It is the only reader and writer of those files.
//
// Every change is one transition run by one engine: writer admission, the
// per-file lock of this process, the cross-process writer lock; load and
// validate; apply; raise the schema version; validate again; save only when
// something changed; release; then announce the change. A transition compares
// before it writes: the caller passes the record as it last read it and the
// transition refuses when the journal holds something else. A journal that
// cannot be read is always an error, never an empty journal.
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "data/journal/BaselineFile.hpp"
#include "data/journal/BaselineValidation.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "records/ContainerMountInspection.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace moorwick {

// The journal entry whose automatic cleanup retries are counted.
struct CleanupRetryTarget {
    enum class Kind { transfer, legacy, material };
    Kind kind = Kind::transfer;
    std::string id;  // operation or record identifier
    static CleanupRetryTarget transfer(std::string id) { return {Kind::transfer, std::move(id)}; }
    static CleanupRetryTarget legacy(std::string id) { return {Kind::legacy, std::move(id)}; }
    static CleanupRetryTarget material(std::string id) { return {Kind::material, std::move(id)}; }
};

class ContainerMountStore {
public:
    using StoreError = ContainerMountStoreError;
    using Inspection = ContainerMountInspection;

    // The whole journal content.
    struct Document {
        int64_t schemaVersion = 3;
        std::vector<ContainerMountRecord> mounts;
        std::vector<ContainerCleanupRecord> cleanups;
        std::vector<DataTransferRecord> transfers;
        std::vector<ManagedDataLinkRecord> managedLinks;
        std::map<std::string, std::string> remountInterventions;  // upper-cased volume UUID -> explanation
        std::map<std::string, std::string> manualMountPauses;     // upper-cased volume UUID -> mount point
        std::vector<DataTransferMaterial> preservedMaterials;
        // Entries of any kind that could not be read (or whose snapshot
        // beside the journal could not be): kept as stored, written back
        // among the entries of their kind unchanged.
        std::vector<UnreadableDataTransfer> unreadableTransfers;

        bool operator==(const Document&) const = default;

        plist::Value encoded() const;
        // Reads the flat form (an array of mount records) first, then the
        // keyed document. Throws StoreError::unsupportedSchema for a version
        // outside 2 to 13 and moorwick::Error for any other malformed content.
        static Document decode(const plist::Value& value);
        // Its lists of records, each entry decoded on its own.
        struct Entries {
            std::vector<ContainerMountRecord> mounts;
            std::vector<ContainerCleanupRecord> cleanups;
            std::vector<DataTransferRecord> transfers;
            std::vector<ManagedDataLinkRecord> managedLinks;
            std::vector<DataTransferMaterial> preservedMaterials;
        };
        // The same with those lists already decoded from the stored ones
        // (the stored lists must still be there).
        static Document decode(const plist::Value& value, std::optional<Entries> entries);
    };

    static constexpr const char* recordsDidChangeNotification = "Moorwick.recordsDidChange";
    static constexpr int64_t oldestReadableSchema = 2;
    static constexpr int64_t newestReadableSchema = 13;

    // Writes the encoded journal; the default is the durable atomic replacement.
    using WriteData = std::function<void(const std::string& bytes, const std::string& path)>;
    // A proof from the disk that runs inside a transition, under both locks,
    // after the journal's preconditions hold and before anything is saved.
    using Check = std::function<void()>;

    explicit ContainerMountStore(std::optional<std::string> filePath = std::nullopt, WriteData writeData = {});
    ContainerMountStore(const ContainerMountStore&) = delete;
    ContainerMountStore& operator=(const ContainerMountStore&) = delete;

    static ContainerMountStore& shared();
    // ~/Library/Application Support/Moorwick/container-mounts.plist, computed on every use.
    static std::string defaultFilePath();
    const std::string& filePath() const { return filePath_; }
    std::string lockFilePath() const { return filePath_ + ".lock"; }

    // --- Reads (the per-file lock only; validated unless said otherwise) ---
    std::optional<DataTransferRecord> transfer(const std::string& operationID) const;
    // Sorted by creation time, then by operation identifier text.
    std::vector<DataTransferRecord> transfers() const;
    // Sorted by creation time, equal times in stored order.
    std::vector<ContainerMountRecord> recordsStrict() const;
    // The same; an empty list after a logged failure.
    std::vector<ContainerMountRecord> records() const;
    // The cleanup records of earlier versions, in stored order.
    std::vector<ContainerCleanupRecord> legacyCleanups() const;
    // Every record as stored, with a validation refusal as a field; throws
    // only when the journal cannot be loaded.
    Inspection recordsForInspection() const;

    // --- A transfer from its intent to the removal of its retained copy ---
    void beginTransfer(const DataTransferRecord& record);
    void prepareCopy(const std::string& operationID, const std::string& path, const DataPathIdentity& parentIdentity,
                     const TreeCopySnapshot& baseline);
    void claimCopyDestination(const std::string& operationID, const DataPathIdentity& identity);
    // Gives the copy's recorded baseline, taken with its content digests
    // pending, the digests the copy took as it read the source; refused
    // unless `baseline` is that recording with every digest in.
    void completeCopyBaseline(const std::string& operationID, const TreeCopySnapshot& baseline);
    void updateTransfer(const DataTransferRecord& record);
    void commitMigration(const std::optional<ContainerMountRecord>& record, const DataTransferRecord& transfer);
    void finalizeTransfer(const std::string& operationID, const SharedSnapshotBytes& baseline);
    void setCleanupDisposition(std::optional<DataTransferRecord::CleanupDisposition> disposition,
                               const DataTransferRecord& expected);
    void requestCleanup(const std::string& operationID);
    void beginCleanupDeletion(const std::string& operationID, const DataPathIdentity& parentIdentity,
                              const std::optional<std::string>& volumeContainerUUID);
    void finishTransfer(const std::string& operationID, bool deletionConfirmed);

    // --- Restores, cancellations and rollbacks ---
    void beginRestore(const DataTransferRecord& transfer, const std::optional<ContainerMountRecord>& removingMount);
    DataTransferRecord resumeUnstartedMountRestore(const DataTransferRecord& transfer, const ContainerMountRecord& record,
                                                   bool useProjectedOwnership);
    void cancelUnstartedMigration(const DataTransferRecord& transfer, const Check& verifyingFilesystem);
    void cancelUnstartedSymlinkRestore(const DataTransferRecord& transfer, const Check& verifyingFilesystem);
    // Names in a migration that journaled its volume's creation but not the
    // created volume the one volume the caller proved to be that creation;
    // refused unless the record is unchanged, never activated and no record
    // of any kind names the volume. The check runs inside the journal lock.
    void adoptCreatedVolume(const DataTransferRecord& transfer, const std::string& volumeUUID,
                            const Check& verifyingFilesystem);
    void endUnswitchedTransfer(const DataTransferRecord& transfer, const std::optional<std::string>& preserving,
                               const Check& verifyingFilesystem);
    void finishAutomaticMountRollback(const DataTransferRecord& transfer, const std::optional<std::string>& preserving,
                                      const std::vector<std::string>& additionalMaterialPaths,
                                      const Check& verifyingFilesystem);

    // --- Records of earlier versions ---
    void reconcileLegacyCleanups(const ContainerMountRecord& mount);
    void finishCleanup(const ContainerCleanupRecord& cleanup, bool preservingDetachedVolume,
                       const Check& verifyingFilesystem);
    DataTransferRecord adoptLegacyRestoreOwnership(const DataTransferRecord& transfer);
    // The preserved material that stands for a legacy cleanup record.
    static DataTransferMaterial legacyCleanupMaterial(const ContainerCleanupRecord& cleanup,
                                                      bool retainingDetachedVolume);

    // --- Pauses, interventions, retries and lookups ---
    bool isManuallyUnmounted(const ContainerMountRecord& record) const;
    bool manualMountPauseBlocks(const DataTransferRecord& transfer) const;
    std::optional<std::string> remountIntervention(const std::string& volumeUUID) const;
    // Sorted by original path.
    std::vector<ManagedDataLinkRecord> managedLinks() const;
    std::optional<ManagedDataLinkRecord> managedLink(const std::string& originalPath) const;
    // Never throws: an unreadable journal has no record for any mount point.
    std::optional<ContainerMountRecord> record(const std::string& mountPointPath) const;
    std::optional<ContainerMountRecord> recordForRestore(const std::string& path) const;
    void setManuallyUnmounted(bool paused, const ContainerMountRecord& record);
    void setRemountIntervention(const std::string& volumeUUID, const std::optional<std::string>& reason);
    void recordCleanupRetry(const CleanupRetryTarget& target, bool failed, plist::Date now,
                            const std::optional<std::string>& failureReason);
    void upsertManagedLink(const ManagedDataLinkRecord& link);
    // Drops the record of a link that is being removed. The record must be
    // exactly `link` (conflict otherwise); an absent record is nothing to do.
    // The check runs inside the journal lock, before anything changes.
    void removeManagedLink(const ManagedDataLinkRecord& link, const Check& verifyingFilesystem);

    // --- A record that cannot be read ---
    // Forgets the record `expected` (as last inspected), keeping every byte:
    // its stored entry goes into a file of its own beside the journal, each
    // file it names there is renamed aside (unless another record names it
    // too), both under names no write of the journal removes, and only then
    // is it gone from the journal. The folder and any copy it was about are
    // not touched. Refused (conflict) when the journal no longer holds it as
    // read. A writer killed before the journal's write leaves the record
    // naming files it no longer finds: still listed, forgotten again.
    // Answers the paths kept aside.
    // A mount record is not forgotten while a volume is mounted at the
    // folder it names: nothing would track that mount any more.
    std::vector<std::string> forgetUnreadableTransfer(const UnreadableDataTransfer& expected);
    // The domain of the cause of an entry set aside for a broken rule.
    static constexpr const char* brokenRuleDomain = "Moorwick.ContainerMountStore.Check";
    // A stored entry of `kind` that cannot be read, with what it still says
    // of itself (never trusted beyond one line of text and the paths it holds).
    static UnreadableDataTransfer unreadableEntry(JournalEntryKind kind, plist::Value stored, std::string failingPath,
                                                  Error failure);
    // Refuses (conflict, `isHeldByUnreadable`) a change from
    // `loaded` to `changed` that could act on what an unreadable entry still
    // names: a transfer, mount or link new, changed or dropped at, above or
    // inside one of its paths or on its volume, or a remount reason or manual pause of
    // its volume set, changed or lifted. An
    // entry that names nothing holds, conservatively, every new or changed
    // transfer of the road it could belong to (a mount, cleanup or material:
    // the volume road; a link: the link road).
    static void requireClearOfUnreadable(const Document& loaded, const Document& changed);
    // Refuses (conflict, `isHeldByUnreadable`) to let the folder at `path`
    // (none: empty) be acted on from the records that can be read, when a
    // kept entry that cannot be read holds it (or, naming nothing, holds the
    // road `road`), or is the operation `operationID` (none: empty): a chain
    // of transfers or a restore read without that entry is not the whole
    // story of the folder.
    void requireNotHeldByUnreadable(const std::string& path, DataTransferRecord::Mode road,
                                    const std::string& operationID = {}) const;
    // A damaged value of the maps names only its volume: it is about the
    // folder of that volume's mount record (readable or not), which it
    // holds as its own and is listed by.
    static void nameNotesFolders(Document& document);
    // The damaged value of `kind` about `volumeUUID`, when one is kept.
    static bool holdsUnreadableNote(const Document& document, JournalEntryKind kind, const std::string& volumeUUID);

    // --- The end of a folder's history ---
    void detachSymlinkHistory(const std::string& path, const std::vector<DataTransferRecord>& transfers,
                              const std::optional<ManagedDataLinkRecord>& link, const std::string& reason,
                              const Check& verifyingFilesystem);
    std::optional<DataTransferMaterial> preservedMaterial(const std::string& id) const;
    DataTransferMaterial checkpointPreservedRemoval(const plist::Data& baseline, const DataTransferMaterial& expected);
    void removePreservedMaterialRecord(const DataTransferMaterial& material);
    DataTransferRecord completedLocation(const std::string& operationID) const;

    // --- The stored form ---
    // A snapshot this large (a folder's whole record) is stored once, in a
    // file of its own in the journal's folder named by its SHA-256 (see
    // besideName), and the journal names it with its size instead of
    // rewriting it with every change.
    static constexpr size_t keptBesideBytes = 64u << 10;
    // The name of the file beside the journal `journalName` holding the
    // snapshot of `digest` (lower-case hex).
    static std::string besideName(const std::string& journalName, const std::string& digest);
    // Puts back into the stored journal `stored` every snapshot it names,
    // as `read` gives the content of the file beside it for that digest
    // (nothing when there is none), only when that content has the named
    // size and digest; the digest of each is added to `digests`. Throws
    // moorwick::Error for anything else (a malformed name, a file missing,
    // of another content or size).
    // A snapshot is kept beside the journal either in its own stored form
    // (as earlier versions kept it) or, with `compact`, in the compact form
    // of BaselineFile.hpp: `read` gives the snapshot's stored form either way.
    // A record that held the compact form itself is named by the compact
    // file's own digest (`holdsCompact`), and `read` gives the file's bytes.
    struct BesideReference {
        std::string digest;
        int64_t byteCount = 0;
        std::optional<baseline_file::Written> compact;
        bool holdsCompact = false;
    };
    using ReadBeside = std::function<std::optional<SharedSnapshotBytes>(const BesideReference& reference)>;
    // A snapshot `read` names by reference (proven as it read it) is put
    // back as a mark with `marks`, which the store's decoding of the record
    // trades for that reference; as its bytes otherwise.
    static void readBeside(plist::Value& stored, const ReadBeside& read, std::set<std::string>& digests,
                           bool marks = false);
    // What a record holds of the snapshot in the compact file open at `fd`:
    // the file's bytes, or its property-list form when the record held that.
    static std::string compactSnapshotBytes(int fd, const std::string& path, const BesideReference& reference);
    // The digests of the snapshots `stored` names beside the journal.
    static std::set<std::string> besideDigests(const plist::Value& stored);

    // --- Rules shared with validation and replacement (exposed for their tests) ---
    static bool sameUUID(const std::optional<std::string>& a, const std::optional<std::string>& b);
    static bool permits(DataTransferRecord::Phase from, DataTransferRecord::Phase to);
    static bool validSourceIdentityUpdate(const DataTransferRecord& current, const DataTransferRecord& replacement);
    // Validates a whole document as every load and write does.
    void validateDocument(const Document& document) const;

private:
    using Transition = std::function<void(Document&, BaselineValidation&)>;

    // Runs one transition through the engine.
    void mutate(const Transition& transition);
    void mutate(const std::function<void(Document&)>& transition);
    Document load(bool validateState, BaselineValidation& cache) const;
    // The journal's document as load(true) finds it, without a copy: the one
    // kept with its bytes, valid until the next load or write under the file
    // lock, or an empty one when there is no journal.
    const Document& validatedDocument(BaselineValidation& cache) const;
    // What load does, answering with the kept document where it keeps one
    // and with `unkept` (filled in) otherwise.
    const Document& loadKept(bool validateState, BaselineValidation& cache, Document& unkept) const;
    void save(const Document& document) const;
    UniqueFd acquireWriterLock() const;

    // Runs `body` on the validated document under the per-file lock.
    void readDocument(const std::function<void(const Document&)>& body) const;
    template <typename Result>
    Result read(const std::function<Result(const Document&)>& body) const {
        std::optional<Result> result;
        readDocument([&](const Document& d) { result.emplace(body(d)); });
        return std::move(*result);
    }

    void validate(const Document& document, BaselineValidation& cache,
                  const std::vector<TransferBaselineKeys>* precomputedKeys) const;
    // The stored form of each entry decoded from the journal's lists, by
    // kind, in stored order.
    using StoredForms = std::map<JournalEntryKind, std::vector<plist::Value>>;
    // Validates a document as read: each entry that breaks a rule of its own,
    // then each that a rule between entries names (both, where neither can
    // be told for the damaged one), is set aside as it was stored, until the
    // rest is valid; `namedBeside` then keeps only the snapshots beside the
    // journal that a readable entry names. Throws what validate throws for a
    // broken rule that names no entry.
    void setAsideBrokenEntries(Document& document, StoredForms& forms, BaselineValidation& cache,
                               std::set<std::string>& namedBeside) const;
    int64_t requiredSchemaVersion(const Document& document, const std::vector<TransferBaselineKeys>& keys,
                                  BaselineValidation& cache) const;

    static void replaceTransfer(const DataTransferRecord& record, Document& document);
    static void putMount(const ContainerMountRecord& record, Document& document);
    static void putLink(const ManagedDataLinkRecord& link, Document& document,
                        const std::optional<DataTransferRecord>& replacingFor);
    static void pruneRemovedTransfers(Document& document);

    struct FileLock;
    static std::shared_ptr<FileLock> lock(const std::string& filePath);

    std::string filePath_;
    std::shared_ptr<FileLock> lock_;
    WriteData writeData_;
    mutable BaselineValidation baselineValidation_;
    // The journal as last read or written whole, with the document it holds,
    // validated; guarded by the file lock. A load whose bytes are these
    // takes the document instead of decoding and validating them again.
    struct Parsed {
        std::string bytes;
        Document document;
        std::set<std::string> besideDigests;  // of the snapshots kept beside the journal
    };
    mutable std::optional<Parsed> parsed_;
    // A read lease on the file those bytes were read from, taken before they
    // were: while it holds and the path still names that file, nobody wrote
    // it since, and a load takes the document without reading the bytes.
    struct Leased {
        content_digest_memo::HeldLease lease;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        // The lease still holds and `path` names its file, at its size.
        bool stillNamedBy(const std::string& path) const;
    };
    mutable std::optional<Leased> leased_;
    bool unchangedSinceLeased() const;

    // Reads a file of the journal whole under a read lease taken before its
    // first byte (kept in `leased` when it held throughout); `opened` is the
    // file's status as opened.
    std::optional<std::string> readLeased(const std::string& path, std::optional<Leased>& leased,
                                          struct stat& opened) const;
    std::string besidePath(const std::string& digest) const;
    // The snapshots kept beside the journal, by digest, as last read under a
    // lease or written; guarded by the file lock.
    struct KeptSnapshot {
        // What a record holds of it, shared with the records that hold it:
        // for a compact file, a reference to it, never its bytes.
        SharedSnapshotBytes bytes;
        std::optional<Leased> leased;
        // What the journal names of its file when that holds the compact form.
        std::optional<baseline_file::Written> compact;
    };
    mutable std::map<std::string, KeptSnapshot> besideSnapshots_;
    // Reads the snapshot of `reference` beside the journal (its stored form),
    // keeping it in `read` when its lease held.
    std::optional<SharedSnapshotBytes> readBesideFile(const BesideReference& reference,
                                              std::map<std::string, KeptSnapshot>& read) const;
    // The snapshot of `digest` as kept, while its file is proven unchanged
    // since it was read; none otherwise.
    const KeptSnapshot* provenBeside(const std::string& digest) const;
    bool besideUnchanged(const std::set<std::string>& digests) const;
    // The journal to store: every large snapshot written beside it (unless
    // the one there is proven unchanged) and named instead.
    // `held` gives, by the digest its trailer names, a compact snapshot the
    // document's records hold: the store keeps that one instead of a copy.
    using HeldSnapshots = std::map<std::string, SharedSnapshotBytes>;
    void keepSnapshotsBeside(plist::Value& encoded, std::set<std::string>& digests, const HeldSnapshots& held) const;
    // Each compact snapshot of `record` the store keeps (or has just `read`)
    // with the same bytes is shared with it instead of held twice.
    void shareKeptSnapshots(DataTransferRecord& record, const std::map<std::string, KeptSnapshot>& read) const;
    // A read lease on the file just written at `path`, under the writer lock
    // that kept every other writer out since: the next load takes the file
    // as written instead of reading it back.
    std::optional<Leased> leasedAsWritten(const std::string& path, off_t expected) const;
    // Once the journal names only `digests`: the other files beside it go.
    void removeSnapshotsBesideBut(const std::set<std::string>& digests) const;
};

}  // namespace moorwick
