// The backup records of official originals, the kept originals they name and
// the pending deletions of signature material. A record names files that
// removals and restores act on, so every name is checked to stay a plain
// file name in the folder the record belongs to, every folder to be a real
// folder, and every kept original to be proven before it is used.
#include "core/signing/SignatureStores.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "core/signing/SignatureCoding.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

namespace rc = record_coding;
namespace sc = signature_coding;
namespace pc = path_components;
using SigningError = CodeSigningQueries::SigningError;

constexpr size_t recordReadLimit = 268435456;

std::string standard(const std::string& path) { return volume_facts::standardizedPath(path); }

// "original-....app" with nothing that could name another folder.
bool isSnapshotName(const std::string& name) {
    if (name.rfind("original-", 0) != 0 || name.size() < 13 || name.compare(name.size() - 4, 4, ".app") != 0)
        return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// A real folder, named by a path that no link on the way redirects.
bool isRealFolder(const std::string& folder) {
    if (folder.empty() || folder[0] != '/' || folder.find('\0') != std::string::npos) return false;
    const std::string plain = standard(folder);
    struct stat st{};
    if (files::lstat(plain.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return pc::resolvingSymlinks(plain) == plain;
}

bool sameStat(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The record's kept original: name checked, below the folder that holds it.
std::optional<std::string> snapshotName(const SignatureBackup& backup) {
    if (!backup.snapshotName || !isSnapshotName(*backup.snapshotName)) return std::nullopt;
    return backup.snapshotName;
}

}  // namespace

SignatureHistoryStore SignatureHistoryStore::forBackupDirectory(const std::optional<std::string>& backupDirectoryPath) {
    SignatureOperationStore operations(backupDirectoryPath);
    return {backupDirectoryPath ? *backupDirectoryPath : CodeSigningQueries::defaultBackupDirectoryPath(),
            pc::appending(operations.directoryPath, "history-cleanup")};
}

// ---- Record files

std::string SignatureHistoryStore::recordPath(const std::string& bundleIdentifier) const {
    if (bundleIdentifier.empty() || bundleIdentifier.find('\0') != std::string::npos)
        throw SigningError::snapshotInvalid();
    const std::string url = pc::appending(standard(directoryPath), bundleIdentifier + ".plist");
    if (pc::parent(standard(url)) != standard(directoryPath) || pc::lastComponent(url) != bundleIdentifier + ".plist")
        throw SigningError::snapshotInvalid();
    return url;
}

bool SignatureHistoryStore::containsRecord(const std::string& url) const {
    if (url.empty() || url.find('\0') != std::string::npos) return false;
    const std::string plain = standard(url);
    if (pc::pathExtension(plain) != "plist") return false;
    return pc::parent(plain) == standard(directoryPath);
}

std::optional<SignatureBackup> SignatureHistoryStore::read(const std::string& bundleIdentifier) const {
    const std::string url = recordPath(bundleIdentifier);
    struct stat st{};
    if (files::lstat(url.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw lastPosixError(url);
    }
    SignatureBackup backup = readRecord(url);
    // A record under another application's name would answer for the wrong one.
    if (backup.bundleIdentifier != bundleIdentifier) throw SigningError::snapshotInvalid();
    return backup;
}

SignatureBackup SignatureHistoryStore::readRecord(const std::string& url) const {
    if (!containsRecord(url)) throw SigningError::snapshotInvalid();
    struct stat st{};
    if (files::lstat(url.c_str(), &st) != 0) throw lastPosixError(url);
    if (!S_ISREG(st.st_mode)) throw SigningError::snapshotInvalid();
    return SignatureBackup::decode(plist::Value::parse(SignatureRecordFile::read(url, recordReadLimit, false)));
}

void SignatureHistoryStore::write(const SignatureBackup& backup, const std::string& url) const {
    // Only a record file of this store is ever written: a path from a journal
    // that names anything else is refused.
    if (!containsRecord(url)) throw SigningError::snapshotInvalid();
    const plist::Value stored = backup.encoded();
    // Only what reads back is written: a record that cannot be decoded would lose its original.
    SignatureBackup::decode(stored);
    sc::prepareRecordFolder(directoryPath);
    DurableFileIO::write(stored.serialize(plist::Format::xml), url);
}

// ---- Kept originals

std::optional<std::string> SignatureHistoryStore::snapshotPath(const SignatureBackup& backup) const {
    const auto name = snapshotName(backup);
    if (!name) return std::nullopt;
    if (backup.schemaVersion != 3) return pc::appending(standard(directoryPath), *name);
    if (!backup.snapshotLocation) return std::nullopt;
    std::string folder = backup.snapshotLocation->path;
    // Where the volume is not mounted now the recorded place still names the original.
    ignoreFailure([&] { folder = backup.snapshotLocation->resolve(); });
    if (folder.empty() || folder[0] != '/') return std::nullopt;
    return pc::appending(folder, *name);
}

std::string SignatureHistoryStore::snapshotParent(const SignatureBackup& backup) const {
    if (backup.schemaVersion == 2) {
        if (!isRealFolder(directoryPath)) throw SigningError::snapshotInvalid();
        return standard(directoryPath);
    }
    if (backup.schemaVersion == 3) {
        if (!backup.snapshotLocation) throw SigningError::snapshotInvalid();
        return backup.snapshotLocation->resolve();
    }
    throw SigningError::snapshotInvalid();
}

std::string SignatureHistoryStore::verifiedSnapshot(const SignatureBackup& backup) const {
    if (backup.schemaVersion != 2 && backup.schemaVersion != 3) throw SigningError::legacyBackupIncomplete();
    try {
        const std::string parent = snapshotParent(backup);
        if (!snapshotPath(backup)) throw SigningError::snapshotInvalid();
        const std::string snapshot = pc::appending(parent, *snapshotName(backup));
        if (!backup.originalFingerprint) throw SigningError::snapshotInvalid();
        struct stat st{};
        if (files::lstat(snapshot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw SigningError::snapshotInvalid();
        if (backup.schemaVersion == 3) {
            if (!backup.snapshotIdentity ||
                !backup.snapshotIdentity->matchesFilesystemObject(DataPathIdentity::capture(snapshot)))
                throw SigningError::snapshotInvalid();
        }
        if (SignatureSnapshot::fingerprint(snapshot) != *backup.originalFingerprint)
            throw SigningError::snapshotInvalid();
        return snapshot;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // A kept original that cannot be proven now is no source, whatever
        // stopped the proof (its drive being away included).
        throw SigningError::snapshotInvalid();
    }
}

bool SignatureHistoryStore::isOnlineLocalSnapshotParent(const std::string& folder) const {
    return standard(folder) == standard(directoryPath) && isRealFolder(standard(folder));
}

bool SignatureHistoryStore::snapshotIsMissing(const SignatureBackup& backup) const {
    if (!backup.schemaVersion || *backup.schemaVersion == 1) return !backup.snapshotName.has_value();
    if (*backup.schemaVersion != 2 && *backup.schemaVersion != 3) return false;
    const auto url = snapshotPath(backup);
    if (!url) return false;
    const std::string parent = snapshotParent(backup);
    if (*backup.schemaVersion == 2 && !isOnlineLocalSnapshotParent(parent)) return false;
    return !SignatureSnapshot::entryExists(pc::appending(parent, *snapshotName(backup)));
}

// ---- Material identifiers and the record inventory

std::string SignatureHistoryStore::materialID(const std::string& url) const {
    struct stat before{};
    if (files::lstat(url.c_str(), &before) != 0) throw lastPosixError(url);
    std::string content;
    if (S_ISREG(before.st_mode)) content = SignatureRecordFile::read(url, recordReadLimit, false);
    struct stat after{};
    if (files::lstat(url.c_str(), &after) != 0 || !sameStat(before, after)) throw SigningError::applicationChanged();
    Sha256 hash;
    // Each part with its length, so that no two different files give the same text.
    const std::string identity = std::to_string(static_cast<uint64_t>(before.st_dev)) + ":" +
                                 std::to_string(static_cast<uint64_t>(before.st_ino));
    const std::string* parts[] = {&url, &identity, &content};
    for (const std::string* part : parts) {
        const std::string length = std::to_string(part->size()) + ":";
        hash.update(length);
        hash.update(*part);
    }
    return "history:" + Sha256::toHex(hash.finish());
}

std::optional<std::pair<std::string, SignatureBackup>> SignatureHistoryStore::selectedRecord(
    const std::string& materialID) const {
    for (const auto& url : recordInventory().records()) {
        TaskContext::checkCancellation();
        std::optional<std::string> id;
        // A file whose identifier cannot be computed is not the one asked for.
        ignoreFailure([&] { id = this->materialID(url); });
        if (!id) continue;
        if (*id == materialID) return std::make_pair(url, readRecord(url));
    }
    return std::nullopt;
}

std::vector<std::string> SignatureHistoryStore::RecordInventory::records() const {
    std::vector<std::string> out;
    for (const auto& entry : entries)
        if (pc::pathExtension(entry) == "plist") out.push_back(entry);
    return out;
}

SignatureHistoryStore::RecordInventory SignatureHistoryStore::recordInventory() const {
    TaskContext::checkCancellation();
    RecordInventory inventory;
    for (const std::string& folder : {directoryPath, pc::appending(directoryPath, "retired")}) {
        if (!sc::recordFolderExists(folder)) continue;
        for (auto& entry : SignatureRecordFile::children(folder)) inventory.entries.push_back(std::move(entry));
    }
    return inventory;
}

// ---- Belonging

bool SignatureHistoryStore::belongs(const SignatureBackup& backup, const std::string& application,
                                    const std::optional<std::string>& currentFingerprint,
                                    const std::optional<SignatureFact>& fact,
                                    const std::optional<std::string>& recordPath) const {
    const auto identifier = CodeSigningQueries::bundleIdentifier(application);
    if (!identifier || *identifier != backup.bundleIdentifier) return false;
    const DataPathIdentity identity = DataPathIdentity::capture(application);
    if (backup.applicationIdentity) {
        const std::string recordFile = recordPath ? *recordPath : this->recordPath(backup.bundleIdentifier);
        if (!backup.applicationIdentity->matchesFilesystemObject(identity)) {
            // A record of the bundle before it moved or was re-signed, bound to it by its fact.
            if (!fact || !fact->applicationIdentity.matchesFilesystemObject(identity) ||
                fact->legacyBackupRecordPath != recordFile)
                return false;
        }
    } else {
        std::optional<std::string> original;
        // An original path that no longer leads to a bundle is another application's record.
        ignoreFailure([&] { original = CodeSigningQueries::resolveAppPath(backup.originalPath); });
        if (!original || !DataPathIdentity::capture(*original).matchesFilesystemObject(identity)) return false;
    }
    if (backup.version && !(SignatureAppVersion::read(application) == *backup.version)) return false;
    if (currentFingerprint && (backup.schemaVersion == 2 || backup.schemaVersion == 3)) {
        if (!backup.restorableFingerprints) return false;
        const auto& known = *backup.restorableFingerprints;
        if (std::find(known.begin(), known.end(), *currentFingerprint) == known.end()) return false;
    }
    return true;
}

// ---- Pending deletions of material

namespace {

void readWhatRemains(const std::string& url, SignatureHistoryStore::UnreadableDeletion& entry) {
    std::optional<plist::Value> value;
    ignoreFailure([&] { value = plist::Value::parse(SignatureRecordFile::read(url, recordReadLimit, false)); });
    if (!value || !value->isDictionary()) return;
    entry.targetPath = value->string("targetPath");
    entry.recordPath = value->string("recordPath");
    entry.recordDigest = value->string("recordDigest");
    // A damaged identity only leaves the entry with less to match; the entry is reported all the same.
    ignoreFailure([&] {
        if (const auto* identity = value->find("targetIdentity"))
            entry.targetIdentity = DataPathIdentity::decode(*identity);
    });
}

}  // namespace

SignatureHistoryStore::DeletionInventory SignatureHistoryStore::deletionInventory() const {
    DeletionInventory inventory;
    std::vector<std::string> files;
    try {
        if (!sc::recordFolderExists(cleanupDirectoryPath)) return inventory;
        files = SignatureRecordFile::children(cleanupDirectoryPath);
    } catch (const CancellationError&) {
        throw;
    } catch (const Error& e) {
        SignatureMaterial unavailable;
        unavailable.id = "unavailable:" + cleanupDirectoryPath;
        unavailable.kind = SignatureMaterial::Kind::unavailableDirectory;
        unavailable.url = cleanupDirectoryPath;
        unavailable.appName = pc::lastComponent(cleanupDirectoryPath);
        unavailable.detail = e.description();
        inventory.unavailableDirectory = std::move(unavailable);
        return inventory;
    }
    for (const auto& url : files) {
        if (pc::pathExtension(url) != "plist") continue;
        TaskContext::checkCancellation();
        try {
            auto deletion =
                SignatureMaterialDeletion::decode(plist::Value::parse(SignatureRecordFile::read(url, recordReadLimit, false)));
            // Under another name it would be finished and removed as a file it is not.
            if (pc::lastComponent(url) != uuid_text::canonical(deletion.id) + ".plist")
                throw rc::corrupt("id").withPath(url);
            inventory.deletions.push_back(std::move(deletion));
        } catch (const CancellationError&) {
            throw;
        } catch (const Error& e) {
            UnreadableDeletion entry{url, std::nullopt, std::nullopt, std::nullopt, std::nullopt, e.description()};
            readWhatRemains(url, entry);
            inventory.unreadableRecords.push_back(std::move(entry));
        }
    }
    return inventory;
}

void SignatureHistoryStore::writeDeletion(const SignatureMaterialDeletion& deletion) const {
    if (!uuid_text::isValid(deletion.id)) throw SigningError::snapshotInvalid();
    const plist::Value stored = deletion.encoded();
    SignatureMaterialDeletion::decode(stored);
    sc::prepareRecordFolder(cleanupDirectoryPath);
    DurableFileIO::write(stored.serialize(plist::Format::binary),
                         pc::appending(cleanupDirectoryPath, uuid_text::canonical(deletion.id) + ".plist"));
}

void SignatureHistoryStore::removeDeletion(const SignatureMaterialDeletion& deletion) const {
    if (!uuid_text::isValid(deletion.id)) throw SigningError::snapshotInvalid();
    if (!sc::recordFolderExists(cleanupDirectoryPath)) return;
    const std::string url = pc::appending(cleanupDirectoryPath, uuid_text::canonical(deletion.id) + ".plist");
    if (files::unlink(url.c_str()) != 0) {
        if (errno == ENOENT) return;
        throw lastPosixError(url);
    }
    DurableFileIO::syncDirectory(cleanupDirectoryPath);
}

bool SignatureHistoryStore::hasPendingDeletion(const std::string& recordPath, const std::optional<std::string>& snapshot,
                                               const std::optional<std::string>& recordID,
                                               const DeletionInventory& inventory) const {
    if (inventory.unavailableDirectory) return true;
    std::vector<std::string> places{standard(recordPath)};
    if (snapshot) places.push_back(standard(*snapshot));
    auto isOneOf = [&](const std::string& path) {
        return std::find(places.begin(), places.end(), standard(path)) != places.end();
    };
    for (const auto& deletion : inventory.deletions) {
        if (isOneOf(deletion.targetPath)) return true;
        if (deletion.recordPath && isOneOf(*deletion.recordPath)) return true;
        if (deletion.targetLocation) {
            std::optional<std::string> target;
            // A location that cannot be resolved now names nothing mounted; its recorded path was compared above.
            ignoreFailure([&] { target = deletion.locatedTargetPath(); });
            if (target && isOneOf(*target)) return true;
        }
    }
    std::vector<DataPathIdentity> identities;
    for (const auto& place : places) {
        // A place that is gone has no identity to match; its path still is compared.
        ignoreFailure([&] { identities.push_back(DataPathIdentity::capture(place)); });
    }
    for (const auto& entry : inventory.unreadableRecords) {
        // An entry that tells nothing of its target may be about any material.
        if (!entry.targetPath && !entry.targetIdentity && !entry.recordPath) return true;
        if (entry.targetPath && isOneOf(*entry.targetPath)) return true;
        if (entry.targetIdentity)
            for (const auto& identity : identities)
                if (entry.targetIdentity->matchesFilesystemObject(identity)) return true;
        if (entry.recordPath && standard(*entry.recordPath) == standard(recordPath) && recordID &&
            entry.recordDigest == *recordID)
            return true;
    }
    return false;
}

}  // namespace moorwick
