#pragma once
// The signature records as far as the application lists and the transfers
// read them: an application's version triple, the backup record of an
// application's official original, and the signature fact of an installed
// application. The signing engine writes them and owns the rest of their
// fields; readers here keep unknown keys untouched.
#include "data/records/DataPathIdentity.hpp"
#include "platform/plist/PropertyList.hpp"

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

// The backup record "<bundle identifier>.plist" of one application's
// official original (an XML property list; keys are the field names).
struct SignatureBackup {
    std::string bundleIdentifier;
    std::string signingIdentity;  // the original's authority; "ad-hoc" or empty for none
    std::string originalPath;
    plist::Date backupDate{};
    std::optional<int64_t> schemaVersion;
    std::optional<std::string> snapshotName;  // "original-....app"
    std::optional<DataPathIdentity> applicationIdentity;
    std::optional<SignatureAppVersion> version;
    // The folder of the kept original on an external volume ("path" of the location).
    std::optional<std::string> snapshotLocationPath;
    plist::Value stored;  // the whole record as read

    // Throws moorwick::Error (cocoa fileReadCorruptFile) on a malformed record.
    static SignatureBackup decode(const plist::Value& value);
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
    bool signatureWasReplaced = false;
    std::optional<std::string> legacyBackupRecordPath;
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

class SignatureHistoryStore {
public:
    SignatureHistoryStore(std::string directoryURL, std::string cleanupDirectoryURL)
        : directoryURL(std::move(directoryURL)), cleanupDirectoryURL(std::move(cleanupDirectoryURL)) {}

    std::string directoryURL;
    std::string cleanupDirectoryURL;

    // The record of a bundle identifier; nullopt when none exists. Throws when
    // the record exists but cannot be read or decoded.
    std::optional<SignatureBackup> read(const std::string& bundleIdentifier) const;
    // Where the record keeps its copy of the original, when it names one.
    std::optional<std::string> snapshotURL(const SignatureBackup& backup) const;
};

class SignatureOperationStore {
public:
    explicit SignatureOperationStore(const std::optional<std::string>& backupDirectoryURL);
    std::string directoryURL;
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
    explicit SignatureFactStore(const std::optional<std::string>& backupDirectoryURL);

    std::string directoryURL;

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
};

}  // namespace moorwick
