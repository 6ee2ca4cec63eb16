/*
 * Takes applications through moving out, moving back and linking in, from the user's request to
 * jobs in the task center. Each flow filters its applications, then asks what must be asked by
 * placing a request in slots_ and calling changed(); the method returns there, and the request's
 * callback carries on later. Lists waiting for an answer are parked in slots_ or captured by the
 * callback. The flows that move or link end in enqueueAppTransfer(), and the job ids go to the
 * host through submitted(). The host's state must be set, as it is dereferenced without a test,
 * while its callbacks are mostly optional.
 */
#include "ui/main-window/MoveFlow.hpp"

#include "apps/lists/AppListScanState.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/OneLineText.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/StorageCapabilityProbe.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathComponents.hpp"
#include "tasks/AppTransferJobs.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/main-window/MainWindowState.hpp"

namespace moorwick {

// alive_ is a shared handle to this object. Deferred work keeps only a weak reference to it, which
// stops locking once the flow and its handle are gone.
MoveFlow::MoveFlow(Host host) : host_(std::move(host)), alive_(std::make_shared<MoveFlow*>(this)) {}

void MoveFlow::changed() {
    if (host_.changed) host_.changed();
}

// An empty list of ids is not reported, so the host hears only of submissions that hold at least
// one entry.
void MoveFlow::submitted(const std::vector<std::string>& jobIDs) {
    if (host_.submitted && !jobIDs.empty()) host_.submitted(jobIDs);
}

void MoveFlow::showError(const std::string& title, const std::string& message) {
    if (host_.showError) host_.showError(title, message);
}

void MoveFlow::openJobDetail(const std::string& id) {
    if (host_.openJobDetail) host_.openJobDetail(id);
}

// A new service is built on each call, so the host's options are read afresh instead of being kept
// from an earlier call.
AppMigrationService MoveFlow::relocationService() const {
    return host_.relocationOptions ? AppMigrationService(host_.relocationOptions()) : AppMigrationService();
}

// Without a task center no application counts as claimed, and the checks built on this let
// everything through.
std::shared_ptr<MigrationJob> MoveFlow::claimingJob(const AppItem& app) const {
    if (!host_.taskCenter) return nullptr;
    return host_.taskCenter->activeJobOverlappingAllPaths(move_actions::claimPaths(app), true);
}

// The lists and selections are passed as pointers into the host's state and the claim test
// captures this, so the result is meant for use within the calling method, not for keeping.
MoveSelectionInputs MoveFlow::moveInputs() const {
    MainWindowState& state = *host_.state;
    MoveSelectionInputs in;
    in.localApps = &state.localApps;
    in.externalApps = &state.externalApps;
    in.selectedLocalApps = &state.selectedLocalApps;
    in.selectedExternalApps = &state.selectedExternalApps;
    in.externalDrivePath = state.externalDrivePath;
    in.claimingJob = [this](const AppItem& app) { return claimingJob(app); };
    return in;
}

namespace {

// Runs `work` later on the interface thread while the model still exists.
std::function<void(std::function<void()>)> laterWhileAlive(const std::function<void(std::function<void()>)>& post,
                                                          std::weak_ptr<MoveFlow*> alive) {
    // The liveness test runs when the work is due, not when it is posted, so a flow destroyed in
    // between drops the work silently. Without a post function the work runs at once, before the
    // caller continues.
    return [post, alive](std::function<void()> work) {
        auto guarded = [alive, work = std::move(work)] {
            auto flow = alive.lock();
            if (flow && *flow) work();
        };
        if (post) post(std::move(guarded));
        else guarded();
    };
}

}  // namespace

// --- Move out ----------------------------------------------------------------------------------

void MoveFlow::moveOutSelection() {
    auto in = moveInputs();
    auto selection = move_actions::localMoveSelection(in);
    if (selection.empty()) return;
    bool anyEligible = false;
    for (const auto& app : selection) anyEligible = anyEligible || move_actions::isEligibleForMoveOut(in, app);
    // When nothing selected may move, the details of the first job claiming one of the
    // applications are opened, which shows what holds it. If one application is eligible, the
    // whole selection goes on and performMoveOut() sorts out the rest.
    if (!anyEligible) {
        for (const auto& app : selection)
            if (auto job = claimingJob(app)) return openJobDetail(job->id);
    }
    auto later = laterWhileAlive(host_.post, alive_);
    // The notice hands back the applications to go on with, which replace the original selection
    // from here on.
    auto onContinue = [this, later](std::vector<AppItem> others) {
        later([this, others] { performMoveOut(others); });
    };
    if (presentMoorwickMigrationNotice(selection, onContinue)) return;
    performMoveOut(selection);
}

// Returns true when a notice was put up; the caller must then stop, since onContinue takes over.
// False means there is nothing to tell and the caller carries on itself.
bool MoveFlow::presentMoorwickMigrationNotice(const std::vector<AppItem>& apps,
                                              std::function<void(std::vector<AppItem>)> onContinue) {
    auto notice = move_requests::ownBundleNotice(
        apps, host_.state->externalDrivePath.has_value(),
        [](const AppItem& app) { return AppMigrationService::moorwickBundle(app).has_value(); }, std::move(onContinue));
    if (!notice) return false;
    slots_.appMigrationRiskRequest = std::move(notice);
    changed();
    return true;
}

// Moves one application with the wholeBundlePortal flag set on its job. It goes straight to
// prepareAppTransfers(), without the permission and storage questions of performMoveOut(). The
// notice gets an empty continuation, because with a single application nothing is left to carry on
// with.
void MoveFlow::performMoveOutWholeSymlink(const AppItem& app) {
    if (presentMoorwickMigrationNotice({app}, [](std::vector<AppItem>) {})) return;
    if (auto job = claimingJob(app)) return openJobDetail(job->id);
    if (!host_.state->externalDrivePath) return;
    prepareAppTransfers({app}, *host_.state->externalDrivePath, true);
}

void MoveFlow::performMoveOut(const std::vector<AppItem>& selectedApps) {
    if (!host_.state->externalDrivePath) return;
    const std::string destination = *host_.state->externalDrivePath;
    // Both kinds start as allowed and are narrowed only where store applications may not live
    // outside. There each needs its own stored setting, and a missing setting or missing defaults
    // count as no.
    move_requests::MoveOutPermissions permissions{true, true};
    if (!AppMigrationService::storeApplicationsMayLiveOutside()) {
        permissions.appStore = host_.defaults && host_.defaults->boolean("allowAppStoreMigration").value_or(false);
        permissions.iOS = host_.defaults && host_.defaults->boolean("allowIOSAppMigration").value_or(false);
    }
    // Claims are tested again here, because a job may have started while the notice was waiting
    // for an answer.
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
                                   LogLevel::info);
    // With nothing valid the flow ends here. The error appears only if something was blocked, so
    // an empty list ends without a message.
    if (eligibility.valid.empty()) {
        if (!eligibility.blocked.empty())
            showError("无法迁移", localized(move_requests::blockedMessage(eligibility.blocked)));
        return;
    }
    const auto protectedApps = AppMigrationService::protectedApplications(eligibility.valid);
    const auto permission = host_.appManagement ? host_.appManagement() : AppManagementPermission::currentState();
    // Only an explicit denial counts; any other permission state does not raise the question by
    // itself.
    const bool needsAppManagement = permission == AppManagementPermission::State::denied;
    // Either reason alone is enough to ask. With permission denied and no protected application,
    // the request is still made, with an empty list of protected ones.
    if (!needsAppManagement && protectedApps.empty()) {
        proceedWithMigration(eligibility.valid, destination, false);
        return;
    }
    slots_.pendingProtectedApps = protectedApps;
    // All valid applications wait here, not just the protected ones, so that going on moves the
    // whole set.
    slots_.pendingMigrationAfterWarning = eligibility.valid;
    auto later = laterWhileAlive(host_.post, alive_);
    move_requests::ProtectedAppsHandlers handlers;
    handlers.reset = [this] {
        slots_.pendingProtectedApps.clear();
        slots_.pendingMigrationAfterWarning.clear();
    };
    handlers.proceed = [this, later, reset = handlers.reset] {
        // The list is copied before reset() empties the slot it comes from.
        auto apps = slots_.pendingMigrationAfterWarning;
        reset();
        // The folder may have changed while the question was up.
        if (!host_.state->externalDrivePath) return;
        later([this, apps, folder = *host_.state->externalDrivePath] { proceedWithMigration(apps, folder, false); });
    };
    // Going to the settings gives up the waiting move: both lists are cleared first, so the user
    // has to start it again afterwards. The request itself stays in its slot until dismiss runs,
    // which the host's settings opener receives as a callback; without an opener it runs at once.
    handlers.openSettings = [this, reset = handlers.reset] {
        reset();
        auto dismiss = [this] {
            slots_.protectedAppsRequest.reset();
            changed();
        };
        if (host_.openPermissionSettings)
            host_.openPermissionSettings(LegacyPermissionResetter::PermissionKind::appManagement, dismiss);
        else
            dismiss();
    };
    slots_.protectedAppsRequest = move_requests::protectedAppsRequest(protectedApps, needsAppManagement, handlers);
    changed();
}

void MoveFlow::proceedWithMigration(const std::vector<AppItem>& validApps, const std::string& destination,
                                    bool skipStorageLimitationCheck) {
    if (!skipStorageLimitationCheck && !slots_.storageLimitationRequest) {
        // A probe without a result is treated like storage that lacks nothing: no question is
        // asked and the move goes on.
        auto capabilities = StorageCapabilityProbe::probe(destination);
        if (capabilities && !capabilities->missing().empty()) {
            auto later = laterWhileAlive(host_.post, alive_);
            slots_.pendingStorageLimitationApps = validApps;
            slots_.storageLimitationRequest = move_requests::storageLimitationRequest(
                *capabilities, destination,
                [this, later, destination] {
                    auto apps = slots_.pendingStorageLimitationApps;
                    slots_.pendingStorageLimitationApps.clear();
                    slots_.storageLimitationRequest.reset();
                    later([this, apps, destination] { prepareAppTransfers(apps, destination, false); });
                },
                [this] { slots_.pendingStorageLimitationApps.clear(); });
            // Nothing is queued yet; the transfers are prepared only from the request's continue
            // callback.
            changed();
            return;
        }
    }
    prepareAppTransfers(validApps, destination, false);
}

// Asks up to three things in order: bundle risks, update protection, and replacement of
// unrecognized applications. Each answer is captured by the next step, and jobs are made only in
// the innermost callback, so a question left unanswered queues nothing. A step with nothing to ask
// calls the next one directly.
void MoveFlow::prepareAppTransfers(const std::vector<AppItem>& apps, const std::string& destination,
                                   bool wholeSymlink) {
    auto proceed = [this, destination, wholeSymlink](std::vector<AppItem> going, std::set<std::string> accepted) {
        confirmUpdateProtection(going, [this, going, destination, wholeSymlink, accepted](bool lockExternal) {
            confirmUnrecognizedAppReplacements(
                going, destination,
                [this, going, destination, wholeSymlink, accepted,
                 lockExternal](std::map<std::string, AppMigrationService::ReplacementChoice> choices) {
                    std::vector<std::string> ids;
                    // Only the first job asks for its details to be presented. For three
                    // applications the flag is true, false, false, so a batch does not ask for
                    // three detail views.
                    for (size_t i = 0; i < going.size(); ++i) {
                        AppTransferJob job;
                        job.app = going[i];
                        job.destination = AppSearchExclusionService::destination(going[i], destination);
                        job.wholeBundlePortal = wholeSymlink;
                        job.lockExternal = lockExternal;
                        job.acceptedRiskBundles = accepted;
                        // An entry exists only for replacements the user was asked about; other
                        // jobs keep the default replacementChoice.
                        if (auto found = choices.find(going[i].id()); found != choices.end())
                            job.replacementChoice = found->second;
                        ids.push_back(enqueueAppTransfer(std::move(job), i == 0));
                    }
                    submitted(ids);
                    // A whole-link move is started for one given application rather than from the
                    // selection, so the selection is left as it was.
                    if (!wholeSymlink) host_.state->selectedLocalApps.clear();
                    changed();
                });
        });
    };
    auto later = laterWhileAlive(host_.post, alive_);
    auto risk = move_requests::migrationRiskRequest(
        apps, [](const AppItem& app) { return AppMigrationService::migrationRiskBundles(app); },
        [later, proceed](std::vector<AppItem> going, std::set<std::string> accepted) {
            later([proceed, going, accepted] { proceed(going, accepted); });
        });
    if (risk) {
        slots_.appMigrationRiskRequest = std::move(risk);
        changed();
        return;
    }
    // No risk was found, so there are no accepted bundles to pass on and all applications go.
    proceed(apps, {});
}

void MoveFlow::confirmUpdateProtection(const std::vector<AppItem>& apps, std::function<void(bool)> onChoice) {
    auto selection = move_requests::UpdateProtectionSelection::make(
        apps, [](const AppItem& app) { return AppMigrationService::updateConfirmationBundles(app); }, onChoice);
    // No selection means no application has bundles to ask about. The answer is then false, which
    // becomes lockExternal on the jobs, and the callback runs before this method returns.
    if (!selection) {
        onChoice(false);
        return;
    }
    slots_.updateProtectionSelection = std::move(selection);
    changed();
}

void MoveFlow::confirmUnrecognizedAppReplacements(
    const std::vector<AppItem>& apps, const std::string& destination,
    std::function<void(std::map<std::string, AppMigrationService::ReplacementChoice>)> completion) {
    // One service answers for the whole loop, so all applications are judged with the same
    // options.
    AppMigrationService service = relocationService();
    std::map<std::string, AppMigrationService::ReplacementChoice> choices;
    std::vector<std::string> lines;
    for (const auto& app : apps) {
        std::optional<AppMigrationService::ReplacementChoice> choice;
        try {
            choice = service.replacementChoice(app, AppSearchExclusionService::destination(app, destination));
        } catch (const Error& error) {
            // One failure ends the whole batch. Since completion is never called, no job is
            // queued, not even for applications already checked.
            showError("无法迁移", localizedDescription(error));
            return;
        }
        // Only unrecognized versions need the user's word. If one of three applications is such a
        // case, one entry is listed, and the other two reach their jobs without a choice.
        if (!choice || choice->versionComparison != AppMigrationService::ReplacementChoice::VersionComparison::unrecognized)
            continue;
        choices[app.id()] = *choice;
        lines.push_back(app.displayName() + "\n" + oneLineText(choice->sourcePath) + "\n→ " + oneLineText(choice->destinationPath));
    }
    if (choices.empty()) {
        completion(choices);
        return;
    }
    slots_.appReplacementRequest = move_requests::replacementRequest(lines, [completion, choices] { completion(choices); });
    changed();
}

// --- Jobs ----------------------------------------------------------------------------------------

std::string MoveFlow::enqueueAppTransfer(AppTransferJob job, bool presentDetails) {
    if (!host_.taskCenter) return {};
    auto later = laterWhileAlive(host_.post, alive_);
    // The recorder is captured as a copy, so writing the records does not go through this object
    // and still happens if the flow is gone by then. Only the host's notification goes through the
    // guarded post.
    auto transferred = [this, later, record = host_.recordTransfer](const AppListTransfer& transfer) {
        // Written here rather than on the interface thread, which would wait
        // for the records to be forced to disk; the lists hear of the move
        // once its records say what they should.
        if (record) record(transfer);
        later([this, transfer] {
            if (host_.transferred) host_.transferred(transfer);
        });
    };
    // The id is known only once submit returns, yet the end callback has to be handed over before
    // that. Both share this string, which is filled in afterwards and read when the end is
    // reported.
    auto id = std::make_shared<std::string>();
    auto ended = [this, later, id] {
        later([this, id] {
            if (host_.jobEnded) host_.jobEnded(*id);
        });
    };
    // The options function is copied so that the service can be built without touching this
    // object, however long the job takes.
    auto options = host_.relocationOptions;
    auto makeService = [options] { return options ? AppMigrationService(options()) : AppMigrationService(); };
    // The job cannot end before `submit` returns: its completion is posted, and runs after this.
    *id = app_transfer_jobs::submit(*host_.taskCenter, std::move(job), presentDetails, makeService,
                                    std::move(transferred), std::move(ended));
    return *id;
}

// --- Move back -----------------------------------------------------------------------------------

std::string MoveFlow::localDestinationForMoveBack(const AppItem& app) const {
    return relocationService().localDestinationForRestore(app, host_.localAppsPath, host_.state->customLocalScanPaths);
}

void MoveFlow::performMoveBack(const AppItem& app) {
    if (auto job = claimingJob(app)) return openJobDetail(job->id);
    // The row may not be the external copy itself, so its counterpart among the external
    // applications is preferred; without one the given application is used as it is.
    AppItem source = relocationService().externalCounterpart(app, host_.state->externalApps).value_or(app);
    if (!slots_.degradedRestoreRequest) {
        // The storage the application now lies on is probed, not the folder it returns to, because
        // metadata lost there cannot come back with it.
        auto capabilities = StorageCapabilityProbe::probe(source.path);
        if (capabilities && !capabilities->missing().empty()) {
            slots_.pendingDegradedRestoreApps = {source};
            slots_.degradedRestoreRequest = move_requests::degradedRestoreRequest(
                {source}, source.path, capabilities, [this] { continueDegradedRestore(); },
                [this] { slots_.pendingDegradedRestoreApps.clear(); });
            changed();
            return;
        }
    }
    executeMoveBack(source);
}

// Continues a move back after the warning about lost metadata. The list is copied out before its
// slot is cleared. One application takes the single path, several the batch path, and an empty
// list, as left by a cancelled warning, starts nothing.
void MoveFlow::continueDegradedRestore() {
    auto apps = slots_.pendingDegradedRestoreApps;
    slots_.pendingDegradedRestoreApps.clear();
    slots_.degradedRestoreRequest.reset();
    if (apps.size() == 1) executeMoveBack(apps.front());
    else if (!apps.empty()) executeBatchMoveBack(apps);
}

void MoveFlow::executeMoveBack(const AppItem& app) {
    AppTransferJob job;
    job.app = app;
    job.destination = localDestinationForMoveBack(app);
    job.direction = AppTransferJob::Direction::moveBack;
    submitted({enqueueAppTransfer(std::move(job), true)});
}

// Each application gets its own destination, worked out from its own entry and the scan folders,
// so one batch may return to different folders.
void MoveFlow::executeBatchMoveBack(const std::vector<AppItem>& validApps) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < validApps.size(); ++i) {
        AppTransferJob job;
        job.app = validApps[i];
        job.destination = localDestinationForMoveBack(validApps[i]);
        job.direction = AppTransferJob::Direction::moveBack;
        ids.push_back(enqueueAppTransfer(std::move(job), i == 0));
    }
    submitted(ids);
    host_.state->selectedExternalApps.clear();
    changed();
}

void MoveFlow::performBatchMoveBack() {
    auto in = moveInputs();
    auto resolved = move_actions::resolvedSelection(host_.state->externalApps, host_.state->selectedExternalApps);
    std::vector<AppItem> eligible;
    for (const auto& app : resolved)
        if (move_actions::isEligibleForMoveBack(in, app)) eligible.push_back(app);
    // As when moving out, a selection held up entirely by jobs leads to the first claiming job
    // instead of doing nothing.
    if (eligible.empty()) {
        for (const auto& app : resolved)
            if (auto job = claimingJob(app)) return openJobDetail(job->id);
        return;
    }
    // A single application takes the path with its own counterpart lookup and storage check.
    if (eligible.size() == 1) return performMoveBack(eligible.front());
    // One warning names every application whose storage lost metadata.
    std::vector<AppItem> degraded;
    std::optional<StorageCapabilities> probed;
    std::string source;
    if (!slots_.degradedRestoreRequest) {
        for (const auto& app : eligible) {
            auto capabilities = StorageCapabilityProbe::probe(app.path);
            if (!capabilities || capabilities->missing().empty()) continue;
            // The first degraded application supplies the path and capabilities shown in the
            // warning, even if later ones lie elsewhere.
            if (degraded.empty()) {
                probed = capabilities;
                source = app.path;
            }
            degraded.push_back(app);
        }
    }
    if (degraded.empty()) return executeBatchMoveBack(eligible);
    // All eligible applications wait, not only the degraded ones. With four eligible and two
    // degraded, the warning names two, and continuing moves all four.
    slots_.pendingDegradedRestoreApps = eligible;
    slots_.degradedRestoreRequest = move_requests::degradedRestoreRequest(
        degraded, source, probed, [this] { continueDegradedRestore(); },
        [this] { slots_.pendingDegradedRestoreApps.clear(); });
    changed();
}

// --- Link in -------------------------------------------------------------------------------------

void MoveFlow::performLinkIn() {
    auto in = moveInputs();
    std::vector<AppItem> eligible;
    for (const auto& app : move_actions::resolvedSelection(host_.state->externalApps, host_.state->selectedExternalApps))
        if (move_actions::isEligibleForLinkBack(in, app)) eligible.push_back(app);
    // Unlike the moves, this ends silently when nothing is eligible and opens no claiming job.
    if (eligible.empty()) return;
    confirmUpdateProtection(eligible, [this, eligible](bool lockExternal) { executeBatchLinkIn(eligible, lockExternal); });
}

void MoveFlow::executeBatchLinkIn(const std::vector<AppItem>& apps, bool lockExternal) {
    if (!host_.taskCenter) return;
    std::vector<std::string> ids;
    for (size_t i = 0; i < apps.size(); ++i) {
        AppTransferJob job;
        job.app = apps[i];
        // The local name is that of the external bundle: with "/Applications" as the local folder,
        // ".../Foo.app" gets the destination "/Applications/Foo.app".
        job.destination = path_components::appending(host_.localAppsPath, path_components::lastComponent(apps[i].path));
        job.direction = AppTransferJob::Direction::linkIn;
        job.lockExternal = lockExternal;
        ids.push_back(enqueueAppTransfer(std::move(job), i == 0));
    }
    submitted(ids);
    // The selection is dropped once the jobs are handed over, so the same rows are not submitted
    // again by a second press.
    host_.state->selectedExternalApps.clear();
    changed();
}

}  // namespace moorwick
