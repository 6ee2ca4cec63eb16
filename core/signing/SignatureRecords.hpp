#pragma once
// The signature records: an application's version triple, the backup record
// of an application's official original, the official developer behind a
// signature and the signature fact of an installed application. Readers keep
// unknown keys untouched. Their stores are in SignatureStores.hpp.
#include "core/signing/SignatureMaterialTypes.hpp"
#include "platform/plist/PropertyList.hpp"
#include "records/DataPathIdentity.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct SignatureAppVersion {
    std::string bundleIdentifier;
    std::optional<std::string> buildVersion;
    std::optional<std::string> shortVersion;

    bool operator==(const SignatureAppVersion&) const = default;

    // From "Contents/Info.plist" of the application; throws moorwick::Error
    // when it cannot be read or parsed, is no dictionary or has no identifier.
    static SignatureAppVersion read(const std::string& application);
    plist::Value encoded() const;
    static SignatureAppVersion decode(const plist::Value& value);
};

// The official developer behind an application's signature.
struct OriginalDeveloperIdentity {
    std::optional<std::string> authority;
    std::optional<std::string> teamIdentifier;
    std::string designatedRequirement;
    std::string certificateSHA256;

    bool operator==(const OriginalDeveloperIdentity&) const = default;
    plist::Value encoded() const;
    static OriginalDeveloperIdentity decode(const plist::Value& value);
};

// The backup record "<bundle identifier>.plist" of one application's
// official original (an XML property list; keys are the field names).
// Schema 2 keeps the original in the backup folder, schema 3 in a folder on
// an external volume; without a schema or with schema 1 none is kept.
struct SignatureBackup {
    std::string bundleIdentifier;
    std::string signingIdentity;  // the original's authority; "ad-hoc" or empty for none
    std::string originalPath;
    plist::Date backupDate{};
    std::optional<int64_t> schemaVersion;
    std::optional<std::string> snapshotName;  // "original-....app"
    std::optional<std::string> originalFingerprint;
    std::optional<std::vector<std::string>> restorableFingerprints;
    std::optional<bool> originalSignatureWasValid;
    std::optional<SignatureBackupCleanup> cleanup;
    std::optional<DataPathIdentity> applicationIdentity;
    std::optional<SignatureAppVersion> version;
    std::optional<OriginalDeveloperIdentity> originalDeveloper;
    std::optional<std::vector<std::string>> originalApplicationGroups;
    std::optional<SignatureDirectoryLocation> snapshotLocation;
    std::optional<DataPathIdentity> snapshotIdentity;
    std::optional<SignatureDirectoryLocation> applicationParentLocation;
    std::optional<SignatureBackupRelocation> relocation;
    // The folder of the kept original on an external volume ("path" of the location).
    std::optional<std::string> snapshotLocationPath;
    plist::Value stored;  // the whole record as read: keys of later versions stay untouched

    // Throws moorwick::Error (cocoa fileReadCorruptFile) on a malformed record.
    static SignatureBackup decode(const plist::Value& value);
    // Over `stored`: the fields above set or removed, other keys kept.
    plist::Value encoded() const;
    // Field for field (`stored` and the derived `snapshotLocationPath` aside).
    bool operator==(const SignatureBackup& other) const;
};

// The signature facts of one installed application. `installationID` stays
// the same while the installation moves or is re-signed; the file of a fact
// is "<installationID>.plist" in the fact folder.
struct SignatureFact {
    int64_t schemaVersion = 1;
    std::string installationID;
    std::string applicationPath;
    DataPathIdentity applicationIdentity;
    SignatureAppVersion version;
    std::optional<OriginalDeveloperIdentity> originalDeveloper;
    std::optional<std::string> originalFingerprint;  // of the official build
    std::optional<std::string> currentFingerprint;   // of the bundle now installed
    std::optional<std::string> currentCodeDirectoryHash;
    bool signatureWasReplaced = false;
    std::optional<std::string> legacyBackupRecordPath;
    std::optional<std::string> lastOperationID;
    std::optional<plist::Date> updatedAt;
    plist::Value stored;  // the whole record as read: fields of the signing engine stay untouched

    plist::Value encoded() const;
    static SignatureFact decode(const plist::Value& value);
    // Whether two facts speak of the same installation in the same state:
    // installation, version, original developer and official fingerprint.
    bool describesSameInstallation(const SignatureFact& other) const;
};

// A fact captured before its application moves, to be bound to the new
// place afterwards. Stored as {"fact": <the fact>}; carried unchanged by the
// journals of the moves.
struct SignatureFactRelocation {
    plist::Value stored;
    bool operator==(const SignatureFactRelocation&) const = default;

    static SignatureFactRelocation of(const SignatureFact& fact);
    // Throws moorwick::Error (cocoa fileReadCorruptFile) when no fact can be decoded.
    SignatureFact fact() const;
};

}  // namespace moorwick
