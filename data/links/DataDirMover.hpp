#pragma once
// The data-folder mover: one service that relocates a data folder by copy and
// symbolic link and brings it back, never deleting the data in use before the
// copy is proven. A migration copies the folder into a hidden staging copy
// beside its external place, proves it, renames it into place, moves the
// original aside under a hidden backup name and puts a managed link at the
// original path; a restore copies the external folder into a hidden staging
// folder beside the local path and swaps it in for the link. The old copy
// stays as the transfer's retained copy until the retained-copy cleanup
// proves it may go. Every durable step is journaled first, so an interrupted
// transfer is finished or undone later from its record and proofs on disk.
//
// The calls of one mover run one at a time in spirit: the mutex guards the
// running sets only and is never held across a copy, a process inspection, a
// progress report or a journal write. Because another call can run during any
// of those waits, an operation that acts on a record after a wait reads the
// record again, and re-captures the identities its next destructive step
// relies on.
//
// Its members are spread over files: the links, markers, primitives and the
// retained-copy cleanup (DataDirMoverLinks*.cpp), the migration and restore
// with their verified switch (DataDirMover*.cpp) and the resume of
// interrupted transfers (DataDirMoverResume*.cpp).
#include "core/jobs/DataTransferStage.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "data/model/DataDirItem.hpp"
#include "data/model/DataDirType.hpp"
#include "data/policy/DataPathPolicy.hpp"
#include "platform/portable/Error.hpp"
#include "records/DataPathIdentity.hpp"
#include "records/DataTransferRecord.hpp"
#include "records/ManagedDataLinkRecord.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace moorwick {

class ContainerMountStore;
class DataOperationSafety;
class ShellCommandRunning;

// The mover's own refusals. A wrapping case keeps the cause as its
// underlying error and shows the cause's text in its placeholder.
class DataDirError : public Error {
public:
    enum class Case {
        permissionDenied = 1,
        destinationExists,
        deletionFailed,
        symlinkFailed,
        copyFailed,
        metadataWriteFailed,
        notASymlink,
        invalidSymlink,
        externalNotFound,
        destinationEscapesRoot,
        sandboxSystemLink,
        protectedPath,
        externalStorageNotConnected,
        unsupportedFileSystem,
    };
    static constexpr const char* domain = "Moorwick.DataDirError";

    // "没有写入权限：%@" with the full path.
    static DataDirError permissionDenied(const std::string& path);
    // "目标路径已存在真实目录，无法覆盖：%@" with the last path component.
    static DataDirError destinationExists(const std::string& path);
    static DataDirError deletionFailed(const std::exception& cause);
    static DataDirError symlinkFailed(const std::exception& cause);
    static DataDirError copyFailed(const std::exception& cause);
    static DataDirError metadataWriteFailed(const std::exception& cause);
    static DataDirError notASymlink(const std::string& path);
    static DataDirError invalidSymlink(const std::string& path);
    // "外部存储目录不存在：%@" with the full path.
    static DataDirError externalNotFound(const std::string& path);
    static DataDirError destinationEscapesRoot(const std::string& path);
    // "外部存储未连接，请连接后重试。"; the path (the transfer's external
    // side) goes to the user info only.
    static DataDirError externalStorageNotConnected(const std::string& path);
    static DataDirError sandboxSystemLink(const std::string& path);
    // A drive whose file system keeps no modes, owners, ACLs or attributes
    // (exFAT, FAT) cannot hold a data folder behind a link: the drive's name
    // and the format's shown name fill the text, the path goes to the user info.
    static DataDirError unsupportedFileSystem(const std::string& path, const std::string& driveName,
                                              const std::string& format);
    // The WeChat text for weChatCompatibility, the system protection text otherwise.
    static DataDirError protectedPath(const std::string& path, std::optional<DataPathPolicy::Reason> reason);

    Case failureCase() const { return case_; }
    // The path a path case names (full), empty for a wrapping case.
    const std::string& path() const { return path_; }
    std::optional<DataPathPolicy::Reason> reason() const { return reason_; }
    std::string errorDescription() const override;

private:
    DataDirError(Case c, const char* text, std::vector<std::string> arguments, std::string path);
    static DataDirError wrapping(Case c, const char* text, const std::exception& cause);

    Case case_;
    std::string path_;
    std::optional<DataPathPolicy::Reason> reason_;
    std::string causeText_;  // the cause's text for the person reading it
};

class DataDirMover {
public:
    using ProgressHandler = std::function<void(const FileCopyProgress&)>;
    // Forces a folder to storage; the flag asks to open it through its
    // verified alias (the home folder).
    using SynchronizeDirectory = std::function<void(const std::string& path, bool resolvingAlias)>;

    // A new migration is refused while the retained copy of an earlier
    // restore of the folder is not yet removed.
    class CompletionError : public Error {
    public:
        enum class Case { previousRestoreNeedsCleanup = 1 };
        static constexpr const char* domain = "Moorwick.DataDirMover.CompletionError";
        static CompletionError previousRestoreNeedsCleanup(const std::string& details);
        Case failureCase() const { return Case::previousRestoreNeedsCleanup; }
        const std::string& details() const { return details_; }

    private:
        explicit CompletionError(std::string details);
        std::string details_;
    };

    // What a public migration or restore returns: the warning when the data
    // moved but not every retained copy could be removed yet.
    struct CompletionResult {
        std::optional<std::string> cleanupWarning;
        bool operator==(const CompletionResult&) const = default;
    };

    // How far a verified transfer got, read from its record and the disk.
    struct VerifiedSwitchState {
        // Where the data as it was before the switch lives now.
        std::string source;
        // Where the new copy lives: the destination of a migration; the
        // local path of a switched restore, else its staged "data".
        std::string destination;
        // The local entry already presents the new copy.
        bool alreadySwitched = false;
        // The link found at the original path when the decision began.
        std::optional<DataPathIdentity> localLinkIdentity;
        bool operator==(const VerifiedSwitchState&) const = default;
    };

    // The proven live location of a folder, against which every removal of
    // a link-mode retained copy is checked.
    struct CleanupContext {
        std::string activePath;
        DataPathIdentity identity;
        std::set<std::string> lineage;  // operation identifiers
        std::optional<std::string> activeLinkPath;
        bool operator==(const CleanupContext&) const = default;
    };

    // The link metadata a managed link's target carries.
    struct ManagedLinkMetadata {
        int64_t schemaVersion = 1;
        std::string managedBy;
        std::string sourcePath;
        std::string destinationPath;
        std::string dataDirType;
        bool operator==(const ManagedLinkMetadata&) const = default;
    };

    // What the mover needs of the data-volume service for the mount-mode
    // members of a lineage. The volume layer sits above this one and hands
    // its migrator in through this face.
    class RetainedMountService {
    public:
        virtual ~RetainedMountService() = default;
        virtual void cleanupRetainedTransfer(const std::string& operationID) = 0;
        // Throws unless the live data of a mount-mode migration is in place.
        virtual void requireActiveData(const DataTransferRecord& transfer) = 0;
    };
    using RetainedMountServiceFactory = std::function<std::shared_ptr<RetainedMountService>()>;

    static constexpr const char* managedLinkMarkerFileName = ".moorwick-link-metadata.plist";
    static constexpr const char* managedLinkMetadataSidecarSuffix = ".moorwick-link-metadata.plist";
    static constexpr const char* managedLinkIdentifier = "com.quorlen.Moorwick";
    static constexpr int64_t managedLinkSchemaVersion = 1;

    // Hidden names a transfer uses beside its paths.
    static constexpr const char* copyStagingPrefix = ".moorwick-copy-";
    static constexpr const char* restoreStagingPrefix = ".moorwick-restore-";
    static constexpr const char* normalizeStagingPrefix = ".moorwick-normalize-";
    static constexpr const char* stagedDataName = "data";
    static constexpr const char* stagedLinkName = "new-link";
    static constexpr const char* previousEntryName = "previous-entry";

    struct Configuration {
        std::string homeDir;  // empty: the user's home folder
        ContainerMountStore* store = nullptr;  // none: the shared journal
        std::shared_ptr<ShellCommandRunning> runner;  // none: a process runner
        std::shared_ptr<RetainedMountService> mountMigrator;
        RetainedMountServiceFactory makeMountService;
        bool allowsAdministratorPrompt = false;
        // Where the system mounts a connected drive's volumes by itself: a
        // transfer whose external side lies in a folder directly below it that
        // is no mount point any more waits for its drive.
        std::string automaticMountRoot = "/Volumes";
        // How long a step's device error waits for the drive to turn out
        // pulled (the system lets go of it a moment after its last answers)
        // before the error is reported as it is.
        std::chrono::milliseconds pulledDriveWait{10000};
        SynchronizeDirectory synchronizeDirectory;  // none: the durable folder sync
        // After a committed migration: writes or upgrades the read-me file of
        // the external folder (type, destination, local path, whether the
        // program manages the external slot folder). The layer that owns the
        // read-me files hands it in; none: no read-me. Its failures are its own.
        std::function<void(DataDirType, const std::string&, const std::string&, bool)> ensureReadme;
    };

    // The defaults: the user's home folder and the shared journal.
    DataDirMover();
    explicit DataDirMover(Configuration configuration);
    DataDirMover(const DataDirMover&) = delete;
    DataDirMover& operator=(const DataDirMover&) = delete;
    virtual ~DataDirMover();

    const std::string& homeDir() const { return homeDir_; }
    ContainerMountStore& store() const { return *store_; }
    DataOperationSafety& safety() const { return *safety_; }
    // The folder holding the journal file: every writer-admission check names it.
    std::string journalDirectory() const;

    // ---- Public entries --------------------------------------------------

    // Migrates the row's folder to `to`/<its name> under the application's
    // launch protection, after finishing an earlier restore of the folder,
    // then removes the retained lineage when that can be proved.
    CompletionResult migrateAndComplete(const DataDirItem& item, const std::string& to,
                                        const std::optional<std::string>& expectedRoot,
                                        const ProgressHandler& progressHandler);
    // Claims the local path, completes interrupted migrations of it, restores
    // it and removes the retained external copy when that can be proved.
    CompletionResult restoreAndComplete(const DataDirItem& item, const ProgressHandler& progressHandler);
    // Normalizes the link and removes the old copy when that can be proved.
    // Throws DataOperationSafetyFailure::occupied when the local path is
    // already being completed, and whatever the normalization throws; a
    // cleanup that fails leaves the old copy and is not a failure.
    void normalizeAndComplete(const std::string& localPath, const std::string& currentExternalPath,
                              const std::string& normalizedExternalPath, const std::string& expectedRoot,
                              const ProgressHandler& progressHandler);
    // Makes the local path a managed link to an existing external folder.
    void createLink(const std::string& localPath, const std::string& externalPath,
                    const std::optional<std::string>& bundleIdentifier, const std::optional<std::string>& appName,
                    std::optional<DataDirType> sourceType);
    // Replaces the link at the row's path by a new empty folder; the link's
    // history becomes preserved material.
    void resetExistingLink(const DataDirItem& item, const std::string& expectedDestination);
    void deleteLink(const std::string& localPath);
    // The folder that now stands where a managed link was: a real folder
    // (not a link, no mount point, not the link's external copy itself), as
    // its device, inode and kind tell; none while the link is there or
    // nothing is.
    static std::optional<DataPathIdentity> replacingFolder(const ManagedDataLinkRecord& link);
    // Ends the record of a link the person replaced by a folder of their own,
    // while the record is still `expected` and `folder` (as shown to them)
    // still stands at its path: the folder and the copy on the external
    // storage are left as they are, and the folder can be moved again.
    // Throws DataOperationSafetyFailure::conflict when either changed, or
    // while a transfer of the folder is not settled.
    void closeReplacedLink(const ManagedDataLinkRecord& expected, const DataPathIdentity& folder);
    static bool canNormalizeExistingLinkTarget(const std::string& path);

    // ---- The verified transfer (copy, verify, switch) -------------------

    // Copies the folder the local link points at to `normalizedExternalPath`,
    // verifies the copy, points the link there, records the transfer and
    // keeps the old copy. Returns the transfer's operation identifier, or
    // none when nothing was recorded. The four virtual members let callers'
    // tests stand in for the mover's copies.
    virtual std::optional<std::string> normalizeRetainingOriginal(
        const std::string& localPath, const std::string& currentExternalPath, const std::string& normalizedExternalPath,
        const std::string& expectedRoot, std::optional<DataDirType> sourceType, const ProgressHandler& progressHandler,
        const std::optional<std::string>& reusingOperationID);
    // Relocates the row's folder to `to`/<its name> and leaves the original
    // under its hidden backup name; the record ends awaiting the user's
    // verification. Returns the operation identifier.
    std::string migrateRetainingOriginal(const DataDirItem& item, const std::string& to,
                                         const std::optional<std::string>& expectedRoot,
                                         const ProgressHandler& progressHandler,
                                         const std::optional<std::string>& reusingOperationID);
    // Brings a linked folder back to its local path, keeping the external
    // copy. Returns the operation identifier of the restore that now owns
    // the local folder.
    std::string restoreRetainingOriginal(const DataDirItem& item, const ProgressHandler& progressHandler,
                                         const std::optional<std::string>& reusingOperationID);
    // Hands every interrupted verified migration of the folder to the resume.
    void completeInterruptedMigrationBeforeRestore(const std::string& localPath, const ProgressHandler& progressHandler);
    // Finishes an earlier restore of the folder before a new migration.
    void completePreviousRestoreIfNeeded(const DataDirItem& item, const std::string& externalBasePath,
                                         const ProgressHandler& progressHandler);
    // The service's copy step (strict data profile, the link marker left out);
    // with an operation identifier the source snapshot and the created root
    // are journaled as the copy reaches them. Returns the source snapshot.
    // `checkBeforeSwitch` runs while the copy is forced to storage; its
    // failure leaves unchanged once the copy is done (the copy's own failure
    // comes first).
    using CopyCheck = std::function<void(const TreeCopySnapshot&)>;
    TreeCopySnapshot copy(const std::string& from, const std::string& to, const std::string& finalDestination,
                          const std::optional<std::string>& operationID, bool verifyDestinationAfterCopy,
                          const ProgressHandler& progress, const CopyCheck& checkBeforeSwitch = {});

    // ---- Unstarted restores ---------------------------------------------

    void finishUnstartedRestoreIfNeeded(const std::string& localPath);
    bool removeUnstartedRestoreIntentIfSafe(const DataTransferRecord& record);
    void cancelUnstartedRestore(const DataTransferRecord& record);

    // ---- Verified switch state ------------------------------------------

    VerifiedSwitchState verifiedSwitchState(const DataTransferRecord& record, const TreeCopySnapshot& baseline);
    bool linkPoints(const std::string& link, const std::string& target,
                    const std::optional<std::string>& originallyAt) const;
    void finishRecoveredStaging(const std::string& staging, const std::string& source, const std::string& original);

    // ---- Resume of interrupted transfers --------------------------------

    // Finishes or undoes one interrupted link-mode transfer from its record;
    // returns a cleanup warning when the transfer finished but its retained
    // copies could not all be removed.
    std::optional<std::string> resumeVerifiedTransfer(const std::string& operationID,
                                                      const ProgressHandler& progressHandler);
    // The live source of an interrupted preparation (its activePath), proven.
    std::string preparationSource(const DataTransferRecord& record, bool verifyContents, bool checkLedger);
    void publishVerifiedPreparation(const DataTransferRecord& record, const TreeCopySnapshot& baseline);
    std::optional<DataTransferRecord> promoteCompletePreparation(const DataTransferRecord& record);
    std::optional<std::string> restartPreparation(const DataTransferRecord& record,
                                                  const ProgressHandler& progressHandler);
    void cancelPreparation(const DataTransferRecord& record, bool preserveUnclaimedMaterials);
    // A migration refused before its switch because its source changed: the
    // copy goes once it is proven a whole copy of the baseline, the record
    // ends and `refusal` is thrown. The changed original stays in use; a copy
    // that cannot be proven is kept with the record for recovery.
    [[noreturn]] void withdrawRefusedMigration(const DataTransferRecord& record, const std::exception_ptr& refusal);
    // The withdrawal itself, `refusal` journaled as its reason: what cannot
    // be proven is logged and stays with the record; only a cancel reaching
    // the withdrawal, or a failure that is no program error, goes on. True
    // once the copy went and the record ended.
    bool withdrawMigrationCopy(const DataTransferRecord& record, const std::exception_ptr& refusal);
    // The same for a restore refused before its switch: the local copy goes
    // once proven this restore's, the record ends and `refusal` is thrown;
    // the external copy stays in use behind its link.
    [[noreturn]] void withdrawRefusedRestore(const DataTransferRecord& record, const std::exception_ptr& refusal);
    // Whether `error` ends the transfer `stored` as a refusal: anything but
    // the pulled drive (the one failure the person is told will be finished
    // or undone once the drive is back) and a cancel, before the switch began.
    static bool refusedBeforeSwitch(const std::exception_ptr& error, const DataTransferRecord& stored);
    // The cancellation a failure carries (itself, or as the cause of a
    // step's failure); none for any other failure.
    static std::optional<std::exception_ptr> carriedCancellation(const std::exception_ptr& error);
    // A transfer the person cancelled before its switch: what it made goes
    // once proven and the record ends; what cannot be proven stays with the
    // record. False, and nothing done, once the switch has begun.
    bool withdrawCancelledTransfer(const DataTransferRecord& record, const std::exception_ptr& cancellation);
    // Whether the original of an unswitched migration, at its path or set
    // aside, is still the recorded object but no longer holds what the
    // baseline recorded.
    bool migrationSourceChanged(const DataTransferRecord& record);
    // Where the original of an unswitched in-place migration is: at its path,
    // or set aside and not yet linked; none when the record or the disk says
    // otherwise.
    std::optional<std::string> unswitchedOriginal(const DataTransferRecord& record);
    // The original set aside goes back to its path (nothing there yet).
    void putSetAsideOriginalBack(const DataTransferRecord& record);
    std::optional<std::string> finishRestoredPredecessor(const DataTransferRecord& record,
                                                         const TreeCopySnapshot& baseline,
                                                         const ProgressHandler& progressHandler);

    // ---- Retained lineage and its cleanup --------------------------------

    // The transfers whose retained copies lead to `operationID`, newest last.
    virtual std::vector<DataTransferRecord> retainedLineage(const std::string& operationID);
    // The completed restore records at a local path whose retained copies still exist.
    std::vector<DataTransferRecord> completedRestoreLineage(const std::string& localPath);
    // Throws unless the retained copies of the lineage may go without asking the user.
    virtual void verifyAutomaticCleanup(const std::vector<DataTransferRecord>& lineage, bool requireUnchangedActive);
    virtual void cleanupRetainedLineage(const std::string& operationID);
    // verifyAutomaticCleanup, then cleanupRetainedLineage of `operationID`.
    // The live data the proof has just found without writers is not looked
    // at for writers a second time by the first removal that follows on this
    // thread (the look walks the whole folder); every other check of that
    // removal, and the look at the retained copy, stay.
    void verifyAndCleanUpLineage(const std::vector<DataTransferRecord>& lineage, const std::string& operationID,
                                 bool requireUnchangedActive);
    std::shared_ptr<RetainedMountService> retainedMountService();
    CleanupContext cleanupContext(const DataTransferRecord& transfer);
    CleanupContext cleanupLocation(const DataTransferRecord& transfer);
    void cleanupRetainedTransfer(const std::string& operationID);
    void performRetainedTransferCleanup(const std::string& operationID);
    void authorizeCleanupIfNeeded(const std::exception_ptr& error, const DataTransferRecord& transfer);

    // ---- Link metadata ---------------------------------------------------

    std::string markerPath(const std::string& target) const;
    void writeManagedLinkMetadata(const std::string& sourcePath, const std::string& destinationPath, DataDirType type);
    void removeManagedLinkMetadata(const std::string& target);
    void withWritableMetadataParent(const std::string& marker, const std::function<void()>& operation);
    // Passes when the target carries no marker, or (with `allowOwned`) exactly
    // the marker of this link.
    void requireMarker(const std::string& target, const std::string& source, DataDirType type, bool allowOwned);
    DataDirType managedType(const std::string& local, const std::string& external,
                            const std::optional<std::string>& indexedType);
    // Read against this mover's home folder, never the real user's.
    DataDirType inferType(const std::string& path) const;
    std::optional<std::string> inferredBundleIdentifier(const std::string& path) const;

    // ---- Primitives -------------------------------------------------------

    std::optional<std::string> launchIdentifier(const DataDirItem& item);
    void requirePolicy(const DataDirItem& item);
    bool isSymbolicLink(const std::string& path) const;
    bool entryExists(const std::string& path) const;
    bool existingDirectory(const std::string& path) const;
    // The drive holding the transfer's external side (the copy of a
    // migration or normalization, the retained copy a restore reads) is not
    // connected: that path is gone and the volume folder it lies in under
    // the automatic mount root is no mount point any more. Answers that
    // path, else nothing.
    std::optional<std::string> disconnectedExternalSide(const DataTransferRecord& record) const;
    // `error` itself, unless the transfer's drive went away while it ran:
    // then the not-connected failure at its external side, which tells the
    // person why (the system only says a path failed). Cancellations pass.
    std::exception_ptr restatedForPulledDrive(const DataTransferRecord& record, const std::exception_ptr& error) const;
    std::optional<std::string> volumeUUID(const std::string& path) const;
    void requireDestinationVolume(const std::string& path, const std::string& expected) const;
    // Refuses a destination on a drive that cannot hold a data folder, before
    // anything is journaled or made: the tree copy would be refused at its
    // first node there, on every attempt alike.
    void requireDataFolderFileSystem(const std::string& path) const;
    void checkWritePermission(const std::string& path) const;
    std::optional<std::string> preflightWritePermission(const std::string& path) const;
    void createSymbolicLink(const std::string& at, const std::string& destination);
    void removeEntry(const std::string& path);
    void renameWithoutReplacing(const std::string& from, const std::string& to);
    void syncTree(const std::string& path);
    // Parks the link at `local` in `staging` and moves `replacement` into its
    // place. `whileParked` runs in between, when nothing reaches the link's
    // target through `local` any more; when it throws, the link goes back.
    void switchEntry(const std::string& local, const std::optional<DataPathIdentity>& expectedLink,
                     const std::string& replacement, const std::string& staging,
                     const std::function<void()>& whileParked = {});
    // Forces `directory` to storage, through its alias when it is the home folder.
    void synchronizeParentOf(const std::string& path);
    void synchronize(const std::string& directory);
    // Marks the record for recovery with the error's text (unless its switch
    // is complete) and throws the error; never returns.
    [[noreturn]] void recordFailure(DataTransferRecord& record, const std::exception_ptr& error);
    // The same without the throw.
    void noteFailure(DataTransferRecord& record, const std::exception_ptr& error);
    // The same for a refusal or a cancel that ends the transfer: the record
    // also carries when it was refused, so that whatever pass finds it later
    // only finishes its withdrawal.
    void noteRefusal(DataTransferRecord& record, const std::exception_ptr& error);
    // A transfer journaled as refused: its withdrawal is finished (the
    // recorded reason is thrown), never the transfer.
    [[noreturn]] void settleRecordedRefusal(const DataTransferRecord& record);
    bool removeUnstartedIntentIfSafe(const DataTransferRecord& record);
    void requireUnstartedMigrationFilesystem(const DataTransferRecord& record);
    std::set<std::string> transferAncestors(const std::string& operationID,
                                            const std::vector<DataTransferRecord>& transfers) const;
    std::set<std::string> transferDescendants(const std::string& operationID,
                                              const std::vector<DataTransferRecord>& transfers) const;

    // ---- Service state ----------------------------------------------------

    // Standardized local paths whose completion runs now.
    std::set<std::string> completingPaths() const;
    std::set<std::string> runningMigrations() const;
    std::set<std::string> runningRestores() const;
    std::set<std::string> runningCleanups() const;

    // Inserts the path into the completing set; throws
    // DataOperationSafetyFailure::occupied with the path when it is there.
    // The claim ends when the returned object goes.
    class CompletingClaim;
    CompletingClaim claimCompleting(const std::string& path);

protected:
    enum class RunningSet { migrations, restores, cleanups };
    void insertRunning(RunningSet set, const std::string& operationID);
    void eraseRunning(RunningSet set, const std::string& operationID);
    bool isRunning(RunningSet set, const std::string& operationID) const;

private:
    // The resume's verified switch and its closing removal of retained copies.
    std::optional<std::string> completeVerifiedSwitch(const DataTransferRecord& claimed,
                                                      const ProgressHandler& progressHandler);
    std::optional<std::string> closingCleanup(const DataTransferRecord& record, const ProgressHandler& progressHandler);
    // The removal of an unswitched transfer's copy and the end of its record;
    // with `sourceChanged` the source is not read against its baseline.
    void undoPreparation(const DataTransferRecord& record, bool sourceChanged);
    // Its copy found at `at`: proven to be this transfer's (after the writer
    // checks, everything again), then removed against a snapshot the journal
    // holds first.
    void removePreparedCopy(DataTransferRecord& record, const std::string& source, const std::string& preparation,
                            const std::string& at, bool sourceChanged);

    // The two halves of a restore around its journaled intent: the
    // resolution and preflight, which write nothing, then the staging
    // folder, the copy, its proof and the guarded switch.
    struct RestorePreflight;
    RestorePreflight preflightRestore(const DataDirItem& item, const ProgressHandler& progressHandler);
    void copyAndSwitchRestore(const DataDirItem& item, DataTransferRecord& record, const RestorePreflight& preflight,
                              const std::string& staging, const std::string& copyPath,
                              const ProgressHandler& progressHandler);

    // What a normalization moves, from where to where, and the checks it
    // repeats; then its staging, copy, publication, switch and commit.
    struct Normalization;
    void copyAndSwitchNormalization(const Normalization& normalization, DataTransferRecord& record,
                                    const ProgressHandler& progressHandler);
    void cleanUpAfterNormalization(const std::string& operationID, const ProgressHandler& progressHandler);
    // The proof before a migration's switch: the source still the copied
    // folder, unchanged, and the copy matching it.
    void checkMigrationBeforeSwitch(const DataTransferRecord& record, const TreeCopySnapshot& snapshot,
                                    const std::optional<std::string>& bundleIdentifier,
                                    const ProgressHandler& progressHandler);
    // The second half of a migration, once it is proven: publication, the
    // original set aside, the link and the commit.
    void switchVerifiedMigration(const DataDirItem& item, DataTransferRecord& record, const TreeCopySnapshot& snapshot,
                                 const std::optional<DataDirType>& toolSourceType,
                                 const ProgressHandler& progressHandler);

    std::string homeDir_;
    ContainerMountStore* store_;
    std::shared_ptr<ShellCommandRunning> runner_;
    std::unique_ptr<DataOperationSafety> safety_;
    std::shared_ptr<RetainedMountService> mountMigrator_;
    RetainedMountServiceFactory makeMountService_;
    bool allowsAdministratorPrompt_ = false;
    std::string automaticMountRoot_;
    std::chrono::milliseconds pulledDriveWait_;
    SynchronizeDirectory synchronizeDirectory_;
    std::function<void(DataDirType, const std::string&, const std::string&, bool)> ensureReadme_;

    // The live data verifyAutomaticCleanup proved without writers, per thread
    // inside verifyAndCleanUpLineage, until the first removal spends it.
    struct WriterFreeActiveData {
        std::optional<std::pair<std::string, DataPathIdentity>> proven;
    };
    void recordWriterFreeActiveData(const std::string& active, const DataPathIdentity& identity);
    bool spendWriterFreeActiveData(const std::string& active, const DataPathIdentity& identity);

    mutable std::mutex mutex_;  // guards the four sets and the proofs below only
    std::set<std::string> completingPaths_;
    std::set<std::string> runningMigrations_;
    std::set<std::string> runningRestores_;
    std::set<std::string> runningCleanups_;
    std::map<std::thread::id, WriterFreeActiveData> writerFreeActiveData_;
};

class DataDirMover::CompletingClaim {
public:
    CompletingClaim(CompletingClaim&& other) noexcept;
    CompletingClaim(const CompletingClaim&) = delete;
    CompletingClaim& operator=(const CompletingClaim&) = delete;
    CompletingClaim& operator=(CompletingClaim&&) = delete;
    ~CompletingClaim();
    const std::string& path() const { return path_; }

private:
    friend class DataDirMover;
    CompletingClaim(DataDirMover& mover, std::string path) : mover_(&mover), path_(std::move(path)) {}
    DataDirMover* mover_;
    std::string path_;
};

}  // namespace moorwick
