#pragma once
// The stored forms backup records and the journals share: where a folder
// lives across remounts, the exact content a removal may delete, and the
// plans a backup record carries while its kept original is removed or moved.
// Keys are the field names; every decoder throws moorwick::Error (cocoa
// fileReadCorruptFile) on a missing or mistyped field.
#include "platform/plist/PropertyList.hpp"
#include "records/DataPathIdentity.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// A folder recorded so that it is found again when its volume is mounted
// elsewhere: by volume UUID, path below the volume root and identity.
struct SignatureDirectoryLocation {
    std::string path;          // absolute, when captured
    std::string volumeUUID;
    std::string relativePath;  // below the volume's root
    DataPathIdentity identity;

    bool operator==(const SignatureDirectoryLocation&) const = default;
    plist::Value encoded() const;
    static SignatureDirectoryLocation decode(const plist::Value& value);

    // The location of an existing real folder (no link on the way, a volume
    // UUID known); the relative path is taken below `volumeRoot`, or below
    // the folder's own volume when none is given (empty for the volume's
    // root itself, which `resolve` takes as the mount point). Throws
    // CodeSigningQueries::SigningError::snapshotInvalid, or the POSIX error of lstat.
    static SignatureDirectoryLocation capture(const std::string& folder,
                                              const std::optional<std::string>& volumeRoot = std::nullopt);
    // The recorded folder now: the recorded path, else each mounted volume
    // (the given mount points, or every mounted volume) plus the relative
    // path, whichever is a real folder with the recorded inode and volume
    // UUID. Throws snapshotInvalid for a malformed location and
    // backupStorageUnavailable when no mounted volume holds it.
    std::string resolve(const std::optional<std::vector<std::string>>& mountedVolumes = std::nullopt) const;
};

// The captured content of a tree, so that a removal deletes exactly what was
// captured and nothing that took its place.
struct SignatureRemovalManifest {
    struct Entry {
        std::string path;  // relative to the root; empty for the root itself
        uint64_t inode = 0;
        int64_t kind = 0;  // the S_IFMT bits of the mode
        int64_t mode = 0;
        int64_t flags = 0;  // the macOS flag word (FileFlags)
        int64_t birthSeconds = 0;
        int64_t birthNanoseconds = 0;
        std::optional<std::string> fingerprint;  // of a regular file's content and a link's target

        bool operator==(const Entry&) const = default;
    };
    DataPathIdentity rootIdentity;
    std::vector<Entry> entries;  // the root first, every folder before its contents

    bool operator==(const SignatureRemovalManifest&) const = default;
    plist::Value encoded() const;
    static SignatureRemovalManifest decode(const plist::Value& value);

    // Walks the tree at `url` (staying on its device, passing job checkpoints).
    static SignatureRemovalManifest capture(const std::string& url);
    // Re-reads the tree and checks every entry against the manifest (inode,
    // kind, mode, flags, birth time, content); with `allowingPartial` entries
    // already gone are accepted. Anything else that differs, or an entry that
    // the manifest does not hold, throws CodeSigningQueries::SigningError::snapshotInvalid.
    void verifyAndSnapshotStats(const std::string& url, bool allowingPartial) const;
    // Verifies as above, then removes exactly the captured entries, deepest
    // first. With `unlockCopiedFlags` the immutable and append-only flags the
    // entries carry are cleared first; without it such an entry throws
    // CodeSigningQueries::SigningError::lockedApplication.
    void remove(const std::string& url, bool allowingPartial, bool unlockCopiedFlags) const;
};

// A removal of a backup's material under way (inside the backup record).
struct SignatureBackupCleanup {
    DataPathIdentity parentIdentity;
    std::optional<DataPathIdentity> snapshotIdentity;
    std::string applicationFingerprint;
    std::optional<SignatureRemovalManifest> removalManifest;
    std::optional<bool> actualDeletionStarted;

    bool operator==(const SignatureBackupCleanup&) const = default;
    plist::Value encoded() const;
    static SignatureBackupCleanup decode(const plist::Value& value);
};

// A move of a kept original to another folder under way (inside the backup record).
struct SignatureBackupRelocation {
    std::string sourceName;
    DataPathIdentity sourceIdentity;
    DataPathIdentity sourceParentIdentity;
    SignatureDirectoryLocation destination;
    std::string destinationName;
    std::optional<DataPathIdentity> destinationIdentity;
    std::optional<SignatureRemovalManifest> partialRemoval;
    SignatureRemovalManifest sourceRemoval;
    bool published = false;
    bool sourceRemovalStarted = false;

    bool operator==(const SignatureBackupRelocation&) const = default;
    plist::Value encoded() const;
    static SignatureBackupRelocation decode(const plist::Value& value);
};

}  // namespace moorwick
