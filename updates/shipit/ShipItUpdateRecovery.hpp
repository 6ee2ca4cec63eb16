#pragma once
// Taking over the staged updates of relocated Electron applications whose
// ShipIt installer gave up. ShipIt is told to install a downloaded update at
// the application's recorded place; for an application Moorwick moved out,
// that install fails and the update stays staged in ShipIt's cache folder.
// This service finds such updates, installs them into the relocated copy
// itself (a staging copy beside it, verified, then one atomic exchange that
// keeps the replaced copy as a backup), and can roll an update back.
//
// Every change is journaled before it is made: a receipt per takeover and a
// rollback record per rollback, both in the recovery folder, each saved
// before the next file-system step, so a run killed at any moment resumes
// from what the journal says and re-checks every identity before it
// destroys or replaces anything.
//
// The service keeps no state of its own after construction; callers run its
// operations on worker threads and serialize them through the operation lock
// each run takes.
#include "apps/search/AppSearchRecordStore.hpp"
#include "core/signing/SignatureRecords.hpp"
#include "platform/portable/Error.hpp"
#include "records/DataPathIdentity.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class OperationLock;

class ShipItUpdateRecovery {
public:
    // --- Records -------------------------------------------------------------

    enum class Activity { idle, updaterRunning, applicationRunning };

    // ShipIt's request as its state file holds it. The URLs keep the text
    // ShipIt wrote, so that a request read back from a receipt equals the
    // one read from the state file.
    struct Request {
        std::string updateBundleURL;
        std::string targetBundleURL;
        std::string bundleIdentifier;
        bool launchAfterInstallation = false;

        bool operator==(const Request&) const = default;
        // The standardized path of a file URL; empty for any other URL.
        static std::string pathOf(const std::string& url);
        std::string updatePath() const { return pathOf(updateBundleURL); }
        std::string targetPath() const { return pathOf(targetBundleURL); }
    };

    // One staged update of one relocated application.
    struct Candidate {
        AppSearchRecord record;
        Request request;
        std::string requestBytes;  // the state file's exact bytes
        std::string statePath;      // path of the state file
        std::optional<int64_t> recoveryNumber;

        bool operator==(const Candidate&) const = default;
        // Lower-case hex SHA-256 of the request bytes, "-N" for a repeated takeover.
        std::string key() const;
    };

    // The journal of one takeover.
    struct Receipt {
        struct Replacement {
            DataPathIdentity identity;
            std::string backup;
            bool operator==(const Replacement&) const = default;
        };
        Candidate candidate;
        DataPathIdentity parentIdentity;
        std::string stage;
        std::optional<DataPathIdentity> stageIdentity;
        bool ready = false;
        bool complete = false;
        std::optional<Replacement> replacement;
        std::optional<bool> quitRequested;
        std::optional<bool> installerStateCleaned;
        std::optional<std::string> handledInstallStart;
        // A takeover whose copy failed its check ends refused: recorded
        // before the last whole version goes back in place, ended once it
        // is there and this takeover's own copy is gone.
        enum class Refusal { recorded, ended };
        std::optional<Refusal> refusal;

        bool operator==(const Receipt&) const = default;
        bool cleaned() const { return installerStateCleaned.value_or(false); }
        bool refused() const { return refusal.has_value(); }
    };

    // A downloaded update whose signature was refused; the identity lets the
    // next run recognise the same package when it is refused again.
    class RejectedUpdate : public Error {
    public:
        static constexpr const char* domain = "Moorwick.ShipItUpdateRecovery.RejectedUpdate";
        explicit RejectedUpdate(DataPathIdentity identity);
        const DataPathIdentity& identity() const { return identity_; }

    private:
        DataPathIdentity identity_;
    };

    // A takeover that cannot finish: its copy failed its check, the last
    // whole version is in place again, and the same request is not taken
    // over again.
    class RefusedTakeover : public Error {
    public:
        static constexpr const char* domain = "Moorwick.ShipItUpdateRecovery.RefusedTakeover";
        RefusedTakeover();
    };

    class RollbackError : public Error {
    public:
        enum class Case { busy, applicationRunning, oldApplicationMissing, changed, newDownload };
        static constexpr const char* domain = "Moorwick.ShipItUpdateRecovery.RollbackError";
        explicit RollbackError(Case c);
        Case errorCase() const { return case_; }
        static bool is(const std::exception& error, Case c);

    private:
        Case case_;
    };

    struct SkipObservation {
        enum class Reason {
            portalMismatch,
            targetParentMissing,
            targetParentNotCanonical,
            volumeUUIDMismatch,
            missingStateFile,
            invalidStateFormat,
            bundleIdentifierMismatch,
            targetPathMismatch,
            updateBundleOutsideCache,
            missingStderrLog,
            missingInstallMarker,
            missingQuitMarker,
            unrecognizedErrorMarker,
            logTargetMismatch,
            logOlderThanState,
            receiptMismatch,
            alreadyCompleted,
            notNewerThanTarget,
            rollbackPending,
            takeoverRefused,
        };
        std::string bundleIdentifier;
        Reason reason;
        std::string fingerprint;

        bool operator==(const SkipObservation&) const = default;
        static const char* rawValue(Reason reason);
        static std::optional<Reason> reasonFromRawValue(const std::string& raw);
    };

    struct CandidateScan {
        std::vector<Candidate> candidates;
        std::vector<SkipObservation> skips;
        bool operator==(const CandidateScan&) const = default;
    };

    enum class Step { waiting, preparing, copying, verifying, switching, refreshing, finishing, rollingBack, cleaning };
    // The step's progress text, translated.
    static std::string message(Step step);
    static const char* sourceText(Step step);
    using Report = std::function<void(Step)>;

    // What inspecting one portal record found.
    struct InspectionResult {
        enum class Kind { matched, skipped, none };
        Kind kind = Kind::none;
        std::optional<Candidate> candidate;
        std::optional<Receipt> receipt;
        std::optional<std::string> start;
        std::optional<SkipObservation> skip;
    };
    struct Match {
        Candidate candidate;
        std::optional<Receipt> receipt;
        std::optional<std::string> start;
    };

    // ShipIt's last installation attempt in its log.
    struct InstallationAttempt {
        std::string text;                  // after the last install request marker
        std::optional<std::string> start;  // "yyyy-MM-dd HH:mm:ss.SSS" of the marker's line
        // Whether ShipIt tried again after the receipt at `url` was finished.
        bool isLater(const Receipt& receipt, const std::string& url) const;
    };

    // A path a rollback owns, with the identity that proves it.
    struct OwnedPath {
        std::string url;
        DataPathIdentity identity;
        bool operator==(const OwnedPath&) const = default;
    };

    // The journal of one rollback.
    struct Rollback {
        Candidate candidate;
        DataPathIdentity parentIdentity;
        OwnedPath source;
        SignatureAppVersion version;
        std::string stage;
        std::optional<DataPathIdentity> targetBefore;
        std::optional<DataPathIdentity> stageIdentity;
        std::optional<DataPathIdentity> installedIdentity;
        std::optional<std::vector<OwnedPath>> cleanup;
        std::optional<bool> cleanupComplete;
        std::optional<DataPathIdentity> rejectedUpdate;

        bool operator==(const Rollback&) const = default;
        bool isAutomatic() const { return rejectedUpdate.has_value(); }
        bool cleaned() const { return cleanupComplete.value_or(false); }
        // The restored version as the completion messages show it.
        std::string versionText() const;
    };

    struct PendingRollback {
        Candidate candidate;
        bool automatic = false;
        bool operator==(const PendingRollback&) const = default;
    };

    // --- The system actions (standard ones: ShipItSystemActions) ------------

    struct Actions {
        // Throws unless the bundle is a valid, signed application with that identifier.
        std::function<void(const std::string& application, const std::string& identifier)> validate;
        std::function<Activity(const std::string& identifier, const std::string& target)> busy;
        std::function<void(const AppSearchRecord& record)> refresh;
        std::function<void(const std::string& application)> launch;
        // Throws unless the new build satisfies the old build's designated requirement.
        std::function<void(const std::string& oldApplication, const std::string& newApplication)> sameDeveloper;
        // Never fails; returns after the application quit or a bounded wait.
        std::function<void(const std::string& identifier, const std::string& target)> quit;
        std::function<void(const Candidate& candidate)> clearInstallerState;
        std::function<void(const Candidate& candidate)> stopInstaller;

        static Actions standard();
    };

    struct Configuration {
        AppSearchRecordStore records;
        std::string caches;       // ~/Library/Caches
        std::string directory;    // the recovery folder
        std::string launchLocks;  // the launch-lock folder
        std::string operationLockFile;
        // Empty: the lock's own default check of the data folder.
        std::function<void()> writerAdmissionCheck;
        Actions actions;
        std::string temporaryFolder;  // the user's temporary folder; empty: $TMPDIR

        // The standard folders and actions; `records` is the shared store when none is given.
        static Configuration standard(std::optional<AppSearchRecordStore> records = std::nullopt);
    };

    explicit ShipItUpdateRecovery(Configuration configuration);
    ~ShipItUpdateRecovery();
    ShipItUpdateRecovery(const ShipItUpdateRecovery&) = delete;
    ShipItUpdateRecovery& operator=(const ShipItUpdateRecovery&) = delete;

    const AppSearchRecordStore& records() const { return configuration_.records; }
    const std::string& caches() const { return configuration_.caches; }
    const std::string& directory() const { return configuration_.directory; }
    const std::string& launchLocks() const { return configuration_.launchLocks; }
    const std::string& temporaryFolder() const { return configuration_.temporaryFolder; }
    const Actions& actions() const { return configuration_.actions; }
    // The service's lock object: its file and its admission check.
    OperationLock& operationLock() const { return *operationLock_; }
    // A fresh lock on the same file with the same check, held by one run alone.
    std::unique_ptr<OperationLock> makeOperationLock() const;

    // --- Records and files ----------------------------------------------------
    std::string receiptPath(const Candidate& candidate) const;
    std::string rollbackRecordPath(const Candidate& candidate) const;
    std::string rollbackRequestPath(const Candidate& candidate) const;
    bool hasRollbackRequest(const Candidate& candidate) const;
    // Writes the receipt durably, after the writer-admission recheck.
    void save(const Receipt& receipt) const;
    Receipt readReceipt(const std::string& path) const;
    void finish(const Candidate& candidate, const std::optional<std::string>& handledStart) const;

    // --- Candidates and skips ---------------------------------------------------
    std::vector<AppSearchRecord> loadRecords() const;
    std::set<std::string> monitoredBundleIdentifiers() const;
    static bool validIdentifier(const std::string& identifier);
    static std::string cacheFingerprint(const std::string& cacheFolder);
    std::string cacheFolder(const std::string& bundleIdentifier) const;

    // --- Small file operations ------------------------------------------------
    static bool pathsMatch(const std::string& a, const std::string& b);
    static std::optional<std::string> volume(const std::string& path);
    static std::string smallFile(const std::string& path);
    // Content modification time in nanoseconds since the epoch.
    static int64_t modified(const std::string& path);

    // --- ShipIt's log and versions ---------------------------------------------
    static std::optional<InstallationAttempt> latestInstallationAttempt(const std::string& log);
    static std::optional<std::string> installationStart(const std::string& head);
    static bool attemptReferencesTarget(const std::string& text, const std::string& target,
                                        const std::string& requestTargetURL);
    static bool containsPathToken(const std::string& token, const std::string& text);
    std::vector<std::string> nativeTemporaryApplications(const Candidate& candidate, bool movedFromTarget) const;
    bool isNativeTemporaryRoot(const std::string& folder, const std::string& identifier) const;
    struct VersionParts {
        std::vector<int64_t> numbers;
        std::optional<std::string> suffix;
    };
    static std::optional<VersionParts> versionParts(const std::string& version);
    // -1: a is older, 0: the same, 1: a is newer; nullopt: not comparable.
    static std::optional<int> compareVersion(const std::string& a, const std::string& b);
    static bool isNewer(const SignatureAppVersion& update, const SignatureAppVersion& target);
    static bool isNewer(const Candidate& candidate);

    // --- Inspection and scan ----------------------------------------------------
    InspectionResult inspectInstallation(const AppSearchRecord& record) const;
    std::optional<Candidate> candidateFor(const AppSearchRecord& record) const;
    std::optional<Match> matchingInstallation(const Candidate& candidate) const;
    bool ownsInstalledTarget(const Candidate& candidate) const;
    void preserveReplacedApplication(const Receipt& receipt) const;
    CandidateScan scanCandidates() const;

    // --- Takeover ---------------------------------------------------------------
    // True when the update is installed and the takeover finished (or an
    // earlier takeover's clean-up finished); false when nothing could be done now.
    bool recover(const Candidate& candidate, const std::optional<DataPathIdentity>& previousRejection,
                 const Report& report) const;
    bool install(const Candidate& candidate, const Report& report) const;
    void verifyIncoming(const Candidate& candidate, const std::optional<std::string>& replacing) const;
    // Ends a takeover refused (see RefusedTakeover), or resumes one recorded
    // as refused; throws RefusedTakeover once it has ended.
    [[noreturn]] void endRefused(const Candidate& candidate, Receipt receipt, const std::string& why) const;
    enum class CoordinationOption { none, forDeleting };
    bool withCurrentRequest(const Candidate& candidate, CoordinationOption option,
                            const std::function<void()>& change) const;

    // --- Rollback requests and records ------------------------------------------
    void requestRollback(const Candidate& candidate) const;
    std::vector<PendingRollback> pendingRollbacks() const;
    void prepareAutomaticRollback(const Candidate& candidate, const DataPathIdentity& rejected) const;
    bool canStartRollback(const Candidate& candidate) const;
    void requireRollbackLocation(const Candidate& candidate) const;
    Rollback loadOrPrepareRollback(const Candidate& candidate, const std::optional<DataPathIdentity>& rejected) const;
    std::optional<Receipt> installationReceipt(const Candidate& candidate) const;
    std::string previousApplication(const Candidate& candidate) const;
    void requireSavedSource(const Rollback& rollback) const;
    void saveRollback(const Rollback& rollback) const;
    void finishRollbackRecords(const Candidate& candidate) const;

    // --- Running a rollback -----------------------------------------------------
    // The restored version's text.
    std::string rollback(const Candidate& candidate, bool automatic, const Report& report) const;
    void checkRejectedDownload(const Rollback& rollback) const;
    void restorePreviousApplication(Rollback& rollback) const;
    void requireRestoredApplication(const Rollback& rollback) const;
    std::vector<std::string> rollbackCleanupPaths(const Candidate& candidate, const Rollback& saved) const;
    void cleanRollback(Rollback& rollback) const;

private:
    struct InspectionPaths;
    InspectionResult receiptLoop(Candidate candidate, const std::optional<std::string>& start,
                                 const InstallationAttempt& attempt) const;
    SkipObservation skip(const AppSearchRecord& record, SkipObservation::Reason reason) const;
    void finishedReceiptCleanUp(const Candidate& candidate, Receipt receipt) const;
    bool phaseTwo(const Candidate& candidate, const Report& report) const;
    void verifySwitched(const Candidate& candidate, const Receipt& receipt) const;
    void quietManual(const Candidate& candidate, const Rollback& record) const;
    void quietAutomatic(const Candidate& candidate, const Rollback& record) const;
    std::vector<std::string> automaticCleanupPaths(const Candidate& candidate, const Rollback& saved) const;
    std::optional<std::string> updateCacheName(const std::string& target) const;
    void requireTargetIsRestored(const Rollback& rollback) const;

    Configuration configuration_;
    std::unique_ptr<OperationLock> operationLock_;
};

}  // namespace moorwick
