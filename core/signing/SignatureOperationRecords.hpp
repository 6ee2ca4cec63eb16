#pragma once
// The signing journal's record of one signing or restore operation with the
// plans it carries, and the two-phase deletion record of signature material.
// Keys are the field names; every decoder throws moorwick::Error (cocoa
// fileReadCorruptFile) on a missing or mistyped field.
#include "core/locks/SignatureOperationSummary.hpp"
#include "core/process/ShellCommandResult.hpp"
#include "core/signing/SignatureMaterialTypes.hpp"
#include "core/signing/SignatureRecords.hpp"
#include "platform/plist/PropertyList.hpp"
#include "records/DataPathIdentity.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// The two-phase deletion record of signature material ("<id>.plist", binary,
// in the history store's clean-up folder).
struct SignatureMaterialDeletion {
    std::string id;  // canonical UUID text; stored upper-case
    std::string targetPath;
    DataPathIdentity parentIdentity;
    DataPathIdentity targetIdentity;
    SignatureRemovalManifest manifest;
    std::optional<std::string> recordPath;
    std::optional<std::string> recordDigest;
    bool moveToTrash = false;
    bool started = false;
    std::optional<DataPathIdentity> recordParentIdentity;
    std::optional<SignatureDirectoryLocation> targetLocation;

    bool operator==(const SignatureMaterialDeletion&) const = default;
    plist::Value encoded() const;
    static SignatureMaterialDeletion decode(const plist::Value& value);
    // Inside the folder `targetLocation` resolves to when it is present (the
    // last component of `targetPath` there), else `targetPath`.
    std::string locatedTargetPath(const std::optional<std::vector<std::string>>& mountedVolumes = std::nullopt) const;
};

// The plan, inside an operation record, to keep the official original as a backup.
struct SignatureOriginalBackupIntent {
    std::string recordPath;
    DataPathIdentity parentIdentity;
    DataPathIdentity recordParentIdentity;
    SignatureBackup backup;
    std::optional<DataPathIdentity> snapshotIdentity;
    std::optional<SignatureRemovalManifest> removalManifest;
    bool completed = false;
    std::optional<bool> movesOriginal;

    plist::Value encoded() const;
    static SignatureOriginalBackupIntent decode(const plist::Value& value);
};

// What a restore of an application must prove.
struct SignatureRecoveryRequirements {
    std::string applicationPath;
    std::string originalApplicationPath;
    DataPathIdentity originalIdentity;
    std::string originalFingerprint;
    std::string bundleIdentifier;
    bool isSandboxed = false;
    std::vector<std::string> applicationGroups;
    std::vector<std::string> keychainAccessGroups;

    bool operator==(const SignatureRecoveryRequirements&) const = default;
};

// Its stored form inside an operation record.
struct SignatureRecoveryRequirementsRecord {
    std::string originalApplicationPath;
    DataPathIdentity originalIdentity;
    std::string originalFingerprint;
    bool isSandboxed = false;
    std::vector<std::string> applicationGroups;
    std::vector<std::string> keychainAccessGroups;

    bool operator==(const SignatureRecoveryRequirementsRecord&) const = default;
    static SignatureRecoveryRequirementsRecord of(const SignatureRecoveryRequirements& requirements);
    plist::Value encoded() const;
    static SignatureRecoveryRequirementsRecord decode(const plist::Value& value);
};

// The journal record of one signing or restore operation ("<ID>.plist",
// binary, the id upper-case, in the operation store's folder).
struct SignatureOperationRecord {
    enum class Kind { sign, restore };
    using Phase = SignatureOperationSummary::Phase;

    int64_t schemaVersion = 1;
    std::string id;  // canonical UUID text
    Kind kind = Kind::sign;
    plist::Date createdAt{};
    std::string applicationPath;
    DataPathIdentity applicationIdentity;
    DataPathIdentity applicationParentIdentity;
    SignatureAppVersion version;
    std::string originalFingerprint;
    std::string directoryPath;  // "<parent>/.Moorwick-signature-<UUID>"
    std::optional<DataPathIdentity> directoryIdentity;
    std::optional<DataPathIdentity> candidateIdentity;
    std::optional<std::string> candidateFingerprint;
    Phase phase = Phase::preparing;
    std::optional<SignatureFact> pendingFact;
    std::optional<SignatureRemovalManifest> oldApplicationManifest;
    std::optional<SignatureRemovalManifest> cleanupManifest;
    bool cleanupStarted = false;
    std::optional<std::string> legacyRecordPath;
    std::optional<std::string> originalSourcePath;
    std::optional<SignatureOriginalBackupIntent> originalBackup;
    std::optional<SignatureRecoveryRequirementsRecord> recoveryRequirements;
    // The update-protection record moved along with the application, in its
    // own stored form (the application layer decodes it).
    std::optional<plist::Value> updateProtection;
    std::optional<ShellCommandProcessReference> unconfirmedCommand;
    std::optional<std::string> warning;

    static std::string kindText(Kind kind);  // "sign", "restore"
    static std::optional<Kind> kindFromText(const std::string& text);

    // The candidate slot: the temporary folder joined with the application's file name.
    std::string candidatePath() const;
    SignatureOperationSummary summary() const;

    plist::Value encoded() const;
    // Refuses a record whose temporary folder is not named ".Moorwick-signature-..."
    // or does not lie beside the application, and paths that are not absolute
    // and standard.
    static SignatureOperationRecord decode(const plist::Value& value);

    // A record of schema 3 whose intent's backup carries an application
    // parent location, moved to where that folder is mounted now; every other
    // record unchanged. Throws snapshotInvalid, or the location's failure.
    SignatureOperationRecord resolvingApplicationLocation(
        const std::optional<std::vector<std::string>>& mountedVolumes = std::nullopt) const;
};

// A listing row of signature material.
struct SignatureMaterial {
    enum class Kind {
        temporaryOperation,
        historicalSnapshot,
        retiredSnapshot,
        orphanSnapshot,
        legacyRecord,
        unreadableRecord,
        unclaimedTemporary,
        unavailableDirectory,
    };
    std::string id;
    Kind kind = Kind::unavailableDirectory;
    std::string url;
    std::optional<std::string> appBundlePath;
    std::string appName;
    std::optional<std::string> bundleIdentifier;
    int64_t sizeBytes = 0;
    std::string detail;
    bool canResume = false, canCancel = false, canRestore = false, canDelete = false, canRemoveRecord = false;
};

}  // namespace moorwick
