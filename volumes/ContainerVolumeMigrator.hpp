#pragma once
// The data-volume migrator: keeps a data folder on a dedicated APFS volume of
// the external disk, mounted exactly at the folder's own path, so that the
// application sees a real folder. It moves a folder onto such a volume and
// back, mounts recorded volumes on request and after a login or a drive
// change, takes them away again, and cleans up what a transfer retained.
//
// One migrator is made by each caller (data screens, the remount agent, the
// maintenance pass...) with the defaults below and differs only in its store,
// home folder and, for an encrypted migration, its credentials. Everything
// durable lives in the journal (`ContainerMountStore`); the migrator itself
// keeps only the sets of operations now running in this process, guarded by a
// mutex that is never held across a command, a disk access or another service.
// Long operations run on the caller's thread and pass the job context's
// checkpoints.
//
// This is the face the program calls; behind it each operation (migration,
// restore, verified resume, preparation, retained cleanup, recovery,
// rollback, remount) is a class of its own over the shared volume primitives
// `ContainerVolumeMigrator::Volumes` (ContainerVolumeMigratorSteps.hpp).
#include "core/jobs/DataTransferStage.hpp"
#include "core/process/ShellCommandRunning.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/volumes/MountPointLease.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/DataDirItem.hpp"
#include "platform/portable/Error.hpp"
#include "records/ContainerCleanupRecord.hpp"
#include "records/ContainerMountRecord.hpp"
#include "records/DataPathIdentity.hpp"
#include "records/DataTransferRecord.hpp"
#include "volumes/AutomaticRecoveryError.hpp"
#include "volumes/ContainerVolumeMigrationError.hpp"
#include "volumes/RecoveryErrors.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class ContainerVolumeMigrator {
public:
    // ---- value types ---------------------------------------------------------

    // Other code matches on its cases (ContainerVolumeMigrationError.hpp).
    using MigrationError = ContainerVolumeMigrationError;

    // A transfer finished, but what it retained (the original folder or the
    // old volume) is not removed yet.
    struct CleanupWarning {
        ContainerCleanupRecord cleanup;
        std::string details;
        bool needsRecordUpdateOnly = false;
        // The transfer that left the cleanup; none for a cleanup recorded by
        // earlier versions without its transfer.
        std::optional<std::string> transferOperationID;

        std::string message() const;
        bool operator==(const CleanupWarning&) const = default;
    };

    // The result of remounting one recorded volume.
    struct RemountOutcome {
        struct State {
            enum class Kind { failed, requiresIntervention, alreadyMounted, mounted, unavailable };
            Kind kind = Kind::failed;
            std::string text;  // for failed and requiresIntervention

            static State failed(std::string text) { return {Kind::failed, std::move(text)}; }
            static State requiresIntervention(std::string text) { return {Kind::requiresIntervention, std::move(text)}; }
            static State alreadyMounted() { return {Kind::alreadyMounted, {}}; }
            static State mounted() { return {Kind::mounted, {}}; }
            static State unavailable() { return {Kind::unavailable, {}}; }
            bool operator==(const State&) const = default;
        };
        ContainerMountRecord record;
        State state;
    };

    // Where a transfer's live data provably is.
    struct ActiveDataLocation {
        std::string operationID;
        DataTransferRecord::Mode mode = DataTransferRecord::Mode::mount;
        DataTransferRecord::Direction direction = DataTransferRecord::Direction::migrate;
        std::string originalPath;
        std::string activePath;
        std::optional<DataPathIdentity> identity;
        std::optional<std::string> volumeUUID;
        bool operator==(const ActiveDataLocation&) const = default;
    };

    // The result of a volume migration: the record now mounted at the folder's
    // path, the cleanup still pending (if any) and the transfer's ID.
    struct MigrationResult {
        ContainerMountRecord record;
        std::optional<CleanupWarning> cleanupWarning;
        std::string operationID;
    };

    // The result of an automatic recovery: the interrupted operation was
    // carried to its end, or the data entry was put back as it was before.
    struct AutomaticRecoveryResult {
        enum class Kind { completed, rolledBack };
        Kind kind = Kind::completed;
        std::optional<std::string> retainedDetails;  // rolledBack only
    };

    using ProgressHandler = std::function<void(const FileCopyProgress&)>;

    // ---- construction -------------------------------------------------------

    // Every field has the default the program uses everywhere; callers differ
    // only in `store`, `homeDirectory` and `encryption`, tests also in the probes.
    struct Configuration {
        std::shared_ptr<DiskUtility> disk;               // null: plain runner, 180 s time-out
        ContainerMountStore* store = nullptr;            // null: ContainerMountStore::shared()
        std::optional<std::string> stagingMountRootPath;  // none: <Application Support>/Moorwick/mounts
        std::string automaticMountRootPath = "/Volumes";
        std::function<bool(const std::string&)> isMountPoint;
        std::function<std::optional<std::string>(const std::string&)> mountedVolumePath;
        std::function<std::optional<std::string>(const std::string&)> mountedVolumeUUID;
        std::function<std::optional<std::string>(const std::string&)> volumeUUIDMarker;
        std::function<void(ContainerMountStore&)> synchronizeAgent;
        std::function<std::optional<int64_t>(const std::string&)> availableCapacity;
        std::function<std::optional<uint32_t>(const std::string&)> mountFlags;
        std::optional<std::string> homeDirectory;  // none: the user's home folder
        bool partialWeChatMigrationEnabled = false;
        std::string weChatContainerIdentifier = "com.tencent.xinWeChat";
        std::shared_ptr<ShellCommandRunning> safetyRunner;  // null: a plain runner
        std::optional<APFSVolumeEncryption::Credentials> encryption;
        std::function<std::unique_ptr<MountPointLeasing>(const std::string&)> makeMountPointLease;
        std::function<void(const std::string&)> synchronizeCleanupParent;
        // Creates or refreshes (removing false) or removes the data shortcut of
        // a record's folder on the external drive; failures are the service's
        // own. None: the one the program installed (setDefaultDataShortcutUpdate).
        std::function<void(const ContainerMountRecord&, bool removing)> updateDataShortcut;
        // Whether a person is there to give administrator rights when the
        // kept original of a migration holds what only root may remove.
        bool allowsAdministratorPrompt = false;
    };

    ContainerVolumeMigrator();
    explicit ContainerVolumeMigrator(Configuration configuration);
    ~ContainerVolumeMigrator();
    ContainerVolumeMigrator(const ContainerVolumeMigrator&) = delete;
    ContainerVolumeMigrator& operator=(const ContainerVolumeMigrator&) = delete;

    // The migrator the link mover hands the volume members of a retained
    // lineage to: every default, the shared journal.
    static std::unique_ptr<ContainerVolumeMigrator> retainedMountService();

    // What a migrator whose configuration names no `synchronizeAgent` runs
    // after it changed the journal: the program installs the disk
    // maintenance agent's synchronization here at start-up (the agents live
    // above this layer); until then, nothing.
    static void setDefaultAgentSynchronization(std::function<void(ContainerMountStore&)> synchronize);
    // The same for the data shortcuts of the external drive (the shortcut
    // service lives above this layer): the updater of every migrator made
    // without one of its own; until it is installed, no shortcut is touched.
    static void setDefaultDataShortcutUpdate(std::function<void(const ContainerMountRecord&, bool removing)> update);

    // ---- queries ------------------------------------------------------------

    ContainerMountStore& store() const;
    // Entries that may sit at a volume's root without being user data.
    static const std::set<std::string>& volumeSystemArtifacts();
    bool isMountedAsRecorded(const ContainerMountRecord& record);
    // Throws unless a volume is mounted at the path and it is the one with this UUID.
    void requireExpectedVolume(const std::string& volumeUUID, const std::string& path) const;
    // Proves where a finished transfer's live data is now (optionally that it
    // is exactly `expected`) and returns its path; throws when it cannot.
    std::string requireActiveData(const DataTransferRecord& transfer,
                                  const std::optional<ActiveDataLocation>& expected) const;

    // ---- migration and restore ----------------------------------------------

    MigrationResult migrate(const DataDirItem& item, const std::string& externalRootPath, const std::string& appName,
                            const std::optional<std::string>& bundleIdentifier, const ProgressHandler& progressHandler,
                            const std::optional<std::string>& reusingOperationID);
    MigrationResult migrateAndComplete(const DataDirItem& item, const std::string& externalRootPath,
                                       const std::string& appName, const std::optional<std::string>& bundleIdentifier,
                                       const ProgressHandler& progressHandler);
    std::optional<CleanupWarning> restoreAndComplete(const ContainerMountRecord& record, int64_t estimatedTotalBytes,
                                                     const ProgressHandler& progressHandler);
    // Returns the restore's operation ID.
    std::string restoreRetainingOriginal(const ContainerMountRecord& record, int64_t estimatedTotalBytes,
                                         const ProgressHandler& progressHandler,
                                         const std::optional<std::string>& reusingOperationID);

    // ---- recorded volumes ---------------------------------------------------

    void mountRecordedVolume(const ContainerMountRecord& record);
    void unmount(const ContainerMountRecord& record, bool force);
    std::vector<RemountOutcome> remountAvailableRecords();

    // ---- resume, cleanup and recovery ---------------------------------------

    // None when the retained copy was removed, else the reason it remains.
    std::optional<std::string> resumeVerifiedTransfer(const std::string& operationID,
                                                      const ProgressHandler& progressHandler);
    // Ends a transfer that never switched; claims the folder; nothing when
    // the journal has no such transfer.
    void cancelPreparation(const std::string& operationID, bool preserveUnclaimedMaterials);
    // Removes what a switched mount-mode transfer retained and finishes its record.
    void cleanupRetainedTransfer(const std::string& operationID);
    // Binds the retry context (automatic unless ignoring the back-off; the
    // clock) and runs the scheduled maintenance. Never throws.
    std::vector<std::string> performAutomaticMaintenance(const std::optional<std::string>& only,
                                                         bool ignoresRetryBackoff,
                                                         std::function<plist::Date()> now = {});

    // The scheduled pass itself (ContainerVolumeMigratorMaintenance.hpp).
    class ScheduledMaintenance;

    // The steps behind this face (ContainerVolumeMigratorSteps.hpp): the
    // volume primitives and state every operation shares, the base of the
    // operations, and one class per operation owning its steps. For the
    // migrator's own sources and the tests that drive one step alone.
    struct VolumeTypes;
    class Volumes;
    class VolumeOperation;
    class Migration;
    class Restore;
    class VerifiedResume;
    class Preparation;
    class RetainedCleanup;
    class Recovery;
    class Rollback;
    class Remount;
    Volumes& volumes() const { return *volumes_; }

private:
    std::unique_ptr<Volumes> volumes_;
};

}  // namespace moorwick
