// The main window's moves: the chain of confirmations before a move out,
// one task-center job per application, the lists updated the moment a job
// succeeds, the move back with its warning about storage that lost metadata,
// linking in, removing a portal, repairing Dock tiles, and the maintenance
// pass that finishes what an earlier run left unfinished.
#include "apps/lists/AppListScanState.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathComponents.hpp"
#include "privileged/exchange/AppManagementPermission.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationApplicationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tasks/OperationMaintenance.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/ContentView.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace moorwick {

namespace {

// A function that runs work on the interface thread while the view exists;
// made on the interface thread, safe to call from any thread.
using ViewWork = std::function<void(ContentView&)>;
std::function<void(ViewWork)> interfacePoster(ContentView* view) {
    QPointer<ContentView> self(view);
    return [self](ViewWork work) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, work = std::move(work)] { if (self) work(*self); },
            Qt::QueuedConnection);
    };
}

// The pause and cancel point of a job before it calls the service.
void jobCheckpoint() {
    auto control = MigrationExecution::control();
    if (!control) return;
    while (control->shouldWaitForPause()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    control->checkpoint();
}

bool ownedByRoot(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0;
}

}  // namespace

AppMigrationService ContentView::relocationService() const {
    return services_.relocationOptions ? AppMigrationService(services_.relocationOptions()) : AppMigrationService();
}

// --- Sheets ----------------------------------------------------------------------------------

void ContentView::presentSheets() {
    if (!sheetHost_) return;
    // The first slot that holds a question is shown; answering it empties
    // the slot, runs the answer and shows whatever the answer asked next.
    std::optional<WarningSheetRequest> next;
    std::function<void()> clear;
    for (auto* slot : {&slots_.appMigrationRiskRequest, &slots_.protectedAppsRequest, &slots_.storageLimitationRequest,
                       &slots_.appReplacementRequest, &slots_.degradedRestoreRequest}) {
        if (!*slot) continue;
        next = **slot;
        clear = [slot, id = next->id] {
            if (*slot && (*slot)->id == id) slot->reset();
        };
        break;
    }
    if (!next && slots_.updateProtectionSelection) {
        next = move_requests::updateProtectionRequest(*slots_.updateProtectionSelection, updateContext());
        next->id = slots_.updateProtectionSelection->id;
        clear = [this, id = next->id] {
            if (slots_.updateProtectionSelection && slots_.updateProtectionSelection->id == id)
                slots_.updateProtectionSelection.reset();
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

// --- Move out ----------------------------------------------------------------------------------

void ContentView::performMoveOut() {
    auto in = moveInputs();
    auto selection = move_actions::localMoveSelection(in);
    if (selection.empty()) return;
    bool anyEligible = false;
    for (const auto& app : selection) anyEligible = anyEligible || move_actions::isEligibleForMoveOut(in, app);
    if (!anyEligible) {
        for (const auto& app : selection)
            if (auto job = claimingJob(app)) return openJobDetail(job->id);
    }
    QPointer<ContentView> self(this);
    auto onContinue = [self](std::vector<AppItem> others) {
        QTimer::singleShot(0, self, [self, others] { if (self) self->performMoveOut(others); });
    };
    if (presentMoorwickMigrationNotice(selection, onContinue)) return;
    performMoveOut(selection);
}

bool ContentView::presentMoorwickMigrationNotice(const std::vector<AppItem>& apps,
                                                 std::function<void(std::vector<AppItem>)> onContinue) {
    auto notice = move_requests::ownBundleNotice(
        apps, state_.externalDriveURL.has_value(),
        [](const AppItem& app) { return AppMigrationService::moorwickBundle(app).has_value(); }, std::move(onContinue));
    if (!notice) return false;
    slots_.appMigrationRiskRequest = std::move(notice);
    presentSheets();
    return true;
}

void ContentView::performMoveOutWholeSymlink(const AppItem& app) {
    if (presentMoorwickMigrationNotice({app}, [](std::vector<AppItem>) {})) return;
    if (auto job = claimingJob(app)) return openJobDetail(job->id);
    if (!state_.externalDriveURL) return;
    prepareAppTransfers({app}, *state_.externalDriveURL, true);
}

void ContentView::performMoveOut(const std::vector<AppItem>& selectedApps) {
    if (!state_.externalDriveURL) return;
    const std::string destination = *state_.externalDriveURL;
    move_requests::MoveOutPermissions permissions{true, true};
    if (!move_requests::systemAllowsStoreApplicationsOutside()) {
        permissions.appStore = services_.defaults && services_.defaults->boolean("allowAppStoreMigration").value_or(false);
        permissions.iOS = services_.defaults && services_.defaults->boolean("allowIOSAppMigration").value_or(false);
    }
    auto eligibility = move_requests::moveOutEligibility(
        selectedApps, permissions, [this](const AppItem& app) { return claimingJob(app) != nullptr; });
    std::string skipped;
    for (const auto& detail : eligibility.skipDetails) skipped += (skipped.empty() ? "" : "; ") + detail;
    AppLogger::shared().logContext("用户请求迁移应用",
                                   {{"selected_count", std::to_string(selectedApps.size())},
                                    {"selected_apps", move_actions::joinedAppNames(selectedApps)},
                                    {"valid_count", std::to_string(eligibility.valid.size())},
                                    {"valid_apps", move_actions::joinedAppNames(eligibility.valid)},
                                    {"skipped_count", std::to_string(eligibility.blocked.size())},
                                    {"skipped_details", skipped.empty() ? std::string("(none)") : skipped},
                                    {"destination", destination},
                                    {"allow_app_store", permissions.appStore ? "true" : "false"},
                                    {"allow_ios", permissions.iOS ? "true" : "false"}},
                                   "INFO");
    if (eligibility.valid.empty()) {
        if (!eligibility.blocked.empty())
            showError("无法迁移", localized(move_requests::blockedMessage(eligibility.blocked)));
        return;
    }
    std::vector<AppItem> protectedApps;
    const bool superuser = ::geteuid() == 0;
    for (const auto& app : eligibility.valid)
        if (app.isAppStoreApp || (!superuser && ownedByRoot(app.path))) protectedApps.push_back(app);
    const bool needsAppManagement =
        AppManagementPermission::currentState() == AppManagementPermission::State::denied;
    if (!needsAppManagement && protectedApps.empty()) {
        proceedWithMigration(eligibility.valid, destination, false);
        return;
    }
    slots_.pendingProtectedApps = protectedApps;
    slots_.pendingMigrationAfterWarning = eligibility.valid;
    move_requests::ProtectedAppsHandlers handlers;
    handlers.reset = [this] {
        slots_.pendingProtectedApps.clear();
        slots_.pendingMigrationAfterWarning.clear();
    };
    handlers.proceed = [this, reset = handlers.reset] {
        auto apps = slots_.pendingMigrationAfterWarning;
        reset();
        // The folder may have changed while the question was up.
        if (!state_.externalDriveURL) return;
        QTimer::singleShot(0, this, [this, apps, folder = *state_.externalDriveURL] {
            proceedWithMigration(apps, folder, false);
        });
    };
    handlers.openSettings = [this, reset = handlers.reset] {
        reset();
        auto dismiss = [this] {
            slots_.protectedAppsRequest.reset();
            presentSheets();
        };
        if (services_.openPermissionSettings)
            services_.openPermissionSettings(LegacyPermissionResetter::PermissionKind::appManagement, dismiss);
        else
            dismiss();
    };
    slots_.protectedAppsRequest = move_requests::protectedAppsRequest(protectedApps, needsAppManagement, handlers);
    presentSheets();
}

void ContentView::proceedWithMigration(const std::vector<AppItem>& validApps, const std::string& destination,
                                       bool skipStorageLimitationCheck) {
    if (!skipStorageLimitationCheck && !slots_.storageLimitationRequest) {
        auto capabilities = StorageCapabilityProbe::probe(destination);
        if (capabilities && !capabilities->missing().empty()) {
            slots_.pendingStorageLimitationApps = validApps;
            slots_.storageLimitationRequest = move_requests::storageLimitationRequest(
                *capabilities, destination,
                [this, destination] {
                    auto apps = slots_.pendingStorageLimitationApps;
                    slots_.pendingStorageLimitationApps.clear();
                    slots_.storageLimitationRequest.reset();
                    QTimer::singleShot(0, this, [this, apps, destination] { prepareAppTransfers(apps, destination, false); });
                },
                [this] { slots_.pendingStorageLimitationApps.clear(); });
            presentSheets();
            return;
        }
    }
    prepareAppTransfers(validApps, destination, false);
}

void ContentView::prepareAppTransfers(const std::vector<AppItem>& apps, const std::string& destination,
                                      bool wholeSymlink) {
    auto proceed = [this, destination, wholeSymlink](std::vector<AppItem> going, std::set<std::string> accepted) {
        confirmUpdateProtection(going, [this, going, destination, wholeSymlink, accepted](bool lockExternal) {
            confirmUnrecognizedAppReplacements(
                going, destination,
                [this, going, destination, wholeSymlink, accepted,
                 lockExternal](std::map<std::string, AppMigrationService::ReplacementChoice> choices) {
                    for (size_t i = 0; i < going.size(); ++i) {
                        AppTransferJobRequest request;
                        request.app = going[i];
                        request.destination = AppSearchExclusionService::destination(going[i], destination);
                        request.wholeSymlink = wholeSymlink;
                        request.lockExternal = lockExternal;
                        request.acceptedRiskBundles = accepted;
                        if (auto found = choices.find(going[i].id()); found != choices.end())
                            request.replacementChoice = found->second;
                        request.presentDetails = i == 0;
                        enqueueAppTransfer(std::move(request));
                    }
                    if (!wholeSymlink) state_.selectedLocalApps.clear();
                    scheduleRender();
                });
        });
    };
    auto risk = move_requests::migrationRiskRequest(
        apps, [](const AppItem& app) { return AppMigrationService::migrationRiskBundles(app); },
        [this, proceed](std::vector<AppItem> going, std::set<std::string> accepted) {
            QTimer::singleShot(0, this, [proceed, going, accepted] { proceed(going, accepted); });
        });
    if (risk) {
        slots_.appMigrationRiskRequest = std::move(risk);
        presentSheets();
        return;
    }
    proceed(apps, {});
}

void ContentView::confirmUpdateProtection(const std::vector<AppItem>& apps, std::function<void(bool)> onChoice) {
    auto selection = move_requests::UpdateProtectionSelection::make(
        apps, [](const AppItem& app) { return AppMigrationService::updateConfirmationBundles(app); }, onChoice);
    if (!selection) {
        onChoice(false);
        return;
    }
    slots_.updateProtectionSelection = std::move(selection);
    presentSheets();
}

void ContentView::confirmUnrecognizedAppReplacements(
    const std::vector<AppItem>& apps, const std::string& destination,
    std::function<void(std::map<std::string, AppMigrationService::ReplacementChoice>)> completion) {
    AppMigrationService service = relocationService();
    std::map<std::string, AppMigrationService::ReplacementChoice> choices;
    std::vector<std::string> lines;
    for (const auto& app : apps) {
        std::optional<AppMigrationService::ReplacementChoice> choice;
        try {
            choice = service.replacementChoice(app, AppSearchExclusionService::destination(app, destination));
        } catch (const Error& error) {
            showError("无法迁移", localizedDescription(error));
            return;
        }
        if (!choice || choice->versionComparison != AppMigrationService::ReplacementChoice::VersionComparison::unrecognized)
            continue;
        choices[app.id()] = *choice;
        lines.push_back(app.displayName() + "\n" + choice->sourceURL + "\n→ " + choice->destinationURL);
    }
    if (choices.empty()) {
        completion(choices);
        return;
    }
    slots_.appReplacementRequest = move_requests::replacementRequest(lines, [completion, choices] { completion(choices); });
    presentSheets();
}

// --- Jobs ----------------------------------------------------------------------------------------

void ContentView::enqueueAppTransfer(AppTransferJobRequest request) {
    if (!services_.taskCenter) return;
    const AppItem& app = request.app;
    const std::string bundle = app.bundleURL.value_or(app.path);
    const std::string title = localized(request.restoring ? "还原应用" : "迁移应用") + " · " + app.displayName();
    auto resources = MigrationResources::application({app.path, bundle, request.destination}, bundle);
    auto post = interfacePoster(this);
    auto options = services_.relocationOptions;
    auto operation = [request, post, options](DataTransferProgress& progress) -> std::optional<std::string> {
        const AppItem& item = request.app;
        progress.setDirectory(item.path, false);
        jobCheckpoint();
        AppMigrationService::Options serviceOptions = options ? options() : AppMigrationService::Options{};
        if (!request.restoring && request.wholeSymlink)
            serviceOptions.portalCreationOverride = [](const AppItem& portal, const std::string& external) {
                std::error_code error;
                std::filesystem::create_symlink(external, portal.path, error);
                if (error) throw Error(error_domain::posix, error.value(), error.message());
            };
        AppMigrationService service(std::move(serviceOptions));
        auto report = [&progress](const FileCopyProgress& copied) { progress.update(copied); };
        if (request.restoring) {
            auto result = service.moveBack(item, request.destination, report);
            AppListTransfer::MovedBack moved{item, request.destination, result.externalSourceRemains,
                                             result.retiredLocalPortalURLs};
            post([moved](ContentView& view) { view.recordCompletedTransfer(AppListTransfer(moved)); });
            return result.transferResult.pendingMessage();
        }
        const bool storeOutside = item.isAppStoreApp && move_requests::systemAllowsStoreApplicationsOutside();
        if (storeOutside) {
            std::error_code error;
            std::filesystem::create_directories(path_components::parent(request.destination), error);
            if (error) throw Error(error_domain::posix, error.value(), error.message());
        }
        AppMigrationService::MoveOutOptions moveOptions;
        moveOptions.isRunning = MigrationApplicationState::isRunning(item.bundleURL.value_or(item.path), std::nullopt);
        moveOptions.lockExternal = request.lockExternal;
        moveOptions.acceptedRiskBundles = request.acceptedRiskBundles;
        moveOptions.replacementChoice = request.replacementChoice;
        moveOptions.deleteSourceFallback = [](const std::string& path) { AppMigrationService::removeItemViaFinder(path); };
        moveOptions.progressHandler = report;
        auto result = service.moveAndLink(item, request.destination, moveOptions);
        AppListTransfer::MovedOut moved{item, request.destination, !request.wholeSymlink && storeOutside};
        post([moved](ContentView& view) { view.recordCompletedTransfer(AppListTransfer(moved)); });
        return result.pendingMessage();
    };
    services_.taskCenter->submit(title, MigrationCategory::apps, resources, request.presentDetails, std::nullopt, {},
                                 std::move(operation),
                                 [post] { post([](ContentView& view) { view.refreshAfterTransferJob(); }); });
}

void ContentView::recordCompletedTransfer(const AppListTransfer& transfer) {
    try {
        AppPortalMaintenance::recordCompletedTransfer(transfer, searchRecords());
    } catch (const Error& error) {
        AppLogger::shared().logContext("保存应用搜索记录失败", AppLogger::errorDetails(error, "error"), "ERROR");
    } catch (const std::exception& error) {
        AppLogger::shared().logContext("保存应用搜索记录失败", {{"error_description", error.what()}}, "ERROR");
    }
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
        restoreCachedLists();
        state_.needsAppRescan = true;
        scheduleRender();
        return;
    }
    state_.needsAppRescan = false;
    scanAppLists(true, true, false);
}

// --- Move back -----------------------------------------------------------------------------------

std::string ContentView::localDestinationForMoveBack(const AppItem& app) const {
    return relocationService().localDestinationForRestore(app, services_.localAppsURL, state_.customLocalScanPaths);
}

void ContentView::performMoveBack(const AppItem& app) {
    if (auto job = claimingJob(app)) return openJobDetail(job->id);
    AppItem source = relocationService().externalCounterpart(app, state_.externalApps).value_or(app);
    if (!slots_.degradedRestoreRequest) {
        auto capabilities = StorageCapabilityProbe::probe(source.path);
        if (capabilities && !capabilities->missing().empty()) {
            slots_.pendingDegradedRestoreApps = {source};
            slots_.degradedRestoreRequest = move_requests::degradedRestoreRequest(
                {source}, source.path, capabilities, [this] { continueDegradedRestore(); },
                [this] { slots_.pendingDegradedRestoreApps.clear(); });
            presentSheets();
            return;
        }
    }
    executeMoveBack(source);
}

void ContentView::continueDegradedRestore() {
    auto apps = slots_.pendingDegradedRestoreApps;
    slots_.pendingDegradedRestoreApps.clear();
    slots_.degradedRestoreRequest.reset();
    if (apps.size() == 1) executeMoveBack(apps.front());
    else if (!apps.empty()) executeBatchMoveBack(apps);
}

void ContentView::executeMoveBack(const AppItem& app) {
    AppTransferJobRequest request;
    request.app = app;
    request.destination = localDestinationForMoveBack(app);
    request.restoring = true;
    request.presentDetails = true;
    enqueueAppTransfer(std::move(request));
}

void ContentView::executeBatchMoveBack(const std::vector<AppItem>& validApps) {
    for (size_t i = 0; i < validApps.size(); ++i) {
        AppTransferJobRequest request;
        request.app = validApps[i];
        request.destination = localDestinationForMoveBack(validApps[i]);
        request.restoring = true;
        request.presentDetails = i == 0;
        enqueueAppTransfer(std::move(request));
    }
    state_.selectedExternalApps.clear();
    scheduleRender();
}

void ContentView::performBatchMoveBack() {
    auto in = moveInputs();
    auto resolved = move_actions::resolvedSelection(state_.externalApps, state_.selectedExternalApps);
    std::vector<AppItem> eligible;
    for (const auto& app : resolved)
        if (move_actions::isEligibleForMoveBack(in, app)) eligible.push_back(app);
    if (eligible.empty()) {
        for (const auto& app : resolved)
            if (auto job = claimingJob(app)) return openJobDetail(job->id);
        return;
    }
    if (eligible.size() == 1) return performMoveBack(eligible.front());
    // One warning names every application whose storage lost metadata.
    std::vector<AppItem> degraded;
    std::optional<StorageCapabilities> probed;
    std::string source;
    if (!slots_.degradedRestoreRequest) {
        for (const auto& app : eligible) {
            auto capabilities = StorageCapabilityProbe::probe(app.path);
            if (!capabilities || capabilities->missing().empty()) continue;
            if (degraded.empty()) {
                probed = capabilities;
                source = app.path;
            }
            degraded.push_back(app);
        }
    }
    if (degraded.empty()) return executeBatchMoveBack(eligible);
    slots_.pendingDegradedRestoreApps = eligible;
    slots_.degradedRestoreRequest = move_requests::degradedRestoreRequest(
        degraded, source, probed, [this] { continueDegradedRestore(); },
        [this] { slots_.pendingDegradedRestoreApps.clear(); });
    presentSheets();
}

// --- Link in, portal removal, Dock ---------------------------------------------------------------

void ContentView::performLinkIn() {
    auto in = moveInputs();
    std::vector<AppItem> eligible;
    for (const auto& app : move_actions::resolvedSelection(state_.externalApps, state_.selectedExternalApps))
        if (move_actions::isEligibleForLinkBack(in, app)) eligible.push_back(app);
    if (eligible.empty()) return;
    QPointer<ContentView> self(this);
    confirmUpdateProtection(eligible, [self, eligible](bool lockExternal) {
        if (self) self->executeBatchLinkIn(eligible, lockExternal);
    });
}

void ContentView::executeBatchLinkIn(const std::vector<AppItem>& apps, bool lockExternal) {
    if (!services_.taskCenter) return;
    auto post = interfacePoster(this);
    auto options = services_.relocationOptions;
    for (size_t i = 0; i < apps.size(); ++i) {
        const AppItem app = apps[i];
        const std::string local =
            path_components::appending(services_.localAppsURL, path_components::lastComponent(app.path));
        const std::string bundle = app.bundleURL.value_or(app.path);
        auto resources = MigrationResources::application({app.path, bundle, local}, bundle);
        auto operation = [app, local, lockExternal, post, options](DataTransferProgress& progress)
            -> std::optional<std::string> {
            progress.setDirectory(app.path, false);
            jobCheckpoint();
            AppMigrationService service = options ? AppMigrationService(options()) : AppMigrationService();
            service.linkAppWhenReady(app, local);
            // Protection reports its own failures; the portal stands either way.
            if (lockExternal && AppMigrationService::needsUpdateProtection(app)) service.lockExternalApp(app.path);
            AppListTransfer::LinkedIn linked{app, local};
            post([linked](ContentView& view) { view.recordCompletedTransfer(AppListTransfer(linked)); });
            return std::nullopt;
        };
        services_.taskCenter->submit(localized("链接回本地") + " · " + app.displayName(), MigrationCategory::apps,
                                     resources, i == 0, std::nullopt, {}, std::move(operation),
                                     [post] { post([](ContentView& view) { view.refreshAfterTransferJob(); }); });
    }
    state_.selectedExternalApps.clear();
    scheduleRender();
}

void ContentView::deleteLink(const AppItem& app) {
    // The search records keep the portal until it is really gone.
    try {
        AppPortalMaintenance::rememberEntries(app.path, false, searchRecords());
    } catch (const Error& error) {
        AppLogger::shared().logContext("保存删除前的应用搜索记录失败", AppLogger::errorDetails(error, "error"), "ERROR");
    }
    relocationService().deleteLink(app);
    try {
        AppPortalMaintenance::recordDeletion(app.path, searchRecords());
    } catch (const Error& error) {
        AppLogger::shared().logContext("保存入口删除后的搜索状态失败", AppLogger::errorDetails(error, "error"), "ERROR");
    }
}

void ContentView::performDeleteLink(const AppItem& app) {
    if (auto job = claimingJob(app)) return openJobDetail(job->id);
    if (!services_.operationState) return;
    auto operation = services_.operationState->beginOperation();
    if (!operation) return;
    AppLogger::shared().logContext("用户请求删除本地入口",
                                   {{"app_name", app.displayName()}, {"path", app.path}, {"status", app.status}},
                                   "INFO");
    bool removed = false;
    try {
        deleteLink(app);
        removed = true;
    } catch (const Error& error) {
        auto details = AppLogger::errorDetails(error, "error");
        details.insert(details.begin(), {"app_name", app.displayName()});
        AppLogger::shared().logContext("删除本地入口失败", details, "ERROR");
        AppLogger::shared().logContext("路径状态[path]", AppLogger::pathStateDetails(app.path), "ERROR");
        showError("错误", localizedDescription(error));
    } catch (const std::exception& error) {
        AppLogger::shared().logContext("删除本地入口失败", {{"app_name", app.displayName()}, {"error", error.what()}},
                                       "ERROR");
        showError("错误", error.what());
    }
    if (removed) {
        scanAppLists(true, false, false);
        scanAppLists(false, true, false);
    }
    services_.operationState->finish(*operation, true);
}

// --- Maintenance ---------------------------------------------------------------------------------

void ContentView::remountContainerVolumes(const std::string& trigger) {
    if (trigger == "operation-finished" || !services_.maintenance) return;
    if (services_.operationState && services_.operationState->isBusy()) return;
    const double minimumInterval = trigger == "retry" ? 60 : 0;
    OperationMaintenance* maintenance = services_.maintenance;
    // The pass waits for locks and disks: never on the interface thread. The
    // window joins it when it goes, so the pass never outlives what it was given.
    runInBackground([maintenance, minimumInterval] { maintenance->run(minimumInterval); });
}

}  // namespace moorwick
