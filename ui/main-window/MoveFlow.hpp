#pragma once
// The main window's moves, apart from any widget: who may move, the chain of
// questions before a move out (each only when needed, in a fixed order), the
// warning before a move back from storage that lost metadata, linking in, and
// one task-center job per application, defined by the relocation service.
// The window shows the questions this model keeps in its slots and calls the
// actions; everything here runs on the interface thread, and the jobs' news
// comes back to it through `Host::post`.
#include "apps/model/AppItem.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/relocation/AppTransferJob.hpp"
#include "core/shared/WarningSheetRequest.hpp"
#include "privileged/LegacyPermissionResetter.hpp"
#include "privileged/exchange/AppManagementPermission.hpp"
#include "ui/app-list/MoveActions.hpp"
#include "ui/main-window/MoveRequests.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class AppListTransfer;
class MigrationJob;
class MigrationTaskCenter;
class UserDefaults;
struct MainWindowState;

// The questions of the moves waiting for an answer, each in its own slot,
// and the applications that wait behind them.
struct MoveFlowSlots {
    std::optional<WarningSheetRequest> protectedAppsRequest;
    std::optional<WarningSheetRequest> storageLimitationRequest;
    std::optional<WarningSheetRequest> appMigrationRiskRequest;
    std::optional<WarningSheetRequest> appReplacementRequest;
    std::optional<WarningSheetRequest> degradedRestoreRequest;
    std::optional<move_requests::UpdateProtectionSelection> updateProtectionSelection;
    std::vector<AppItem> pendingProtectedApps;
    std::vector<AppItem> pendingMigrationAfterWarning;
    std::vector<AppItem> pendingStorageLimitationApps;
    std::vector<AppItem> pendingDegradedRestoreApps;
};

class MoveFlow {
public:
    struct Host {
        // The window's lists, selections and external folder (read and written on the interface thread).
        MainWindowState* state = nullptr;
        MigrationTaskCenter* taskCenter = nullptr;
        UserDefaults* defaults = nullptr;
        // The options of the relocation service of each action (its defaults when empty).
        std::function<AppMigrationService::Options()> relocationOptions;
        std::string localAppsPath;
        // Runs work later on the interface thread; callable from any thread.
        std::function<void(std::function<void()>)> post;
        // A slot or a selection changed: show the first question, draw again.
        std::function<void()> changed;
        // An error alert: the source title and the translated message.
        std::function<void(const std::string& title, const std::string& message)> showError;
        std::function<void(const std::string& jobID)> openJobDetail;
        // Opens the settings pane of a permission; `dismiss` closes the asking sheet.
        std::function<void(LegacyPermissionResetter::PermissionKind, std::function<void()> dismiss)> openPermissionSettings;
        // A batch of jobs was handed to the task center, in order.
        std::function<void(const std::vector<std::string>& jobIDs)> submitted;
        // A job moved an application: on the job's own thread, for the file
        // work that goes with it (the portal records), before `transferred`.
        std::function<void(const AppListTransfer&)> recordTransfer;
        // A job moved an application (interface thread, before the job ends).
        std::function<void(const AppListTransfer&)> transferred;
        // A job ended, however (interface thread).
        std::function<void(const std::string& jobID)> jobEnded;
        // The App Management permission's state (none: the system's).
        std::function<AppManagementPermission::State()> appManagement;
    };

    explicit MoveFlow(Host host);
    MoveFlow(const MoveFlow&) = delete;
    MoveFlow& operator=(const MoveFlow&) = delete;

    const MoveFlowSlots& questions() const { return slots_; }
    // The window empties a slot when its sheet is answered or closed.
    MoveFlowSlots& questions() { return slots_; }

    // The job that already works on an application (its path and bundle), or none.
    std::shared_ptr<MigrationJob> claimingJob(const AppItem& app) const;
    MoveSelectionInputs moveInputs() const;

    // --- Move out -------------------------------------------------------------------------
    // The move-out button: the selected local applications, after the own-bundle notice.
    void moveOutSelection();
    bool presentMoorwickMigrationNotice(const std::vector<AppItem>& apps,
                                        std::function<void(std::vector<AppItem>)> onContinue);
    void performMoveOut(const std::vector<AppItem>& selectedApps);
    void proceedWithMigration(const std::vector<AppItem>& validApps, const std::string& destination,
                              bool skipStorageLimitationCheck);
    void prepareAppTransfers(const std::vector<AppItem>& apps, const std::string& destination, bool wholeSymlink);
    void performMoveOutWholeSymlink(const AppItem& app);
    void confirmUpdateProtection(const std::vector<AppItem>& apps, std::function<void(bool lockExternal)> onChoice);
    void confirmUnrecognizedAppReplacements(
        const std::vector<AppItem>& apps, const std::string& destination,
        std::function<void(std::map<std::string, AppMigrationService::ReplacementChoice>)> completion);

    // --- Jobs --------------------------------------------------------------------------------
    // One job of the task center; returns its identifier (empty without a task center).
    std::string enqueueAppTransfer(AppTransferJob job, bool presentDetails);

    // --- Move back and link in ------------------------------------------------------------
    void performMoveBack(const AppItem& app);
    std::string localDestinationForMoveBack(const AppItem& app) const;
    void executeMoveBack(const AppItem& app);
    void executeBatchMoveBack(const std::vector<AppItem>& validApps);
    // The move-back button: the selected external applications.
    void performBatchMoveBack();
    // The link button: the selected external applications that are not linked yet.
    void performLinkIn();
    void executeBatchLinkIn(const std::vector<AppItem>& apps, bool lockExternal);

    AppMigrationService relocationService() const;

private:
    void changed();
    void submitted(const std::vector<std::string>& jobIDs);
    void continueDegradedRestore();
    void showError(const std::string& title, const std::string& message);
    void openJobDetail(const std::string& id);

    Host host_;
    MoveFlowSlots slots_;
    // Lets posted work find out that the model is gone.
    std::shared_ptr<MoveFlow*> alive_;
};

}  // namespace moorwick
