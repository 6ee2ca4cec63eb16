#pragma once
// The sheet of retained old copies, apart from any widget: which transfers,
// pending cleanups and preserved materials it lists, what each transfer row
// says and offers (retry, also with the administrator's rights; reveal the
// old copy; keep it and end the cleanup; put the decision off), and the two
// actions it runs itself: a decision recorded in the journal and the reveal
// of an old copy in the file browser, which never opens what is inside it.
// Both run away from the interface thread; retries go back to the presenter.
#include "core/shared/WarningSheetRequest.hpp"
#include "records/ContainerCleanupRecord.hpp"
#include "records/DataTransferMaterial.hpp"
#include "records/DataTransferRecord.hpp"
#include "tasks/PendingItems.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class CleanupResolutionModel : public std::enable_shared_from_this<CleanupResolutionModel> {
public:
    struct Inputs {
        std::vector<DataTransferRecord> transfers;
        std::map<std::string, std::string> currentDataPaths;
        std::vector<ContainerCleanupRecord> pendingCleanups;
        std::vector<DataTransferMaterial> preservedMaterials;
        std::vector<std::string> remountInterventions;
        // Folders linked outside whose folder pair was removed, each with
        // the way back to its pair (`onRestorePair`).
        std::vector<PendingItem> unpairedFolders;
        // Records of the journal that cannot be read, as stored; each is
        // listed as All Pending Items lists it (pending_items::unreadableItem)
        // and may be forgotten after a question.
        std::vector<UnreadableDataTransfer> unreadableRecords;
        std::string title;  // translated
        std::function<void()> onShowAll;
        std::function<void()> onRetryAll;
        std::function<void(const std::string& operationID)> onRetry;
        std::function<void(const std::string& operationID)> onRestorePair;
        std::function<void()> onChanged;
        std::function<void()> onPermissions;
    };
    // The journal and the file browser (the program's own when absent).
    struct Services {
        std::function<void(DataTransferRecord::CleanupDisposition, const DataTransferRecord& expected)> decide;
        std::function<std::string(const DataTransferRecord&)> retainedPath;
        std::function<bool(const std::string& path)> reveal;
        std::function<bool(const DataTransferRecord&)> requiresAdministrator;
        // Drops an unreadable record from the journal, its bytes kept aside.
        std::function<void(const UnreadableDataTransfer& expected)> forget;
        BackgroundRunner run;
    };

    enum class ButtonKind { retry, open, keep, defer };
    struct Button {
        ButtonKind kind;
        std::string title;  // translated
    };
    struct TransferRow {
        std::string operationID;
        std::string appName;
        std::optional<std::string> badge;
        std::string dataText;
        std::optional<std::string> administratorNote;
        std::optional<std::string> reason;
        std::optional<std::string> statusText;
        std::optional<std::string> retainedText;
        std::vector<Button> buttons;
    };

    static std::shared_ptr<CleanupResolutionModel> make(Inputs inputs, Services services = {});

    const Inputs& inputs() const { return inputs_; }
    std::vector<DataTransferRecord> shownTransfers() const;
    std::optional<DataTransferRecord::CleanupDisposition> disposition(const DataTransferRecord& record) const;
    TransferRow row(const DataTransferRecord& record) const;
    // The unreadable records as pending items, in the given order.
    std::vector<PendingItem> unreadableItems() const;
    bool isEmpty() const;
    bool showsRetryAll() const;
    // A material's other paths: without duplicates and its original path, in ascending order.
    static std::vector<std::string> otherPaths(const DataTransferMaterial& material);
    static WarningSheetRequest makeKeepConfirmationRequest(std::function<void()> onConfirm);

    bool busy() const { return busy_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    std::optional<WarningSheetRequest>& keepConfirmationRequest() { return keepConfirmation_; }
    // Asks before the unreadable record of `key` is forgotten (the request
    // waits in keepConfirmationRequest, the sheet's one question); confirmed,
    // forgets it away from the interface thread, then reports the change.
    void forget(const std::string& key);
    // Keys of the records forgotten from this sheet: no longer listed.
    const std::set<std::string>& forgotten() const { return forgotten_; }

    // A row's button; the retry closes the sheet first (`dismiss`).
    void press(const DataTransferRecord& record, ButtonKind kind, const std::function<void()>& dismiss);
    void decide(DataTransferRecord::CleanupDisposition disposition, const DataTransferRecord& record);
    void openRetained(const DataTransferRecord& record);

    std::function<void()> onChange;

private:
    CleanupResolutionModel(Inputs inputs, Services services);
    void changed();

    Inputs inputs_;
    Services services_;
    bool busy_ = false;
    std::optional<std::string> errorMessage_;
    std::optional<WarningSheetRequest> keepConfirmation_;
    std::map<std::string, DataTransferRecord::CleanupDisposition> updated_;
    std::set<std::string> forgotten_;
};

}  // namespace moorwick
