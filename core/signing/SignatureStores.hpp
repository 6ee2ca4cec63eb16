#pragma once
// The stores of the signature records: the backup records with their kept
// originals and pending deletions (history), the signing journal
// (operations) and the facts of installed applications. Each reads its files
// without following a final link, only as regular files of bounded size.
#include "core/signing/SignatureOperationRecords.hpp"
#include "core/signing/SignatureRecords.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

class SignatureHistoryStore {
public:
    SignatureHistoryStore(std::string directoryPath, std::string cleanupDirectoryPath)
        : directoryPath(std::move(directoryPath)), cleanupDirectoryPath(std::move(cleanupDirectoryPath)) {}
    // The store of a backup folder: its "history-cleanup" folder lies in the
    // operation store's folder.
    static SignatureHistoryStore forBackupDirectory(const std::optional<std::string>& backupDirectoryPath);

    std::string directoryPath;
    std::string cleanupDirectoryPath;

    // The record of a bundle identifier; nullopt when none exists. Throws when
    // the record exists but cannot be read or decoded, snapshotInvalid when
    // the identifier names no file directly in the folder or the record
    // names another identifier.
    std::optional<SignatureBackup> read(const std::string& bundleIdentifier) const;
    // "<bundle identifier>.plist" in the backup folder; throws snapshotInvalid
    // for an empty identifier or one that would name another folder.
    std::string recordPath(const std::string& bundleIdentifier) const;
    // One record file of the store (refused: snapshotInvalid) decoded.
    SignatureBackup readRecord(const std::string& recordPath) const;
    // Writes a backup record (XML) durably to the given record file; refuses
    // (snapshotInvalid) a file that is no record file of the store. The
    // backup folder is made when missing; a link or file in its place is refused.
    void write(const SignatureBackup& backup, const std::string& recordPath) const;
    // Extension "plist" and, standardized, directly inside the backup folder.
    bool containsRecord(const std::string& url) const;

    // Where the record keeps its copy of the original, when it names one
    // ("original-....app", a plain name): in the backup folder, or for schema
    // 3 in its location as mounted now (the recorded path while unmounted).
    std::optional<std::string> snapshotPath(const SignatureBackup& backup) const;
    // The folder that holds the record's kept original (schema 2: the backup
    // folder; schema 3: the location resolved); throws snapshotInvalid or the
    // location's failure.
    std::string snapshotParent(const SignatureBackup& backup) const;
    // The kept original after proving it (folder, identity, fingerprint):
    // legacyBackupIncomplete for a record without one, snapshotInvalid for
    // anything else (its volume not mounted included).
    std::string verifiedSnapshot(const SignatureBackup& backup) const;
    bool snapshotIsMissing(const SignatureBackup& backup) const;
    // Whether a folder is the store's own reachable local snapshot folder.
    bool isOnlineLocalSnapshotParent(const std::string& folder) const;

    // "history:" and 64 lower-case hexadecimal digits over the record file's
    // path, identity and content; applicationChanged when the file changed
    // while it was read.
    std::string materialID(const std::string& recordPath) const;
    // The first record file (in inventory order) whose material identifier is
    // the given one, read; nothing when none matches.
    std::optional<std::pair<std::string, SignatureBackup>> selectedRecord(const std::string& materialID) const;

    struct RecordInventory {
        std::vector<std::string> entries;  // the backup folder's, then its "retired" folder's
        std::vector<std::string> records() const;  // the ".plist" entries, in order
    };
    RecordInventory recordInventory() const;

    // Whether a backup record belongs to the installed application at `application`.
    bool belongs(const SignatureBackup& backup, const std::string& application,
                 const std::optional<std::string>& currentFingerprint, const std::optional<SignatureFact>& fact,
                 const std::optional<std::string>& recordPath) const;

    struct UnreadableDeletion {
        std::string url;
        std::optional<std::string> targetPath;
        std::optional<DataPathIdentity> targetIdentity;
        std::optional<std::string> recordPath;
        std::optional<std::string> recordDigest;
        std::string detail;
    };
    struct DeletionInventory {
        std::vector<SignatureMaterialDeletion> deletions;
        std::vector<UnreadableDeletion> unreadableRecords;
        std::optional<SignatureMaterial> unavailableDirectory;
    };
    // A missing folder holds nothing; a folder that cannot be used comes back
    // as `unavailableDirectory`; files that are not sound deletion records of
    // their own name come back as unreadable entries with what they still tell.
    DeletionInventory deletionInventory() const;
    void writeDeletion(const SignatureMaterialDeletion& deletion) const;
    void removeDeletion(const SignatureMaterialDeletion& deletion) const;
    // An unreadable entry that tells nothing of its target holds back everything.
    bool hasPendingDeletion(const std::string& recordPath, const std::optional<std::string>& snapshot,
                            const std::optional<std::string>& recordID, const DeletionInventory& inventory) const;
};

class SignatureOperationStore {
public:
    explicit SignatureOperationStore(const std::optional<std::string>& backupDirectoryPath);
    std::string directoryPath;

    struct UnreadableRecord {
        std::string url;
        std::optional<std::string> applicationPath;
        std::optional<DataPathIdentity> applicationIdentity;
        std::optional<DataPathIdentity> candidateIdentity;
        std::string detail;
        // Whether the entry may concern the application at a path with an
        // identity; an entry that tells nothing of its application may concern any.
        bool concerns(const std::string& application, const std::optional<DataPathIdentity>& identity) const;
    };
    struct Inventory {
        std::vector<SignatureOperationRecord> records;
        std::vector<UnreadableRecord> unreadable;
    };
    // A missing folder holds nothing; unreadable files come back as entries;
    // throws when the folder cannot be listed or the job is cancelled.
    Inventory inventory() const;
    // "<ID>.plist" written durably (binary property list); the folder is made
    // when missing; an id that is no UUID, or a link or file in the folder's
    // place, is refused.
    void write(const SignatureOperationRecord& record) const;
    // Removes a record file and forces the folder to disk; nothing to do when absent.
    void remove(const SignatureOperationRecord& record) const;
    std::optional<SignatureOperationRecord> read(const std::string& id) const;
    std::string recordPath(const std::string& id) const;
    // Also refuses a record whose file is not named "<its id>.plist".
    static SignatureOperationRecord decode(const std::string& bytes, const std::string& url);
};

class SignatureFactStore {
public:
    struct UnreadableRecord {
        std::string url;
        std::optional<std::string> applicationPath;
        std::optional<DataPathIdentity> applicationIdentity;
        std::string detail;
        int64_t sizeBytes = 0;
    };
    struct Inventory {
        std::vector<SignatureFact> facts;
        std::vector<UnreadableRecord> unreadable;
    };

    // The fact store of a backup folder (the default one when absent): its
    // folder "signature-facts" beside the default backup folder, else
    // "<backup folder name>-facts" beside the given one.
    explicit SignatureFactStore(const std::optional<std::string>& backupDirectoryPath);

    std::string directoryPath;

    // Every fact file (".plist") read; throws when the folder exists but
    // cannot be listed. A missing folder holds nothing.
    Inventory inventory() const;
    // The fact of the application installed at the place now (portals
    // resolved, its identity and version matched; with `verifyContent` its
    // content fingerprint is compared too), or nothing. Throws when a fact
    // file naming that application cannot be read.
    std::optional<SignatureFact> currentFact(const std::string& application, bool verifyContent) const;

    // Writes a fact durably as "<installationID>.plist" (the folder is made
    // when missing), then removes the other fact files of the same
    // installation. Throws moorwick::Error; refuses an installation id that
    // is no UUID and a fact folder that is not a real folder.
    void write(const SignatureFact& fact) const;
    // The fact of the application at a place before it moves (content
    // verified), or nothing when it has none.
    std::optional<SignatureFactRelocation> captureRelocation(const std::string& application) const;
    // Binds a captured fact to the application now at `application`: its
    // path and identity become those of that bundle, and the fact is written.
    void commitRelocation(const SignatureFactRelocation& relocation, const std::string& application) const;

    // Brings the fact of the application at a place in line with the pending
    // facts of committed signing operations in `operations` (records that name
    // it by path or by identity). An application that cannot be resolved has
    // nothing to bring in line.
    void reconcileCommittedMetadata(const std::string& application, const SignatureOperationStore& operations) const;
    // Commits the pending fact metadata of a committed (or cleaning) operation
    // record: written only while the bundle at the fact's path has the fact's
    // identity, and never over a fact of the same installation written by
    // this operation already or updated later.
    void finishCommittedMetadata(const SignatureOperationRecord& record) const;
};

}  // namespace moorwick
