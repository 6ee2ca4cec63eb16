// The main window's side of the moves: the sheet that shows the model's
// questions, the buttons that start them, the lists updated the moment a job
// succeeds, removing a portal, and the maintenance pass that finishes what
// an earlier run left unfinished. The moves themselves are the model's
// (MoveFlow) and the jobs the relocation service's (AppTransferJob).
#include "apps/lists/AppListScanState.hpp"
#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"

#include <QCoreApplication>
#include <QPointer>

namespace moorwick {


AppMigrationService ContentView::relocationService() const { return moveFlow_->relocationService(); }

// --- Sheets ----------------------------------------------------------------------------------

void ContentView::presentSheets() {
    if (!sheetHost_) return;
    // The first slot that holds a question is shown; answering it empties
    // the slot, runs the answer and shows whatever the answer asked next.
    MoveFlowSlots& pending = moveFlow_->questions();
    std::optional<WarningSheetRequest> next;
    std::function<void()> clear;
    for (auto* slot : {&pending.appMigrationRiskRequest, &pending.protectedAppsRequest, &pending.storageLimitationRequest,
                       &pending.appReplacementRequest, &pending.degradedRestoreRequest}) {
        if (!*slot) continue;
        next = **slot;
        clear = [slot, id = next->id] {
            if (*slot && (*slot)->id == id) slot->reset();
        };
        break;
    }
    if (!next && pending.updateProtectionSelection) {
        next = move_requests::updateProtectionRequest(*pending.updateProtectionSelection, updateContext());
        next->id = pending.updateProtectionSelection->id;
        clear = [&pending, id = next->id] {
            if (pending.updateProtectionSelection && pending.updateProtectionSelection->id == id)
                pending.updateProtectionSelection.reset();
        };
    }
    SignatureFlowSlots none;
    SignatureFlowSlots& signatures = signatureFlow_ ? signatureFlow_->pending() : none;
    for (auto* slot : {&signatures.manualResignRequest, &signatures.signatureRestoreSourceRequest,
                       &signatures.signatureRepairReminderRequest}) {
        if (next || !*slot || slot == nullptr) continue;
        next = **slot;
        clear = [slot, id = next->id] {
            if (*slot && (*slot)->id == id) slot->reset();
        };
    }
    if (!next) {
        if (sheetHost_->request()) sheetHost_->setRequest(std::nullopt);
        return;
    }
    if (sheetHost_->request() && sheetHost_->request()->id == next->id) return;
    auto wrap = [this, clear](std::function<void()> handler) {
        return [this, clear, handler] {
            clear();
            if (handler) handler();
            presentSheets();
        };
    };
    for (auto& action : next->actions) action.handler = wrap(action.handler);
    next->onCancel = wrap(next->onCancel);
    sheetHost_->setRequest(std::move(next));
}

// --- The buttons ---------------------------------------------------------------------------------

void ContentView::performMoveOut() { moveFlow_->moveOutSelection(); }
void ContentView::performMoveOutWholeSymlink(const AppItem& app) { moveFlow_->performMoveOutWholeSymlink(app); }
void ContentView::performBatchMoveBack() { moveFlow_->performBatchMoveBack(); }
void ContentView::performLinkIn() { moveFlow_->performLinkIn(); }

// --- Jobs ----------------------------------------------------------------------------------------

void ContentView::recordTransferInSearchRecords(const AppListTransfer& transfer, const AppSearchRecordStore& records) {
    try {
        AppPortalMaintenance::recordCompletedTransfer(transfer, records);
    } catch (const Error& error) {
        AppLogger::shared().logContext("保存应用搜索记录失败", AppLogger::errorDetails(error, "error"), LogLevel::error);
    } catch (const std::exception& error) {
        AppLogger::shared().logContext("保存应用搜索记录失败", {{"error_description", error.what()}}, LogLevel::error);
    }
}

std::function<void(const AppListTransfer&)> ContentView::transferRecorder() const {
    // A copy of the store: it shares the file's lock with every other, and
    // outlives the window if the job does.
    return [records = searchRecords()](const AppListTransfer& transfer) { recordTransferInSearchRecords(transfer, records); };
}

// The records were written on the job's thread (transferRecorder).
void ContentView::recordCompletedTransfer(const AppListTransfer& transfer) {
    // A scan still in flight no longer matches: its rows would undo this.
    for (auto* scan : {&state_.localScanState, &state_.externalScanState}) {
        scan->request.reset();
        scan->isScanning = false;
        scan->preview.clear();
        scan->restoredRows.clear();
        scan->pendingIDs.clear();
    }
    for (const auto& stale : transfer.apply(state_.localApps, state_.externalApps)) state_.sizeCache.erase(stale);
    auto keepListed = [](std::set<std::string>& selection, const std::vector<AppItem>& rows) {
        std::set<std::string> listed;
        for (const auto& row : rows) listed.insert(row.id());
        for (auto it = selection.begin(); it != selection.end();)
            it = listed.count(*it) ? std::next(it) : selection.erase(it);
    };
    keepListed(state_.selectedLocalApps, state_.localApps);
    keepListed(state_.selectedExternalApps, state_.externalApps);
    state_.needsAppRescan = true;
    scheduleRender();
}

void ContentView::refreshAfterTransferJob() {
    if (services_.operationState && services_.operationState->isBusy()) {
        restoreCachedListsInBackground();
        state_.needsAppRescan = true;
        scheduleRender();
        return;
    }
    state_.needsAppRescan = false;
    scanAppLists(true, true, false);
}

// --- Portal removal ------------------------------------------------------------------------------

void ContentView::removePortalKeepingRecords(const AppItem& app, const AppMigrationService& service,
                                             const AppSearchRecordStore& records) {
    // The search records keep the portal until it is really gone.
    try {
        AppPortalMaintenance::rememberEntries(app.path, false, records);
    } catch (const Error& error) {
        AppLogger::shared().logContext("保存删除前的应用搜索记录失败", AppLogger::errorDetails(error, "error"), LogLevel::error);
    }
    service.deleteLink(app);
    try {
        AppPortalMaintenance::recordDeletion(app.path, records);
    } catch (const Error& error) {
        AppLogger::shared().logContext("保存入口删除后的搜索状态失败", AppLogger::errorDetails(error, "error"), LogLevel::error);
    }
}

void ContentView::performDeleteLink(const AppItem& app) {
    if (auto job = claimingJob(app)) return openJobDetail(job->id);
    if (!services_.operationState) return;
    auto operation = services_.operationState->beginOperation();
    if (!operation) return;
    AppLogger::shared().logContext("用户请求删除本地入口",
                                   {{"app_name", app.displayName()}, {"path", app.path}, {"status", app.status}},
                                   LogLevel::info);
    // The removal waits for the portals' lock and works on the files: on a
    // thread of its own, the window busy until it ends.
    QPointer<ContentView> self(this);
    AppOperationState* operations = services_.operationState;
    const std::string id = *operation;
    auto done = [self, operations, id](bool removed, std::optional<Error> failure, std::optional<std::string> other) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, operations, id, removed, failure, other] {
                operations->finish(id, true);
                if (!self) return;
                if (failure) self->showError("错误", localizedDescription(*failure));
                if (other) self->showError("错误", *other);
                if (removed) {
                    self->scanAppLists(true, false, false);
                    self->scanAppLists(false, true, false);
                }
            },
            Qt::QueuedConnection);
    };
    portalRemoval_ = operations->startTask(id, [app, service = relocationService(), records = searchRecords(), done] {
        try {
            removePortalKeepingRecords(app, service, records);
            done(true, std::nullopt, std::nullopt);
        } catch (const Error& error) {
            auto details = AppLogger::errorDetails(error, "error");
            details.insert(details.begin(), {"app_name", app.displayName()});
            AppLogger::shared().logContext("删除本地入口失败", details, LogLevel::error);
            AppLogger::shared().logContext("路径状态[path]", AppLogger::pathStateDetails(app.path), LogLevel::error);
            done(false, error, std::nullopt);
        } catch (const std::exception& error) {
            AppLogger::shared().logContext("删除本地入口失败", {{"app_name", app.displayName()}, {"error", error.what()}},
                                           LogLevel::error);
            done(false, std::nullopt, std::string(error.what()));
        }
    });
    if (!portalRemoval_) operations->finish(id, false);
}

// --- Maintenance ---------------------------------------------------------------------------------

void ContentView::remountContainerVolumes(const std::string& trigger) {
    if (trigger == "operation-finished" || !services_.maintenance) return;
    if (services_.operationState && services_.operationState->isBusy()) return;
    const double minimumInterval = trigger == "retry" ? 60 : 0;
    OperationMaintenance* maintenance = services_.maintenance;
    // The pass waits for locks and disks: never on the interface thread. It is
    // waited for where it runs, so it never outlives what it was given.
    runInBackground([maintenance, minimumInterval] { maintenance->run(minimumInterval); });
}

}  // namespace moorwick
