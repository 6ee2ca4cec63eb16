#pragma once
// The volume primitives every operation of the data-volume migrator works
// with, and the state they share: the services the migrator was made with
// and the operations now running in this process. Mounting
// (ContainerVolumeMigratorMount.cpp), unmounting, deletion and ownership mode
// (ContainerVolumeMigratorUnmount.cpp), the volume marker and volume checks
// (ContainerVolumeMigratorMarkers.cpp), the lineage of a folder's transfers
// (ContainerVolumeMigratorLineage.cpp) and the state itself
// (ContainerVolumeMigrator.cpp). Each operation is a class of its own over
// these (ContainerVolumeMigratorSteps.hpp names them all).
#include "core/jobs/DataTransferStage.hpp"
#include "core/process/ShellCommandRunning.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/volumes/MountPointLease.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/model/DataDirItem.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/portable/Error.hpp"
#include "records/ContainerCleanupRecord.hpp"
#include "records/ContainerMountRecord.hpp"
#include "records/DataPathIdentity.hpp"
#include "records/DataTransferRecord.hpp"
#include "records/ManagedDataLinkRecord.hpp"
#include "records/MountMetadataMarker.hpp"
#include "volumes/AutomaticRecoveryError.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"
#include "volumes/RecoveryErrors.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

struct TreeCopySnapshot;

// The value types the primitives and the operations share.
struct ContainerVolumeMigrator::VolumeTypes {
    // What is known of a volume's current mount before it is mounted at its target.
    struct KnownMountPoint {
        enum class Kind { mounted, unknown, unmounted };
        Kind kind = Kind::unknown;
        std::string path;  // for `mounted` only

        static KnownMountPoint mounted(std::string at) { return {Kind::mounted, std::move(at)}; }
        static KnownMountPoint unknown() { return {Kind::unknown, {}}; }
        static KnownMountPoint unmounted() { return {Kind::unmounted, {}}; }
        bool operator==(const KnownMountPoint&) const = default;
    };

    // Where a mount attempt landed.
    enum class MountLanding { mountPointVisible, reportedByDiskUtil, notMounted };

    // The marker at a data volume's root.
    using VolumeMarker = MountMetadataMarker;

    using ValidateBeforeMutation = std::function<void()>;

    // The flags of a mounted file system the migrator reads and compares.
    struct MountFlag {
        static constexpr uint32_t readOnly = 0x00000001;
        static constexpr uint32_t noExec = 0x00000004;
        static constexpr uint32_t noSuid = 0x00000008;
        static constexpr uint32_t noDev = 0x00000010;
        static constexpr uint32_t dontBrowse = 0x00100000;
        static constexpr uint32_t ignoreOwnership = 0x00200000;
        static constexpr uint32_t compared = 0x0030001D;
    };

    // The transfer being resumed and the journal's lists read at one moment.
    struct VerifiedMountResume {
        DataTransferRecord transfer;
        std::vector<DataTransferRecord> transfers;
        std::vector<ContainerMountRecord> mounts;
        std::vector<ManagedDataLinkRecord> links;
        std::vector<ContainerCleanupRecord> cleanups;
    };
};

class ContainerVolumeMigrator::Volumes : public VolumeTypes {
public:
    explicit Volumes(Configuration configuration);
    Volumes(const Volumes&) = delete;
    Volumes& operator=(const Volumes&) = delete;

    // Claims `key` in `set` for the life of the returned guard; throws
    // DataOperationSafetyFailure::occupied(path) when it is already claimed.
    class Claim;

    // A volume root whose entries all belong to the artifacts counts as empty.
    static bool holdsOnlyVolumeSystemArtifacts(const std::vector<std::string>& rootEntries);

    // The transfer and every earlier transfer it follows. Throws the conflict
    // on a cycle or a chain that does not follow its predecessor's location.
    static std::set<std::string> transferAncestors(const DataTransferRecord& record,
                                                   const std::vector<DataTransferRecord>& transfers);

    // A copy of an error to keep inside another, with the text it composes.
    static std::shared_ptr<const Error> keepError(const Error& error);

    // Whether anything exists at the path, a dangling link included.
    static bool verifiedResumeEntryExists(const std::string& path);

    ContainerMountStore& store() const { return *store_; }

    // The program's data folder: the folder of the journal file.
    std::string dataDirectory() const;

    std::set<std::string> completingPaths() const;

    std::set<std::string> runningCleanups() const;

    void requireVolumeMarker(const std::string& root, const ContainerMountRecord& record) const;

    // Whether it wrote the marker (false: it was there); throws when the write fails.
    static bool writeNeverIndexMarker(const std::string& root);

    void writeNeverIndexMarkerIfNeeded(const std::string& root, const std::string& operationID) const;

    void requireOwners(const std::string& path) const;

    void requireExpectedVolume(const std::string& volumeUUID, const std::string& path) const;

    // `readOnly`: mounted so that nothing can write to it (a restore's last
    // check of its source).
    void mountVolume(const std::string& volumeUUID, const std::string& target, const std::string& operationID,
                     KnownMountPoint knownMountPoint, bool allowRelocation, bool requireOwnership,
                     const ValidateBeforeMutation& validateBeforeMutation, bool readOnly = false);

    KnownMountPoint knownMountPoint(const ContainerMountRecord& record, const std::string& operationID);

    void unlockIfNeeded(const DiskUtility::VolumeInfo& info) const;

    void removeEmptyMountPoint(const std::string& path) const;

    void removeEmptyDirectoryQuietly(const std::string& path) const noexcept;

    void moveTree(const std::string& source, const std::string& destination) const;

    void unmountVolume(const std::string& mountPoint, bool force) const;

    void deleteAPFSVolume(const std::string& volumeUUID, bool requireUnmounted,
                          const std::optional<DiskUtility::DeletionAuthorizationEvidence>& authorizationEvidence,
                          const std::function<void()>& beforeDeletion) const;

    void restoreOriginalMountOptions(const std::string& mountPoint, const std::string& volumeUUID,
                                     uint32_t originalFlags);

    bool existingRealDirectory(const std::string& path) const;

    static bool isSymbolicLink(const std::string& path);

    // The folder's completed mount restores whose retained volumes remain, oldest first.
    std::vector<DataTransferRecord> completedRestoreLineage(const std::string& path) const;

    // The chain of completed transfers of one folder that ends with the given
    // one, oldest first; empty when the journal has no such transfer. Throws
    // unless every member still holds its retained copy's proofs.
    std::vector<DataTransferRecord> retainedLineage(const std::string& operationID) const;

    void validateUnstartedRestorePaths(const DataTransferRecord& restore, const ContainerMountRecord& record) const;

    // Ownership mode.
    void setOwnershipForRestore(const std::string& mountPoint, uint32_t originalFlags, bool enabled) const;

    // Writer admission for the program's data folder, before every change on disk.
    void recheckWriterAdmission() const;

    // The writers check of the mutating steps: every process holding a file
    // open under the path counts; at a mount point the volume's own system
    // entries are left out.
    void requireNoOpenFiles(const std::string& path, const std::optional<std::string>& bundleIdentifier,
                            bool preferWholeVolumeInspection) const;

    Claim claimCompleting(const std::string& path);

    Claim claimCleanup(const std::string& operationID);

private:
    // Mounting.
    void mountVolumeMeasured(const std::string& volumeUUID, const std::string& target, const std::string& operationID,
                             KnownMountPoint knownMountPoint, bool allowRelocation, bool requireOwnership,
                             const ValidateBeforeMutation& validateBeforeMutation, bool readOnly = false);

    void performMount(const std::string& volumeUUID, const std::string& target, bool requireOwnership,
                      bool readOnly = false) const;

    std::pair<MountLanding, std::optional<DiskUtility::VolumeInfo>> mountLanding(const std::string& volumeUUID,
                                                                                 const std::string& target) const;

    void detachForeignMountPoint(const std::string& volumeUUID, const std::string& target,
                                 const std::string& operationID, const KnownMountPoint& knownMountPoint) const;

    std::optional<std::string> autoMountedPath(const ContainerMountRecord& record) const;

    // The operations and the maintenance pass work on the services the
    // migrator was made with.
    friend class ContainerVolumeMigrator::ScheduledMaintenance;
    friend class ContainerVolumeMigrator::Migration;
    friend class ContainerVolumeMigrator::Restore;
    friend class ContainerVolumeMigrator::VerifiedResume;
    friend class ContainerVolumeMigrator::Preparation;
    friend class ContainerVolumeMigrator::RetainedCleanup;
    friend class ContainerVolumeMigrator::Recovery;
    friend class ContainerVolumeMigrator::Rollback;
    friend class ContainerVolumeMigrator::Remount;

    std::shared_ptr<DiskUtility> disk_;
    ContainerMountStore* store_;
    std::function<bool(const std::string&)> isMountPoint_;
    std::function<std::optional<std::string>(const std::string&)> mountedVolumePath_;
    std::function<std::optional<std::string>(const std::string&)> mountedVolumeUUID_;
    std::function<std::optional<std::string>(const std::string&)> volumeUUIDMarker_;
    std::function<void(ContainerMountStore&)> synchronizeAgent_;
    std::function<std::optional<int64_t>(const std::string&)> availableCapacity_;
    std::function<std::optional<uint32_t>(const std::string&)> mountFlags_;
    std::string stagingMountRootPath_;
    std::string automaticMountRootPath_;
    std::shared_ptr<DataOperationSafety> safety_;
    std::string homeDirectory_;
    bool partialWeChatMigrationEnabled_ = false;
    std::string weChatContainerIdentifier_;
    std::function<std::unique_ptr<MountPointLeasing>(const std::string&)> makeMountPointLease_;
    std::function<void(const std::string&)> synchronizeCleanupParent_;
    std::function<void(const ContainerMountRecord&, bool)> updateDataShortcut_;
    std::optional<APFSVolumeEncryption::Credentials> encryption_;
    bool allowsAdministratorPrompt_ = false;

    mutable std::mutex mutex_;  // guards the two sets only
    std::set<std::string> completingPaths_;
    std::set<std::string> runningCleanups_;
};

// The guard of one claimed key: removes it from its set when it goes.
class ContainerVolumeMigrator::Volumes::Claim {
public:
    Claim(Volumes& owner, std::set<std::string>& set, std::string key)
        : owner_(&owner), set_(&set), key_(std::move(key)) {}
    Claim(Claim&& other) noexcept : owner_(other.owner_), set_(other.set_), key_(std::move(other.key_)) {
        other.owner_ = nullptr;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
        if (!owner_) return;
        std::lock_guard guard(owner_->mutex_);
        set_->erase(key_);
    }

private:
    Volumes* owner_;
    std::set<std::string>* set_;
    std::string key_;
};

// What every operation stands on: the volumes of the migrator it runs for.
// An operation holds nothing else, so one is made wherever it is needed.
class ContainerVolumeMigrator::VolumeOperation : public VolumeTypes {
protected:
    explicit VolumeOperation(Volumes& volumes) : volumes_(volumes) {}
    Volumes& volumes_;
};

}  // namespace moorwick
