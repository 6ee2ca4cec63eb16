#pragma once
// The data task recovery sheet without widgets: which unfinished records of
// the data journal it lists (those of one ended job, or all of them; with all
// of them also the unfinished application transfers), the copies each keeps
// with their sizes, its loading, error and empty states, the one-way switch
// to all records, and the jobs its actions submit: the retry that runs the
// data part of operation maintenance, an application transfer's retry, and
// the removal of a switched transfer's old copy; keeping an old copy is
// recorded in the journal.
#include "data/journal/DataTransferGroup.hpp"
#include "records/ContainerMountInspection.hpp"
#include "tasks/MigrationJob.hpp"
#include "tasks/PendingItems.hpp"
#include "ui/tasks/TaskViewServices.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class DataTaskRecoveryModel {
public:
    struct Selection {
        std::vector<DataTransferRecord> transfers;
        std::vector<DataTransferMaterial> preservedMaterials;
        std::map<std::string, std::string> currentDataPaths;
        std::vector<ContainerCleanupRecord> pendingCleanups;
        std::vector<std::string> remountInterventions;
        // The records of the journal that cannot be read, as stored; the
        // rest of the journal is listed and acted on as usual.
        std::vector<UnreadableDataTransfer> unreadable;
        // The listed transfers (and, in all-items mode, the application
        // transfers) with the copies they keep and what each allows; after
        // them the folders whose pair was removed, then the unreadable
        // records, each with its folder, the file that fails and why.
        std::vector<PendingItem> items;
        // Folders linked to external storage whose folder pair was removed.
        std::vector<ManagedDataLinkRecord> unpairedLinks;
        // Folders linked to external storage whose link was replaced by a
        // real folder (listed as that, never as unpaired).
        std::vector<pending_items::ReplacedLink> replacedLinks;
        // Folders a volume of external storage is mounted at whose folder pair was removed.
        std::vector<ContainerMountRecord> unpairedVolumes;
    };
    enum class Content { loading, records, explanation };

    // Without a job the sheet lists everything pending.
    DataTaskRecoveryModel(std::shared_ptr<MigrationJob> job, TaskViewServices services);
    ~DataTaskRecoveryModel();

    // Which journal records belong to a job (the job's id, claims, start and running time).
    static DataTaskRecoveryScope scope(const MigrationJob& job);
    // The records a load shows, from a journal read: retained copies not yet
    // removed and preserved materials, of the scope's operations unless `all`;
    // in all-items mode also the legacy cleanups and the remount reasons,
    // sorted, and the unfinished application transfers. Throws the
    // validation error of an invalid journal.
    // Also every folder the journal links to external storage whose folder
    // pair is not among `savedPairs` (none: the saved pairs cannot be read,
    // so no link is taken for one without its pair); of a job, those of its
    // subject paths.
    static Selection select(const ContainerMountInspection& inspection, const std::optional<DataTaskRecoveryScope>& scope,
                            bool all, const ContainerMountStore& store,
                            const std::vector<AppTransferRecord>& applications = {},
                            const pending_items::Measure& measure = {},
                            const std::optional<std::vector<CustomDirConfig>>& savedPairs = std::nullopt);

    const std::shared_ptr<MigrationJob>& job() const { return job_; }
    bool showingAll() const { return showingAll_; }
    bool loading() const { return loading_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const Selection& selection() const { return selection_; }
    // The job's shown title in job mode, "全部待处理项" otherwise (translated).
    std::string title() const;
    Content content() const;
    // The explanation panel's text (translated).
    std::string explanation() const;

    // Starts a load for the current mode; a result arrives on the interface
    // thread and is dropped when a newer load or another mode replaced it.
    void load();
    // To all records, once; reloads.
    void showAll();
    // Submits the retry of one operation, or (in all-items mode) of all.
    void submitRetry(const std::optional<std::string>& operationID);
    // The listed item of an operation, if any.
    const PendingItem* item(const std::string& operationID) const;
    // Submits the retry of a listed application transfer.
    void retryApplication(const std::string& operationID);
    // Submits the removal of a listed transfer's old copy (when its item
    // allows it): the data stage's retry of a switched transfer, which
    // removes each file only while it is still the recorded one and keeps
    // a copy that changed.
    void removeOldCopy(const std::string& operationID);
    // Records that the listed transfer's old copy is kept (when allowed);
    // reloads after, or shows the refusal.
    void keepOldCopy(const std::string& operationID);
    // Saves again the folder pair of a listed link whose pair was removed,
    // so that its page restores the data; reloads after, or shows the refusal.
    void restorePair(const std::string& operationID);
    // Closes the record of a listed link that was replaced by a real folder,
    // while that folder still stands there; reloads after, or shows the refusal.
    void closeReplacedLink(const std::string& operationID);
    // Asks before an unreadable record is forgotten (forgetConfirmation);
    // confirmed, drops it from the journal with its bytes kept aside, then
    // reloads, or shows the refusal.
    void forgetRecord(const std::string& key);
    // The question waiting to be shown, taken by the view.
    std::optional<WarningSheetRequest>& forgetConfirmation() { return forgetConfirmation_; }
    // Hands the job to the screen of its category.
    void handToScreen();
    void openFullDiskAccessSettings();

    // Called on the interface thread after every change of what is shown.
    std::function<void()> onChange;

private:
    void changed();

    std::shared_ptr<MigrationJob> job_;
    TaskViewServices services_;
    bool showingAll_;
    bool loading_ = true;
    std::optional<std::string> errorMessage_;
    Selection selection_;
    std::optional<WarningSheetRequest> forgetConfirmation_;
    uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
