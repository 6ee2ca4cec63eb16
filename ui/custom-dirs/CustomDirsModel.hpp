#pragma once
// The state and the flows of the custom folder screen, without widgets: the
// saved pairs as last scanned, the two panes and their selections, which
// selected pairs each bulk button would act on, the refresh that keeps it
// all current (a scan and a journal read away from the interface thread,
// applied only while they still belong to the latest request), the road of
// a migration (the carrier, the protected-folder check, the disk of a
// volume, the ownership advisory, the writer check, one job per pair), the
// row operations and the volume unlock. Everything here runs on the
// interface thread; the view draws it and forwards the user's input.
#include "core/locks/WriterProcess.hpp"
#include "core/shared/WarningSheetRequest.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/ExternalVolumeCatalog.hpp"
#include "core/volumes/OwnershipStorageAdvisory.hpp"
#include "data/custom/CustomDirEntry.hpp"
#include "data/custom/CustomDirValidator.hpp"
#include "data/journal/DataTransferGroup.hpp"
#include "records/ContainerMountInspection.hpp"
#include "tasks/CustomDirectoryJobs.hpp"
#include "tasks/MigrationJob.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class AppOperationState;
class ContainerMountStore;
class CustomDirConfigStore;
class DiskEjectionController;
class MigrationTaskCenter;
class OperationLock;
class TaskCancellation;
class UserDefaults;

class CustomDirsModel {
public:
    using Carrier = CustomDirConfig::Carrier;

    struct Services {
        MigrationTaskCenter* taskCenter = nullptr;
        AppOperationState* operationState = nullptr;
        CustomDirConfigStore* configStore = nullptr;
        DiskEjectionController* ejection = nullptr;  // none: no drive is ever being ejected
        ContainerMountStore* mountStore = nullptr;
        UserDefaults* defaults = nullptr;  // where "ExternalDrivePath" is read
        std::string homeDirectory;
        custom_directory_jobs::Services jobs;
        BackgroundRunner run = runInBackground;
        // Runs a step on the interface thread later (observers call from other threads).
        std::function<void(std::function<void()>)> post = runOnMainThread;
        // The work the screen hands elsewhere; each runs away from the interface thread.
        std::function<std::vector<CustomDirPair>(const std::vector<CustomDirConfig>&, bool forceSizeRefresh)> scan;
        std::function<ContainerMountInspection()> inspectJournal;
        std::function<std::vector<WriterProcess>(const std::string& folder)> detectWriters;
        std::function<std::vector<external_volume_catalog::Candidate>()> listVolumes;
        std::function<std::optional<OwnershipStorageAdvisory::Limitation>(const std::string& destination)> ownership;
        std::function<std::unique_ptr<OperationLock>()> makeOperationLock;
        double lockWaitSeconds = 15;
        // The volume's lock state, its unlock and the check of a passphrase (throw on failure).
        std::function<bool(const std::string& volumeUUID)> volumeIsLocked;
        std::function<void(const std::string& volumeUUID, const std::string& passphrase)> unlockVolume;
        std::function<void(const std::string& volumeUUID, const std::string& passphrase)> verifyPassphrase;
        std::function<void(const APFSVolumeEncryption::Credentials&, const std::string& volumeUUID)> saveCredentials;
        // On the interface thread: the panel that lets the user resolve the processes writing in a folder.
        std::function<void(const std::string& folder, std::vector<WriterProcess>, std::function<void(bool proceed)>)>
            resolveWriters;

        // The program's shared instances and the real tools, for every member left empty.
        static Services live(Services given);
    };

    struct UnlockRequest {
        std::string id;
        std::string mountPointPath;
        std::string volumeUUID;
        std::optional<MigrationJob::RetryToken> retryToken;
        std::function<void()> retry;
    };

    explicit CustomDirsModel(Services services);
    ~CustomDirsModel();
    CustomDirsModel(const CustomDirsModel&) = delete;
    CustomDirsModel& operator=(const CustomDirsModel&) = delete;

    const Services& services() const { return services_; }
    // Told after every change of what the screen shows.
    std::function<void()> onChange;
    // Told of every start and end of a scan.
    std::function<void(bool scanning)> onScanningChanged;

    // --- The screen's state -----------------------------------------------------------
    const std::vector<CustomDirPair>& pairs() const { return pairs_; }
    const std::set<std::string>& selectedLocalIDs() const { return selectedLocalIDs_; }
    const std::set<std::string>& selectedExternalIDs() const { return selectedExternalIDs_; }
    void setSelectedLocalIDs(std::set<std::string> ids);
    void setSelectedExternalIDs(std::set<std::string> ids);
    bool isScanning() const { return isScanning_; }
    bool isVisible() const { return isVisible_; }
    const std::string& searchText() const { return searchText_; }
    void setSearchText(std::string text);
    const std::vector<DataTransferRecord>& retainedTransfers() const { return retainedTransfers_; }
    const std::vector<ManagedDataLinkRecord>& managedLinks() const { return managedLinks_; }

    bool showAddSheet = false;
    // The failure alert "操作失败".
    bool showError = false;
    std::string errorMessage;
    std::optional<WarningSheetRequest> carrierChoiceRequest;
    std::optional<WarningSheetRequest> ownershipAdvisoryRequest;
    // Asked before a restore, as a data folder's restore asks: the folders
    // and where each comes back to.
    std::optional<WarningSheetRequest> restoreConfirmRequest;
    // Asked before the record of a pair whose data lies on a drive that is
    // not connected is removed: keeping it (the default) is what lets the
    // data be restored once the drive is back.
    std::optional<WarningSheetRequest> removeConfirmRequest;
    std::optional<UnlockRequest> unlockRequest;
    const std::vector<CustomDirPair>& pendingCarrierPairs() const { return pendingCarrierPairs_; }

    // --- Derived lists ------------------------------------------------------------------
    std::vector<CustomDirPair> filteredPairs() const;
    std::vector<CustomDirEntry> localEntries() const;
    std::vector<CustomDirEntry> externalEntries() const;
    std::vector<CustomDirPair> selectedLocalPairs() const;
    std::vector<CustomDirPair> selectedExternalPairs() const;
    std::vector<CustomDirPair> migratablePairs() const;
    std::vector<CustomDirPair> relinkablePairs() const;
    std::vector<CustomDirPair> volumeRestorablePairs() const;
    std::vector<CustomDirPair> restorablePairs() const;
    std::string migrateButtonTitle() const;
    std::string restoreButtonTitle() const;
    std::string relinkButtonTitle() const;
    std::string pairCountSubtitle() const;
    // The unfinished job that works on the pair, if any (observed jobs aside).
    std::shared_ptr<MigrationJob> busyJob(const CustomDirConfig& config) const;
    bool blocksInteraction() const;
    // Why the saved pairs cannot be read; none when they can.
    std::optional<std::string> storeDamage() const;
    // The saved pairs that break the rules of adding a pair: shown as
    // damaged, never scanned or acted on.
    std::vector<CustomDirValidator::DamagedPair> damagedPairs() const;

    // --- Life cycle and reactions ---------------------------------------------------------
    void appear(bool isActive);
    void disappear();
    void setActive(bool isActive);
    void refreshTriggered();
    void addTriggered();
    void volumeWillUnmount(const std::string& volumePath);
    // A volume came or went (a drive pulled or plugged in as well as ejected):
    // the pairs on it are seen again, so a pulled drive is named at once
    // instead of the pair going on showing what it was before.
    void volumeMountChanged(const std::string& volumePath);
    void refresh(bool forceSizeRefresh);
    void invalidateRefresh();

    // --- The flows ------------------------------------------------------------------------
    // The add sheet's confirmation: none, or the message the sheet shows.
    std::optional<std::string> addAndMigrateConfig(const CustomDirConfig& config, Carrier carrier);
    std::optional<std::string> addConfig(const CustomDirConfig& config);
    void migrateSelected();
    void beginMigration(Carrier carrier);
    void relinkSelected();
    // Asks first (`restoreConfirmRequest`); the confirmation restores what is
    // still restorable of what was asked about.
    void restoreSelected();
    // A mounted volume pair's restore from its row, asked first the same way.
    void askRestoreVolumeEntry(const CustomDirEntry& entry);
    void deleteLocalLink(const CustomDirEntry& entry);
    void removeConfig(const CustomDirConfig& config);
    void mountEntry(const CustomDirEntry& entry, const std::optional<MigrationJob::RetryToken>& retrying);
    void unmountEntry(const CustomDirEntry& entry);
    void restoreVolumeEntry(const CustomDirEntry& entry, const std::optional<MigrationJob::RetryToken>& retrying);
    void openJobDetail(const MigrationJob& job);
    // The password sheet's confirmation of the shown unlock request: runs
    // away from the interface thread, then `done` there with the failure's
    // message (none: unlocked, the request closed and its retry scheduled).
    void unlock(const APFSVolumeEncryption::Credentials& credentials,
                std::function<void(std::optional<std::string> failure)> done);
    // The same in two halves, for a sheet that runs its confirmation on a
    // thread of its own: the work (any thread), then its end (interface thread).
    using UnlockOutcome = custom_directory_jobs::UnlockOutcome;
    static UnlockOutcome performUnlock(const Services& services, const UnlockRequest& request,
                                       const APFSVolumeEncryption::Credentials& credentials);
    void unlockFinished(const UnlockRequest& request, const UnlockOutcome& outcome);
    // The link removal now under way (held by the busy state), for tests.
    std::shared_ptr<void> linkRemovalTask() const { return linkRemoval_; }

    // The carrier choice, as the bulk migration shows it.
    static WarningSheetRequest makeCarrierChoiceRequest(std::function<void()> onLink, std::function<void()> onVolume,
                                                        std::function<void()> onCancel);

private:
    using PairOperation = custom_directory_jobs::PairOperation;
    // What posted steps hold on to: empty once the model is gone.
    struct Alive {
        CustomDirsModel* model;
    };

    void changed();
    void fail(const std::string& message);
    bool pairLivesOn(const std::string& volumePath) const;
    std::string localPathOf(const CustomDirConfig& config) const;
    bool isBusy(const CustomDirConfig& config) const;
    std::vector<DataTransferGroup> retainedGroups() const;
    void setScanning(bool scanning);
    void ejectionChanged();
    void startMigration(std::vector<CustomDirPair> pairs, Carrier carrier, std::map<std::string, std::string> targets);
    void adviseOwnershipThenStart(std::vector<CustomDirPair> pairs, Carrier carrier,
                                  std::map<std::string, std::string> targets);
    // `needsDestination`: the operation works on the data at each pair's
    // destination (a restore, a relink), which a drive that is not
    // connected keeps out of reach.
    void submitDirectoryTasks(const DisplayText& title, std::vector<CustomDirPair> pairs,
                              std::optional<MigrationJob::RetryToken> retrying, MigrationJob::RecoveryHandler recovery,
                              std::function<void()> onBeforeSubmit, PairOperation operation,
                              bool needsDestination = false, custom_directory_jobs::PairOutcome outcome = {});
    void checkWriters(std::shared_ptr<struct WriterCheck> check, size_t index);
    void submitDirectoryTasksNow(const DisplayText& title, const std::vector<CustomDirPair>& pairs,
                                 const std::optional<MigrationJob::RetryToken>& retrying,
                                 const MigrationJob::RecoveryHandler& recovery, const PairOperation& operation,
                                 const custom_directory_jobs::PairOutcome& outcome);
    std::optional<std::pair<CustomDirPair, ContainerMountRecord>> volumeOperationStart(
        const CustomDirEntry& entry, const std::optional<MigrationJob::RetryToken>& retrying, bool checksRetry);
    MigrationJob::RecoveryHandler unlockOrAlert(CustomDirEntry entry, bool mount);
    void submitMount(const CustomDirEntry& entry, const std::optional<MigrationJob::RetryToken>& retrying);
    void askRestore(const std::vector<CustomDirPair>& pairs, std::function<void()> restore);
    void restorePairs(const std::set<std::string>& configIDs);
    void forgetConfig(const CustomDirConfig& config);
    bool canRetry(const std::optional<MigrationJob::RetryToken>& token) const;

    Services services_;
    std::shared_ptr<Alive> alive_;
    std::vector<CustomDirPair> pairs_;
    std::set<std::string> selectedLocalIDs_, selectedExternalIDs_;
    bool isScanning_ = false;
    bool isVisible_ = false;
    bool isActive_ = false;
    std::string searchText_;
    std::optional<std::string> refreshRequestID_;
    std::shared_ptr<TaskCancellation> directoryRefresh_, recordRefresh_;
    std::vector<DataTransferRecord> retainedTransfers_;
    std::vector<ManagedDataLinkRecord> managedLinks_;
    std::vector<CustomDirPair> pendingCarrierPairs_;
    std::shared_ptr<void> linkRemoval_;
    uint64_t storeObserver_ = 0, operationObserver_ = 0, taskObserver_ = 0, ejectionObserver_ = 0;
    uint64_t lastRecordsRevision_ = 0;
};

}  // namespace moorwick
