#pragma once
// The code signer service: ad-hoc re-signing of a moved application, putting
// its official signature back, and the upkeep of the material behind both
// (the signing journal, the backup records, the kept originals, pending
// deletions). Every signing, restore and upkeep run holds the global
// operation lock and the signature operation lock for its whole length and
// writes its journal record before it creates anything; whatever a crash
// leaves is settled by the next operation on the same application or by the
// next upkeep pass.
//
// It extends the static queries of the lower layers' `CodeSigner` (the real
// application behind a portal, a bundle's identifier, whether records exist)
// with the service itself; its error is that class's `SigningError`.
#include "core/locks/OperationLock.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "core/signing/SignatureStores.hpp"
#include "core/signing/SigningError.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {
class AppTransferStore;
class AppUpdateProtectionStore;
class ContainerMountStore;
}  // namespace moorwick

namespace moorwick::signing {

struct SignatureOperationResult {
    std::optional<std::string> applicationPath;
    std::optional<std::string> operationID;
    bool committed = false;
    std::optional<std::string> cleanupWarning;
};

// The space a temporary copy of an application needs beside it.
struct SignatureTemporarySpaceRequirement {
    std::string parentPath;
    int64_t logicalSourceBytes = 0;
    int64_t requiredAdditionalBytes = 0;
    bool operator==(const SignatureTemporarySpaceRequirement&) const = default;
};

struct SignatureSandboxStatus {
    enum class Kind { unavailable, sandboxed, notSandboxed, unsignedCode };
    Kind kind = Kind::unsignedCode;
    std::string reason;  // why it could not be established (unavailable only)
    bool operator==(const SignatureSandboxStatus&) const = default;
};

// What a bundle's static signature says.
struct SignatureInspection {
    SignatureSandboxStatus sandboxStatus;
    bool isAdHoc = false;
    std::optional<std::string> codeDirectoryHash;
    std::optional<OriginalDeveloperIdentity> developerIdentity;
    std::vector<std::string> applicationGroups;
    std::vector<std::string> keychainAccessGroups;
};

class CodeSigner : public moorwick::CodeSigningQueries {
public:
    using Kind = SignatureOperationRecord::Kind;
    using Phase = SignatureOperationRecord::Phase;
    using Locks = std::vector<std::unique_ptr<OperationLock>>;

    // The items whose lock flag `unlockCandidate` cleared, in walk order.
    using UnlockedItems = std::vector<std::string>;

    // The source chosen and proven for one restore.
    struct RestorationSource {
        std::string url;                        // the official bundle to copy
        std::optional<std::string> recordPath;   // the backup record it came from
        DataPathIdentity applicationIdentity;   // the installed application as seen
        SignatureAppVersion applicationVersion;
        std::string applicationFingerprint;
        SignatureRecoveryRequirements requirements;
        bool verifySignature = false;           // run the strict verification on the copy
    };

    struct MatchingBackup {
        std::string url;
        SignatureBackup record;
    };

    // The injected operations; every absent member takes its default when the
    // signer is made.
    struct Services {
        std::function<void(const SignatureOperationRecord&)> checkpoint;
        std::function<void(const std::string& bundle, const std::optional<std::string>& bundleIdentifier)> requireStopped;
        std::function<void(const SignatureRecoveryRequirements&)> recoveryDependencyCheck;
        std::function<SignatureInspection(const std::string& bundle)> inspectSignature;
        std::function<void(const std::string& tree)> synchronizeTree;
        std::function<void(const std::string& application, const std::string& candidate)> exchangeApplications;
        std::function<void(const std::string& source, const std::string& destination)> copyApplication;
        std::function<void(const OriginalDeveloperIdentity&, const std::string& bundle)> requireDeveloperIdentity;
        std::function<void()> writerAdmissionCheck;
        std::function<void(const std::string& snapshot)> trashBackupSnapshot;  // none by default
        std::function<void(const std::string& recordFile)> deleteBackupRecordFile;
        std::function<void(const std::string& folder)> synchronizeDirectory;
        std::function<void(const std::string& url, const SignatureRemovalManifest&, bool allowingPartial,
                           bool unlockCopiedFlags)>
            deleteTemporaryTree;
        std::function<SignatureDirectoryLocation(const std::string& application, int64_t requiredBytes)> backupDestination;
        std::function<void(const std::string& item)> trashHistoricalMaterial;
        std::function<int64_t(const std::string& folder)> availableTemporaryCapacity;
        // Run before every re-signing, restore and upkeep pass on the
        // program's own backup folder: takes the legacy login re-signing agent
        // away when any piece of it is still installed, or throws why it could
        // not (nothing else has started then). The launch agents sit above
        // this service, so the program's composition root hands their removal
        // in here; without one the signer refuses while any piece is there.
        std::function<void()> refreshLegacyAgent;
        // Posted after a backup record was removed (the records-did-change notification).
        std::function<void()> recordsDidChange;
    };

    struct Configuration {
        std::optional<std::string> backupDirectoryPath;  // absent: the default backup folder
        std::optional<std::string> homeDirectory;       // absent: the user's home folder
        std::chrono::seconds commandTimeout{120};
        // The application transfer journal the dependency checks and the
        // update protection read; absent: the program's shared one.
        AppTransferStore* transferStore = nullptr;
        // The data migration journal the dependency checks read; absent: the
        // program's shared one.
        ContainerMountStore* dataJournal = nullptr;
        Services services;
    };

    CodeSigner();
    explicit CodeSigner(Configuration configuration);
    ~CodeSigner();
    CodeSigner(const CodeSigner&) = delete;
    CodeSigner& operator=(const CodeSigner&) = delete;

    std::string backupDirectoryPath;
    SignatureOperationStore operations;
    SignatureHistoryStore history;
    SignatureFactStore facts;
    std::string homeDirectory;
    std::chrono::seconds commandTimeout;
    Services services;
    AppTransferStore& transferStore();
    AppUpdateProtectionStore& protection();
    ContainerMountStore& dataJournal();

    // ---- What the window and operation maintenance call.

    // Re-signs an application ad hoc through a journaled copy, sign and
    // exchange, keeping a backup of its official original.
    SignatureOperationResult sign(const std::string& appBundlePath, const std::optional<std::string>& bundleIdentifier,
                                  bool allowSandboxed, const std::optional<std::string>& expectedFingerprint,
                                  const std::optional<DataPathIdentity>& expectedIdentity);
    // Puts the official signature back from a verified source.
    SignatureOperationResult restoreSignature(const std::string& appBundlePath, const std::string& bundleIdentifier,
                                              const std::optional<std::string>& originalApplication,
                                              const std::optional<std::string>& historicalMaterialID);
    // The background upkeep pass; never throws; the warnings, empty when all went well.
    std::vector<std::string> performAutomaticMaintenance(double lockTimeout);
    // Whether the application (a portal resolved) is a verified official
    // build of the record's application; never throws.
    bool isVerifiedOfficialApplication(const std::string& appBundlePath);

    // ---- The shared machinery of signing and restoring.

    void prepareServices();
    Locks acquireLocks(const std::optional<std::string>& applicationPath);
    // [signature lock, global lock]
    Locks acquireMaintenanceLocks(double timeout);
    std::vector<SignatureOperationRecord> operationsForApplication(const std::string& application);
    void requireNoPreparation(const std::string& application,
                              const std::optional<std::vector<SignatureOperationRecord>>& records = std::nullopt);
    SignatureOperationRecord startOperation(Kind kind, const std::string& app, const DataPathIdentity& identity,
                                            const SignatureAppVersion& version, const std::string& fingerprint);
    static SignatureTemporarySpaceRequirement temporarySpaceRequirement(const std::string& appBundlePath,
                                                                        const std::optional<std::string>& sourcePath);
    void requireTemporarySpace(const SignatureTemporarySpaceRequirement& requirement);
    void createCandidate(SignatureOperationRecord& record, const std::string& source);
    void verifyStrict(const std::string& bundle);
    SignatureOperationResult commit(SignatureOperationRecord& record);
    SignatureOperationResult finishCommitted(SignatureOperationRecord& record,
                                             const std::optional<std::string>& priorWarning);
    void cleanupCommitted(SignatureOperationRecord& record);
    SignatureOperationResult cancelUncommitted(SignatureOperationRecord& record);
    // Never throws; its caller throws the failure.
    void cleanFailedPreparation(const SignatureOperationRecord& record, const std::exception_ptr& failure);
    bool canCleanHistoricalOriginal(const SignatureBackup& backup, const std::string& recordPath,
                                    const std::string& restoredFingerprint);
    bool hasBackupDependencies(const SignatureBackup& backup, const std::string& recordPath,
                               const std::optional<std::string>& app, const std::vector<std::string>& groups,
                               const std::optional<std::string>& excludingOperation);
    void synchronizeConfirmedDirectory(const std::string& folder, const DataPathIdentity& identity);
    // The injected writer-admission check, run before every removal: another
    // running instance that cannot be shown to follow this build's writing
    // rules is the signer's own refusal (`incompatibleWriter`, carrying the
    // check's explanation); every other failure of the check passes unchanged.
    void requireWriterAdmission();

    // ---- Earlier operations of the same application, and backups.

    std::optional<SignatureOperationResult> finishPriorSignatureOperation(const std::string& application, Kind kind);
    SignatureOperationResult reconcilePendingSignature(const SignatureOperationRecord& record);
    std::optional<MatchingBackup> matchingBackup(const std::string& app, const std::string& fingerprint,
                                                 const std::optional<SignatureFact>& fact);
    RestorationSource restorationSource(const std::string& app, const std::string& bundleIdentifier,
                                        const std::optional<std::string>& originalApplication,
                                        const std::optional<std::string>& historicalMaterialID);

    // ---- Backup clean-up, retirement, relocation and deletions.

    void finishBackupCleanup(const SignatureBackup& backup, const std::string& recordPath, const std::string& app,
                             const std::string& applicationFingerprint,
                             const std::optional<std::string>& excludingOperation);
    bool retireUnneededBackup(const SignatureBackup& backup, const std::string& recordPath,
                              const std::optional<std::string>& appBundlePath);
    // True when this call finished a move; false when the record is not to be moved now.
    bool relocateInternalBackup(const SignatureBackup& backup, const std::string& recordPath);
    SignatureOperationRecord resolveOperationLocation(const SignatureOperationRecord& record);
    SignatureOperationResult finishMaterialDeletion(const SignatureMaterialDeletion& deletion);
    bool retireUnrecoverableRecord(const SignatureBackup& backup, const std::string& recordPath);

    // ---- Official builds.

    std::optional<std::string> associatedApplication(const SignatureBackup& backup, const std::string& recordPath,
                                                     const std::optional<std::string>& requested);
    std::optional<SignatureInspection> verifiedOfficialSuccessor(const SignatureBackup& backup,
                                                                 const std::string& application);

    // ---- Guards and lock flags.

    void requireParent(const SignatureOperationRecord& record);
    void requireCandidate(const SignatureOperationRecord& record);
    void requireUnchangedApplication(const std::string& bundle, const DataPathIdentity& identity,
                                     const SignatureAppVersion& version, const std::string& fingerprint);
    bool hasExchanged(const SignatureOperationRecord& record);
    static int64_t availableTemporarySpace(const std::string& folder);
    UnlockedItems unlockCandidate(const std::string& tree);
    void stripSigningDetritus(const std::string& tree);
    void restoreCandidateLocks(const UnlockedItems& items);
    void clearCandidateRootLock(const std::string& tree);
    // The path overlap rule of the dependency check: same path, or one inside the other.
    static bool overlaps(const std::string& first, const std::string& second);

    // ---- Logging.

    // One ERROR entry and one operation summary (category "signature").
    void logSignatureFailure(const std::exception_ptr& error, const SignatureOperationRecord* record,
                             const std::optional<std::string>& app, const std::string& stage,
                             const std::string& result);

private:
    // Fills every absent member of `services` with its default.
    void installDefaultServices();

    // Internals of signing and the shared commit machinery.
    bool usesDefaultBackupDirectory() const;
    // The file of the global operation lock that goes with the backup folder.
    std::string globalLockFilePath() const;
    // The checkpoint hook, then the journal write.
    void saveRecord(const SignatureOperationRecord& record);
    // The codesign command on the candidate with its lock flags handled around it.
    void signCandidate(SignatureOperationRecord& record, const std::string& candidate);
    // Moves or copies the displaced official original into its backup place
    // and writes its backup record; a finished retention does nothing.
    void keepOriginal(SignatureOperationRecord& record);

    // Internals of restoring and settling earlier operations.

    // Internals of choosing a restore source and moving kept originals.

    // Internals of backup clean-up, retirement and deletions.

    // Internals of the upkeep pass.

    // Internals of the guards, official-build proofs and logging.

    struct Owned;
    std::unique_ptr<Owned> owned_;
};

}  // namespace moorwick::signing
