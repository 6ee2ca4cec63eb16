#pragma once
// The journal of one application move: one bundle, or one folder of
// applications, moved to external storage (`migrate`) or back (`restore`).
// The transaction saves it before every step and advances it after each, so
// an interrupted move can always be finished or rolled back from the record
// alone. The same value travels in the privileged helper's request.
#include "apps/transfer/AppTransferBaseline.hpp"
#include "apps/transfer/AppUpdateProtectionRelocation.hpp"
#include "core/signing/SignatureStores.hpp"
#include "platform/plist/PropertyList.hpp"
#include "records/DataPathIdentity.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct AppTransferSignatureRelocation {
    std::string relativePath;
    SignatureFactRelocation relocation;
    bool operator==(const AppTransferSignatureRelocation&) const = default;
};

struct AppTransferActivation {
    std::string operationID;
    std::string path;
    DataPathIdentity identity;
    DataPathIdentity parentIdentity;
    bool operator==(const AppTransferActivation&) const = default;
    plist::Value encoded() const;
    static AppTransferActivation decode(const plist::Value& v);
};

struct AppTransferPredecessor {
    std::string operationID;
    AppTransferActivation activation;
    bool operator==(const AppTransferPredecessor&) const = default;
};

struct AppTransferProtectionRecovery {
    std::optional<AppUpdateProtectionRelocation> source;
    std::optional<AppUpdateProtectionRelocation> existingDestination;
    bool operator==(const AppTransferProtectionRecovery&) const = default;
};

struct AppTransferCleanupItem {
    enum class Role { source, replacedDestination, originalPortal };
    std::string id;
    Role role = Role::source;
    std::string path;
    std::string originalPath;
    DataPathIdentity identity;
    DataPathIdentity parentIdentity;
    std::string baselineName;
    bool deletionStarted = false;
    bool completed = false;
    std::optional<std::string> lastError;
    bool operator==(const AppTransferCleanupItem&) const = default;
};

struct AppTransferLegacyPortal {
    std::string path;
    std::string externalPath;
    DataPathIdentity identity;
    DataPathIdentity parentIdentity;
    std::string baselineName;
    AppTransferBaseline baseline;
    std::string removalID;
    bool deletionStarted = false;
    bool retired = false;
    bool dockSynchronized = false;
    std::optional<std::string> lastError;
    bool operator==(const AppTransferLegacyPortal&) const = default;
};

struct AppTransferPendingTask {
    enum class Kind { prepare, recordCommit, signatureFacts, updateProtection, dock, oldCopy, portal, staging, unclaimedArtifact };
    Kind kind = Kind::prepare;
    std::optional<std::string> path;
    std::string message;

    static const char* rawValue(Kind kind);
    std::string id() const;
    bool operator==(const AppTransferPendingTask&) const = default;
    plist::Value encoded() const;
    static AppTransferPendingTask decode(const plist::Value& v);
};

struct AppTransferRecord {
    enum class Direction { migrate, restore };
    enum class Phase { preparing, copying, verified, switching, committed, cancelled };

    std::string operationID;
    std::string appName;
    Direction direction = Direction::migrate;
    bool usesFolderOperation = false;
    std::string sourcePath;
    std::string destinationPath;
    DataPathIdentity sourceIdentity;
    DataPathIdentity sourceParentIdentity;
    DataPathIdentity destinationParentIdentity;
    plist::Date createdAt{};
    std::string stagePath;
    std::optional<std::string> portalStagePath;
    std::optional<std::string> portalKind;
    bool protectDestination = false;

    std::vector<std::string> applicationPaths;
    std::map<std::string, bool> signatureChecks;
    std::vector<AppTransferSignatureRelocation> signatureRelocations;
    std::optional<AppTransferActivation> successorActivation;
    std::optional<std::vector<AppTransferPredecessor>> predecessorActivations;
    std::optional<DataPathIdentity> stageIdentity;
    std::optional<DataPathIdentity> candidateIdentity;
    std::optional<DataPathIdentity> portalStageIdentity;
    std::optional<DataPathIdentity> portalIdentity;
    std::optional<DataPathIdentity> existingDestinationIdentity;
    std::optional<AppTransferProtectionRecovery> protectionRecovery;
    bool sourceProtectionSuspended = false;
    bool hasSourceBaseline = false;
    bool hasCandidateBaseline = false;
    bool hasExistingDestinationBaseline = false;
    Phase phase = Phase::preparing;
    bool switchIntentRecorded = false;
    std::optional<plist::Date> committedAt;
    bool signatureFactsCommitted = false;
    bool destinationProtected = false;
    std::optional<bool> homebrewRoutingFinished;
    bool dockSynchronized = false;
    bool stagingCleanupComplete = false;
    std::vector<AppTransferCleanupItem> cleanupItems;
    std::vector<AppTransferLegacyPortal> legacyPortals;
    std::vector<std::string> unclaimedPaths;
    std::optional<std::string> recoverableReason;
    // A move back whose copy could not be given every owner it had before
    // the move out: how many items, and the first of them (relative paths).
    std::optional<int64_t> ownershipNotRestoredCount;
    std::vector<std::string> ownershipNotRestored;

    bool operator==(const AppTransferRecord&) const = default;

    bool isSwitchComplete() const { return committedAt.has_value(); }
    // The portal is built under the application's own file name in its stage.
    std::optional<std::string> stagedPortalPath() const;
    // The path of the switched application: the activation's, else the destination.
    const std::string& activationPath() const;
    std::vector<AppTransferPendingTask> pendingTasks() const;

    static const char* rawValue(Direction d);
    static const char* rawValue(Phase p);
    static const char* rawValue(AppTransferCleanupItem::Role r);

    plist::Value encoded() const;
    // Throws moorwick::Error (corrupt file) naming the first key that does not fit.
    static AppTransferRecord decode(const plist::Value& v);
};

struct AppTransferResult {
    std::string operationID;
    AppTransferRecord::Direction direction = AppTransferRecord::Direction::migrate;
    std::string destinationPath;
    bool isSwitchComplete = false;
    std::vector<AppTransferPendingTask> pendingTasks;
    std::vector<std::string> warnings;
    std::vector<std::string> retiredLocalPortalPaths;
    bool externalSourceRemains = false;

    // Every open follow-up and warning once, one per line; nullopt when none.
    std::optional<std::string> pendingMessage() const;
};

}  // namespace moorwick
