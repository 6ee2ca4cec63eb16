#pragma once
// One application transfer: the journaled move of a bundle or a folder of
// applications to external storage (`migrate`) or back (`restore`). The
// record is saved before anything on disk changes and after every step;
// every destructive step first re-checks the recorded identities and
// baselines; once the switch intent is saved, a transfer only ever goes
// forward; an interrupted transfer is resumed from its record alone.
//
// The services the transfer needs from the relocation layer (building and
// recognising portals, Dock tiles, updater caches, running applications,
// signature facts, Homebrew routing, the administrator prompt) are closures
// given at construction.
#include "apps/model/AppItem.hpp"
#include "apps/running/AppRunningState.hpp"
#include "apps/transfer/AppTransferError.hpp"
#include "apps/transfer/AppTransferRecord.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "apps/transfer/PrivilegedAppTransferRequest.hpp"
#include "core/copier/FileCopier.hpp"
#include "core/jobs/DataTransferStage.hpp"
#include "core/locks/WriterProcess.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class AppSearchRecordStore;

struct AppTransferHooks {
    enum class Checkpoint {
        intentSaved,
        sourceProtectionSuspended,
        destinationProtectionSuspended,
        stageCreated,
        candidateCreated,
        sourceRecorded,
        copied,
        sourceSealChecked,
        verified,
        beforeSwitch,
        destinationPublished,
        portalPrepared,
        entrySwitched,
        committed,
        beforeCleanup,
        afterCleanup,
    };
    static const char* rawValue(Checkpoint checkpoint);
    static std::optional<Checkpoint> checkpointFromRawValue(const std::string& raw);

    std::function<void(Checkpoint, const AppTransferRecord&)> checkpoint;
    std::function<void(const std::string& folder)> synchronizeCleanupParent;
    std::function<void(const std::string& folder)> synchronizeStagingParent;
    std::function<void(const std::string& a, const std::string& b)> exchange;
    std::function<void(const PrivilegedAppTransfer::Request&)> administratorOperation;

    // Both synchronizations force the folder to disk; the swap is the atomic one.
    static AppTransferHooks defaults();
};

// The signature facts of installed applications, as far as a transfer
// carries them: brought in line before being read, read for a bundle, and
// moved to the bundle's new place when the transfer commits.
struct AppTransferSignatureFacts {
    std::function<void(const std::string& app, AppTransferStore& store)> reconcileCommittedMetadata;
    std::function<std::optional<SignatureFactRelocation>(const std::string& app)> currentFact;
    std::function<void(const SignatureFactRelocation& relocation, const std::string& app)> commitRelocation;
    // Whether the fact now recorded at `app` is still the installation a relocation carried.
    std::function<bool(const SignatureFactRelocation& relocation, const std::string& app)> stillDescribes;

    // The four over a fact store; its facts are brought in line with the
    // transfers' journal before they are read, and first with the pending
    // facts of committed signing operations when their journal is given.
    static AppTransferSignatureFacts over(SignatureFactStore facts,
                                          std::optional<SignatureOperationStore> operations = std::nullopt);
    bool isEmpty() const { return !reconcileCommittedMetadata && !currentFact && !commitRelocation && !stillDescribes; }
};

// What a transfer starts from.
struct AppTransferRequest {
    AppItem app;
    std::string destination;
    AppTransferRecord::Direction direction = AppTransferRecord::Direction::migrate;
    std::optional<std::string> portalKind;
    bool protectDestination = false;
    bool mayReplaceDestination = false;
    struct ReplacementChoice {
        std::string sourcePath;
        std::string destinationPath;
        DataPathIdentity sourceIdentity;
        DataPathIdentity destinationIdentity;
    };
    std::optional<ReplacementChoice> replacementChoice;
    std::vector<std::pair<std::string, std::string>> legacyPortals;  // (portal, external copy)
};

class AppTransferTransaction {
public:
    using Progress = std::function<void(const FileCopyProgress&)>;

    struct Journal {
        AppTransferRecord record;
        AppTransferStore& store;
        void save() { store.save(record); }
    };

    struct Configuration {
        AppTransferStore* store = nullptr;  // the shared store when null
        std::function<void(const AppTransferRecord&, const std::string& portal)> buildPortal;
        std::function<bool(const std::string& portal, const std::string& application)> portalMatches;
        std::function<void(const std::string& from, const std::string& to)> updateDock;
        std::function<void(const std::string& app, bool folder)> prepareUpdaterCaches;
        std::function<std::vector<AppRunningState::RunningApplication>()> runningApplications;
        // The processes that can still write a file of the bundle at a path
        // or run code from it; the system's look (app_bundle_holders) when
        // null. A test stands in for a holder no look can name with its own.
        std::function<std::vector<WriterProcess>(const std::string&)> bundleHolders;
        AppTransferSignatureFacts facts;
        AppTransferHooks hooks = AppTransferHooks::defaults();
        // Brings the Homebrew cask routing of a moved application up to date.
        std::function<void(const AppTransferRecord&)> homebrew;
        bool allowsAdministratorPrompt = true;
        // The privileged helper's application transfer: performs the swap or
        // the removal of a request as root after the administrator prompt.
        std::function<void(const PrivilegedAppTransfer::Request&)> administrator;
        // Where the owners of a moved application are kept for its move back;
        // when null, the portal records beside the journal's folder.
        const AppSearchRecordStore* portalRecords = nullptr;
    };

    explicit AppTransferTransaction(Configuration configuration);

    AppTransferResult start(const AppTransferRequest& request, const Progress& progress = {});
    AppTransferResult resume(const std::string& operationID, const Progress& progress = {});
    // The error the caller throws when it already knows the application runs.
    std::exception_ptr runningBeforeStart(const AppItem& app, const std::string& destination);
    AppTransferStore::Inventory pendingInspection();

    // Shared rules and checks.
    // Whether the application at a place is validly signed (all
    // architectures, nested code, strict); false also for unsigned code.
    // Throws when the signature state cannot be read.
    static bool signatureIsValid(const std::string& bundle);
    static std::string normalized(const std::string& path);
    // An App Store or wrapped application (a receipt, a wrapped bundle, an
    // application inside "Wrapper"), or a suite folder holding one; the
    // system refuses its swap or removal to the user. Never throws.
    static bool isProtectedBundleForAuthorization(const std::string& path);
    // Title and detail shown for a step the privileged helper reports.
    struct PrivilegedProgressText {
        std::string title;
        std::string detail;
        bool operator==(const PrivilegedProgressText&) const = default;
    };
    static PrivilegedProgressText privilegedProgressPresentation(const std::string& step,
                                                                 PrivilegedAppTransfer::Request::Action action);
    static bool overlaps(const std::string& a, const std::string& b);
    static bool overlapsUnfinishedTransfer(const AppTransferRecord& record, const std::string& source,
                                           const std::string& destination);
    static void requireNoDamagedRecordConflict(const std::vector<AppTransferRecordIssue>& issues,
                                               const std::string& source, const std::string& destination);
    static std::vector<std::string> applicationPaths(const std::string& item, bool folder);
    static void requireParents(const AppTransferRecord& record);
    // Commits, once per transfer, the fact relocations of committed transfers
    // that moved the application now at `application` (a commit that failed
    // or was cut off by a crash is finished here). Unreadable or foreign
    // record files are skipped; a transfer of this application whose switch
    // is unfinished blocks with an OperationBlockage.
    static void reconcileSignatureFacts(const std::string& application, AppTransferStore& store,
                                        const SignatureFactStore& facts);
    void requireNotRunning(const std::string& source, const std::vector<std::string>& applicationPaths) const;
    // Refuses (DataOperationSafetyFailure::writers, naming them) while a
    // process can still write a file of the bundle at `path` or runs from it.
    void requireNoHolders(const std::string& path) const;

    // Baselines and activation.
    AppTransferBaseline captureBaseline(const std::string& path, bool reportsProgress) const;
    // The baseline of the folder at `path` from a scan of it just made (with
    // no root entries excluded), as captureBaseline records one.
    static AppTransferBaseline baselineOfScan(const std::string& path, TreeCopySnapshot scanned);
    bool observeActivation(const AppTransferRecord& record) const;
    static std::optional<AppTransferActivation> currentActivation(const AppTransferRecord& record);

    AppTransferStore& store() const { return store_; }
    AppUpdateProtectionStore& protection() { return protection_; }

private:
    friend struct AppTransferSteps;
    struct Start;
    bool shouldResume(const AppTransferRecord& record, const std::string& source, const std::string& destination) const;
    AppTransferResult continueTransfer(Journal& journal, const Progress& progress);
    // `begunNow`: the attempt was begun by this run, not taken up again.
    AppTransferResult handle(const std::exception_ptr& error, Journal& journal, bool begunNow = false);
    AppTransferResult result(const AppTransferRecord& record, const std::vector<std::string>& warnings,
                             const std::vector<AppTransferPendingTask>& extraTasks) const;

    Configuration config_;
    AppTransferStore& store_;
    AppUpdateProtectionStore protection_;
    // The copy whose seals this run proved beside the scan that became its
    // manifest: the operation, and the seals it was held to. Kept in memory
    // only, so that a copy taken up again from its record (whose manifest may
    // predate the seals it is held to) has its seals read again.
    struct ProvenCopySeals {
        std::string operationID;
        std::map<std::string, bool> checks;
    };
    std::optional<ProvenCopySeals> provenCopySeals_;
};

}  // namespace moorwick
